#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "core/interrupt.hpp"
#include "util/error.hpp"

extern char** environ;

namespace core::process {

namespace {

// Owns the spawn actions for the length of one call.
struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() {
    if (posix_spawn_file_actions_init(&fa) != 0) throw std::bad_alloc();
  }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

void close_quietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// A spawn action that could not be added (the list grows as it is added to)
// would start the child without it: in the wrong folder, or holding the
// wrong streams. Memory running out there ends the run as anywhere else.
void add_action(int rc) {
  if (rc == ENOMEM) throw std::bad_alloc();
  if (rc != 0) throw zido::os_error(rc);
}

// This process's environment without the variables named.
std::vector<char*> environment_without(const std::vector<std::string>& names) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool dropped = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!dropped) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace

Options quiet_capture() {
  Options options;
  options.no_input = true;
  options.capture_output = true;
  options.discard_errors = true;
  return options;
}

Result run(const std::vector<std::string>& argv_text, const Options& options) {
  if (argv_text.empty()) throw zido::Error("no program to run");
  std::vector<std::string> words = argv_text;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (!options.unset_env.empty()) env = environment_without(options.unset_env);
  char** const envp = env.empty() ? environ : env.data();

  int pipe_fds[2] = {-1, -1};
  if (options.capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw zido::os_error(errno);

  std::optional<Actions> actions;
  try {
    actions.emplace();
    posix_spawn_file_actions_t* fa = &actions->fa;
    if (options.cwd) add_action(posix_spawn_file_actions_addchdir_np(fa, options.cwd->c_str()));
    if (options.no_input) add_action(posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    if (options.capture_output)
      add_action(posix_spawn_file_actions_adddup2(fa, pipe_fds[1], STDOUT_FILENO));
    else if (options.output_fd >= 0)
      add_action(posix_spawn_file_actions_adddup2(fa, options.output_fd, STDOUT_FILENO));
    if (options.discard_errors)
      add_action(posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    else if (options.error_fd >= 0)
      add_action(posix_spawn_file_actions_adddup2(fa, options.error_fd, STDERR_FILENO));

    // Nothing but the standard streams: not the registry's connection, the
    // install lock, nor another child's pipe.
    add_action(posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1));
  } catch (...) {
    close_quietly(pipe_fds[1]);
    close_quietly(pipe_fds[0]);
    throw;
  }

  pid_t pid = 0;
  try {
    pid = interrupt::start_child([&] {
      pid_t started = 0;
      int rc = ::posix_spawnp(&started, argv[0], &actions->fa, nullptr, argv.data(), envp);
      if (rc == ENOMEM) throw std::bad_alloc();
      if (rc != 0) throw zido::os_error(rc);
      return started;
    });
  } catch (...) {
    close_quietly(pipe_fds[1]);
    close_quietly(pipe_fds[0]);
    throw;
  }
  close_quietly(pipe_fds[1]);

  Result result;
  if (options.capture_output) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::size_t room = options.capture_limit - result.out.size();
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      result.out.append(buf, take);
      if (take < static_cast<std::size_t>(n)) result.truncated = true;
    }
    close_quietly(pipe_fds[0]);
  }
  while (::waitpid(pid, &result.status, 0) < 0) {
    if (errno != EINTR) {
      int err = errno;
      interrupt::child_reaped(pid);
      throw zido::os_error(err);
    }
  }
  interrupt::child_reaped(pid);
  // A signal taken over ended the child, or will end the run: its outcome
  // no longer counts.
  interrupt::check();
  return result;
}

bool gone(long pid) {
  return pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status: " + std::to_string(status);
}

}  // namespace core::process
