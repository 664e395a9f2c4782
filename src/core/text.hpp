#pragma once
// Small text helpers shared by the package core: UTF-8 checks, lossy
// decoding and trimming of Unicode white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::text {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Length in bytes of the White_Space character that starts at s[i], or 0
// (also where the bytes there are not well-formed UTF-8).
std::size_t space_len_at(std::string_view s, std::size_t i);

// The text without Unicode white space at either end. Invalid UTF-8 is kept
// as it is; only well-formed white-space characters are removed.
std::string_view trim(std::string_view s);

// Number of code points of valid UTF-8 (each invalid byte counts as one).
std::size_t char_count(std::string_view s);

// One character of UTF-8 text: where a well-formed sequence starts, its
// length and code point; elsewhere the single byte, with the byte's value as
// its code point and `valid` false.
struct Char {
  std::size_t len;
  char32_t cp;
  bool valid;
};
// The character that starts at s[i] (i < s.size()).
Char char_at(std::string_view s, std::size_t i);

// True for a byte that continues a UTF-8 sequence (10xxxxxx), never one that
// starts a character.
inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The text without its leading "./" pieces, each with the slashes that
// repeat after it ("././a" and ".//a" give "a"; "a/./b" and "../a" stay).
// The one rule for a path relative to the current or package directory
// written with them: pushed or proposed files, hero files, script paths.
std::string_view strip_leading_dot_slash(std::string_view s);

// ASCII-only lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view s);

// A size as messages name it: "32 MiB", "64 KiB" or "1000 bytes", in the
// largest unit that gives a whole number.
std::string size_text(std::uint64_t bytes);

// An environment variable that is set and valid UTF-8 (an empty value counts
// as set); nothing otherwise.
std::optional<std::string> env_text(const char* name);

// Full Unicode lower-casing and upper-casing (root locale) of UTF-8 text.
// Memory running out inside the library is std::bad_alloc.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

}  // namespace core::text
