#pragma once
// What a run writes to the user's disk: a download streamed into a staged
// file, and the directory a run writes into.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "core/interrupt.hpp"
#include "core/staged_file.hpp"

namespace commands::repo {

// Streams the body of GET `url` into `file` whatever the status, handing each
// piece to `seen` (when set) as well, and returns the status. A write that
// fails is reported as "writing <target>: <OS error>" rather than as the
// transfer it cut short. The file is neither committed nor discarded. Once
// `cancelled` is set the transfer ends with an error (ZidoClient::get_stream).
std::uint16_t fetch_into(client::ZidoClient& client, const std::string& url, core::fsutil::StagedFile& file,
                         const std::function<void(const char*, std::size_t)>& seen = {},
                         const std::atomic<bool>* cancelled = nullptr);

// The directory a run writes into (a clone's target, a release's output
// directory, a new package), made with its missing parents when it is not
// there. Until the run keeps it, a directory it made goes again with all it
// holds, everything in there being the run's own: when this is destroyed
// (the run failed, memory running out included) and when a signal ends the
// process. Into a directory that was there already, what was written stays.
// Throws core::fsutil::create_dirs's error under `name`, nothing made.
class TargetDir {
 public:
  explicit TargetDir(const std::filesystem::path& dir, const std::optional<std::string>& name = std::nullopt);
  ~TargetDir();
  TargetDir(const TargetDir&) = delete;
  TargetDir& operator=(const TargetDir&) = delete;

  // What the directory holds is the run's result: it stays.
  void keep() noexcept;

 private:
  core::interrupt::RemoveOnSignal on_signal_;
  std::vector<std::filesystem::path> made_;
  bool kept_ = false;
};

}  // namespace commands::repo
