#pragma once
// The install lock as the `pkg` verbs that change the install prefix take it:
// like the package core's lock, but a lock that cannot be taken ends the
// command instead of letting two installers interleave.

namespace commands::pkg::lock {

// Takes the exclusive advisory lock on <prefix>/.install.lock once per
// process and holds it until the process ends, waiting (after a message on
// standard error) while another process holds it. Throws zido::Error when
// the prefix cannot be created or the lock cannot be opened or taken.
void acquire();

}  // namespace commands::pkg::lock
