#pragma once
// Writing a file that arrives in pieces (a download) so that it appears under
// its final name only once it is whole: the bytes go to a new temporary file
// beside the target, which is renamed into place on commit and removed
// otherwise. An interrupted run never leaves a truncated file behind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "core/interrupt.hpp"

namespace commands::repo {

class StagedFile {
 public:
  // Creates the temporary file in the target's directory (which must exist).
  // Throws zido::Error with the operating system's message.
  explicit StagedFile(std::filesystem::path target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // False on a write error; `error()` then holds its errno.
  bool write(const char* data, std::size_t len);
  int error() const { return error_; }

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

// Streams the body of GET `url` into `file` whatever the status, handing each
// piece to `seen` (when set) as well, and returns the status. A write that
// fails is reported with the operating system's message rather than as the
// transfer it cut short. The file is neither committed nor discarded.
std::uint16_t fetch_into(client::ZidoClient& client, const std::string& url, StagedFile& file,
                         const std::function<void(const char*, std::size_t)>& seen = {});

// Creates `dir` with every missing ancestor and returns the directories that
// did not exist before, outermost first. Throws zido::Error with the
// operating system's message.
std::vector<std::filesystem::path> create_dirs(const std::filesystem::path& dir);

// Removes the directories `create_dirs` made, innermost first, as long as
// they are still empty; never fails.
void remove_created_dirs(const std::vector<std::filesystem::path>& created);

}  // namespace commands::repo
