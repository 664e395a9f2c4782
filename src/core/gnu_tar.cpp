#include "core/gnu_tar.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/interrupt.hpp"
#include "core/once.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::gnu_tar {

namespace {

constexpr char kNeeded[] = "GNU tar is needed to unpack packages";

// How much of the end of what tar says is read for its want of resources:
// a fatal error is its last words.
constexpr std::size_t kErrorTail = 8192;

// Nothing for GNU tar; else what was found instead.
std::optional<std::string> probe() {
  core::process::Options options = core::process::quiet_capture();
  options.capture_limit = 4096;
  core::process::Result r;
  try {
    r = core::gnu_tar::run({"--version"}, options);
  } catch (const core::interrupt::Interrupted&) {
    throw;  // the run stops; nothing was learnt of tar
  } catch (const zido::Error& e) {
    if (e.machine()) throw;  // nor when the machine could not run it at all
    return "tar cannot be started: " + e.display();
  }
  std::string first = r.out.substr(0, r.out.find('\n'));
  first = std::string(core::text::trim(core::text::lossy_utf8(first)));
  if (core::process::succeeded(r.status) && first.starts_with("tar (GNU tar) ")) return std::nullopt;
  if (first.empty()) return "`tar --version` says nothing (" + core::process::describe_status(r.status) + ")";
  return "`tar --version` says \"" + first + "\"";
}

// A line of tar's in which it reports that it could not have a process, a
// pipe, a descriptor, memory, room on the disk or a file within the size
// limit (its messages in the C locale): what would fail the next package too. Each form
// begins with tar's own words, which no member's name can stand in for: tar
// escapes the colons of a name it quotes, and puts the system's reason last.
bool wants_resources(std::string_view line) {
  if (line.starts_with("tar: ")) line.remove_prefix(5);
  else if (line.starts_with("tar (child): ")) line.remove_prefix(13);
  else return false;
  for (std::string_view call : {"child process: Cannot fork: ", "interprocess channel: Cannot pipe: ", "gzip: Cannot exec: "})
    if (line.starts_with(call)) return true;
  if (line == "memory exhausted") return true;
  for (std::string_view reason :
       {": Cannot allocate memory", ": Resource temporarily unavailable", ": Too many open files",
        ": Too many open files in system", ": No space left on device", ": Disk quota exceeded",
        ": File too large"})
    if (line.ends_with(reason)) return true;
  return false;
}

// Why a tar that failed did, when the machine is to blame: it was ended by
// a signal, or it said it could not have what it needs. Nothing when the
// failure is the archive's or the command line's.
std::optional<std::string> machine_failure(const core::process::Result& r) {
  if (WIFSIGNALED(r.status)) return "tar was ended by " + core::process::describe_status(r.status);
  std::string_view said = r.error_tail;
  // A tail that begins inside a line could begin with any words at all.
  if (r.error_cut) said.remove_prefix(std::min(said.size(), said.find('\n') + 1));
  while (!said.empty()) {
    const std::size_t end = std::min(said.size(), said.find('\n'));
    const std::string_view line = said.substr(0, end);
    if (wants_resources(line)) return "tar could not run: " + core::text::lossy_utf8(line.substr(line.find(": ") + 2));
    said.remove_prefix(std::min(said.size(), end + 1));
  }
  return std::nullopt;
}

}  // namespace

core::process::Result run(const std::vector<std::string>& args, core::process::Options options) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("tar");
  argv.insert(argv.end(), args.begin(), args.end());
  options.unset_env.insert(options.unset_env.end(), {"TAR_OPTIONS", "POSIXLY_CORRECT", "LC_ALL"});
  // tar's messages in the C locale's words, which are read below; its
  // character set stays the one it had (LC_ALL set both).
  if (const auto all = core::text::env_text("LC_ALL"); all && !all->empty())
    options.set_env.push_back("LC_CTYPE=" + *all);
  options.set_env.push_back("LC_MESSAGES=C");
  options.error_tail = std::max(options.error_tail, kErrorTail);
  core::process::Result r = core::process::run(argv, options);
  if (!core::process::succeeded(r.status))
    if (std::optional<std::string> why = machine_failure(r)) throw Failed(zido::Error(*why));
  return r;
}

void require() {
  static Once once;
  static std::optional<std::string> found;
  once.run([] { found = probe(); });
  if (found) throw zido::Error(std::string(kNeeded) + "; " + *found);
}

}  // namespace core::gnu_tar
