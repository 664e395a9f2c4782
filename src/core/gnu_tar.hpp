#pragma once
// The archive check reads headers exactly as GNU tar does, so only GNU tar
// may unpack what it passed: another tar reads names and links differently
// and has other guards. Whoever is about to unpack asks here first.
//
// Every `tar` this program starts runs through here, with exactly the
// command line its caller gives: the environment adds no options to it.

#include <string>
#include <vector>

#include "core/process.hpp"

namespace core::gnu_tar {

// Throws zido::Error naming what `tar` on the search path is, and that GNU
// tar is needed, when it is not GNU tar (or cannot be asked). The answer is
// found once per process, by `tar --version`, whichever thread asks first;
// the others wait for it.
void require();

// A tar that started and then failed for want of what the machine could
// not give: told apart from a tar that could not be started at all (a
// ResourceFailure from core::process::run, or another zido::Error).
class Failed : public core::process::ResourceFailure {
 public:
  explicit Failed(const zido::Error& e) : core::process::ResourceFailure(e) {}
};

// Runs `tar` (found on PATH) with `args` as core::process::run does, without
// the variables through which GNU tar takes options from the environment
// (TAR_OPTIONS, and POSIXLY_CORRECT, which changes how it reads its command
// line), and with its messages in the C locale; the rest of the environment
// it inherits. A tar that fails for want of what the machine could not give
// (ended by a signal, or saying it could not fork, open a pipe, start its
// decompressor, or have memory, descriptors, room on the disk or a file
// within the size limit) is Failed, naming that; any other failure is in
// the status it returns.
core::process::Result run(const std::vector<std::string>& args, core::process::Options options = {});

}  // namespace core::gnu_tar
