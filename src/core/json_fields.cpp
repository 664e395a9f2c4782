/*
 * Reads loosely shaped JSON without throwing on a missing key or a wrong type: such input comes
 * back as nullptr, nullopt, false, a fallback or an empty list. The keyed readers all go through
 * the pointer form of `get`, which accepts nullptr, so lookups can be nested.
 */
#include "core/json_fields.hpp"

#include <cmath>

#include "core/text.hpp"

namespace core::fields {

// The result points into `value` itself, so it must not be used once that object is changed or
// destroyed.
const json* get(const json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const json* get(const json& value, std::string_view key) { return get(&value, key); }

std::optional<std::string> text(const json* value, std::string_view key) {
  const json* v = get(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool is_true(const json* value, std::string_view key) {
  const json* v = get(value, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A member that is present but null still wins over `fallback`.
json value_or(const json* value, std::string_view key, json fallback) {
  const json* v = get(value, key);
  return v != nullptr ? *v : std::move(fallback);
}

std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested first because is_number_integer also holds for unsigned values, and 2^63 read as
  // int64_t would come out negative.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  // 3.0 gives 3, while 2.5 and -1.0 give nothing; the range is checked before the cast, which is
  // undefined for a double that does not fit.
  if (value->is_number_float()) {
    double d = value->get<double>();
    // 2^64 is the first value that no longer fits.
    if (std::isfinite(d) && d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d)
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> scalar_text(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return value->dump();
  return std::nullopt;
}

std::vector<std::string> strings(const json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const json& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Parts past `limit` are dropped without a mark: a, b, c with ", " and limit 2 give "a, b".
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string trim_unicode(std::string_view s) { return std::string(core::text::trim(s)); }

bool has_non_space(std::string_view s) { return !trim_unicode(s).empty(); }

// Steps by whole characters, so the cut never splits one; a text shorter than `n` comes back
// whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += core::text::char_at(s, i).len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace core::fields
