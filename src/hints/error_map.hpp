#pragma once
// Turns a failure into hints: the text of an error that ended a command, or a
// registry answer outside 200..=299 (its status and body), with the server's
// machine-readable error code deciding first.

#include <cstdint>
#include <optional>
#include <string>

#include "hints/hint.hpp"

namespace hints::error_map {

// Zero or one hint for the display text of an error chain.
Hints from_error(const std::string& text);

// The hints for a registry answer outside 200..=299.
Hints from_response(std::uint16_t http_status, const json& body);

// The precise hint for a server error code; `details` is the body's "data"
// (nullptr when the body has none). Nothing for an unknown code without a
// list of allowed values.
std::optional<Hint> from_server_code(const std::string& code, const json* details);

// The value under `key` of the details as text: a string itself or a number's
// JSON text; nothing otherwise.
std::optional<std::string> scalar(const json* details, const std::string& key);

// The string elements of an array joined by ", "; nothing when the value is
// absent, not an array, or gives the empty text.
std::optional<std::string> string_list(const json* value);

}  // namespace hints::error_map
