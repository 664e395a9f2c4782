// Install benchmark: N small packages (200 by default) served by the fake
// registry, installed into an empty prefix with the real
// `varu-wiki pkg install`, and the very same tarballs installed side by side
// with `npm install` from local files into an empty folder. Prints both wall
// times, their ratio and the peak resident memory of each. Not a test:
// nothing here fails on a number.
//
// The tarballs carry npm's "package/" top directory so that npm takes them as
// they are; the installer unpacks them unchanged, one level deeper.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using bench::Measured;
using testsupport::FakeRegistry;
namespace pkgfix = testsupport::pkgfix;

namespace {

void report(const std::string& what, const Measured& m) {
  std::printf("%-34s %8.2f s   peak RSS %7.1f MiB   exit %d\n", what.c_str(), m.seconds, m.peak_kib / 1024.0,
              m.status);
  std::fflush(stdout);
}

// A small package: a manifest, a readme, some code and a data file, a few
// KiB in all, each file different from package to package.
pkgfix::PackageDef make_package(std::size_t i) {
  char slug[32];
  std::snprintf(slug, sizeof slug, "pkg-%04zu", i);
  pkgfix::PackageDef s;
  s.owner = "bench";
  s.slug = slug;
  s.version = "1.0.0";
  json manifest = json::object();
  manifest["name"] = "bench-" + s.slug;
  manifest["version"] = s.version;
  manifest["description"] = "benchmark package " + std::to_string(i);
  manifest["main"] = "index.js";
  manifest["license"] = "MIT";
  std::string code = "'use strict';\n";
  for (int f = 0; f < 60; ++f)
    code += "exports.f" + std::to_string(f) + " = (x) => x * " + std::to_string(i + f) + ";\n";
  std::string table = "[";
  for (int row = 0; row < 300; ++row) table += (row ? "," : "") + std::to_string((i * 7919 + row * 104729) % 100003);
  table += "]\n";
  s.files = {pkgfix::TarEntry::dir("package/"),
             pkgfix::TarEntry::file("package/package.json", manifest.dump(2) + "\n"),
             pkgfix::TarEntry::file("package/README.md", "# " + s.slug + "\n\nA package for the install benchmark.\n"),
             pkgfix::TarEntry::file("package/index.js", "module.exports = require('./lib/impl');\n"),
             pkgfix::TarEntry::dir("package/lib/"),
             pkgfix::TarEntry::file("package/lib/impl.js", code),
             pkgfix::TarEntry::dir("package/data/"),
             pkgfix::TarEntry::file("package/data/table.json", table)};
  return s;
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--launcher") return bench::launcher_main();
  std::size_t count = 200;
  std::string binary = VARU_WIKI_BINARY;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--packages" && i + 1 < argc) count = std::stoul(argv[++i]);
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--packages N] [--binary PATH] [--keep]\n", argv[0]);
      return 2;
    }
  }
  const std::string npm = bench::find_on_path("npm");
  if (npm.empty()) {
    std::fprintf(stderr, "npm is not on PATH; it is needed for the side-by-side run\n");
    return 1;
  }

  // Started before the packages are built, to keep them out of the peaks.
  bench::Launcher launcher;

  char tmpl[] = "/tmp/varu-bench-install-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  for (const char* d : {"home", "work", "tarballs", "npm-target", "npm-cache"}) fs::create_directories(root / d);
  const fs::path log = root / "output.log";

  FakeRegistry server;
  pkgfix::SigningKey key("bench-key", 11);
  pkgfix::PackageRegistry reg(server, key);
  std::vector<std::string> refs;
  std::vector<std::string> tarball_files;
  for (std::size_t i = 0; i < count; ++i) {
    const pkgfix::Package& p = reg.add(make_package(i));
    refs.push_back(p.name + "@" + p.def.version);
    fs::path file = root / "tarballs" / ("bench-" + p.def.slug + "-" + p.def.version + ".tgz");
    std::ofstream(file, std::ios::binary) << p.tarball;
    tarball_files.push_back(file.string());
  }
  reg.serve();

  const std::string path_env = std::getenv("PATH") ? std::getenv("PATH") : "/usr/local/bin:/usr/bin:/bin";
  const std::map<std::string, std::string> varu_env = {
      {"PATH", path_env},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "home/.config").string()},
      {"TMPDIR", (root / "home").string()},
      {"VARU_ZIDO_REGISTRY", server.url()},
      {"VARU_ZIDO_TOKEN", "bench-token"},
      {"VARU_ZIDO_NO_TELEMETRY", "1"},
      {"ZEVEREV_PREFIX", (root / "prefix").string()},
      {"LANG", "C.UTF-8"},
  };
  // npm works from the local files alone: its own empty cache, offline, and a
  // registry address that answers nothing, so that a stray lookup fails at
  // once instead of leaving the machine.
  const std::map<std::string, std::string> npm_env = {
      {"PATH", path_env},
      {"HOME", (root / "home").string()},
      {"TMPDIR", (root / "home").string()},
      {"npm_config_cache", (root / "npm-cache").string()},
      {"npm_config_registry", "http://127.0.0.1:9/"},
      {"npm_config_offline", "true"},
      {"npm_config_audit", "false"},
      {"npm_config_fund", "false"},
      {"npm_config_update_notifier", "false"},
      {"npm_config_progress", "false"},
      {"npm_config_loglevel", "error"},
      {"LANG", "C.UTF-8"},
  };

  std::vector<std::string> varu_args = {binary, "pkg", "install"};
  varu_args.insert(varu_args.end(), refs.begin(), refs.end());
  std::vector<std::string> npm_args = {npm, "install", "--ignore-scripts", "--prefix", (root / "npm-target").string()};
  npm_args.insert(npm_args.end(), tarball_files.begin(), tarball_files.end());

  std::printf("install benchmark: %zu packages (%s, npm %s)\n", count, binary.c_str(), npm.c_str());
  const Measured ours = launcher.run(root / "work", log, varu_env, varu_args);
  report("varu-wiki pkg install", ours);
  const Measured theirs = launcher.run(root / "work", log, npm_env, npm_args);
  report("npm install (local tarballs)", theirs);

  const std::size_t our_files = count_files(root / "prefix" / "bench");
  const std::size_t their_files = count_files(root / "npm-target" / "node_modules");
  std::printf("files installed: varu-wiki %zu, npm %zu\n", our_files, their_files);
  std::size_t connections = 0;
  {
    std::vector<int> ports;
    for (const auto& r : server.requests())
      if (std::find(ports.begin(), ports.end(), r.remote_port) == ports.end()) ports.push_back(r.remote_port);
    connections = ports.size();
  }
  std::printf("varu-wiki requests: %zu over %zu connection(s)\n", server.requests().size(), connections);
  if (ours.status == 0 && theirs.status == 0 && theirs.seconds > 0)
    std::printf("ratio (varu-wiki / npm): %.2f%s\n", ours.seconds / theirs.seconds,
                ours.seconds < theirs.seconds ? "  (faster than npm)" : "  (slower than npm)");
  else
    std::printf("a run failed; its output is in %s\n", log.c_str());

  if (!keep && ours.status == 0 && theirs.status == 0) fs::remove_all(root);
  else std::printf("work directory kept: %s\n", root.c_str());
  return ours.status == 0 && theirs.status == 0 ? 0 : 1;
}
