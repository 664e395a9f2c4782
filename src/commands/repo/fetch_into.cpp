#include "commands/repo/fetch_into.hpp"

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

}  // namespace commands::repo
