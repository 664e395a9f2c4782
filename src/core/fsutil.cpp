#include "core/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/interrupt.hpp"
#include "core/json_read.hpp"
#include "core/text_hash.hpp"
#include "util/error.hpp"

namespace core::fsutil {

namespace {

// The temporary names the writers here give (see TempForm); each carries the
// writing process's id, so a sweep can tell what a dead process left.
//   rewrite_file: ".<file>.varu-wiki-<pid>-XXXXXX"
//   StagedFile:   ".<file>.varu-<pid>-XXXXXXXX"
//   replace_file: "<file>.tmp-<pid>"
constexpr std::string_view kRewriteMark = ".varu-wiki-";
constexpr std::size_t kRewriteRandom = 6;
constexpr std::string_view kStagedMark = ".varu-";
constexpr std::size_t kStagedRandom = 8;
constexpr std::string_view kReplaceMark = ".tmp-";

// Drawn under the process's one random key: no other process can guess
// it, a counter keeps this one's apart, and nothing reads the system's
// random source a second time (which can fail).
std::string random_suffix(std::size_t n) {
  static std::atomic<std::uint64_t> counter{0};
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 10 == 0) bits = text_hash::of(counter.fetch_add(1), "temporary name");  // 62^10 < 2^64
    s += alphabet[bits % alphabet.size()];
    bits /= alphabet.size();
  }
  return s;
}

// The program's own files (state documents, config.json) through the same
// reader as a user's: a pipe or a device standing in for one is refused
// without being opened, never waited on or read without end.
std::optional<std::string> read_impl(const std::filesystem::path& path, bool missing_ok) {
  try {
    return read_user_file(path, "", InputFile::Accept::RegularOnly, json_text_limit());
  } catch (const zido::Error&) {
    struct stat st {};
    if (missing_ok && ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    throw;
  }
}

// `name` above the cause, unless there is none.
zido::Error named(zido::Error e, const std::string& name) {
  if (!name.empty()) e.context(name);
  return e;
}

int retry_open(const char* path, int flags, mode_t mode = 0) {
  while (true) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// What a file the user names may be: a regular file or a pipe. A directory
// gets the system's own text; a device might never end (/dev/zero) or wait
// for a terminal, and a socket cannot be opened at all.
void refuse_kind(mode_t mode, const std::string& name, InputFile::Accept accept) {
  if (S_ISDIR(mode)) throw zido::os_error(EISDIR, name);
  if (S_ISREG(mode)) return;
  if (accept != InputFile::Accept::FileOrPipe)
    throw named(zido::Error("not a regular file (a pipe, a device or a socket is not read)"), name);
  if (S_ISFIFO(mode)) return;
  const char* what = S_ISCHR(mode)    ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  throw named(zido::Error(std::string("not a regular file or a pipe but ") + what + ", which is not read"), name);
}

// An unlinked temporary file: nothing is left behind whatever happens.
int open_spool() {
  const std::filesystem::path dir = temp_dir();
  int fd = retry_open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = (dir / "varu-wiki-spool-XXXXXX").string();
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw zido::os_error(errno);
  ::unlink(tmpl.c_str());
  return fd;
}

std::size_t pread_some(int fd, std::uint64_t offset, char* buf, std::size_t n) {
  while (true) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw zido::os_error(errno);
  }
}

int retry_open_at(int dirfd, const char* name, int flags) {
  while (true) {
    int fd = ::openat(dirfd, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The identity of an open file; a look that fails is thrown under `name`.
FileId id_of_open(int fd, const std::string& name) {
  const Look l = look_of(fd);
  if (l.there()) return *l.id();
  if (l.err == ENOMEM) throw std::bad_alloc();
  throw zido::os_error(l.err, name);
}

void sync_dir(const std::filesystem::path& dir) {
  int fd = retry_open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Opens the file to be written in place and reserves its new length: all
// that can fail before a byte of it changes. Gives the descriptor.
int open_in_place(const std::filesystem::path& target, const Look& seen, std::size_t size) {
  const auto& name = target;
  const int fd = retry_open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw zido::os_error(errno, name.string());
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw zido::os_error(errno, name.string());
    if (!S_ISREG(st.st_mode) || std::optional(id_of_open(fd, name.string())) != seen.id())
      throw zido::Error(name.string() + " changed while it was being rewritten");
    if (static_cast<std::uint64_t>(st.st_size) < size) {
      int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
      if (rc == EOPNOTSUPP || rc == EINVAL)
        throw zido::Error(
            "cannot be rewritten in place: its file system reserves no room ahead for its new length (" +
            zido::os_error_text(rc) + "), and a full disk would leave it partly written; it was left as it was")
            .context(name.string());
      if (rc != 0) throw zido::os_error(rc, name.string());
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// The bytes written over what open_in_place opened. Its name is made only
// for an error: a write that succeeds asks for no memory
// (PendingFile::commit).
void write_opened_in_place(int fd, const std::filesystem::path& target, std::string_view bytes) {
  auto partly = [&](int err) {
    return zido::os_error(err, "rewritten in place and left partly written").context(target.string());
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw partly(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) throw partly(errno);
  if (::fsync(fd) != 0) throw partly(errno);
}

// A file with other names keeps its inode, so each name sees the new text.
// Nothing changes until the new length is reserved: a full disk, or a file
// system that reserves nothing ahead while the file grows, is refused with
// the file as it was. From the first byte written on, the file holds neither
// text whole until the end, so any failure from there says the file was left
// partly written, naming it.
void write_in_place(const std::filesystem::path& target, const Look& seen, std::string_view bytes) {
  Fd fd(open_in_place(target, seen, bytes.size()));
  write_opened_in_place(fd.get(), target, bytes);
}

// A new file of `form` beside `target`, or -1 with errno set.
int open_temp_beside(const std::filesystem::path& target, TempForm form, mode_t mode, std::filesystem::path& temp) {
  const bool rewrite = form == TempForm::Rewrite;
  const std::string_view mark = rewrite ? kRewriteMark : kStagedMark;
  const std::size_t random = rewrite ? kRewriteRandom : kStagedRandom;
  // Kept short so the temporary name stays within the file-name limit.
  const std::string base = target.filename().string().substr(0, 96);
  const std::string prefix = "." + base + std::string(mark) + std::to_string(::getpid()) + "-";
  const std::filesystem::path dir = target.parent_path();
  // O_EXCL on a fresh name: never writes through something already there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = dir / (prefix + random_suffix(random));
    int fd = retry_open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      temp = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Why no temporary file can be made beside a file that can still be
// written where it is: a directory the user may not write to, or one marked
// immutable.
bool directory_refuses_new_names(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// `in_place`: the user's own file, which is written where it lives when no
// temporary file can be made beside it.
void replace_through_temp(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                          const Look* old, const std::filesystem::path& temp, bool in_place) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Once the temporary file exists, everything up to its rename is inside
  // the try below, whose clean-up asks for no memory: it never stays behind,
  // memory running out included.
  std::filesystem::path made;
  const std::filesystem::path& tmp = temp.empty() ? made : temp;
  int fd = -1;
  if (temp.empty()) {
    fd = open_temp_beside(target, TempForm::Rewrite, 0600, made);
    if (fd < 0 && in_place && old && directory_refuses_new_names(errno)) {
      write_in_place(target, *old, bytes);
      return;
    }
  } else {
    // The one name the caller keeps for this file: whatever an earlier run
    // left there (a link included) goes, and is never written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw zido::os_error(errno, "removing " + tmp.string());
    fd = retry_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) throw zido::os_error(errno);
  interrupt::RemoveOnSignal guard;
  try {
    guard.arm(tmp);
    write_all(fd, bytes);
    // The owner and group as well, where the system allows it (a file that
    // root rewrites for a user stays the user's).
    if (old) (void)!::fchown(fd, old->st.st_uid, old->st.st_gid);
    if (::fchmod(fd, mode) != 0) throw zido::os_error(errno);
    if (::fsync(fd) != 0) throw zido::os_error(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw zido::os_error(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw zido::os_error(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable; the data already is.
  sync_dir(dir);
}

// Empties and removes a directory holding one descriptor at a time, however
// deep it goes: a tree thousands of levels deep (an archive unpacks one
// happily) would otherwise need a descriptor per level and fail on the
// process limit, leaving it behind. Each directory is read once: what is not
// a directory goes at once, the names of its subdirectories are kept, and
// the walk goes down into each in turn and back up through "..", checked
// against the device and inode recorded on the way down, so a directory
// moved meanwhile stops the walk instead of sending it elsewhere. A
// directory is read again before it goes, for what appeared meanwhile.
// Nothing is followed: a link is removed itself. With `until_signal`, the
// walk stops before each directory once a signal has been taken over
// (core::interrupt), leaving the rest: false then.
bool remove_dir_tree(int at, const char* top, bool until_signal = false) {
  struct Level {
    std::string name;  // within the parent; unused for the top
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;  // read, not yet removed
    bool read = false;
  };
  const int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = retry_open_at(at, top, dir_flags);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    throw zido::os_error(errno);
  }
  // Closes the descriptor held and gives the error to throw.
  auto fail = [&](int err) {
    ::close(fd);
    fd = -1;
    return zido::os_error(err);
  };
  // Removes what is not a directory and gives the subdirectories' names.
  auto read_level = [&](std::vector<std::string>& subdirs) {
    int scan_fd = ::dup(fd);
    if (scan_fd < 0) throw fail(errno);
    DIR* dir = ::fdopendir(scan_fd);
    if (!dir) {
      int err = errno;
      ::close(scan_fd);
      throw fail(err);
    }
    ::rewinddir(dir);
    int err = 0;
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (!e) {
        err = errno;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          err = errno;
          break;
        }
        is_dir = S_ISDIR(est.st_mode);
      }
      if (is_dir) {
        subdirs.emplace_back(name);
      } else if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
        err = errno;
        break;
      }
    }
    ::closedir(dir);
    if (err != 0) throw fail(err);
  };
  std::vector<Level> levels;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw fail(errno);
  levels.push_back({"", st.st_dev, st.st_ino, {}, false});
  while (true) {
    if (until_signal && core::interrupt::taken()) {
      ::close(fd);
      return false;
    }
    Level& here = levels.back();
    if (!here.read) {
      read_level(here.subdirs);
      here.read = true;
    }
    if (!here.subdirs.empty()) {
      const std::string subdir = std::move(here.subdirs.back());
      here.subdirs.pop_back();
      int child = retry_open_at(fd, subdir.c_str(), dir_flags);
      if (child < 0) {
        // Gone or replaced by something else since it was read.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
          if (::unlinkat(fd, subdir.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) throw fail(errno);
          continue;
        }
        throw fail(errno);
      }
      if (::fstat(child, &st) != 0) {
        int e = errno;
        ::close(child);
        throw fail(e);
      }
      ::close(fd);
      fd = child;
      levels.push_back({subdir, st.st_dev, st.st_ino, {}, false});
      continue;
    }
    // Read again: whatever appeared while its subdirectories went.
    read_level(here.subdirs);
    if (!here.subdirs.empty()) continue;
    // Empty: leave it for its parent and remove it from there.
    if (levels.size() == 1) {
      ::close(fd);
      fd = -1;
      if (::unlinkat(at, top, AT_REMOVEDIR) != 0 && errno != ENOENT) throw zido::os_error(errno);
      return true;
    }
    int parent = retry_open_at(fd, "..", dir_flags);
    if (parent < 0) throw fail(errno);
    const Level& up = levels[levels.size() - 2];
    if (::fstat(parent, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
      ::close(parent);
      ::close(fd);
      fd = -1;
      throw zido::Error(std::string(top) + " was moved while it was being removed");
    }
    ::close(fd);
    fd = parent;
    if (::unlinkat(fd, levels.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw fail(errno);
    levels.pop_back();
  }
}

}  // namespace

ReadLimit json_text_limit() { return {json_read::MAX_BYTES, json_read::too_large_text()}; }

InputFile::InputFile(const std::filesystem::path& path, const std::optional<std::string>& name, Accept accept,
                     const std::optional<ReadLimit>& limit)
    : path_(path), name_(name ? *name : path.string()), limit_(limit) {
  const bool or_nothing = accept == Accept::RegularOrNothing;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (or_nothing) return;
    throw zido::os_error(errno, name_);
  }
  if (or_nothing && !S_ISREG(st.st_mode)) return;
  refuse_kind(st.st_mode, name_, accept);
  // A regular file is opened without waiting, so one swapped for a pipe in
  // the meantime cannot hang the command.
  const bool expect_regular = S_ISREG(st.st_mode);
  Fd source(retry_open(path.c_str(), O_RDONLY | O_CLOEXEC | (expect_regular ? O_NONBLOCK : 0)));
  if (source.get() < 0) throw zido::os_error(errno, name_);
  if (::fstat(source.get(), &st) != 0) throw zido::os_error(errno, name_);
  if (or_nothing && !S_ISREG(st.st_mode)) return;
  refuse_kind(st.st_mode, name_, accept);
  if (S_ISREG(st.st_mode) != expect_regular) throw named(zido::Error("changed while it was being opened"), name_);
  open_ = true;
  if (expect_regular) {
    regular_ = true;
    id_ = id_of_open(source.get(), name_);
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (over_limit(size_)) throw named(zido::Error(limit_->too_large), name_);
    fd_ = ::dup(source.get());
    if (fd_ < 0) throw zido::os_error(errno, name_);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  // A pipe has no length until it ends: it is read to its end now.
  Fd spool(open_spool());
  try {
    std::uint64_t drained = 0;
    size_ = fsutil::read_chunks(source.get(), [&](const unsigned char* d, std::size_t n) {
      drained += n;
      if (over_limit(drained)) throw zido::Error(limit_->too_large);  // named below
      write_all(spool.get(), std::string_view(reinterpret_cast<const char*>(d), n));
    });
  } catch (zido::Error& e) {
    throw named(std::move(e), name_);
  }
  fd_ = ::dup(spool.get());
  if (fd_ < 0) throw zido::os_error(errno, name_);
}

bool InputFile::over_limit(std::uint64_t bytes) const { return limit_ && bytes > limit_->max_bytes; }

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void InputFile::park() {
  if (regular_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void InputFile::reopen() {
  Fd fd(retry_open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw zido::os_error(errno, name_);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw zido::os_error(errno, name_);
  if (!S_ISREG(st.st_mode) || id_of_open(fd.get(), name_) != id_ || static_cast<std::uint64_t>(st.st_size) != size_)
    throw named(zido::Error("changed after it was checked; not sent"), name_);
  fd_ = ::dup(fd.get());
  if (fd_ < 0) throw zido::os_error(errno, name_);
}

std::size_t InputFile::checked_pread(std::uint64_t offset, char* buf, std::size_t n) {
  try {
    return pread_some(fd_, offset, buf, n);
  } catch (zido::Error& e) {
    throw named(std::move(e), name_);
  }
}

std::size_t InputFile::read_at(std::uint64_t offset, char* buf, std::size_t n) {
  if (offset >= size_ || n == 0) return 0;
  if (fd_ < 0) reopen();
  if (n > size_ - offset) n = static_cast<std::size_t>(size_ - offset);
  std::size_t got = checked_pread(offset, buf, n);
  // A file that shrank would otherwise go out short under its announced
  // length.
  if (got == 0) throw named(zido::Error("ended before its " + std::to_string(size_) + " bytes were read"), name_);
  return got;
}

namespace {
// A read's buffer: the file's announced size and the byte that tells it
// grew, at least 64 KiB and at most 1 MiB. Most files read are small, and
// a megabyte for each is a fresh mapping of the process's memory each time.
std::size_t read_block_for(std::uint64_t size) {
  constexpr std::size_t kLeast = 64 << 10, kMost = 1 << 20;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size + 1, kLeast, kMost));
}
}  // namespace

std::string InputFile::read_all() {
  if (!open_) return {};
  if (fd_ < 0) reopen();
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  const std::size_t block = read_block_for(size_);
  std::unique_ptr<char[]> buf(new char[block]);
  std::uint64_t offset = 0;
  while (true) {
    std::size_t got = checked_pread(offset, buf.get(), block);
    if (got == 0) return out;
    // A file that grew since it was opened is still held to the limit.
    if (over_limit(offset + got)) throw named(zido::Error(limit_->too_large), name_);
    out.append(buf.get(), got);
    offset += got;
  }
}

void InputFile::read_chunks(const std::function<void(const unsigned char*, std::size_t)>& sink) {
  if (!open_) return;
  if (fd_ < 0) reopen();
  const std::size_t block = read_block_for(size_);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[block]);
  const auto changed = [&] { return named(zido::Error("changed while it was being read"), name_); };
  std::uint64_t offset = 0;
  while (true) {
    // One byte past the announced length tells a file that grew.
    std::size_t got = checked_pread(offset, reinterpret_cast<char*>(buf.get()), block);
    if (got == 0) break;
    if (got > size_ - offset) throw changed();
    sink(buf.get(), got);
    offset += got;
  }
  if (offset != size_) throw changed();
}

std::string read_user_file(const std::filesystem::path& path, const std::optional<std::string>& name,
                           InputFile::Accept accept, const std::optional<ReadLimit>& limit) {
  return InputFile(path, name, accept, limit).read_all();
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             const std::optional<ReadLimit>& limit) {
  try {
    InputFile file(path, "", InputFile::Accept::RegularOrNothing, limit);
    if (!file.is_open()) return std::nullopt;
    return file.read_all();
  } catch (const zido::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_package_text(const std::filesystem::path& path, const std::string& name) {
  const ReadLimit limit{PACKAGE_TEXT_MAX_BYTES, "larger than " + std::to_string(PACKAGE_TEXT_MAX_BYTES >> 20) +
                                                    " MiB, the most this program reads of a package's text file"};
  try {
    InputFile file(path, name, InputFile::Accept::RegularOrNothing, limit);
    if (!file.is_open()) return std::nullopt;
    return file.read_all();
  } catch (const zido::Error& e) {
    // Too long is the file's own fault, which the user must hear of; a file
    // that cannot be read is taken as missing.
    if (e.root_cause() == limit.too_large) throw;
    return std::nullopt;
  }
}

namespace {

// The process umask, read without changing it (changing it would race with
// other threads that create files).
mode_t current_umask() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned int m = 0;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = static_cast<mode_t>(m);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

}  // namespace

mode_t default_file_mode() { return 0666 & ~current_umask(); }

mode_t default_dir_mode() { return 0777 & ~current_umask(); }

namespace {

// Where rewrite_file and PendingFile put new bytes for `path`: the file
// itself (with Follow, the file a link leads to), what is there now, and
// whether it is written in place (Follow, a file with other hard links).
struct Destination {
  std::filesystem::path target;
  Look seen;
  bool existing = false;
  bool in_place = false;
};

Destination destination(const std::filesystem::path& path, AtPath at) {
  Destination d;
  d.target = path;
  d.seen = look(path);
  if (d.seen.or_throw(path)) {
    if (at == AtPath::Follow && S_ISLNK(d.seen.st.st_mode)) {
      std::error_code ec;
      d.target = std::filesystem::canonical(path, ec);
      throw_if_out_of_memory(ec);
      if (ec) throw zido::os_error(ec.value(), path.string());
      d.seen = look(d.target, Links::Followed);
      if (!d.seen.there()) throw zido::os_error(d.seen.absent() ? ENOENT : d.seen.err, path.string());
    }
    d.existing = S_ISREG(d.seen.st.st_mode);
    if (at == AtPath::Follow) {
      if (!d.existing) throw zido::Error("not a regular file; left as it is").context(path.string());
      d.in_place = d.seen.st.st_nlink > 1;
    }
  }
  return d;
}

}  // namespace

void rewrite_file(const std::filesystem::path& path, std::string_view bytes, AtPath at, std::optional<mode_t> mode,
                  const std::filesystem::path& temp) {
  const Destination d = destination(path, at);
  if (d.in_place) {
    write_in_place(d.target, d.seen, bytes);
    return;
  }
  const mode_t bits = mode ? *mode : d.existing ? (d.seen.st.st_mode & 07777) : default_file_mode();
  replace_through_temp(d.target, bytes, bits, d.existing ? &d.seen : nullptr, temp, at == AtPath::Follow);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::uint64_t read_chunks(int fd, const std::function<void(const unsigned char*, std::size_t)>& sink) {
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zido::os_error(errno);
    }
    if (n == 0) return total;
    sink(buf.get(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
}

std::string read_file(const std::filesystem::path& path) { return *read_impl(path, false); }

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) { return read_impl(path, true); }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zido::os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += std::string(kReplaceMark) + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw zido::os_error(errno);
  interrupt::RemoveOnSignal guard(tmp);
  try {
    write_all(fd, bytes);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw zido::os_error(err);
  }
}

int create_temp_beside(const std::filesystem::path& target, TempForm form, mode_t mode,
                       std::filesystem::path& temp) {
  int fd = open_temp_beside(target, form, mode, temp);
  if (fd < 0) throw zido::os_error(errno);
  return fd;
}

PendingFile::PendingFile(const std::filesystem::path& path, std::string_view bytes, AtPath at) {
  Destination d = destination(path, at);
  const mode_t mode = d.existing ? (d.seen.st.st_mode & 07777) : default_file_mode();
  dir_ = d.target.parent_path();
  if (dir_.empty()) dir_ = ".";
  target_ = std::move(d.target);
  if (d.in_place) {
    defer_in_place(d.seen, bytes);
    return;
  }
  int fd = open_temp_beside(target_, TempForm::Rewrite, 0600, temp_);
  if (fd < 0) {
    if (at == AtPath::Follow && directory_refuses_new_names(errno)) {
      defer_in_place(d.seen, bytes);
      return;
    }
    throw zido::os_error(errno);
  }
  try {
    guard_.arm(temp_);
    temp_id_ = file_id_of(fd);
    write_all(fd, bytes);
    // As rewrite_file keeps them: a file root rewrites for a user stays theirs.
    if (d.existing) (void)!::fchown(fd, d.seen.st.st_uid, d.seen.st.st_gid);
    if (::fchmod(fd, mode) != 0) throw zido::os_error(errno);
    if (::fsync(fd) != 0) throw zido::os_error(errno);
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw zido::os_error(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_.c_str());
    throw;
  }
  pending_ = true;
}

void PendingFile::defer_in_place(const Look& seen, std::string_view bytes) {
  // Opened and its length reserved now: a file that cannot be written stops
  // the caller before any file of its is committed.
  fd_ = open_in_place(target_, seen, bytes.size());
  in_place_ = true;
  bytes_ = bytes;
  pending_ = true;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      dir_(std::move(other.dir_)),
      temp_id_(other.temp_id_),
      guard_(std::move(other.guard_)),
      pending_(other.pending_),
      in_place_(other.in_place_),
      fd_(other.fd_),
      bytes_(other.bytes_) {
  other.pending_ = false;
  other.fd_ = -1;
}

PendingFile::~PendingFile() {
  if (pending_ && !in_place_) ::unlink(temp_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void PendingFile::commit() { commit(false); }

void PendingFile::commit_or_leave() { commit(true); }

void PendingFile::commit(bool leave) {
  if (!pending_) return;
  pending_ = false;
  if (in_place_) {
    const int fd = fd_;
    fd_ = -1;
    Fd closing(fd);
    write_opened_in_place(fd, target_, bytes_);
    return;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    if (!leave) ::unlink(temp_.c_str());
    guard_.disarm();
    throw zido::os_error(err);
  }
  guard_.disarm();
  sync_dir(dir_);
}

std::optional<long> temp_owner(std::string_view name) {
  auto digits_at = [&](std::size_t pos, std::size_t end) -> std::optional<long> {
    if (pos >= end || end - pos > 9) return std::nullopt;
    long pid = 0;
    for (std::size_t i = pos; i < end; ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      pid = pid * 10 + (name[i] - '0');
    }
    return pid;
  };
  // ".<file><mark><pid>-" and `random` characters.
  auto dotted = [&](std::string_view mark, std::size_t random) -> std::optional<long> {
    if (!name.starts_with(".")) return std::nullopt;
    std::size_t at = name.rfind(mark);
    if (at == std::string_view::npos || name.size() < at + mark.size() + random + 2 ||
        name[name.size() - random - 1] != '-')
      return std::nullopt;
    return digits_at(at + mark.size(), name.size() - random - 1);
  };
  if (auto pid = dotted(kRewriteMark, kRewriteRandom)) return pid;
  if (auto pid = dotted(kStagedMark, kStagedRandom)) return pid;
  std::size_t at = name.rfind(kReplaceMark);
  if (at != std::string_view::npos && at > 0) return digits_at(at + kReplaceMark.size(), name.size());
  return std::nullopt;
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

namespace {

// name_to_handle_at's flag for a handle that only names the file, which a
// file system can give where it could not open the file again by it; a
// kernel before it refuses the flag (EINVAL).
constexpr int kHandleOnlyNames = 0x200;  // AT_HANDLE_FID

// A digest of the bytes of a file handle: FNV-1a, the same in every process
// and on every machine, since journals carry it from one run to the next.
std::uint64_t handle_digest(int type, const unsigned char* bytes, unsigned size) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](unsigned char b) { h = (h ^ b) * 0x100000001b3ull; };
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(static_cast<unsigned>(type) >> (8 * i)));
  for (unsigned i = 0; i < size; ++i) mix(bytes[i]);
  return h;
}

// The file system's handle of the entry `name` of `dir` (`flags`:
// AT_SYMLINK_FOLLOW, AT_EMPTY_PATH), digested: 0 with `out` set, 0 with
// `out` left empty where the file system (or the kernel, or a sandbox that
// forbids the call) makes none, or the error number.
int handle_of(int dir, const char* name, int flags, std::optional<std::uint64_t>& out) noexcept {
  union {
    struct file_handle h;
    unsigned char room[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } buf;
  int mount = 0;
  int rc = -1;
  for (const int extra : {kHandleOnlyNames, 0}) {
    buf.h.handle_bytes = MAX_HANDLE_SZ;
    rc = ::name_to_handle_at(dir, name, &buf.h, &mount, flags | extra);
    if (rc == 0 || errno != EINVAL) break;
  }
  if (rc == 0) {
    out = handle_digest(buf.h.handle_type, buf.h.f_handle, buf.h.handle_bytes);
    return 0;
  }
  const int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS || err == EPERM || err == EINVAL || err == EOVERFLOW) return 0;
  return err;
}

// One look at the entry `name` of `dir` (`flags`: AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH), with the marks of its identity: 0, or the error number.
// statx where the system has it; a kernel without it, or a sandbox that
// forbids it, is asked with fstatat, and tells no birth time.
int look_entry(int dir, const char* name, int flags, Look& l) noexcept {
  struct statx sx {};
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    struct stat& st = l.st;
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if (sx.stx_mask & STATX_BTIME)
      l.born = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
  } else if (errno != ENOSYS && errno != EPERM) {
    return errno;
  } else if (::fstatat(dir, name, &l.st, flags) != 0) {
    return errno;
  }
  const int handle_flags = (flags & AT_EMPTY_PATH) | (flags & AT_SYMLINK_NOFOLLOW ? 0 : AT_SYMLINK_FOLLOW);
  return handle_of(dir, name, handle_flags, l.handle);
}

Look look_with(int dir, const char* name, int flags) noexcept {
  Look l;
  const int err = look_entry(dir, name, flags, l);
  if (err == 0) {
    l.seen = Look::Seen::There;
  } else {
    l = Look{};
    l.seen = err == ENOENT || err == ENOTDIR ? Look::Seen::Absent : Look::Seen::Failed;
    l.err = err;
  }
  return l;
}

}  // namespace

bool FileId::operator==(const FileId& other) const noexcept {
  const auto agree = [](const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    return !a || !b || *a == *b;
  };
  return dev == other.dev && ino == other.ino && agree(born, other.born) && agree(handle, other.handle);
}

std::optional<struct stat> Look::or_throw(const std::filesystem::path& path) const {
  if (seen == Seen::There) return st;
  if (seen == Seen::Absent) return std::nullopt;
  if (err == ENOMEM) throw std::bad_alloc();
  throw zido::os_error(err, "looking at " + path.string());
}

std::optional<FileId> Look::id() const noexcept {
  if (seen != Seen::There) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), born, handle};
}

Look look(const std::filesystem::path& path, Links links) noexcept {
  return look_with(AT_FDCWD, path.empty() ? "." : path.c_str(), links == Links::Followed ? 0 : AT_SYMLINK_NOFOLLOW);
}

Look look_at(int dir, const char* name) noexcept { return look_with(dir, name, AT_SYMLINK_NOFOLLOW); }

Look look_of(int fd) noexcept { return look_with(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW); }

bool exists(const std::filesystem::path& path) { return look(path, Links::Followed).or_throw(path).has_value(); }

bool is_link(const std::filesystem::path& path) {
  const std::optional<struct stat> st = look(path).or_throw(path);
  return st && S_ISLNK(st->st_mode);
}

std::filesystem::path current_dir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  throw_if_out_of_memory(ec);
  if (ec) throw zido::os_error(ec.value());
  return p;
}

bool exists_nofollow(const std::filesystem::path& path) { return look(path).or_throw(path).has_value(); }

Reach reach_beneath(const std::filesystem::path& root, const std::filesystem::path& dir) {
  const std::filesystem::path rel = dir.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return Reach::Refused;
  Fd top = open_dir(root);
  if (!top) return errno == ENOENT ? Reach::Missing : Reach::Failed;
  Reach reach = Reach::Real;
  open_beneath(top.get(), rel, &reach);
  return reach;
}

Fd open_dir(const std::filesystem::path& root) {
  return Fd(retry_open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Fd open_beneath(int root, const std::filesystem::path& rel, Reach* reach) {
  Reach found = Reach::Real;
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!at) found = Reach::Failed;
  if (rel.empty() || rel.is_absolute()) found = Reach::Refused;
  if (found == Reach::Real && rel != ".") {
    for (const auto& step : rel) {
      const std::string& name = step.native();
      if (name.empty() || name == "." || name == "..") {
        found = Reach::Refused;
        break;
      }
      Fd next(retry_open_at(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        found = errno == ENOENT                     ? Reach::Missing
                : errno == ELOOP || errno == ENOTDIR ? Reach::Refused
                                                     : Reach::Failed;
        break;
      }
      at = std::move(next);
    }
  }
  if (reach) *reach = found;
  return found == Reach::Real ? std::move(at) : Fd();
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
  const Look l = look(path);
  l.or_throw(path);
  return l.id();
}

std::optional<struct stat> stat_at(int dir, const std::string& name) {
  return look_at(dir, name.c_str()).or_throw(name);
}

std::optional<FileId> file_id_at(int dir, const std::string& name) {
  const Look l = look_at(dir, name.c_str());
  l.or_throw(name);
  return l.id();
}

FileId file_id_of(int fd) { return id_of_open(fd, "looking at an open directory"); }

int rename_at(int dir, const char* from, const char* to) noexcept {
  return ::renameat(dir, from, dir, to) == 0 ? 0 : errno;
}

namespace {

// Whether the open directory, and each directory below it that holds
// anything, may be written and searched by this user.
bool removable_contents(int fd, int depth) {
  if (depth > 256) return false;
  const int scan = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (scan < 0) return refused(errno);
  DIR* d = ::fdopendir(scan);
  if (!d) {
    const int err = errno;
    ::close(scan);
    return refused(err);
  }
  struct Close {
    DIR* d;
    ~Close() { ::closedir(d); }
  };
  bool holds = false;
  std::vector<std::string> subdirs;
  {
    const Close close{d};
    ::rewinddir(d);
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return refused(errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      holds = true;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return refused(errno);
      if (S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
    }
  }
  if (holds && ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
  for (const std::string& name : subdirs) {
    if (::faccessat(fd, name.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
    Fd sub(retry_open_at(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return refused(errno);
    if (!removable_contents(sub.get(), depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool refused(int err) {
  if (err == ENOMEM) throw std::bad_alloc();
  if (zido::machines_want(err)) throw zido::os_error(err);
  return false;
}

bool removable_at(int dir, const std::string& name) {
  struct stat parent {};
  struct stat st {};
  if (::fstat(dir, &parent) != 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return refused(errno);
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
  // A folder that keeps its entries to their owners (the sticky bit) lets
  // only them, and its own owner, remove one.
  const uid_t me = ::geteuid();
  if ((parent.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && parent.st_uid != me) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  if (::faccessat(dir, name.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
  Fd top(retry_open_at(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return refused(errno);
  return removable_contents(top.get(), 0);
}

void throw_if_out_of_memory(const std::error_code& ec) {
  if (ec == std::errc::not_enough_memory) throw std::bad_alloc();
}

std::vector<std::string> list_dir(const std::filesystem::path& dir, int* error, std::size_t most) {
  std::vector<std::string> names;
  if (error) *error = 0;
  const auto failed = [&](int err) {
    // The system could not find the memory for its own buffer.
    if (err == ENOMEM) throw std::bad_alloc();
    if (!error) throw zido::os_error(err, "reading " + dir.string());
    *error = err;
  };
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    failed(errno);
    return names;
  }
  struct Close {
    DIR* d;
    ~Close() { ::closedir(d); }
  } close{d};
  while (names.size() < most) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) failed(errno);
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.emplace_back(name);
  }
  return names;
}

void remove_tree(const std::filesystem::path& path) { remove_tree_at(AT_FDCWD, path.string()); }

void remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw zido::os_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) throw zido::os_error(errno);
    return;
  }
  remove_dir_tree(dir, name.c_str());
}

namespace {

constexpr int kMaxDepthWithoutMemory = 1024;

// Empties the directory open at `fd`. After each subdirectory it empties it
// reads the directory again from its start, since the walk below reused the
// buffer; a subdirectory that cannot be removed ends the work here, so the
// walk always ends.
void empty_dir_without_memory(int fd, int depth, char* buffer, std::size_t size) noexcept {
  bool again = true;
  while (again) {
    again = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    long n = 0;
    while (!again && (n = ::syscall(SYS_getdents64, fd, buffer, size)) > 0) {
      for (long at = 0; at < n;) {
        const Dirent64* d = reinterpret_cast<const Dirent64*>(buffer + at);
        if (d->reclen == 0) return;  // a record the kernel never gives: stop
        at += d->reclen;
        const char* name = d->name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0 || depth >= kMaxDepthWithoutMemory) continue;
        char own[256];
        std::size_t len = ::strlen(name);
        if (len >= sizeof own) continue;
        std::memcpy(own, name, len + 1);
        int sub = ::openat(fd, own, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_dir_without_memory(sub, depth + 1, buffer, size);
        ::close(sub);
        if (::unlinkat(fd, own, AT_REMOVEDIR) != 0) return;
        again = true;
        break;
      }
    }
  }
}

}  // namespace

namespace {

void remove_tree_without_memory_at(int dir, const char* name, char* buffer, std::size_t size) noexcept {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  empty_dir_without_memory(fd, 0, buffer, size);
  ::close(fd);
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

void remove_tree_without_memory(const char* path, char* buffer, std::size_t size) noexcept {
  remove_tree_without_memory_at(AT_FDCWD, path, buffer, size);
}

bool remove_tree_until_signal(const std::filesystem::path& path) noexcept {
  return remove_tree_at_until_signal(AT_FDCWD, path.c_str());
}

bool remove_tree_at_until_signal(int dir, const char* name) noexcept {
  try {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
    if (remove_dir_tree(dir, name, true)) return true;
  } catch (...) {
  }
  if (core::interrupt::taken()) return false;
  // The walk failed otherwise (memory running out included): the tree still
  // goes as far as the system lets it, as remove_tree_quietly does.
  return remove_tree_at_quietly(dir, name);
}

void remove_tree_quietly(const std::filesystem::path& path) noexcept { remove_tree_at_quietly(AT_FDCWD, path.c_str()); }

bool remove_tree_at_quietly(int dir, const char* name) noexcept {
  try {
    remove_tree_at(dir, name);
    return true;
  } catch (...) {
  }
  // The walk above needs memory for its names; when it has run out (or the
  // walk failed otherwise) the tree still goes as far as the system lets it,
  // since a clean-up on a failure's road that leaves a tree behind leaves
  // half-done work.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name, 0);
  } else {
    alignas(8) char buffer[8192];
    remove_tree_without_memory_at(dir, name, buffer, sizeof buffer);
  }
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::vector<std::filesystem::path> create_dirs(const std::filesystem::path& dir,
                                               const std::optional<std::string>& name) {
  namespace fs = std::filesystem;
  if (dir.empty()) return {};
  // Every name is made before the first directory is: from then on nothing
  // asks for memory until each is made or the ones made are taken back, so
  // the caller always learns of what exists (memory running out included).
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(p, ec).type();
    throw_if_out_of_memory(ec);
    if (type != fs::file_type::not_found) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) {
    struct stat st {};
    const int err = ::stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err != 0) throw zido::os_error(err, name ? *name : "creating " + dir.string());
    return missing;
  }
  std::reverse(missing.begin(), missing.end());
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (::mkdir(missing[i].c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st {};
    // Made meanwhile by someone else: theirs, not to be taken back.
    if (err == EEXIST && ::stat(missing[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(i));
      --i;
      continue;
    }
    for (std::size_t j = i; j-- > 0;) ::rmdir(missing[j].c_str());
    throw zido::os_error(err, name ? *name : "creating " + dir.string());
  }
  return missing;
}

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& base) {
  std::string tmpl = (parent / (base + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw zido::os_error(errno, "creating a temporary directory in " + parent.string());
  // The directory exists from here: making its path must not leave it behind.
  try {
    return std::filesystem::path(tmpl);
  } catch (...) {
    ::rmdir(tmpl.c_str());
    throw;
  }
}

void remove_created_dirs(const std::vector<std::filesystem::path>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ec;
    if (!std::filesystem::remove(*it, ec)) break;
  }
}

}  // namespace core::fsutil
