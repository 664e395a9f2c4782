#pragma once
// Runs the real varu-wiki binary as a child process in a sandbox of its own.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct RunResult {
  int status = -1;       // exit status; 128+N when killed by signal N
  std::string out;       // stdout
  std::string err;       // stderr
  long peak_kib = 0;     // the child's peak resident memory
  json out_json() const;  // parse stdout (throws on invalid JSON)
  json err_json() const;  // parse stderr
};

// A temporary HOME, XDG_CONFIG_HOME, TMPDIR and install prefix, removed on
// destruction. Telemetry is off unless `telemetry` is set. home(),
// config_home(), tmp() and work() exist from the start; prefix() does not
// (the installer creates it).
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  fs::path root() const;
  fs::path home() const;
  fs::path config_home() const;  // XDG_CONFIG_HOME
  fs::path tmp() const;          // TMPDIR
  fs::path prefix() const;       // VARU_ZIDO_PREFIX
  fs::path work() const;         // the child's working directory
  fs::path config_file() const;  // config_home()/varu-zido/config.json

  // Environment for the child: a clean set (PATH, HOME, XDG_CONFIG_HOME,
  // TMPDIR, VARU_ZIDO_PREFIX, VARU_ZIDO_NO_TELEMETRY=1, LANG=C.UTF-8) plus these.
  std::map<std::string, std::string> env;
  bool telemetry = false;
  // Sets VARU_ZIDO_REGISTRY (and trusts nothing extra; 127.0.0.1 is trusted).
  void use_registry(const std::string& url);
  void set_token(const std::string& token);  // VARU_ZIDO_TOKEN

  // Runs the binary with these arguments (program name added), in work()
  // (or cwd).
  RunResult run(const std::vector<std::string>& args, const std::string& stdin_data = {}) const;
  // Runs the binary and sends it `signal` once `when` holds (looked at every
  // few milliseconds while it runs): a kill at an exact moment, such as a
  // file appearing.
  RunResult run_until(const std::vector<std::string>& args, const std::function<bool()>& when, int signal) const;
  // Runs the binary, handing `watch` the child's process id every few
  // milliseconds while it runs (to read /proc/<pid>, say).
  RunResult run_watching(const std::vector<std::string>& args, const std::function<void(int pid)>& watch) const;
  // Runs any program (for tools like tar) in the sandbox environment.
  RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                        const std::string& stdin_data = {}) const;

  // A child still running after this many seconds is killed (status 128+9).
  int timeout_seconds = 120;
  // When set, the child's standard output goes to this file (such as
  // /dev/full) instead of being captured.
  std::optional<fs::path> stdout_file;
  // When set, the child starts with its standard output closed (`>&-`).
  bool stdout_closed = false;
  // When set, the child runs in this directory instead of work().
  std::optional<fs::path> cwd;
  // When set, the child's address space is limited to this many bytes
  // (RLIMIT_AS), so that memory runs out at a chosen point.
  std::optional<std::uint64_t> address_space_limit;
  // When set, the child runs as another user (see run_as_other_user).
  struct OtherUser {
    uid_t uid;
    gid_t gid;
    // Processes and threads that user may have at once (RLIMIT_NPROC), the
    // child's own first thread included.
    std::optional<std::uint64_t> max_processes;
  };
  std::optional<OtherUser> other_user;
  // Has every child run as a user of its own, one no other process uses
  // (picked from this process's id), with at most `max_processes` processes
  // and threads: the system's limit binds only a user other than root. What
  // the sandbox holds by then becomes that user's, so the child can read and
  // write it. False, and nothing changed, when this process is not root.
  bool run_as_other_user(std::optional<std::uint64_t> max_processes);
  // The program the sandbox runs: the build's, or the copy another user
  // can reach.
  std::string program() const;

  // Takes `other`'s settings and a copy of the files under its root (a path
  // into its root, in the environment or the settings, leads into this one
  // instead): a second sandbox for runs that go side by side with `other`'s.
  void copy_from(const Sandbox& other);

  // Creates missing parent directories.
  void write_file(const fs::path& relative_to_work, const std::string& content) const;
  // A relative path is taken from work(); throws when the file cannot be read.
  std::string read_file(const fs::path& path) const;

 private:
  fs::path root_;
};

// The process ids written in a file, separated by white space; none when it
// cannot be read.
std::vector<pid_t> pids_in(const fs::path& file);
// Whether the process of that id has ended, waiting up to thirty seconds (a
// loaded machine may be slow to reap it; one that ends answers at once).
bool process_ends(pid_t pid);
// Whether the process of that id is stopped (SIGSTOP), as /proc says.
bool process_stopped(pid_t pid);

// Path of the built varu-wiki binary.
std::string binary_path();
// The checkout the tests were built from (seeds, skills and other files the
// tests read).
fs::path source_dir();

// The library the tests preload into the program to make one of its
// allocations fail (tests/support/alloc_fail).
std::string alloc_fail_shim();
// The library the tests preload into the program to make its file system
// calls fail, or to kill it at one of them (tests/support/io_fail).
std::string io_fail_shim();
// The settings that preload it into the program: a sanitized program wants
// its sanitizer's library first, and this one replaces none of its
// functions (what it does not fail it hands on to the next definition, the
// sanitizer's), so the order may be let be.
std::map<std::string, std::string> io_fail_preload();
// A sanitizer's allocator cannot be replaced by a preloaded one: the tests
// that preload the shim skip themselves in such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
// The sanitized build (scripts/test --sanitize) checks undefined behaviour
// beside AddressSanitizer. Its check of an object's type reads the object's
// memory through a pipe it makes, which it cannot make once the program has
// used up its descriptors: it then reports a fault that is not there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kTypesCheckedThroughAPipe = true;
#else
inline constexpr bool kTypesCheckedThroughAPipe = false;
#endif
// Runs `work` with the descriptor limit at the descriptors open now, so that
// none more can be had, and gives what it threw (nothing: null). The limit
// is back before anyone looks at what was thrown: a sanitizer checks a call
// through one of its own pipes. A limit that cannot be set is thrown.
std::exception_ptr with_no_descriptor_left(const std::function<void()>& work);

// The built binary at `at`: a hard link where the file system allows one (the
// binary is large), else a copy. Replacing it by rename never touches the
// build under test.
void place_binary(const fs::path& at);

}  // namespace testsupport
