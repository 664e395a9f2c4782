#pragma once
// Writing a file that arrives in pieces (a download) so that it appears under
// its final name only once it is whole: the bytes go to a new temporary file
// beside the target, which is renamed into place on commit and removed
// otherwise. An interrupted run never leaves a truncated file behind.

#include <cstddef>
#include <filesystem>

#include "core/interrupt.hpp"

namespace core::fsutil {

class StagedFile {
 public:
  // Creates the temporary file in the target's directory (which must exist).
  // Throws zido::Error "writing <target>: <OS error>", as commit does.
  explicit StagedFile(std::filesystem::path target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // False on a write error; `error()` then holds its errno.
  bool write(const char* data, std::size_t len);
  int error() const { return error_; }
  const std::filesystem::path& target() const { return target_; }
  // Where the bytes are until the commit.
  const std::filesystem::path& temp() const { return temp_; }

  // Closes the file and renames it over the target. Throws zido::Error.
  void commit();
  // Closes and removes the temporary file; the target is left untouched.
  void discard();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  int error_ = 0;
  bool done_ = false;
  // Ctrl-C or a termination signal mid-transfer removes the partial file.
  core::interrupt::RemoveOnSignal guard_;
};

}  // namespace core::fsutil
