/*
 * Reads JSON of uncertain shape and trims or shortens UTF-8 text. A missing key or wrong type
 * gives a null pointer, nullopt or an empty list instead of an exception, and the readers accept a
 * null pointer, so a lookup's result can be passed straight on. The text functions step through
 * the bytes with one shared decoder.
 */
#include "hints/read.hpp"

#include <cmath>

namespace hints::read {

const json* get(const json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  // The pointer refers into the caller's document, so it is good only while that document lives
  // and the element stays in place.
  return it == value->end() ? nullptr : &*it;
}

const json* get(const json& value, std::string_view key) { return get(&value, key); }

std::optional<std::string> text(const json* value, std::string_view key) {
  const json* v = get(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Unsigned values were answered above, so this sees signed ones: 5 stored as signed gives 5, -1
  // gives nothing.
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  // A float counts only when it is whole and in range: 3.0 gives 3, 2.5 gives nothing. The range
  // test must precede the cast, which is undefined for values that do not fit.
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

// Parts past the limit are dropped without a mark: a, b, c with ", " and limit 2 give "a, b".
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// Decodes one UTF-8 character at `i`; invalid bytes come back as themselves
// (one byte long) so they never count as white space.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t extra = (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : 0;
  // Invalid or cut-off sequences are taken one byte at a time.
  if (extra == 0 || i + extra >= s.size()) return 0xFFFD;
  // The mask keeps the lead byte's payload bits. For E3 80 80, extra is 2, the mask is 0x0F, and 3
  // shifted twice by six bits gives 0x3000.
  char32_t c = b & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  // Set only once every continuation byte has passed, so a broken sequence advances the caller by
  // one byte.
  len = extra + 1;
  return c;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_unicode(std::string_view s) {
  std::size_t start = std::string_view::npos, end = 0, i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    char32_t c = decode(s, i, len);
    if (!is_space(c)) {
      if (start == std::string_view::npos) start = i;
      // Moves past each non-space character, so inner spaces stay: " a b " ends with start 1 and
      // end 4, giving "a b".
      end = i + len;
    }
    i += len;
  }
  if (start == std::string_view::npos) return {};
  return std::string(s.substr(start, end - start));
}

bool has_non_space(std::string_view s) { return !trim_unicode(s).empty(); }

// Counts code points, not bytes, so a valid sequence is never split; an invalid byte counts as
// one.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    std::size_t len = 1;
    decode(s, i, len);
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace hints::read
