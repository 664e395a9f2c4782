#include "core/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace core::fsutil {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  std::mt19937 gen(seed ^ (counter.fetch_add(1) * 2654435761u));
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s += alphabet[gen() % 36];
  return s;
}

}  // namespace

StagedFile::StagedFile(fs::path target) : target_(std::move(target)) {
  fs::path dir = target_.parent_path();
  // Kept short so the temporary name stays within the file-name limit.
  std::string base = target_.filename().string().substr(0, 96);
  // O_EXCL on a fresh name: never writes through something already there,
  // and the mode follows the umask like any new file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = dir / ("." + base + ".varu-" + std::to_string(::getpid()) + "-" + random_suffix());
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = candidate;
      guard_.arm(temp_);
      return;
    }
    if (errno != EEXIST) throw zido::os_error(errno, "writing " + target_.string());
  }
  throw zido::os_error(EEXIST, "writing " + target_.string());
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
  if (!temp_.empty()) ::unlink(temp_.c_str());
  guard_.disarm();
}

}  // namespace core::fsutil
