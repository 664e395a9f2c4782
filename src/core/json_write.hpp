#pragma once
// The one JSON writer. The text is produced piece by piece and handed on as
// it is made, so writing costs a small constant memory whatever the value's
// shape: a value 256 levels deep prints hundreds of times its own size in
// indentation, and that text is never held whole. Invalid UTF-8 from the
// registry or the disk is written as U+FFFD, never thrown over.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json_write {

using json = nlohmann::ordered_json;

// Receives the text in order, in pieces of at most PIECE_BYTES. A throw from
// it stops the writing at once and reaches the caller.
using Sink = std::function<void(std::string_view)>;
inline constexpr std::size_t PIECE_BYTES = std::size_t{64} << 10;

// Indentation of the pretty form, and the compact form's marker.
inline constexpr int PRETTY = 2;
inline constexpr int COMPACT = -1;

// The bytes that `value.dump(indent)` makes, handed to `sink`. With a
// `depth`, the pretty form is indented as if the value stood that many
// levels deep inside an enclosing document, so a caller can print a value
// inside a frame of its own without copying the value into it.
void write(const json& value, int indent, const Sink& sink, unsigned depth = 0);

// How many bytes `write` would hand on, counted without keeping them.
std::uint64_t size(const json& value, int indent);

// The text of `value` as one string, for texts of bounded size (a request
// body, a message, a help page).
std::string text(const json& value, int indent = COMPACT);

// The text of a file that the program reads back later (a state document,
// the lockfile, the journal, `config.json`, a manifest, the key pins, the
// telemetry stamp), pretty unless told otherwise, with `suffix` after it.
// When it would be larger than the JSON reader takes in, nothing is made and
// zido::Error says so with the limit: a file written now must not be one
// that every later command refuses. The size is counted before any of the
// text is made.
std::string document(const json& value, std::string_view suffix = "", int indent = PRETTY);

// The same refusal for a writer that makes its own text (the manifest
// rewrite that keeps each number as written), once it has counted the
// `bytes` it would write.
void require_read_back(std::uint64_t bytes);

}  // namespace core::json_write
