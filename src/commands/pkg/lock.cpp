#include "commands/pkg/lock.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/state.hpp"
#include "util/error.hpp"

namespace commands::pkg::lock {

namespace {
// The open lock file; the lock lives as long as the descriptor, which is
// never closed: the system drops the lock when the process ends.
int held_fd = -1;
}  // namespace

void acquire() {
  if (held_fd >= 0) return;
  core::state::ensure_prefix();
  const std::string path = core::state::lock_file_path().string();
  // Close-on-exec: a lifecycle script that leaves a daemon behind must not
  // keep the prefix locked after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw zido::os_error(errno, "cannot open the install lock " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      throw zido::os_error(err, "cannot take the install lock " + path);
    }
    std::fputs("waiting for another varu-wiki install to finish...\n", stderr);
    std::fflush(stderr);
    while (::flock(fd, LOCK_EX) != 0) {
      err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      throw zido::os_error(err, "cannot take the install lock " + path);
    }
  }
  held_fd = fd;
}

}  // namespace commands::pkg::lock
