#pragma once
// The archive check reads headers exactly as GNU tar does, so only GNU tar
// may unpack what it passed: another tar reads names and links differently
// and has other guards. Whoever is about to unpack asks here first.

namespace core::gnu_tar {

// Throws zido::Error naming what `tar` on the search path is, and that GNU
// tar is needed, when it is not GNU tar (or cannot be asked). The answer is
// found once per process, by `tar --version`.
void require();

}  // namespace core::gnu_tar
