// Transfer benchmark: clones a generated page of many files and pushes it
// back, then downloads a large release asset and uploads it again, all
// against the fake registry with the real binary, and prints the wall time and
// the peak resident memory of each run. The asset goes both ways at two sizes
// so that one can see the memory does not follow the asset's size. Not a
// test: nothing here fails on a number.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/integrity.hpp"
#include "support/fake_registry.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::RecordedRequest;
using testsupport::Reply;

extern char** environ;

namespace {

struct Measured {
  int status = -1;
  double seconds = 0;
  long peak_kib = 0;
};

Measured run_child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const fs::path& cwd) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  Measured m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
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
// held when it was spawned (the kernel keeps the pre-exec high-water mark),
// so the children are started by a small launcher process spawned before the
// benchmark builds its large replies. It reads one command per line (words
// separated by tabs) and answers "status seconds peak_kib".
int launcher_main(const fs::path& cwd) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  char line[8192];
  while (std::fgets(line, sizeof line, stdin)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> args;
    std::size_t start = 0;
    while (true) {
      std::size_t tab = text.find('\t', start);
      args.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    Measured m = run_child(args, env, cwd);
    std::printf("%d %f %ld\n", m.status, m.seconds, m.peak_kib);
    std::fflush(stdout);
  }
  return 0;
}

struct Launcher {
  FILE* to = nullptr;
  FILE* from = nullptr;

  Launcher(const std::string& self, const std::map<std::string, std::string>& env, const fs::path& cwd) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string dir = cwd.string();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--launcher"),
                               const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::exit(1);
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

  Measured run(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) std::fprintf(to, "%s%s", i ? "\t" : "", args[i].c_str());
    std::fputc('\n', to);
    std::fflush(to);
    Measured m;
    if (std::fscanf(from, "%d %lf %ld", &m.status, &m.seconds, &m.peak_kib) != 3) std::exit(1);
    return m;
  }
};

void report(const std::string& what, const Measured& m) {
  std::printf("%-40s %8.2f s   peak RSS %8.1f MiB   exit %d\n", what.c_str(), m.seconds, m.peak_kib / 1024.0,
              m.status);
  std::fflush(stdout);
}

std::string decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string query_path(const std::string& query) {
  std::size_t at = query.find("path=");
  if (at == std::string::npos) return "";
  std::size_t end = query.find('&', at);
  return decode(query.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--launcher") return launcher_main(argv[2]);
  std::size_t file_count = 2000;
  std::size_t asset_mib = 500;
  std::string binary = VARU_WIKI_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--files") file_count = std::stoul(argv[i + 1]);
    if (key == "--asset-mib") asset_mib = std::stoul(argv[i + 1]);
    if (key == "--binary") binary = argv[i + 1];
  }

  char tmpl[] = "/tmp/varu-bench-transfer-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "work");

  FakeRegistry reg;
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "home/.config").string()},
      {"TMPDIR", (root / "home").string()},
      {"VARU_ZIDO_REGISTRY", reg.url()},
      {"VARU_ZIDO_TOKEN", "bench-token"},
      {"VARU_ZIDO_NO_TELEMETRY", "1"},
      {"LANG", "C.UTF-8"},
  };

  Launcher launcher(fs::read_symlink("/proc/self/exe").string(), env, root / "work");

  // A page of `file_count` files of 1 to 16 KiB in 50 directories, two deep.
  auto files = std::make_shared<std::map<std::string, std::string>>();
  for (std::size_t i = 0; i < file_count; ++i) {
    std::string path = "d" + std::to_string(i % 10) + "/s" + std::to_string(i % 5) + "/file-" + std::to_string(i) + ".md";
    (*files)[path] = std::string(1024 * (1 + i % 16), static_cast<char>('a' + i % 26));
  }
  reg.on("GET", "/api/pages/bench/page/files", [files](const RecordedRequest& req) {
    std::string dir = query_path(req.query);
    std::string prefix = dir.empty() ? "" : dir + "/";
    json entries = json::array();
    std::set<std::string> dirs;
    for (const auto& [path, bytes] : *files) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = path.substr(prefix.size());
      auto slash = rest.find('/');
      if (slash == std::string::npos) {
        entries.push_back({{"name", rest}, {"path", path}, {"type", "file"}});
      } else {
        dirs.insert(rest.substr(0, slash));
      }
    }
    for (const auto& d : dirs) entries.push_back({{"name", d}, {"path", prefix + d}, {"type", "dir"}});
    return Reply::json_body(200, {{"files", entries}});
  });
  reg.on("GET", "/api/pages/bench/page/files/*", [files](const RecordedRequest& req) {
    std::string path = decode(req.path.substr(std::string("/api/pages/bench/page/files/").size()));
    auto it = files->find(path);
    if (it == files->end()) return Reply::json_body(404, {{"error", "not found"}});
    return Reply::bytes(200, it->second);
  });

  std::printf("varu-wiki transfer benchmark (%s)\n", binary.c_str());
  Measured clone = launcher.run({binary, "repo", "clone", "bench/page", "--dir", (root / "work/clone").string()});
  report("clone, " + std::to_string(file_count) + " files", clone);
  reg.clear_requests();

  // The same tree pushed back as one commit, streamed from disk.
  reg.on("POST", "/api/pages/bench/page/files", Reply::json_body(200, {{"ok", true}}));
  Measured push = launcher.run({binary, "repo", "push", "bench/page", "--files", "clone"});
  report("push, " + std::to_string(file_count) + " files", push);
  reg.clear_requests();

  // Two asset sizes: the peak memory of the download should stay flat.
  for (std::size_t mib : {asset_mib / 10 == 0 ? std::size_t{1} : asset_mib / 10, asset_mib}) {
    std::string bytes(mib << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
    std::string sha = core::integrity::sha256_hex(bytes);
    reg.on("GET", "/api/packages/bench/page/1.0.0/assets",
           Reply::json_body(200, {{"assets",
                                   {{{"filename", "big.bin"},
                                     {"platform", "any"},
                                     {"arch", "any"},
                                     {"download_url", "/dl/big.bin"},
                                     {"sha256", sha}}}}}));
    reg.on("GET", "/dl/big.bin", Reply::bytes(200, std::move(bytes)));
    fs::path out = root / "work" / ("dl-" + std::to_string(mib));
    Measured dl = launcher.run({binary, "release", "download", "bench/page", "1.0.0", "--out", out.string()});
    report("release download, " + std::to_string(mib) + " MiB asset", dl);
    reg.on("GET", "/dl/big.bin", Reply::empty(404));
    reg.clear_requests();

    // And uploaded again from the downloaded file.
    reg.on("POST", "/api/packages/bench/page/1.0.0/assets", Reply::json_body(200, {{"ok", true}}));
    Measured up = launcher.run({binary, "release", "upload", "bench/page", "1.0.0", (out / "big.bin").string(),
                                "--arch", "x64"});
    report("release upload, " + std::to_string(mib) + " MiB asset", up);
    reg.clear_requests();
    fs::remove_all(out);
  }

  fs::remove_all(root);
  return 0;
}
