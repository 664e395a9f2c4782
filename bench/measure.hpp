#pragma once
// Running a benchmark's commands and measuring each: its wall time from spawn
// to exit, its exit status and its peak resident memory. Header only: each
// benchmark is one source (bench/CMakeLists.txt).

#include <fcntl.h>
#include <sched.h>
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

extern char** environ;

namespace bench {

struct Measured {
  int status = -1;  // -1 when the command could not be started
  double seconds = 0;
  long peak_kib = 0;
};

using Env = std::map<std::string, std::string>;

// This process's own environment.
inline Env inherited_env() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// The full path of `program` in a directory of PATH; empty when none has it.
inline std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// The environment of a measured varu-wiki run: `home` as its home and
// temporary directory, the registry at `registry` with a token, an install
// prefix, no telemetry, and this process's PATH.
inline Env varu_env(const std::filesystem::path& home, const std::string& registry,
                    const std::filesystem::path& prefix) {
  const char* path = std::getenv("PATH");
  return {
      {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"TMPDIR", home.string()},
      {"VARU_ZIDO_REGISTRY", registry},
      {"VARU_ZIDO_TOKEN", "bench-token"},
      {"VARU_ZIDO_NO_TELEMETRY", "1"},
      {"ZEVEREV_PREFIX", prefix.string()},
      {"LANG", "C.UTF-8"},
  };
}

// Runs `args` (the first one a path) with exactly `env` in `cwd`, its standard
// output and error appended to `log`, and measures it.
inline Measured run_measured(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd,
                             const std::filesystem::path& log) {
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

// The median time of a program's runs, with the highest peak and the first
// failure.
inline Measured median(std::vector<Measured> runs) {
  Measured m;
  m.status = 0;
  for (const auto& r : runs) {
    m.peak_kib = std::max(m.peak_kib, r.peak_kib);
    if (m.status == 0) m.status = r.status;
  }
  std::sort(runs.begin(), runs.end(), [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
  const std::size_t n = runs.size();
  if (n > 0) m.seconds = n % 2 ? runs[n / 2].seconds : (runs[n / 2 - 1].seconds + runs[n / 2].seconds) / 2;
  return m;
}

// One run's line; round 0 is the median.
inline void report(const std::string& what, std::size_t round, const Measured& m) {
  const std::string label = round ? "[" + std::to_string(round) + "] " + what : what;
  std::printf("%-38s %8.2f s   peak RSS %7.1f MiB   exit %d\n", label.c_str(), m.seconds, m.peak_kib / 1024.0,
              m.status);
  std::fflush(stdout);
}

// The cores this process may run on.
inline std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// The floor of an install: the installer's own `tar xzf ARCHIVE -C DIR
// --warning=no-unknown-keyword` of each archive, each into a directory of
// its own under `into` made beforehand, `cores` at a time by xargs. Writes
// xargs' list to `jobs` and returns the command line.
inline std::vector<std::string> tar_floor(const std::string& xargs, const std::string& tar,
                                          const std::vector<std::filesystem::path>& archives,
                                          const std::filesystem::path& into, const std::filesystem::path& jobs,
                                          std::size_t cores) {
  std::ofstream out(jobs);
  for (std::size_t i = 0; i < archives.size(); ++i) {
    std::filesystem::create_directories(into / std::to_string(i));
    out << archives[i].string() << " -C " << (into / std::to_string(i)).string() << " --warning=no-unknown-keyword\n";
  }
  return {xargs, "-a", jobs.string(), "-P", std::to_string(cores), "-L", "1", tar, "xzf"};
}

// `args` run on the first two cores only (`taskset -c 0,1`), or as they are
// when taskset is missing (empty).
inline std::vector<std::string> on_two_cores(const std::string& taskset, std::vector<std::string> args) {
  if (!taskset.empty()) args.insert(args.begin(), {taskset, "-c", "0,1"});
  return args;
}

inline std::vector<std::string> split_tabs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = text.find('\t', start);
    out.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// The peak memory that wait4 reports for a child includes what its parent
// held when it was spawned (the kernel keeps the pre-exec high-water mark), so
// the measured commands are started by a small launcher: the benchmark's own
// binary run with `--launcher` (its main hands that to launcher_main()),
// spawned before the benchmark builds its packages or large replies. It reads
// one request per line: the working directory, the log file, the number of
// environment entries, those entries and then the command's words, all
// separated by tabs; it answers "status seconds peak_kib".
inline int launcher_main() {
  std::string line;
  char buf[1 << 16];
  while (std::fgets(buf, sizeof buf, stdin)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    std::vector<std::string> words = split_tabs(line);
    line.clear();
    if (words.size() < 4) return 1;
    const std::filesystem::path cwd = words[0];
    const std::filesystem::path log = words[1];
    const std::size_t n_env = std::stoul(words[2]);
    Env env;
    for (std::size_t i = 3; i < 3 + n_env && i < words.size(); ++i) {
      auto eq = words[i].find('=');
      env[words[i].substr(0, eq)] = eq == std::string::npos ? "" : words[i].substr(eq + 1);
    }
    std::vector<std::string> args(words.begin() + 3 + static_cast<long>(n_env), words.end());
    Measured m = run_measured(args, env, cwd, log);
    std::printf("%d %f %ld\n", m.status, m.seconds, m.peak_kib);
    std::fflush(stdout);
  }
  return 0;
}

struct Launcher {
  FILE* to = nullptr;
  FILE* from = nullptr;

  Launcher() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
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
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Measured run(const std::filesystem::path& cwd, const std::filesystem::path& log, const Env& env,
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

}  // namespace bench
