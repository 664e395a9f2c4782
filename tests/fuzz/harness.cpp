/*
 * Looks harnesses up by name and gives them what they share: cutting an input into pieces,
 * reporting a broken property, writing files and silencing output. The first call of scratch()
 * makes the private directory and points the environment into it, so a harness calls it, directly
 * or through fresh_dir, before asking the program for a path. That environment and the stdio
 * streams belong to the whole process, so the harnesses are not meant to run side by side.
 */
#include "harness.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fuzz {

namespace fs = std::filesystem;

const std::vector<Entry>& registry() {
  // A harness missing from this table cannot be found by name, even when the header declares it.
  static const std::vector<Entry> all = {
      {"answer", answer},
      {"error_hints", error_hints},
      {"success_hints", success_hints},
      {"config", config},
      {"manifest", manifest},
      {"version", version},
      {"version_bump", version_bump},
      {"ignore", ignore},
      {"glob", glob},
      {"frontmatter", frontmatter},
      {"lint", lint},
      {"secrets", secrets},
      {"archive", archive},
      {"archive_tar", archive_tar},
      {"cli", cli},
      {"alias", alias},
      {"refs", refs},
      {"release_asset", release_asset},
      {"state", state},
      {"key_pin", key_pin},
  };
  return all;
}

Harness find(std::string_view name) {
  for (const auto& e : registry())
    if (name == e.name) return e.run;
  return nullptr;
}

void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  // abort runs no atexit handlers, so the scratch directory stays on disk after a broken property.
  std::abort();
}

std::vector<std::string> split(const std::uint8_t* data, std::size_t size, std::size_t max) {
  std::vector<std::string> out;
  if (max == 0) return out;
  const char* p = reinterpret_cast<const char*>(data);
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    // Stops cutting once one place is left: with max 2, "a\0b\0c" gives "a" and "b\0c". Empty
    // input still gives one empty piece.
    if (p[i] == '\0' && out.size() + 1 < max) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(p[i]);
    }
  }
  out.push_back(std::move(current));
  return out;
}

namespace {

fs::path make_scratch() {
  // Read before TMPDIR is set to the new directory below.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varu-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("fuzz: cannot create a scratch directory");
  fs::path dir(tmpl);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "tmp");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  ::setenv("ZEVEREV_PREFIX", (dir / "prefix").c_str(), 1);
  ::unsetenv("VARU_ZIDO_PREFIX");
  // Settings from the caller's shell would otherwise change what an input does.
  for (const char* name : {"VARU_ZIDO_TOKEN", "ZEVEREV_TOKEN", "VARU_ZIDO_REGISTRY", "ZEVEREV_REGISTRY",
                           "VARU_ZIDO_INSECURE", "VARU_ZIDO_JSON"})
    ::unsetenv(name);
  // Static because an atexit handler can capture nothing; made before the handler is registered,
  // it is destroyed only after the handler has run.
  static const std::string keep = dir.string();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(keep, ec);
  });
  return dir;
}

}  // namespace

const fs::path& scratch() {
  static const fs::path dir = make_scratch();
  return dir;
}

fs::path fresh_dir(std::string_view name) {
  fs::path dir = scratch() / "work" / std::string(name);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // An error here is left to the stream, which then fails to open and throws below.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("fuzz: cannot write " + path.string());
}

Silence::Silence() : saved_out_(stdout), saved_err_(stderr) {
  // Opened once and never closed, as every later Silence uses it again.
  static std::FILE* null = std::fopen("/dev/null", "w");
  std::fflush(stdout);
  std::fflush(stderr);
  stdout = null;
  stderr = null;
}

Silence::~Silence() {
  // stdout and stderr are the same stream here, so one flush empties both.
  std::fflush(stdout);
  stdout = saved_out_;
  stderr = saved_err_;
}

}  // namespace fuzz
