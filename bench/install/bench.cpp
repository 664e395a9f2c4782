// Install benchmark: N small packages (200 by default) served by the fake
// registry, installed into an empty prefix with the real
// `varu-wiki pkg install`, and the very same tarballs installed side by side
// with `npm install` from local files into an empty folder. Prints both wall
// times, their ratio and the peak resident memory of each. Not a test:
// nothing here fails on a number.
//
// The tarballs carry npm's "package/" top directory so that npm takes them as
// they are; the installer unpacks them unchanged, one level deeper.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
namespace pkgfix = testsupport::pkgfix;

extern char** environ;

namespace {

struct Measured {
  int status = -1;
  double seconds = 0;
  long peak_kib = 0;
};

std::vector<std::string> split_tabs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = text.find('\t', start);
    out.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Runs one command with `env` (entries "K=V") in `cwd`, its standard output
// and error sent to `log`, and measures it.
Measured run_child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
                   const fs::path& log) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  Measured m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return m;
  }
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  m.peak_kib = usage.ru_maxrss;
  posix_spawn_file_actions_destroy(&actions);
  return m;
}

// The peak memory that wait4 reports for a child includes what its parent
// held when it was spawned, so the measured commands are started by a small
// launcher process spawned before the benchmark builds its packages. It reads
// one request per line: the working directory, the log file, the number of
// environment entries, those entries and then the command's words, all
// separated by tabs; it answers "status seconds peak_kib".
int launcher_main() {
  std::string line;
  char buf[1 << 16];
  while (std::fgets(buf, sizeof buf, stdin)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    std::vector<std::string> words = split_tabs(line);
    line.clear();
    if (words.size() < 4) return 1;
    const fs::path cwd = words[0];
    const fs::path log = words[1];
    const std::size_t n_env = std::stoul(words[2]);
    std::vector<std::string> env(words.begin() + 3, words.begin() + 3 + static_cast<long>(n_env));
    std::vector<std::string> args(words.begin() + 3 + static_cast<long>(n_env), words.end());
    Measured m = run_child(args, env, cwd, log);
    std::printf("%d %f %ld\n", m.status, m.seconds, m.peak_kib);
    std::fflush(stdout);
  }
  return 0;
}

struct Launcher {
  FILE* to = nullptr;
  FILE* from = nullptr;

  explicit Launcher(const std::string& self) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--launcher"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
  }
  ~Launcher() {
    std::fclose(to);
    std::fclose(from);
  }

  Measured run(const fs::path& cwd, const fs::path& log, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& args) {
    std::fprintf(to, "%s\t%s\t%zu", cwd.c_str(), log.c_str(), env.size());
    for (const auto& [k, v] : env) std::fprintf(to, "\t%s=%s", k.c_str(), v.c_str());
    for (const auto& a : args) std::fprintf(to, "\t%s", a.c_str());
    std::fputc('\n', to);
    std::fflush(to);
    Measured m;
    if (std::fscanf(from, "%d %lf %ld", &m.status, &m.seconds, &m.peak_kib) != 3) std::exit(1);
    return m;
  }
};

void report(const std::string& what, const Measured& m) {
  std::printf("%-34s %8.2f s   peak RSS %7.1f MiB   exit %d\n", what.c_str(), m.seconds, m.peak_kib / 1024.0,
              m.status);
  std::fflush(stdout);
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    fs::path candidate = fs::path(dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start)) /
                         program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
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
  if (argc == 2 && std::string(argv[1]) == "--launcher") return launcher_main();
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
  const std::string npm = find_on_path("npm");
  if (npm.empty()) {
    std::fprintf(stderr, "npm is not on PATH; it is needed for the side-by-side run\n");
    return 1;
  }

  Launcher launcher(fs::read_symlink("/proc/self/exe").string());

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
