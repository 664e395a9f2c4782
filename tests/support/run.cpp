#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "env.hpp"

namespace testsupport {

namespace {

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error("sandbox: " + what + ": " + std::strerror(errno));
}

// The program's full path, looked up in PATH before forking (execvp is not
// safe to call between fork and exec in a process with threads).
std::string resolve_program(const std::string& program, const std::string& path_var) {
  if (program.find('/') != std::string::npos) return program;
  std::stringstream dirs(path_var);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;  // exec fails and the child exits 127
}

// `watch`, when set, is called with the child's id every few milliseconds
// while it runs.
// What the child gets besides its arguments and environment.
struct ChildSetup {
  std::optional<fs::path> stdout_file;
  std::optional<std::uint64_t> address_space_limit;
  bool stdout_closed = false;
  std::optional<Sandbox::OtherUser> other_user;
};

// Everything the child needs, made before it starts.
struct ChildStart {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int in, out, err;        // become its standard streams
  bool out_closed;         // standard output closed instead
  const rlimit* as_limit;  // none: no limit
  // Another user to become, with its limit on processes (root is not bound
  // by one): the group first, while this process may still change it.
  const Sandbox::OtherUser* other_user;
  const rlimit* nproc_limit;
};

// vfork, not fork: a forked copy of this process would mark every page of it
// copy-on-write, and each page the test (or the fake registry's threads) then
// writes would take a fault of its own, which on a virtual machine costs more
// than the child's whole run. Until it execs, the child shares this process's
// memory: it makes system calls only, and every signal stays blocked until no
// handler of this process can run in it. The child exits 126 when it cannot
// enter its directory, 127 when the program cannot be run.
//
// The program starts with every signal at its default and none blocked,
// whatever the suite was started with: a suite run in the background of a
// script inherits SIGINT ignored, and the program keeps a signal ignored
// that its parent ignored, so a test that sends one would see it ignored.
pid_t start_child(const ChildStart& c) {
  sigset_t all_signals, caller_mask, none;
  ::sigfillset(&all_signals);
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &caller_mask);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ::dup2(c.in, 0);
    ::dup2(c.out, 1);
    ::dup2(c.err, 2);
    if (c.out_closed) ::close(1);
    if (c.as_limit) ::setrlimit(RLIMIT_AS, c.as_limit);
    if (c.other_user) {
      // The system calls themselves: the C library's wrappers would change
      // the credentials of every thread it knows of, which here are this
      // process's, whose memory the child shares.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, c.other_user->gid) != 0) ::_exit(125);
      if (::setrlimit(RLIMIT_NPROC, c.nproc_limit) != 0 || ::syscall(SYS_setuid, c.other_user->uid) != 0)
        ::_exit(125);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(c.cwd) != 0) ::_exit(126);
    ::execve(c.exe, c.argv, c.envp);
    ::_exit(127);
  }
  const int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  errno = start_errno;
  return pid;
}

RunResult spawn(const std::string& exe, const std::vector<std::string>& argv_in,
                const std::map<std::string, std::string>& env, const fs::path& cwd,
                const std::string& stdin_data, int timeout_seconds,
                const std::function<void(pid_t)>& watch = {}, const ChildSetup& setup = {}) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd_s = cwd.string();

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) die("pipe");
  int out_file = -1;
  if (setup.stdout_file) {
    out_file = ::open(setup.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0) die("open " + setup.stdout_file->string());
  }
  const rlimit as_limit{setup.address_space_limit.value_or(RLIM_INFINITY),
                        setup.address_space_limit.value_or(RLIM_INFINITY)};
  rlimit nproc_limit{RLIM_INFINITY, RLIM_INFINITY};
  if (setup.other_user && setup.other_user->max_processes)
    nproc_limit.rlim_cur = nproc_limit.rlim_max = *setup.other_user->max_processes;

  const ChildStart start{exe.c_str(), argv.data(), envp.data(), cwd_s.c_str(), in[0],
                         out_file >= 0 ? out_file : out[1], err[1], setup.stdout_closed,
                         setup.address_space_limit ? &as_limit : nullptr,
                         setup.other_user ? &*setup.other_user : nullptr, &nproc_limit};
  const pid_t pid = start_child(start);
  if (pid < 0) die("vfork");
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (out_file >= 0) ::close(out_file);

  RunResult result;
  size_t written = 0;
  int in_fd = in[1];
  if (stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  int out_fd = out[0], err_fd = err[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;

  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (killed) break;  // something else holds the pipes open: give up
      ::kill(pid, SIGKILL);
      killed = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);  // collect what is left
      continue;
    }
    if (watch) watch(pid);
    int r = ::poll(fds, n, watch ? std::min<int>(1, static_cast<int>(left.count())) : static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[65536];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(idx_out, out_fd, result.out);
    drain(idx_err, err_fd, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_data.size()) {
        ::close(in_fd);  // the child stopped reading, or everything is sent
        in_fd = -1;
      }
    }
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (in_fd >= 0) ::close(in_fd);

  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4");
  }
  result.peak_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

}  // namespace

json RunResult::out_json() const { return json::parse(out); }
json RunResult::err_json() const { return json::parse(err); }

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool process_ends(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    ::usleep(10000);
  }
  return false;
}

bool process_stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

std::string binary_path() { return VARU_WIKI_BINARY; }

fs::path source_dir() { return VARU_SOURCE_DIR; }

std::string alloc_fail_shim() { return VARU_ALLOC_FAIL_SHIM; }

std::string io_fail_shim() { return VARU_IO_FAIL_SHIM; }

std::map<std::string, std::string> io_fail_preload() {
  std::map<std::string, std::string> env = {{"LD_PRELOAD", io_fail_shim()}};
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(options && *options ? options + std::string(":") : "") + "verify_asan_link_order=0";
#endif
  return env;
}

void place_binary(const fs::path& at) {
  std::error_code ec;
  fs::create_hard_link(binary_path(), at, ec);
  if (ec) fs::copy_file(binary_path(), at);
}

Sandbox::Sandbox() : root_(make_temp_dir("varu-sandbox-")) {
  // Writing to a child that already exited must be an error, not our death.
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& dir : {home(), config_home(), tmp(), work()}) fs::create_directories(dir);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path Sandbox::root() const { return root_; }
fs::path Sandbox::home() const { return root_ / "home"; }
fs::path Sandbox::config_home() const { return root_ / "config"; }
fs::path Sandbox::tmp() const { return root_ / "tmp"; }
fs::path Sandbox::prefix() const { return root_ / "prefix"; }
fs::path Sandbox::work() const { return root_ / "work"; }
fs::path Sandbox::config_file() const { return config_home() / "varu-zido" / "config.json"; }

void Sandbox::use_registry(const std::string& url) { env["VARU_ZIDO_REGISTRY"] = url; }
void Sandbox::set_token(const std::string& token) { env["VARU_ZIDO_TOKEN"] = token; }

namespace {

std::map<std::string, std::string> child_env(const Sandbox& sb) {
  std::map<std::string, std::string> e;
  const char* path = std::getenv("PATH");
  e["PATH"] = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  e["HOME"] = sb.home().string();
  e["XDG_CONFIG_HOME"] = sb.config_home().string();
  e["TMPDIR"] = sb.tmp().string();
  e["VARU_ZIDO_PREFIX"] = sb.prefix().string();
  e["LANG"] = "C.UTF-8";
  if (!sb.telemetry) e["VARU_ZIDO_NO_TELEMETRY"] = "1";
  // A sanitized build's settings reach the child too, so that a finding in
  // the program ends it the way the suite asked for.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) e[name] = v;
  for (const auto& [k, v] : sb.env) e[k] = v;
  return e;
}

}  // namespace

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdin_data) const {
  std::vector<std::string> argv{"varu-wiki"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(program(), argv, child_env(*this), cwd.value_or(work()), stdin_data, timeout_seconds, {},
               {stdout_file, address_space_limit, stdout_closed, other_user});
}

RunResult Sandbox::run_until(const std::vector<std::string>& args, const std::function<bool()>& when,
                             int signal) const {
  bool sent = false;
  return run_watching(args, [&](int pid) {
    if (!sent && when()) {
      ::kill(pid, signal);
      sent = true;
    }
  });
}

RunResult Sandbox::run_watching(const std::vector<std::string>& args, const std::function<void(int pid)>& watch) const {
  std::vector<std::string> argv{"varu-wiki"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(program(), argv, child_env(*this), cwd.value_or(work()), {}, timeout_seconds,
               [&](pid_t pid) { watch(static_cast<int>(pid)); },
               {stdout_file, address_space_limit, stdout_closed, other_user});
}

RunResult Sandbox::run_program(const std::string& program, const std::vector<std::string>& args,
                               const std::string& stdin_data) const {
  auto e = child_env(*this);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(resolve_program(program, e["PATH"]), argv, e, cwd.value_or(work()), stdin_data, timeout_seconds);
}

void Sandbox::copy_from(const Sandbox& other) {
  const std::string from = other.root_.string(), to = root_.string();
  auto moved = [&](std::string value) {
    for (auto at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size()))
      value.replace(at, from.size(), to);
    return value;
  };
  env.clear();
  for (const auto& [k, v] : other.env) env[k] = moved(v);
  telemetry = other.telemetry;
  timeout_seconds = other.timeout_seconds;
  cwd = other.cwd ? std::optional<fs::path>(moved(other.cwd->string())) : std::nullopt;
  stdout_file = other.stdout_file ? std::optional<fs::path>(moved(other.stdout_file->string())) : std::nullopt;
  stdout_closed = other.stdout_closed;
  address_space_limit = other.address_space_limit;
  fs::copy(other.root_, root_,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
}

bool Sandbox::run_as_other_user(std::optional<std::uint64_t> max_processes) {
  if (::geteuid() != 0) return false;
  // Above the ids a system hands out, and this process's own: no two test
  // processes running at once share it.
  const uid_t id = static_cast<uid_t>(3000000 + ::getpid());
  other_user = OtherUser{id, static_cast<gid_t>(id), max_processes};
  if (::lchown(root_.c_str(), id, id) != 0) die("chown " + root_.string());
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
    if (::lchown(it->path().c_str(), id, id) != 0) die("chown " + it->path().string());
  // A copy that user can reach: the build's own may lie in a folder only
  // its owner enters (a clone in a fresh temporary folder, say). Copied, not
  // linked, so that the build's file keeps its owner.
  fs::create_directories(root_ / "bin");
  fs::permissions(root_ / "bin", fs::perms(0755));
  if (!fs::exists(root_ / "bin" / "varu-wiki")) fs::copy_file(binary_path(), root_ / "bin" / "varu-wiki");
  // So are the files a sanitizer's settings name: its suppressions are
  // copied beside the program, and its reports go into the sandbox. A
  // finding still ends the run with the sanitizer's own exit status, which
  // no test expects.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (!value || env.count(name)) continue;
    std::string options;
    std::stringstream all(value);
    for (std::string option; std::getline(all, option, ':');) {
      if (option.rfind("suppressions=", 0) == 0) {
        const fs::path copy = root_ / "bin" / (std::string(name) + ".supp");
        if (!fs::exists(copy)) fs::copy_file(option.substr(std::strlen("suppressions=")), copy);
        option = "suppressions=" + copy.string();
      } else if (option.rfind("log_path=", 0) == 0) {
        option = "log_path=" + (root_ / "sanitizer-report").string();
      }
      options += (options.empty() ? "" : ":") + option;
    }
    env[name] = options;
  }
  return true;
}

std::string Sandbox::program() const {
  return other_user ? (root_ / "bin" / "varu-wiki").string() : binary_path();
}

void Sandbox::write_file(const fs::path& relative_to_work, const std::string& content) const {
  fs::path p = work() / relative_to_work;
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // Closed on exec: a program that another lane starts meanwhile must not
  // hold this file open for writing, or running it (a fake tar, a script)
  // would fail with "Text file busy".
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("sandbox: cannot write " + p.string());
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || done != content.size()) throw std::runtime_error("sandbox: cannot write " + p.string());
}

std::string Sandbox::read_file(const fs::path& path) const {
  fs::path p = path.is_absolute() ? path : work() / path;
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("sandbox: cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::exception_ptr with_no_descriptor_left(const std::function<void()>& work) {
  const int next = ::dup(0);
  if (next < 0) throw std::system_error(errno, std::generic_category(), "dup");
  ::close(next);
  rlimit before{};
  if (::getrlimit(RLIMIT_NOFILE, &before) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(next);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
  std::exception_ptr thrown;
  try {
    work();
  } catch (...) {
    thrown = std::current_exception();
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  return thrown;
}

}  // namespace testsupport
