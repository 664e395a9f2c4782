#pragma once
// A plain HTTP(S) GET for hosts other than the registry: default settings,
// no registry token, no certificate switch, no platform header. Only the
// headers the caller names are sent.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_read.hpp"

namespace client {

struct PlainAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// Throws zido::Error with the transport's cause when no answer arrives, and
// when the body passes `limit` bytes (the transfer then stops).
PlainAnswer plain_get(const std::string& url, const std::vector<std::string>& header_lines,
                      std::size_t limit = core::json_read::MAX_BYTES);

// The standard reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string reason_phrase(std::uint16_t status);

}  // namespace client
