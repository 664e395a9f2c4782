/*
 * Stages a download in a hidden temporary file beside its target, and makes or takes back the
 * directories around it. The constructor opens the file and arms the signal guard, fetch_into
 * feeds it through write, and the caller then ends with commit or discard. The first write error
 * is remembered and makes commit fail; done_ makes the first finished ending final, so the
 * destructor's discard does nothing after it.
 */
#include "commands/repo/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "util/error.hpp"

namespace commands::repo {

namespace fs = std::filesystem;

namespace {

// Multiplying the counter by an odd constant gives successive calls different seeds, also across
// threads. A clash with another process is caught by O_EXCL in the constructor.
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
    // For "out/setup.sh" and process 4321 this is "out/.setup.sh.varu-4321-" plus eight
    // characters. Sharing the target's directory lets commit use a plain rename.
    fs::path candidate = dir / ("." + base + ".varu-" + std::to_string(::getpid()) + "-" + random_suffix());
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = candidate;
      guard_.arm(temp_);
      return;
    }
    // Only a taken name is worth another try; a missing directory, for instance, fails at once.
    if (errno != EEXIST) throw zido::os_error(errno);
  }
  throw zido::os_error(EEXIST);
}

StagedFile::~StagedFile() { discard(); }

bool StagedFile::write(const char* data, std::size_t len) {
  if (error_) return false;
  while (len > 0) {
    // A write may take fewer bytes than asked: if 6 of 10 go out, the loop continues with the
    // remaining 4.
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
    throw zido::os_error(err);
  }
  // A file replaced in place keeps its permissions (a pulled script stays
  // executable); a new one has the umask's.
  struct stat old {};
  // Must come before the close, as it works on the descriptor. lstat does not follow a symbolic
  // link, so a link's permissions are not copied.
  if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
  int fd = fd_;
  // Cleared before closing, so that discard cannot close the same descriptor twice.
  fd_ = -1;
  if (::close(fd) != 0) {
    // Saved first, because the calls in discard may overwrite errno.
    int err = errno;
    discard();
    throw zido::os_error(err);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    discard();
    throw zido::os_error(err);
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

std::uint16_t fetch_into(client::ZidoClient& client, const std::string& url, StagedFile& file,
                         const std::function<void(const char*, std::size_t)>& seen) {
  std::uint16_t status = 0;
  try {
    status = client.get_stream(url, [&](const char* data, std::size_t len) {
      if (seen) seen(data, len);
      return file.write(data, len);
    });
  } catch (const zido::Error&) {
    // The failed write is the cause and the broken transfer its result, so the former is reported.
    if (file.error()) throw zido::os_error(file.error());
    throw;
  }
  if (file.error()) throw zido::os_error(file.error());
  return status;
}

std::vector<fs::path> create_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs to the first existing ancestor. With only "a" present, "a/b/c" collects "a/b/c" and
  // "a/b", returned in reverse.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw zido::os_error(ec.value());
  return {missing.rbegin(), missing.rend()};
}

void remove_created_dirs(const std::vector<fs::path>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ec;
    // A directory that still holds something cannot be removed, and neither can its parents, so
    // the loop stops.
    if (!fs::remove(*it, ec)) break;
  }
}

}  // namespace commands::repo
