#include "core/gnu_tar.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::gnu_tar {

namespace {

constexpr char kNeeded[] = "GNU tar is needed to unpack packages";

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
    return "tar cannot be started: " + e.display();
  }
  std::string first = r.out.substr(0, r.out.find('\n'));
  first = std::string(core::text::trim(core::text::lossy_utf8(first)));
  if (core::process::succeeded(r.status) && first.starts_with("tar (GNU tar) ")) return std::nullopt;
  if (first.empty()) return "`tar --version` says nothing (" + core::process::describe_status(r.status) + ")";
  return "`tar --version` says \"" + first + "\"";
}

}  // namespace

core::process::Result run(const std::vector<std::string>& args, core::process::Options options) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("tar");
  argv.insert(argv.end(), args.begin(), args.end());
  options.unset_env.insert(options.unset_env.end(), {"TAR_OPTIONS", "POSIXLY_CORRECT"});
  return core::process::run(argv, options);
}

void require() {
  static std::once_flag once;
  static std::optional<std::string> found;
  std::call_once(once, [] { found = probe(); });
  if (found) throw zido::Error(std::string(kNeeded) + "; " + *found);
}

}  // namespace core::gnu_tar
