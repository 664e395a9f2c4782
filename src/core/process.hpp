#pragma once
// The one way this program starts another: found on PATH, waited for, its
// status read, its output captured when asked. Install scripts, tar, build
// recipes, the extra linter and the token lookup all go through here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace core::process {

// The machine could not give what running a program needs: a process, a
// pipe or descriptor, or the program itself reported that it could not have
// one (memory running out is std::bad_alloc). It is the machine's
// (zido::Error::machine) whatever OS error it was made from, if any: no
// fault of what was being run, so a run never passes it by as a package's
// own failure.
class ResourceFailure : public zido::Error {
 public:
  explicit ResourceFailure(const zido::Error& e) : zido::Error(e) { mark_machine(); }
};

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
  // "NAME=value" entries the child gets in place of any of that name.
  std::vector<std::string> set_env;
  // When not zero, the last this many bytes the child writes to standard
  // error are kept in Result::error_tail; they still go where they would
  // (error_fd, this process's standard error, or nowhere with
  // discard_errors), passed on as they come.
  std::size_t error_tail = 0;
};

struct Result {
  int status = 0;   // as waitpid reports it
  std::string out;  // captured standard output (capture_output only)
  bool truncated = false;  // the output went past capture_limit
  std::string error_tail;  // the end of its standard error (Options::error_tail)
  bool error_cut = false;  // it wrote more than error_tail holds
};

// No input, output captured, errors discarded: for asking a program a
// question whose answer is its output.
Options quiet_capture();

// Runs argv[0] (looked up on PATH) with argv and waits for it. The child
// inherits the standard streams and no other descriptor. Throws zido::Error
// with the OS error when it cannot be started (ResourceFailure when no
// process or descriptor could be had), and core::interrupt::Interrupted,
// instead of starting it or after it ended, once a signal has been taken
// over (the child is then ended with the run).
Result run(const std::vector<std::string>& argv, const Options& options = {});

// True for a child that exited with status 0.
bool succeeded(int status);

// How the platform describes a child's end: "exit status: 2",
// "signal: 9 (SIGKILL)".
std::string describe_status(int status);

}  // namespace core::process
