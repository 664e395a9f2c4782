// The process entry: one command per run. Help and unrecognised commands are
// answered before anything else is set up; the usage report runs beside the
// command and is given at most 1.5 seconds once the command is done.

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "commands/alias.hpp"
#include "commands/mod.hpp"
#include "core/text.hpp"
#include "help/help.hpp"
#include "output/output.hpp"
#include "telemetry/telemetry.hpp"
#include "util/error.hpp"

namespace {

// Descriptors 0 to 2 are open before anything else opens one: a standard
// stream the caller closed would otherwise be the next descriptor the
// program opens (the HTTP library's wake-up socket, a file being read), and
// the result would be written into that, a success where nothing was shown.
// A closed one is held instead by /dev/null opened the other way round, so
// that every write to standard output or error, and every read of standard
// input, fails with the error the closed descriptor gave (EBADF): printing
// a result then fails as on a full disk, with status 1, and no signal the
// program does not expect is raised.
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    // Without /dev/null, a directory refuses reads and writes alike.
    if (held < 0) held = ::open("/", O_RDONLY | O_DIRECTORY);
    if (held < 0) ::_exit(1);  // nothing can stand in: no result could be trusted to reach its reader
    if (held != fd) {
      // Only when a lower descriptor was taken meanwhile; never in practice.
      if (::dup2(held, fd) < 0) ::_exit(1);
      ::close(held);
    }
  }
}

// The C library unwinds through one of its own frames that has something to
// clean up (pthread_once's, say) only after loading the unwinder for
// itself, the first time it is needed; with memory gone that load fails and
// the process aborts. Nothing here throws through C code, but should an
// exception ever pass there, the unwinder is loaded now, while memory is
// there: asking for a stack trace loads it the same way. Without memory
// even now, nothing is lost.
void load_the_unwinder() {
  void* frame = nullptr;
  [[maybe_unused]] const int depth = ::backtrace(&frame, 1);
}

bool json_mode(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--json") return true;
  auto v = core::text::env_text("VARU_ZIDO_JSON");
  return v && (*v == "1" || *v == "true");
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_descriptors();
  load_the_unwinder();
  // Writing into a closed pipe ends the process quietly instead of failing a write.
  std::signal(SIGPIPE, SIG_DFL);
  // A write past the file-size limit (a batch system's `ulimit -f`) fails
  // with EFBIG, which the run reports naming the file, instead of ending the
  // process without a word in the middle of a journal or a lockfile. The
  // programs it starts get the default back (core::process).
  std::signal(SIGXFSZ, SIG_IGN);
  output::end_on_memory_failure_anywhere();

  std::string program = argc > 0 && argv[0] ? argv[0] : "varu-wiki";
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) rest.emplace_back(argv[i]);

  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!core::text::is_valid_utf8(rest[i]) && !commands::takes_any_bytes(rest, i)) {
      std::fputs("error: invalid UTF-8 was detected in one or more arguments\n", stderr);
      output::exit_now(2);
    }
  }

  rest = commands::alias::expand(rest);

  if (auto status = help::maybe_handle(rest)) output::exit_now(*status);

  output::JSON_MODE = json_mode(rest);

  std::vector<std::string> line{program};
  line.insert(line.end(), rest.begin(), rest.end());
  cli::Command root = commands::tree();
  cli::Matches matches = cli::parse_or_exit(root, line);

  telemetry::Background report;
  try {
    // Opted out, the report would end at its first step: no thread for it.
    if (!telemetry::opted_out()) report = telemetry::Background::start();
  } catch (const std::bad_alloc&) {
    output::out_of_memory();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    output::exit_now(101);
  }

  std::optional<zido::Error> failure;
  try {
    commands::run(matches);
  } catch (const std::bad_alloc&) {
    output::out_of_memory();
  } catch (const zido::Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = zido::error_of(e);
  } catch (...) {
    failure = zido::Error("the command stopped on an unexpected fault");
  }

  report.wait_for(std::chrono::milliseconds(1500));

  if (failure) output::print_error_and_exit(*failure);
  // No static destructor may run while a late report is still on its thread.
  output::exit_now(0);
}
