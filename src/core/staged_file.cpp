/*
 * Writes a file under a temporary name and puts it in place with a rename. write appends to the
 * open descriptor until commit or discard ends the work; done_ then turns later calls of either
 * into no-ops, so the destructor's discard does nothing after a successful commit. The first write
 * error is kept and makes commit remove the temporary file and throw.
 */
#include "core/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/fsutil.hpp"
#include "util/error.hpp"

namespace core::fsutil {

namespace fs = std::filesystem;

StagedFile::StagedFile(fs::path target) : target_(std::move(target)) {
  // A fresh name, and the mode follows the umask like any new file.
  try {
    fd_ = create_temp_beside(target_, TempForm::Staged, 0666, temp_);
  } catch (zido::Error& e) {
    e.context("writing " + target_.string());
    throw;
  }
  guard_.arm(temp_);
}

StagedFile::~StagedFile() { discard(); }

bool StagedFile::write(const char* data, std::size_t len) {
  if (error_) return false;
  while (len > 0) {
    ssize_t n = ::write(fd_, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void StagedFile::commit() {
  if (done_) return;
  if (error_) {
    int err = error_;
    discard();
    throw zido::os_error(err, "writing " + target_.string());
  }
  // A file replaced in place keeps its permissions (a pulled script stays
  // executable); a new one has the umask's.
  struct stat old {};
  if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
  int fd = fd_;
  // Cleared before the close, so that discard on the failure path does not close the same
  // descriptor twice.
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    discard();
    throw zido::os_error(err, "writing " + target_.string());
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    throw zido::os_error(err, "writing " + target_.string());
  }
  done_ = true;
  guard_.disarm();
}

void StagedFile::discard() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Unlinked while the guard is still armed, so that a signal arriving just before this still
  // removes the file.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  guard_.disarm();
}

}  // namespace core::fsutil
