#pragma once
// Rewriting a JSON document the user wrote without re-reading its numbers:
// 1.0, 1e3, 0.1 and integers beyond 64 bits come back exactly as written,
// where a round trip through doubles would change them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::json_text {

// Each function takes `text`, a JSON document that has already parsed, and
// gives it back pretty-printed the way the client writes manifests
// (two-space indentation, a colon and one space after each key, "\n" at the
// end) with one change. Numbers, true, false and null keep their text;
// strings are written out again with only the quote, the backslash and
// control characters escaped. A document already in that form therefore
// differs only where it was changed, byte for byte. Each throws zido::Error
// (counted before any of it is made) when the new text would be larger than
// the program reads back.

// The top-level `key` set to the string `value`: in its place where it is
// (every occurrence), appended last otherwise; a null document becomes an
// object holding that key alone. Throws zido::Error when the document is
// neither an object nor null.
std::string with_top_level_string(std::string_view text, const std::string& key, const std::string& value);

// Each of `members` set to its string value in the top-level object's
// `section` object: a key already there takes the value in its place (every
// occurrence), a new one is appended last, in the order given (a key given
// twice keeps its first place and takes its last value). A missing section
// is appended last, holding them. Where the key repeats, the section is its
// last occurrence, the one the reader takes. Nothing changes when there are
// no members, or the document or the section is not an object.
std::string with_section_strings(std::string_view text, const std::string& section,
                                 const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace core::json_text
