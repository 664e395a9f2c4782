#pragma once
// The one way this program starts another: found on PATH, waited for, its
// status read, its output captured when asked. Install scripts, tar, build
// recipes, the extra linter and the token lookup all go through here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core::process {

struct Options {
  // Working directory of the child; the parent's when unset.
  std::optional<std::filesystem::path> cwd;
  // Standard input from /dev/null instead of the parent's.
  bool no_input = false;
  // Standard output captured into Result::out instead of the parent's.
  bool capture_output = false;
  // Standard error discarded instead of the parent's.
  bool discard_errors = false;
  // Standard output or error sent to this open descriptor instead (unless
  // captured or discarded).
  int output_fd = -1;
  int error_fd = -1;
  // At most this many bytes of captured output are kept; the rest is read
  // and dropped, so a child that writes without end cannot exhaust memory.
  std::size_t capture_limit = std::size_t{16} << 20;
  // Variables of this process's environment that the child does not get;
  // the rest it inherits.
  std::vector<std::string> unset_env;
};

struct Result {
  int status = 0;   // as waitpid reports it
  std::string out;  // captured standard output (capture_output only)
  bool truncated = false;  // the output went past capture_limit
};

// No input, output captured, errors discarded: for asking a program a
// question whose answer is its output.
Options quiet_capture();

// Runs argv[0] (looked up on PATH) with argv and waits for it. The child
// inherits the standard streams and no other descriptor. Throws zido::Error
// with the OS error when it cannot be started, and
// core::interrupt::Interrupted, instead of starting it or after it ended,
// once a signal has been taken over (the child is then ended with the run).
Result run(const std::vector<std::string>& argv, const Options& options = {});

// True when no process of that id runs any more (this process's own id is
// never gone).
bool gone(long pid);

// True for a child that exited with status 0.
bool succeeded(int status);

// How the platform describes a child's end: "exit status: 2",
// "signal: 9 (SIGKILL)".
std::string describe_status(int status);

}  // namespace core::process
