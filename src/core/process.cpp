#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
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

// The child starts with the signals this program ignores for itself at
// their default: SIGXFSZ, which the program ignores so that a write past the
// file-size limit fails with EFBIG instead of ending it without a word
// (main.cpp). A program run from here gets what it would get from a shell.
struct Attributes {
  posix_spawnattr_t attr;
  Attributes() {
    if (posix_spawnattr_init(&attr) != 0) throw std::bad_alloc();
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

void close_quietly(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// A pipe from the child, each end closed when it goes out of use.
struct Pipe {
  int read = -1, write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() noexcept {
    close_quietly(read);
    read = -1;
  }
  void close_write() noexcept {
    close_quietly(write);
    write = -1;
  }
};

// What keeps a program from starting: the machine's want of a process or a
// descriptor (ResourceFailure, naming what `program` could not have), or
// anything else about the program itself (not found, not executable).
[[noreturn]] void throw_start_failure(int err, const char* wanted, const std::string& program) {
  if (err == ENOMEM) throw std::bad_alloc();
  if (err == EAGAIN || err == EMFILE || err == ENFILE)
    throw ResourceFailure(zido::os_error(err, std::string("no ") + wanted + " could be had for " + program));
  throw zido::os_error(err);
}

void open_pipe(Pipe& pipe, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_failure(errno, "pipe", program);
  pipe.read = fds[0];
  pipe.write = fds[1];
}

// A spawn action that could not be added (the list grows as it is added to)
// would start the child without it: in the wrong folder, or holding the
// wrong streams. Memory running out there ends the run as anywhere else.
void add_action(int rc) {
  if (rc == ENOMEM) throw std::bad_alloc();
  if (rc != 0) throw zido::os_error(rc);
}

bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// This process's environment without the variables named or set, then
// those set.
std::vector<char*> environment_for(const Options& options) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool dropped =
        std::any_of(options.unset_env.begin(), options.unset_env.end(),
                    [&](const std::string& name) { return named(entry, name); }) ||
        std::any_of(options.set_env.begin(), options.set_env.end(), [&](const std::string& set) {
          return named(entry, std::string_view(set).substr(0, set.find('=')));
        });
    if (!dropped) env.push_back(*e);
  }
  for (const std::string& set : options.set_env) env.push_back(const_cast<char*>(set.c_str()));
  env.push_back(nullptr);
  return env;
}

// Writes all of `data` to `fd`; a write that fails stops the passing on
// (`fd` becomes -1), never the reading.
void pass_on(int& fd, const char* data, std::size_t size) noexcept {
  for (std::size_t done = 0; fd >= 0 && done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fd = -1;
    else done += static_cast<std::size_t>(w);
  }
}

// Keeps the last `limit` bytes of what came so far, in room reserved for them.
void keep_tail(Result& result, std::size_t limit, const char* data, std::size_t size) {
  std::string& tail = result.error_tail;
  if (tail.size() + size > limit) result.error_cut = true;
  if (size >= limit) {
    tail.assign(data + size - limit, limit);
    return;
  }
  if (tail.size() + size > limit) tail.erase(0, tail.size() + size - limit);
  tail.append(data, size);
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
  const std::string& program = argv_text.front();
  std::vector<std::string> words = argv_text;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (!options.unset_env.empty() || !options.set_env.empty()) env = environment_for(options);
  char** const envp = env.empty() ? environ : env.data();

  Result result;
  const bool keep_errors = options.error_tail > 0;
  if (keep_errors) result.error_tail.reserve(options.error_tail);
  Pipe out, err;
  if (options.capture_output) open_pipe(out, program);
  if (keep_errors) open_pipe(err, program);

  Actions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  if (options.cwd) add_action(posix_spawn_file_actions_addchdir_np(fa, options.cwd->c_str()));
  if (options.no_input) add_action(posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (options.capture_output)
    add_action(posix_spawn_file_actions_adddup2(fa, out.write, STDOUT_FILENO));
  else if (options.output_fd >= 0)
    add_action(posix_spawn_file_actions_adddup2(fa, options.output_fd, STDOUT_FILENO));
  if (keep_errors)
    add_action(posix_spawn_file_actions_adddup2(fa, err.write, STDERR_FILENO));
  else if (options.discard_errors)
    add_action(posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  else if (options.error_fd >= 0)
    add_action(posix_spawn_file_actions_adddup2(fa, options.error_fd, STDERR_FILENO));

  // Nothing but the standard streams: not the registry's connection, the
  // install lock, nor another child's pipe.
  add_action(posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1));

  const Attributes attributes;
  const pid_t pid = interrupt::start_child([&] {
    pid_t started = 0;
    const int rc = ::posix_spawnp(&started, argv[0], fa, &attributes.attr, argv.data(), envp);
    if (rc != 0) throw_start_failure(rc, "process", program);
    return started;
  });
  out.close_write();
  err.close_write();

  // Both pipes are read as the child writes to them, so that it never
  // waits on a full one.
  int errors_to = options.discard_errors ? -1 : options.error_fd >= 0 ? options.error_fd : STDERR_FILENO;
  // Memory that runs out as the output is kept is thrown once the child is
  // reaped, never with the child left behind.
  bool out_of_memory = false;
  char buf[65536];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {out.read, err.read})
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    if (count == 0) break;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Read no more, as after a failed read: the child is waited for
      // all the same.
      out.close_read();
      err.close_read();
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      const bool from_out = fds[i].fd == out.read;
      if (n <= 0) {
        if (from_out) out.close_read();
        else err.close_read();
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      if (from_out) {
        std::size_t room = options.capture_limit - result.out.size();
        std::size_t take = std::min(room, size);
        try {
          result.out.append(buf, take);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
          out.close_read();
        }
        if (take < size) result.truncated = true;
      } else {
        pass_on(errors_to, buf, size);
        keep_tail(result, options.error_tail, buf, size);
      }
    }
  }
  while (::waitpid(pid, &result.status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      interrupt::child_reaped(pid);
      throw zido::os_error(e);
    }
  }
  interrupt::child_reaped(pid);
  // A signal taken over ended the child, or will end the run: its outcome
  // no longer counts.
  interrupt::check();
  if (out_of_memory) throw std::bad_alloc();
  return result;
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
