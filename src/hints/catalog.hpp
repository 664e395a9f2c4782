#pragma once
// Guidance the registry attaches to an answer ("code" + "hint" + "data", and a
// "hints" array), turned into hints. Four success codes known to the client get
// fixed texts with an action and a suggested command.

#include <optional>
#include <string>

#include "hints/hint.hpp"

namespace hints::catalog {

// The hint for the body's own "code"/"hint", then one per item of "hints".
// `reference` is the owner/slug the command worked on, when it knows it.
Hints from_success_body_with(const json& body, const std::optional<std::string>& reference = std::nullopt);

// One hint per item of the body's "hints" array, in array order.
Hints from_hints_array(const json& body, const std::optional<std::string>& reference = std::nullopt);

// The catalogue entry for one of the four known success codes; nothing for
// any other code. `data` is nullptr when the answer has none.
std::optional<Hint> from_success_code(const std::string& code, const json* data,
                                      const std::optional<std::string>& server_message,
                                      const std::optional<std::string>& reference);

// A string's text or a number's JSON text; nothing for anything else.
std::optional<std::string> scalar(const json* value);

}  // namespace hints::catalog
