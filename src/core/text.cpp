#include "core/text.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "util/error.hpp"

namespace core::text {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there do not start one. Follows the Unicode table of well-formed byte
// sequences (no overlongs, no surrogates, nothing above U+10FFFF).
std::size_t valid_seq_len(std::string_view s, std::size_t i, char32_t* out = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    if (out) *out = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    if (out) *out = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    if (out)
      *out = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of a well-formed sequence at s[i] (at least 1):
// that many bytes become one U+FFFD.
std::size_t invalid_run_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  unsigned char c = b(0);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  if (k < left && b(k) >= lo && b(k) <= hi) {
    ++k;
    while (k < need && k < left && b(k) >= 0x80 && b(k) <= 0xBF) ++k;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_seq_len(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_seq_len(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_run_len(bytes, i);
    }
  }
  return out;
}

Char char_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  if (std::size_t n = valid_seq_len(s, i, &cp)) return Char{n, cp, true};
  return Char{1, static_cast<unsigned char>(s[i]), false};
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::size_t space_len_at(std::string_view s, std::size_t i) {
  char32_t c = 0;
  std::size_t n = valid_seq_len(s, i, &c);
  return n && is_unicode_space(c) ? n : 0;
}

std::string_view trim(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c = 0;
    std::size_t n = valid_seq_len(s, start, &c);
    if (!n || !is_unicode_space(c)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: step back over continuation bytes to the start of the last
  // sequence and test it.
  while (!s.empty()) {
    std::size_t i = s.size() - 1;
    std::size_t back = 0;
    while (i > 0 && back < 3 && is_continuation(static_cast<unsigned char>(s[i]))) {
      --i;
      ++back;
    }
    char32_t c = 0;
    std::size_t n = valid_seq_len(s, i, &c);
    if (!n || i + n != s.size() || !is_unicode_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += char_at(s, i).len) ++count;
  return count;
}

std::string_view strip_leading_dot_slash(std::string_view s) {
  while (s.starts_with("./")) {
    s.remove_prefix(2);
    // ".//a" names a in the current directory too: a piece ends at its
    // last slash, not its first.
    while (s.starts_with("/")) s.remove_prefix(1);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t KiB = 1024;
  constexpr std::uint64_t MiB = KiB * KiB;
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  if (bytes >= KiB && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

namespace {

// Full Unicode case mapping (root locale) of UTF-8 text, straight from UTF-8
// with ICU's error code read: memory running out is std::bad_alloc, never
// an empty text. (A Locale object is no way to name the root locale here:
// ICU hands out a null reference for one when its cache finds no memory.)
std::string unicode_case(std::string_view s, bool upper) {
  using Map = int32_t (*)(const char*, uint32_t, const char*, int32_t, char*, int32_t, icu::Edits*, UErrorCode&);
  const Map map = upper ? Map(&icu::CaseMap::utf8ToUpper) : Map(&icu::CaseMap::utf8ToLower);
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) throw zido::Error("a text too long to change its case");
  // The usual length first; a longer result is measured and made again.
  std::string out(s.size(), '\0');
  for (bool measured = false;; measured = true) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = map("", 0, s.data(), static_cast<int32_t>(s.size()), out.data(),
                          static_cast<int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR && !measured) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw zido::Error(std::string("changing the case of a text: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char ch : s) ascii = ascii && ch < 0x80;
  if (ascii) return ascii_lower(s);
  return unicode_case(s, false);
}

std::string unicode_upper(std::string_view s) { return unicode_case(s, true); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace core::text
