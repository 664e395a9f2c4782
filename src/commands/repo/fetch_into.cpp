#include "commands/repo/fetch_into.hpp"

#include "core/fsutil.hpp"
#include "util/error.hpp"

namespace commands::repo {

std::uint16_t fetch_into(client::ZidoClient& client, const std::string& url, core::fsutil::StagedFile& file,
                         const std::function<void(const char*, std::size_t)>& seen,
                         const std::atomic<bool>* cancelled) {
  std::uint16_t status = 0;
  try {
    status = client.get_stream(
        url,
        [&](const char* data, std::size_t len) {
          if (seen) seen(data, len);
          return file.write(data, len);
        },
        cancelled);
  } catch (const zido::Error&) {
    if (file.error()) throw zido::os_error(file.error(), "writing " + file.target().string());
    throw;
  }
  if (file.error()) throw zido::os_error(file.error(), "writing " + file.target().string());
  return status;
}

TargetDir::TargetDir(const std::filesystem::path& dir, const std::optional<std::string>& name) {
  // No signal between making the directory and guarding it. What create_dirs
  // made comes back without asking for memory (or is taken back by it), and
  // the guard is armed with that path as it is: nothing between making the
  // directory and guarding it can fail.
  core::interrupt::HoldSignals held;
  made_ = core::fsutil::create_dirs(dir, name);
  if (!made_.empty()) on_signal_.arm(made_.front(), core::interrupt::RemoveOnSignal::What::Tree);
}

TargetDir::~TargetDir() {
  if (!kept_ && !made_.empty()) core::fsutil::remove_tree_quietly(made_.front());
}

void TargetDir::keep() noexcept {
  kept_ = true;
  on_signal_.disarm();
}

}  // namespace commands::repo
