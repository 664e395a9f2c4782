#pragma once
// Rewriting a JSON document the user wrote without re-reading its numbers:
// 1.0, 1e3, 0.1 and integers beyond 64 bits come back exactly as written,
// where a round trip through doubles would change them.

#include <string>
#include <string_view>

namespace core::json_text {

// `text` (a JSON document that has already parsed) pretty-printed the way
// the client writes manifests (two-space indentation, a colon and one space
// after each key, "\n" at the end), with the top-level `key` set to the
// string `value`: in its place where it is (every occurrence), appended last
// otherwise; a null document becomes an object holding that key alone.
// Numbers, true, false and null keep their text; strings are written out
// again with only the quote, the backslash and control characters escaped.
// Throws zido::Error when the document is neither an object nor null, and
// (counted before any of it is made) when the new text would be larger than
// the program reads back.
std::string with_top_level_string(std::string_view text, const std::string& key, const std::string& value);

}  // namespace core::json_text
