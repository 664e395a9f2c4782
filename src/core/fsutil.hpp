#pragma once
// File helpers of the package core.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core::fsutil {

// Owns an open descriptor (or -1) and closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the descriptor to its end in blocks of 1 MiB, handing each to `sink`
// and going on after EINTR; returns the number of bytes read. Throws the OS
// error.
std::uint64_t read_chunks(int fd, const std::function<void(const unsigned char*, std::size_t)>& sink);

// The whole file; throws zido::Error with the OS error (no context).
std::string read_file(const std::filesystem::path& path);

// The whole file, or nothing when it does not exist (ENOENT, or a path
// component that is not a directory). Other failures throw like read_file.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Writes all the bytes to the descriptor, going on after EINTR; throws the
// OS error.
void write_all(int fd, std::string_view bytes);

// Writes the bytes under a temporary name beside `path` (mode 0644 before the
// umask) and renames it into place, so a reader never sees half a file. Not
// forced to disk: for files that are cheap to make again.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// True when `inner` is `outer` or lies below it, compared component by
// component (no file system access; give both in the same, resolved form).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The user's home directory: HOME when set and not empty, else the user
// database's entry; nothing when neither names one.
std::optional<std::filesystem::path> home_dir();

// True when the file system reports on the path, following links.
bool exists(const std::filesystem::path& path);

// The working directory; throws zido::Error with the OS error (no context).
std::filesystem::path current_dir();

}  // namespace core::fsutil
