#pragma once
// A download streamed into a staged file, for the verbs that write what they
// fetch to the user's disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "client/client.hpp"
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

}  // namespace commands::repo
