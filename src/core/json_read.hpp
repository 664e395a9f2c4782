#pragma once
// The one JSON reader for bytes that come from the registry or the disk.
// Whatever the text, reading it costs bounded work: nesting is limited (so
// nothing that later copies or prints the value recurses without end), the
// text's size is capped before any memory is spent on it, and an object
// with many keys is built in time linear in its size.
//
// A key repeated within one object keeps its first place and takes the last
// value, as the JSON library's own reader does.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json_read {

using json = nlohmann::ordered_json;

// Deeper than any real document; shallow enough that a recursive copy or
// print of the value stays far from the end of the stack.
inline constexpr std::size_t MAX_DEPTH = 256;

// The most bytes of JSON text read into memory for decoding. A decoded
// value costs many times its text, so this keeps a decode far from running
// out of memory while being far above any real answer or file.
inline constexpr std::size_t MAX_BYTES = std::size_t{32} << 20;

// "32 MiB": the size cap as the messages name it.
std::string max_bytes_text();

// "JSON text larger than 32 MiB": the refusal of a text over the cap, by
// parse and by the file readers that refuse such a file before reading it.
std::string too_large_text();

// Parses one JSON document (surrounding white space allowed; anything else
// after the value, a NUL byte included, is refused). Throws zido::Error: the
// library's syntax message, one naming where a NUL byte stands, "JSON text
// nested deeper than 256 levels" or "JSON text larger than 32 MiB". When `repeated_key` is
// given, it receives the first key found twice within one object, if any.
json parse(std::string_view text, std::optional<std::string>* repeated_key = nullptr);

// As parse, but nothing when the text is not one JSON document within the
// limits.
std::optional<json> try_parse(std::string_view text);

// Empties `value` without allocating. The library's own destructor first
// gathers a container's members into a new list as long as the container,
// and does so where no failure can be reported: a large answer destroyed
// when memory has run short would end the process. Nested containers are
// emptied member by member, leaves first.
void discard(json& value) noexcept;

// An empty object with room for `members` members. An object that grows
// copies its members and destroys the old copies, with that same
// destructor: an object that will hold filled arrays or objects gets its
// room before the first is added.
json object_with_room(std::size_t members);

// The one holder of a value that may be destroyed while memory is short: a
// value being filled, or one read and kept for a while, on a road that a
// failure may leave. However its scope ends, the value goes through discard.
// Whoever keeps the value moves it out (`take`), leaving nothing to let go.
class Owned {
 public:
  explicit Owned(json v = json()) noexcept : value(std::move(v)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { discard(value); }
  json take() noexcept { return std::move(value); }

  json value;
};

}  // namespace core::json_read
