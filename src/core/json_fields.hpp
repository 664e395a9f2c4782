#pragma once
// Small readers shared by the hint builders, the commands and the core: tolerant lookups
// in answer bodies and state files of any shape, and the few text operations
// the hint texts need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::fields {

using json = nlohmann::ordered_json;

// The value under `key` when `value` is an object holding it; nullptr otherwise.
const json* get(const json* value, std::string_view key);
const json* get(const json& value, std::string_view key);

// The string under `key`, when there is one.
std::optional<std::string> text(const json* value, std::string_view key);

// True only when the value under `key` is the boolean true.
bool is_true(const json* value, std::string_view key);

// A copy of the value under `key`, or `fallback` when there is none.
json value_or(const json* value, std::string_view key, json fallback);

// A JSON number that is a whole number of zero or more.
std::optional<std::uint64_t> non_negative_integer(const json* value);

// A string's own text, or a number's JSON text; nothing for anything else.
std::optional<std::string> scalar_text(const json* value);

// The string elements of an array, in order; empty for anything else.
std::vector<std::string> strings(const json* value);

std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t limit = SIZE_MAX);

// Unicode white space, read from UTF-8.
std::string trim_unicode(std::string_view s);
bool has_non_space(std::string_view s);

// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace core::fields
