// SKILL.md front matter: finding the files, cutting out the front matter,
// reading it strictly (YAML) or tolerantly (line by line), the two SKILL.md
// rule groups and the block-scalar rewrite behind `pkg lint --fix`.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <tuple>

#include "core/fsutil.hpp"
#include "core/lint/detail.hpp"
#include "core/lint/yaml_events.hpp"
#include "core/once.hpp"
#include "core/text.hpp"
#include "core/text_hash.hpp"

namespace core::lint {

using namespace detail;
namespace fs = std::filesystem;

std::vector<fs::path> skill_md_files(const fs::path& root) {
  std::vector<fs::path> out;
  if (core::fsutil::exists(root / "SKILL.md")) out.push_back(root / "SKILL.md");
  const fs::path skills = root / "skills";
  int unread = 0;
  std::vector<fs::path> found;
  for (const std::string& name : core::fsutil::list_dir(skills, &unread)) {
    std::error_code ec2;
    if (!fs::is_directory(skills / name, ec2)) continue;  // follows links
    fs::path p = skills / name / "SKILL.md";
    if (core::fsutil::exists(p)) found.push_back(p);
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  out.insert(out.end(), found.begin(), found.end());
  return out;
}

std::optional<std::string_view> frontmatter_body(std::string_view text) {
  if (!starts_with(text, "---")) return std::nullopt;
  std::string_view rest = text.substr(3);
  if (starts_with(rest, "\r\n")) rest.remove_prefix(2);
  else if (starts_with(rest, "\n")) rest.remove_prefix(1);
  size_t pos = 0;
  for (;;) {
    pos = rest.find('\n', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (rest.substr(pos + 1, 3) == "---") return rest.substr(0, pos);
    ++pos;
  }
}

namespace {

bool is_block_indicator(std::string_view v) {
  return v == ">" || v == "|" || v == ">-" || v == ">+" || v == "|-" || v == "|+";
}

// The body's lines one at a time, split at line feeds; a carriage return
// right before a line feed is dropped.
class Lines {
 public:
  explicit Lines(std::string_view body) : rest_(body) {}
  bool next(std::string_view& line) {
    if (done_) return false;
    const size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      done_ = true;
      return true;
    }
    line = rest_.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(nl + 1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  Lines reader(body);
  for (std::string_view line; reader.next(line);) lines.push_back(line);
  return lines;
}

// Only called for lines that are not blank.
bool starts_with_space(std::string_view line) { return core::text::trim(line).data() != line.data(); }

// ---- what a scalar means: the YAML 1.2 core schema ----

enum class Core { Null, Bool, Int, Float, Str };

bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+. The 1.1 forms (0b..., 1_000,
// 1:20, a leading 0 read as octal) are not among them: in 1.2 the first
// three are strings and the last is decimal.
bool is_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), is_oct);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  return all_of(without_sign(s), is_dec);
}

bool is_inf(std::string_view s) {
  s = without_sign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool is_nan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or an infinity or
// not-a-number.
bool is_float(std::string_view s) {
  if (is_inf(s) || is_nan(s)) return true;
  s = without_sign(s);
  std::size_t i = 0;
  auto run = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    return i > from;
  };
  const bool whole = run();
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!run() && !whole) return false;
  } else if (!whole) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!run()) return false;
  }
  return i == s.size();
}

bool is_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool is_true(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool is_false(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// What a plain scalar without a tag is. YAML 1.1's other readings (yes, no,
// on, off, "=", "<<" as a merge, sexagesimal numbers) are strings here.
Core resolve_plain(std::string_view s) {
  if (is_null(s)) return Core::Null;
  if (is_true(s) || is_false(s)) return Core::Bool;
  if (is_int(s)) return Core::Int;
  if (is_float(s)) return Core::Float;
  return Core::Str;
}

bool plain_is_non_string(std::string_view s) { return resolve_plain(s) != Core::Str; }

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// ---- integers of any size ----
//
// Two integer keys are one key when their values are equal, in whatever base
// each is written. A value that fits in 128 bits is written as its decimal
// digits. A larger one is compared as text within its base (its decimal
// digits, or for octal and hexadecimal its hexadecimal ones, which its bits
// give), and across the two by its residues modulo two primes of 61 bits
// drawn at random when the process first needs them: both are linear in the
// digits in any base, where a conversion between the bases is not, and no
// document can be made whose different values agree on primes it does not
// know. Two different values of ten million digits agree on both with a
// chance below 2^-70.

using u64 = std::uint64_t;
using u128 = unsigned __int128;

u64 mul_mod(u64 a, u64 b, u64 m) { return static_cast<u64>(static_cast<u128>(a) * b % m); }

u64 pow_mod(u64 b, u64 e, u64 m) {
  u64 r = 1;
  for (b %= m; e; e >>= 1, b = mul_mod(b, b, m))
    if (e & 1) r = mul_mod(r, b, m);
  return r;
}

// Miller and Rabin's test with bases that decide it for every 64-bit number.
bool is_prime(u64 n) {
  for (u64 p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
    if (n % p == 0) return n == p;
  u64 d = n - 1;
  int s = 0;
  for (; (d & 1) == 0; d >>= 1) ++s;
  for (u64 a : {2ull, 325ull, 9375ull, 28178ull, 450775ull, 9780504ull, 1795265022ull}) {
    if (a % n == 0) continue;
    u64 x = pow_mod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int r = 1; r < s && composite; ++r) {
      x = mul_mod(x, x, n);
      composite = x != n - 1;
    }
    if (composite) return false;
  }
  return true;
}

struct Moduli {
  u64 p[2];
};

const Moduli& moduli() {
  static core::Once once;
  static Moduli m;
  once.run([] {
    // Drawn from the process's hash key, itself drawn at random.
    std::uint64_t which = 0;
    for (u64& p : m.p) {
      u64 x = core::text_hash::of(which++, "integer key modulus");
      x = (x & ((u64{1} << 60) - 1)) | (u64{1} << 60) | 1;
      while (!is_prime(x)) x += 2;
      p = x;
    }
  });
  return m;
}

unsigned digit_value(char c) { return static_cast<unsigned>(is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10); }

// The value of `digits` in base 10 or 16, modulo each prime, appended.
void append_residues(std::string_view digits, unsigned base, std::string& out) {
  const std::size_t step = base == 10 ? 18 : 15;  // below 2^60 at a time
  for (const u64 p : moduli().p) {
    u64 r = 0;
    for (std::size_t at = 0; at < digits.size(); at += step) {
      u64 value = 0, scale = 1;
      for (char c : digits.substr(at, step)) {
        value = value * base + digit_value(c);
        scale *= base;
      }
      r = static_cast<u64>((static_cast<u128>(r) * scale + value) % p);
    }
    out.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
}

// Upper-case hexadecimal digits, none of them a leading zero.
std::string without_leading_zeros(std::string hex) {
  const std::size_t first = hex.find_first_not_of('0');
  hex.erase(0, first == std::string::npos ? hex.size() - 1 : first);
  return hex;
}

// The hexadecimal digits of a value written in base 8 or 16.
std::string hex_of_power_of_two_base(std::string_view digits, unsigned bits_per_digit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string reversed;
  reversed.reserve(digits.size() * bits_per_digit / 4 + 1);
  unsigned held = 0, bits = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    held |= digit_value(*it) << bits;
    bits += bits_per_digit;
    while (bits >= 4) {
      reversed += kHex[held & 0xF];
      held >>= 4;
      bits -= 4;
    }
  }
  if (bits > 0) reversed += kHex[held & 0xF];
  return without_leading_zeros(std::string(reversed.rbegin(), reversed.rend()));
}

// An integer's value: "i", a minus sign when it is below zero, and its
// decimal digits. One that does not fit in 128 bits: "iD" and its decimal
// digits, or "iX" and its hexadecimal ones, with `across` (when asked for)
// its value in any base, "iR" and its residues.
void append_int(std::string_view s, std::string& out, std::string* across) {
  bool negative = false;
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else {
    negative = s[0] == '-';
    s = without_sign(s);
  }
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  unsigned __int128 value = 0;
  bool fits = true;
  for (char c : s) {
    if (__builtin_mul_overflow(value, static_cast<unsigned __int128>(base), &value) ||
        __builtin_add_overflow(value, static_cast<unsigned __int128>(digit_value(c)), &value)) {
      fits = false;
      break;
    }
  }
  if (!fits) {
    const std::string_view sign = negative ? "-" : "";
    std::string hex;
    if (base != 10) hex = hex_of_power_of_two_base(s, base == 8 ? 3 : 4);
    out += base == 10 ? "iD" : "iX";
    out += sign;
    out += base == 10 ? s : std::string_view(hex);
    if (across) {
      *across = "iR";
      *across += sign;
      append_residues(base == 10 ? s : std::string_view(hex), base == 10 ? 10 : 16, *across);
    }
    return;
  }
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out += negative && digits != "0" ? "i-" : "i";
  out.append(digits.rbegin(), digits.rend());
}

// A float's value: "f" and the bits of the double it reads as.
void append_float(std::string_view s, std::string& out) {
  if (is_nan(s)) {
    out += "fnan";
    return;
  }
  double value = 0;
  if (is_inf(s)) {
    value = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  } else {
    const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      out += "f~";  // beyond a double: compared as written
      out += s;
      return;
    }
  }
  if (value == 0) value = 0;  // -0.0 and 0.0 are one value
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  out += 'f';
  out += std::to_string(bits);
}

void append_as(Core type, std::string_view s, std::string& out, std::string* across) {
  switch (type) {
    case Core::Null: out += 'n'; break;
    case Core::Bool: out += is_true(s) ? "b1" : "b0"; break;
    case Core::Int: append_int(s, out, across); break;
    case Core::Float: append_float(s, out); break;
    case Core::Str:
      out += 's';
      out += s;
      break;
  }
}

// A scalar's value as one text, equal for two scalars exactly when YAML 1.2
// takes them for the same value (but see append_int), so that a mapping's
// keys can be told apart: 0x10 and 16 are one key, 1 and "1" two, null and ~
// one. Appended to `out`; `tag` as the parser gives it (empty when none is
// written); `across` as append_int's, cleared when the value needs none.
void append_identity(std::string_view tag, bool plain, std::string_view s, std::string& out, std::string* across) {
  if (across) across->clear();
  if (tag.empty()) return append_as(plain ? resolve_plain(s) : Core::Str, s, out, across);
  if (tag == "!") return append_as(Core::Str, s, out, across);
  if (tag.starts_with(kCoreTag)) {
    const std::string_view type = tag.substr(kCoreTag.size());
    if (type == "str") return append_as(Core::Str, s, out, across);
    if (type == "null" && is_null(s)) return append_as(Core::Null, s, out, across);
    if (type == "bool" && (is_true(s) || is_false(s))) return append_as(Core::Bool, s, out, across);
    if (type == "int" && is_int(s)) return append_as(Core::Int, s, out, across);
    if (type == "float" && (is_float(s) || is_int(s))) return append_as(Core::Float, s, out, across);
  }
  // Any other tag: the tag and the value it is written on.
  out += 'T';
  out += tag;
  out += '\0';
  if (tag.starts_with(kCoreTag)) out += s;
  else append_identity({}, plain, s, out, nullptr);
}

// Every identity (or anchor name) met in the document, each kept once and
// numbered: its text
// in one arena, and its place in a flat table beside its hash (the
// process's keyed hash, which no document can flood), so that a lookup
// reads the arena only where the hashes agree. A document of millions of
// keys costs some bytes a key besides their text.
class Interner {
 public:
  // The number of a text given one already, if any.
  std::optional<std::uint32_t> find(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = core::text_hash::of(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.at == 0) return std::nullopt;
      if (slot.hash == hash && stored(slot.at - 1) == key) return slot_number(slot);
    }
  }

  // The identity's number, the same for the same text.
  std::uint32_t number(std::string_view key) {
    if ((offsets_.size() + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(64, slots_.size() * 2));
    const std::uint64_t hash = core::text_hash::of(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.at == 0) {
        slots_[i] = {hash, static_cast<std::uint32_t>(offsets_.size() + 1)};
        offsets_.push_back(arena_.size());
        arena_.append(key);
        return slot_number(slots_[i]);
      }
      if (slot.hash == hash && stored(slot.at - 1) == key) return slot_number(slot);
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;  // the key's number + 1; 0 when the slot is free
  };
  static std::uint32_t slot_number(const Slot& s) { return s.at - 1; }
  std::string_view stored(std::size_t n) const {
    const std::size_t end = n + 1 < offsets_.size() ? offsets_[n + 1] : arena_.size();
    return std::string_view(arena_).substr(offsets_[n], end - offsets_[n]);
  }
  void grow(std::size_t size) {
    std::vector<Slot> slots(size);
    const std::size_t mask = slots.size() - 1;
    for (const Slot& s : slots_) {
      if (s.at == 0) continue;
      std::size_t i = s.hash & mask;
      while (slots[i].at != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
    slots_ = std::move(slots);
  }
  std::vector<Slot> slots_;
  std::vector<std::size_t> offsets_;  // where each key begins in the arena
  std::string arena_;
};

// The keys met in one mapping, by their numbers: a key used again costs the
// same however long its text. The numbers are the reader's own, given in the
// order identities first appear, so the multiplicative spread has nothing
// of the document's text to be flooded with.
class KeySet {
 public:
  void reserve(std::size_t keys) {
    std::size_t slots = 64;
    while (slots < keys * 2) slots *= 2;
    if (slots > slots_.size()) grow(slots);
  }
  // False when the key is there already.
  bool insert(std::uint32_t number) {
    if ((count_ + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(64, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = spread(number) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = number + 1;
        ++count_;
        return true;
      }
      if (slots_[i] == number + 1) return false;
    }
  }

 private:
  static std::size_t spread(std::uint32_t n) { return static_cast<std::size_t>(n) * 0x9E3779B97F4A7C15ull >> 20; }
  void grow(std::size_t size) {
    std::vector<std::uint32_t> slots(size);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint32_t s : slots_) {
      if (s == 0) continue;
      std::size_t i = spread(s - 1) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
    slots_ = std::move(slots);
  }
  std::size_t count_ = 0;
  std::vector<std::uint32_t> slots_;  // a key's number + 1; 0 when free
};

// ---- the document ----

using Kind = YamlDoc::Kind;
using Id = std::uint32_t;

// Deeper nesting is not read: no front matter needs it.
constexpr std::size_t kMaxDepth = 100;
// YAML's bound on an implicit key, from its first character (its properties
// included) to the ":" after it.
constexpr std::size_t kMaxImplicitKey = 1024;

// YAML's character set (tab, line breaks, printable ASCII, U+0085, and from
// U+00A0 on all but the surrogates, U+FFFE and U+FFFF), in valid UTF-8. The
// library takes DEL and the C1 controls as well.
bool all_printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == 0x7F || (b < 0x20 && b != '\t' && b != '\n' && b != '\r')) return false;
      ++i;
      continue;
    }
    const core::text::Char c = core::text::char_at(s, i);
    if (!c.valid || (c.cp < 0xA0 && c.cp != 0x85) || c.cp == 0xFFFE || c.cp == 0xFFFF) return false;
    i += c.len;
  }
  return true;
}

// Where the line after the one `at` stands in begins: past its "\r\n", "\n"
// or lone "\r", which all end a line for YAML and for the library alike;
// npos on the last line.
std::size_t next_line(std::string_view text, std::size_t at) {
  const std::size_t end = text.find_first_of("\r\n", at);
  if (end == std::string_view::npos) return end;
  return end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
}

// The library checks each "%TAG" directive against all the earlier ones, so
// a run of directive lines costs time in the square of their number. A
// document needs a handful; a body with more lines that could be directives
// (any line that begins with "%", wherever it stands in the body) is not
// read.
constexpr std::size_t kMaxDirectives = 64;

// Where the lines that begin with "%" begin, up to one past the bound.
std::vector<std::size_t> percent_lines(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < text.size() && out.size() <= kMaxDirectives;) {
    if (text[at] == '%') out.push_back(at);
    at = next_line(text, at);
  }
  return out;
}

// ---- flow collections, before the library sees them ----
//
// The library reads a flow collection to its end before it gives the first
// event inside it (until then it may still be a key), at some hundreds of
// bytes a level and more than linear time in its depth: the reader's bound
// on nesting, counted on events, would come too late. And inside a flow
// collection that stands where a key may begin (a flow sequence's entry, or
// the start of a line), the library keeps every token until the collection
// closes or its line ends, some 200 bytes a token. So the body is read
// once, as YAML reads it, for where its flow collections open and close:
// past the bound on nesting it is not read at all, and where a collection
// has stayed open on one line for over 1,024 characters (so that it can no
// longer be a key: an implicit key is at most that long and on one line), a
// line break indented past the collection's first bracket goes after its
// next comma. Between two entries of a flow collection a line break reads
// as a space does.
//
// Outside flow collections a "[" or "{" begins one only where a node
// begins: at the start of a line's content, after an indicator ("- ", "? ",
// ": ") or a node's properties. Elsewhere it is text (a plain scalar's, a
// quoted one's, a block scalar's or a comment's). Which lines go on a plain
// or a block scalar depends on the indentation of the collection it stands
// in, so the block collections' columns are followed too, and they count
// towards the bound with the flow collections inside them.

class FlowScan {
 public:
  FlowScan(std::string_view body, std::size_t depth) : b_(body), max_depth_(depth) {}

  // False when the collections nest deeper than the bound.
  bool run() {
    while (at_ < b_.size() && !too_deep_) line();
    return !too_deep_;
  }

  // The body with its line breaks put in; nothing when none was needed.
  std::optional<std::string> broken() const {
    if (breaks_.empty()) return std::nullopt;
    std::string out;
    std::size_t from = 0;
    for (const auto& [at, indent] : breaks_) {
      out.append(b_.substr(from, at - from));
      out += '\n';
      out.append(indent, ' ');
      from = at;
    }
    out.append(b_.substr(from));
    return out;
  }

 private:
  enum class Cont { None, Plain, Block };
  struct Open {
    std::size_t column;
    bool sequence;
  };

  static bool is_break(char c) { return c == '\n' || c == '\r'; }
  static bool is_white(char c) { return c == ' ' || c == '\t'; }
  static bool is_flow_indicator(char c) {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
  }
  bool ends_token(std::size_t p) const { return p >= b_.size() || is_white(b_[p]) || is_break(b_[p]); }
  std::size_t line_end(std::size_t p) const {
    while (p < b_.size() && !is_break(b_[p])) ++p;
    return p;
  }
  // A line break was crossed; the next line begins at `p`.
  void crossed(std::size_t p) {
    line_ = p;
    hold_from_ = opens_.size();
  }
  bool document_marker(std::size_t p) const {
    return p + 3 <= b_.size() && (b_.substr(p, 3) == "---" || b_.substr(p, 3) == "...") && ends_token(p + 3);
  }

  // One line, begun at at_ outside any flow collection.
  void line() {
    const std::size_t start = at_;
    line_ = start;
    std::size_t spaces = 0;
    while (start + spaces < b_.size() && b_[start + spaces] == ' ') ++spaces;
    std::size_t c = start + spaces;
    while (c < b_.size() && is_white(b_[c])) ++c;
    const std::size_t end = line_end(c);
    const bool blank = c == end;
    const bool marker = spaces == 0 && document_marker(start);
    const auto deeper = [&] { return static_cast<long>(spaces) > cont_parent_; };
    if (cont_ == Cont::Block) {
      if (!marker && (blank || deeper())) return skip_line(end);
      cont_ = Cont::None;
    }
    if (blank) return skip_line(end);
    if (cont_ == Cont::Plain) {
      cont_ = Cont::None;
      if (!marker && deeper() && b_[c] != '#') {
        // A line of the plain scalar above, up to ": " or " #".
        const std::size_t stop = plain_end(c, end);
        if (stop == end) {
          cont_ = Cont::Plain;
          return skip_line(end);
        }
        if (b_[stop] == '#') return skip_line(end);
        return rest(stop + 1);
      }
    }
    if (marker) {
      blocks_.clear();
      return rest(start + 3);
    }
    if (spaces == 0 && b_[start] == '%') return skip_line(end);  // a directive
    if (b_[c] != '#')
      while (!blocks_.empty() && blocks_.back().column > spaces) blocks_.pop_back();
    rest(c);
  }

  void skip_line(std::size_t end) {
    at_ = end;
    if (at_ < b_.size()) {
      const bool crlf = b_[at_] == '\r' && at_ + 1 < b_.size() && b_[at_ + 1] == '\n';
      at_ += crlf ? 2 : 1;
    }
  }

  long parent() const { return blocks_.empty() ? -1 : static_cast<long>(blocks_.back().column); }

  // A block collection at `column` goes on or begins.
  void entry(std::size_t column, bool sequence) {
    if (!sequence && !blocks_.empty() && blocks_.back().sequence && blocks_.back().column == column)
      blocks_.pop_back();  // a sequence as deep as its mapping's keys ends
    if (blocks_.empty() || blocks_.back().column != column || blocks_.back().sequence != sequence)
      blocks_.push_back({column, sequence});
    too_deep_ = too_deep_ || nested() > max_depth_;
  }

  // The collections open, block and flow: no more than the document nests.
  std::size_t nested() const { return blocks_.size() + opens_.size(); }

  // Where a plain scalar outside flow collections stops on its line: at
  // ": " (or ":" at the end of the line), at " #", or at the line's end.
  std::size_t plain_end(std::size_t p, std::size_t end) const {
    for (std::size_t i = p; i < end; ++i) {
      if (b_[i] == ':' && ends_token(i + 1)) return i;
      if (b_[i] == '#' && i > p && is_white(b_[i - 1])) return i;
    }
    return end;
  }

  // The rest of a line from `p`, outside flow collections, where a node
  // may begin.
  void rest(std::size_t p) {
    std::size_t end = line_end(p);
    for (;;) {
      while (p < end && is_white(b_[p])) ++p;
      if (p >= end || b_[p] == '#') return skip_line(end);
      const char ch = b_[p];
      const std::size_t column = p - line_;
      if ((ch == '-' || ch == '?' || ch == ':') && ends_token(p + 1)) {
        entry(column, ch == '-');
        if (too_deep_) return;
        ++p;
        continue;
      }
      if (ch == '&' || ch == '!') {
        while (p < end && !is_white(b_[p]) && !is_flow_indicator(b_[p])) ++p;
        continue;
      }
      const long n = parent();
      if (ch == '|' || ch == '>') {
        cont_ = Cont::Block;
        cont_parent_ = n;
        return skip_line(end);
      }
      if (ch == '[' || ch == '{' || ch == '"' || ch == '\'' || ch == '*') {
        if (ch == '[' || ch == '{') p = flow(p);
        else if (ch == '*') do ++p; while (p < end && !is_white(b_[p]) && !is_flow_indicator(b_[p]));
        else p = quoted(p);
        if (too_deep_) return;
        if (p > end) end = line_end(p);  // it went on over lines
        // A key when ":" follows.
        std::size_t q = p;
        while (q < end && is_white(b_[q])) ++q;
        if (q < end && b_[q] == ':' && ends_token(q + 1)) {
          entry(column, false);
          if (too_deep_) return;
          p = q + 1;
        } else {
          p = q;  // nothing else may follow: whatever does is read as another node
        }
        continue;
      }
      const std::size_t stop = plain_end(p, end);
      if (stop == end) {
        cont_ = Cont::Plain;
        cont_parent_ = n;
        return skip_line(end);
      }
      if (b_[stop] == '#') return skip_line(end);
      entry(column, false);
      if (too_deep_) return;
      p = stop + 1;
    }
  }

  // A quoted scalar from its quote at `p`: where it ends.
  std::size_t quoted(std::size_t p) {
    const char quote = b_[p];
    for (++p; p < b_.size(); ++p) {
      const char c = b_[p];
      if (is_break(c)) {
        if (c == '\r' && p + 1 < b_.size() && b_[p + 1] == '\n') ++p;
        crossed(p + 1);
      } else if (quote == '"' && c == '\\') {
        if (p + 1 < b_.size() && !is_break(b_[p + 1])) ++p;
      } else if (c == quote) {
        if (quote == '\'' && p + 1 < b_.size() && b_[p + 1] == '\'') ++p;
        else return p + 1;
      }
    }
    return p;
  }

  // A flow collection from its bracket at `p`: where it ends.
  std::size_t flow(std::size_t p) {
    enum class State { Start, Plain, After } state = State::Start;
    const std::size_t indent = p - line_ + 1;
    const std::size_t hold = std::max<std::size_t>(kHold, indent);
    const std::size_t depth_outside = opens_.size();
    while (p < b_.size()) {
      const char c = b_[p];
      if (is_break(c)) {
        p += c == '\r' && p + 1 < b_.size() && b_[p + 1] == '\n' ? 2 : 1;
        crossed(p);
        continue;
      }
      if (is_white(c)) {
        ++p;
        continue;
      }
      if (c == '#' && (p == line_ || is_white(b_[p - 1]))) {
        p = line_end(p);
        if (state == State::Plain) state = State::After;
        continue;
      }
      if (state == State::Plain && !is_flow_indicator(c)) {
        if (c == ':' && (ends_token(p + 1) || is_flow_indicator(b_[p + 1]))) state = State::Start;
        ++p;
        continue;
      }
      switch (c) {
        case '[':
        case '{':
          opens_.push_back(p);
          if (nested() > max_depth_) {
            too_deep_ = true;
            return b_.size();
          }
          state = State::Start;
          ++p;
          break;
        case ']':
        case '}':
          opens_.pop_back();
          hold_from_ = std::min(hold_from_, opens_.size());
          ++p;
          if (opens_.size() == depth_outside) return p;
          state = State::After;
          break;
        case ',':
          ++p;
          if (hold_from_ < opens_.size() && p - opens_[hold_from_] > hold && p < b_.size() && b_[p] != '#') {
            breaks_.emplace_back(p, indent);
            crossed(p);
          }
          state = State::Start;
          break;
        case '"':
        case '\'':
          p = quoted(p);
          state = State::After;
          break;
        case ':':
        case '?':
        case '-':
          if ((c == ':' && state == State::After) || ends_token(p + 1) || is_flow_indicator(b_[p + 1])) {
            state = State::Start;
          } else {
            state = State::Plain;
          }
          ++p;
          break;
        case '&':
        case '!':
        case '*':
          while (p < b_.size() && !is_white(b_[p]) && !is_break(b_[p]) && !is_flow_indicator(b_[p])) ++p;
          state = c == '*' ? State::After : State::Start;
          break;
        default:
          state = State::Plain;
          ++p;
      }
    }
    return p;
  }

  static constexpr std::size_t kHold = 1024;

  std::string_view b_;
  std::size_t max_depth_;
  std::size_t at_ = 0;    // where the next line begins
  std::size_t line_ = 0;  // where the current line began
  bool too_deep_ = false;
  std::vector<Open> blocks_;  // the block collections open, by column
  Cont cont_ = Cont::None;    // what the next more indented line goes on
  long cont_parent_ = -1;     // the column of the collection it stands in
  std::vector<std::size_t> opens_;  // the flow collections open, by where
  std::size_t hold_from_ = 0;  // the first of opens_ since the last line break
  std::vector<std::pair<std::size_t, std::size_t>> breaks_;  // where, and how far indented
};

// What the linter reads of a front matter's top mapping.
bool is_read_key(std::string_view key) { return key == "name" || key == "description"; }

// The tag a node of the document records: the one written, else "?" for a
// plain scalar and "!" for any other. A tag of the application's own on a
// scalar that is not plain is looked through to that "!": such a scalar is
// a string whatever its text.
std::string recorded_tag(Kind kind, std::string_view tag, bool plain) {
  if (kind != Kind::Scalar) return std::string(tag);
  if (tag.empty() || (!plain && !tag.starts_with(kCoreTag))) return plain ? "?" : "!";
  return std::string(tag);
}

constexpr std::size_t kManyKeys = 4096;

std::size_t start_of(fy_token* t) {
  const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
  return m ? m->input_pos : std::string_view::npos;
}
std::size_t end_of(fy_token* t) {
  const fy_mark* m = t ? fy_token_end_mark(t) : nullptr;
  return m ? m->input_pos : std::string_view::npos;
}

// Builds the strict reader's document from the parser's events, holding no
// more than it has to: every mapping's keys (to find one repeated), the
// nodes that anchors name and the top mapping's entries that the linter
// reads. Each node's identity as a key (its number) is made once, and only
// for a key, what lies inside one, or a node an anchor names (whose aliases
// may stand in a key later): an alias costs one number however large the
// node it names.
class DocReader {
 public:
  // `percent`: where the lines that begin with "%" begin.
  DocReader(std::string_view body, yaml_events::Parser& parser, std::vector<std::size_t> percent)
      : body_(body), parser_(parser), percent_(std::move(percent)), in_text_(percent_.size()) {}

  // The document begins: directives may stand before `at` (where "---"
  // begins it; 0 when it begins without one).
  void begin_document(std::size_t at) { directives_end_ = at; }

  // Whether every line that begins with "%" is a directive before the
  // document's "---" or a line of a scalar's text. The library takes any
  // other such line for a directive too, and passes over it: a line after
  // the content, or before a document that no "---" begins.
  bool percent_lines_fit() const {
    for (std::size_t i = 0; i < percent_.size(); ++i)
      if (!in_text_[i] && percent_[i] >= directives_end_) return false;
    return true;
  }

  // False, for each of these, when the document is not one a strict reader
  // takes.
  bool scalar(fy_event* e) {
    const fy_event_scalar_data& sc = e->scalar;
    const fy_scalar_style style = fy_token_scalar_style(sc.value);
    const bool quoted = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
    Node n{Kind::Scalar, tag_of(sc.tag), style == FYSS_PLAIN, parser_.text(sc.value), 0, 0, nullptr};
    std::size_t from = start_of(sc.value), end = end_of(sc.value);
    if (from != std::string_view::npos && end != std::string_view::npos) {
      if (!lines_fit(from, end, style)) return false;
      text_span(from, end);
    }
    if (quoted && from != std::string_view::npos && end != std::string_view::npos) {
      // The marks lie inside the quotes.
      --from;
      ++end;
    }
    n.from = key_start(from, sc.anchor, sc.tag);
    n.end = end;
    if (sc.anchor) n.anchored = &define(parser_.text(sc.anchor), n, false);
    return complete(n);
  }

  bool alias(fy_event* e) {
    const std::optional<std::uint32_t> named = names_.find(parser_.text(e->alias.anchor));
    if (!named) return false;
    Anchored& a = anchors_[*named];
    Node n{a.kind, a.tag, a.plain, a.text, start_of(e->alias.anchor), end_of(e->alias.anchor), &a};
    if (n.from != std::string_view::npos && n.from > 0 && body_[n.from] != '*') --n.from;
    return complete(n);
  }

  // A collection begins.
  bool open(fy_event* e, Kind kind) {
    fy_token* anchor = fy_event_get_anchor_token(e);
    fy_token* tag = fy_event_get_tag_token(e);
    fy_token* start = fy_event_get_token(e);
    const fy_token_type type = start ? fy_token_get_type(start) : FYTT_NONE;
    Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    std::size_t from = start_of(start);
    if (const fy_mark* m = fy_event_start_mark(e); m && from == std::string_view::npos) from = m->input_pos;
    // The library begins a pair inside a flow sequence as a flow mapping
    // too, at its "?" when its key is explicit.
    const char first = from < body_.size() ? body_[from] : '\0';
    Frame f;
    f.kind = kind;
    f.flow_map = type == FYTT_FLOW_MAPPING_START && first == '{';
    f.flow = type == FYTT_FLOW_MAPPING_START || type == FYTT_FLOW_SEQUENCE_START || (parent && parent->flow);
    f.explicit_pair = kind == Kind::Mapping && !f.flow_map && f.flow && first == '?';
    Node n{kind, tag_of(tag), false, {}, key_start(from, anchor, tag), 0, nullptr};
    if (!parent) {
      doc_.nodes.push_back(make(n));
    } else {
      const bool key = parent->kind == Kind::Mapping && parent->at_key;
      if (parent->kind == Kind::Mapping) parent->at_key = !key;
      f.is_key = key;
      f.key_from = n.from;
      if (!key) read_value(*parent, n);
    }
    f.top = kind == Kind::Mapping && !parent;
    if (f.flow) {
      f.block_column = parent ? parent->block_column : -1;
    } else {
      const fy_mark* m = fy_event_start_mark(e);
      f.block_column = m ? m->column : (parent ? parent->block_column : -1);
    }
    f.identify = f.is_key || (parent && parent->identify) || anchor;
    if (anchor) {
      Anchored& a = define(parser_.text(anchor), n, true);
      f.anchored = &a;
      f.instance = a.instance;
    }
    frames_.push_back(std::move(f));
    return frames_.size() <= kMaxDepth;
  }

  // A collection ends.
  bool close(fy_event* e) {
    if (frames_.empty()) return true;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Id id = 0;
    if (f.identify) {
      id = collection_id(f);
      if (f.anchored && f.anchored->instance == f.instance) {
        f.anchored->id = id;
        f.anchored->open = false;
      }
    }
    if (frames_.empty()) return true;
    Frame& parent = frames_.back();
    if (f.is_key) {
      const fy_mark* m = fy_event_end_mark(e);
      if (m && !key_fits(parent, f.key_from, m->input_pos)) return false;
      if (!parent.keys.insert(id)) return false;
    }
    if (parent.identify) parent.parts.push_back(id);
    return true;
  }

  YamlDoc take() {
    if (doc_.nodes.empty()) doc_.nodes.push_back({Kind::Scalar, "?", "", {}});
    doc_.root = 0;
    return std::move(doc_);
  }

 private:
  // A node as it stands where an anchor names it.
  struct Anchored {
    Kind kind = Kind::Scalar;
    std::string tag;  // as written; empty when none
    bool plain = false;
    std::string text;
    // Its identity once made (a collection's when it ends), and for an
    // integer beyond 128 bits its identity across bases.
    std::optional<Id> id, across;
    std::uint64_t instance = 0;  // which definition of the name this is
    bool open = false;           // a collection that has not ended
  };

  // A node met: a scalar, an alias, or a collection as it begins.
  struct Node {
    Kind kind;
    std::string_view tag;
    bool plain;
    std::string_view text;   // a scalar's value
    std::size_t from, end;   // where it begins (its properties included) and ends in the body
    Anchored* anchored;      // the node's record: the one an alias names, or its own anchor's
  };

  struct Frame {
    Kind kind = Kind::Sequence;
    bool flow = false;           // in flow style, or inside a collection that is
    bool flow_map = false;       // a "{...}" mapping, whose keys have no length bound
    bool explicit_pair = false;  // a pair of a flow sequence begun by "?"
    bool top = false;            // the document's top mapping
    bool at_key = true;          // a mapping's next node is a key
    bool read_value = false;     // the top mapping's next value is one the linter reads
    std::size_t count = 0;       // the top mapping's keys so far
    KeySet keys;
    bool identify = false;       // its identity is needed
    std::vector<Id> parts;       // then the identities of its items, or of its keys and values in turns
    bool is_key = false;         // a key of the mapping below it, which began at key_from
    std::size_t key_from = 0;
    Anchored* anchored = nullptr;  // its anchor's record, while that still names it
    std::uint64_t instance = 0;
    long block_column = -1;  // the column of the block collection it is or stands in; -1 for none
  };

  std::string_view tag_of(fy_token* tag) { return tag ? parser_.text(tag) : std::string_view(); }

  // A scalar's text lies between `from` and `end`: the "%" lines there are
  // its own.
  void text_span(std::size_t from, std::size_t end) {
    auto it = std::lower_bound(percent_.begin(), percent_.end(), from);
    for (; it != percent_.end() && *it < end; ++it) in_text_[static_cast<std::size_t>(it - percent_.begin())] = true;
  }

  // Whether each further line of a scalar that is not a block scalar, from
  // `from` to `end`, is indented past the block collection it stands in (by
  // spaces: a tab is no indentation). The library folds a line led by a tab
  // into the scalar above it wherever it stands.
  bool lines_fit(std::size_t from, std::size_t end, fy_scalar_style style) const {
    if (style == FYSS_LITERAL || style == FYSS_FOLDED) return true;
    const long parent = frames_.empty() ? -1 : frames_.back().block_column;
    // Only its own lines are looked at: the next line break may lie far
    // past a scalar's end.
    const std::string_view text = body_.substr(0, end);
    for (std::size_t at = next_line(text, from); at != std::string_view::npos && at < end;
         at = next_line(text, at)) {
      std::size_t spaces = 0;
      while (at + spaces < end && body_[at + spaces] == ' ') ++spaces;
      std::size_t c = at + spaces;
      while (c < end && (body_[c] == '\t' || body_[c] == ' ')) ++c;
      const bool blank = c >= end || body_[c] == '\n' || body_[c] == '\r';
      if (!blank && static_cast<long>(spaces) <= parent) return false;
    }
    return true;
  }

  // Where a node begins: its first property or its content.
  std::size_t key_start(std::size_t from, fy_token* anchor, fy_token* tag) const {
    std::size_t at = from;
    for (fy_token* t : {anchor, tag}) {
      std::size_t s = start_of(t);
      if (s == std::string_view::npos) continue;
      if (t == anchor && s > 0 && body_[s] != '&') --s;
      at = at == std::string_view::npos ? s : std::min(at, s);
    }
    return at;
  }

  Anchored& define(std::string_view name, const Node& n, bool collection) {
    const std::uint32_t number = names_.number(name);
    if (number == anchors_.size()) anchors_.emplace_back();
    Anchored& a = anchors_[number];
    a = {n.kind, std::string(n.tag), n.plain, n.kind == Kind::Scalar ? std::string(n.text) : std::string(), {}, {},
         ++instances_, collection};
    return a;
  }

  YamlDoc::Node make(const Node& n) const {
    YamlDoc::Node out{n.kind, recorded_tag(n.kind, n.tag, n.plain), std::string(), {}};
    if (n.kind == Kind::Scalar) out.text = n.text;
    return out;
  }

  // The top mapping's value when it is one the linter reads.
  void read_value(Frame& f, const Node& n) {
    if (!f.top || !f.read_value) return;
    f.read_value = false;
    doc_.nodes.push_back(make(n));
    doc_.nodes[0].items.push_back(doc_.nodes.size() - 1);
  }

  // False when an implicit key of `map`, from `from` up to the ":" after
  // `end`, is longer than YAML allows. A key is implicit where its ":"
  // follows it on its line, but for a "?" pair; a "{...}" mapping's keys
  // have no bound.
  bool key_fits(const Frame& map, std::size_t from, std::size_t end) const {
    if (map.flow_map || map.explicit_pair || from == std::string_view::npos || end == std::string_view::npos)
      return true;
    std::size_t at = end;
    while (at < body_.size() && (body_[at] == ' ' || body_[at] == '\t')) ++at;
    if (at >= body_.size() || body_[at] != ':' || at < from || at - from <= kMaxImplicitKey) return true;
    const std::string_view key = body_.substr(from, at - from);
    if (key.find_first_of("\r\n") != std::string_view::npos) return true;  // an explicit key's
    return core::text::char_count(key) <= kMaxImplicitKey;
  }

  // A scalar's identity, and the one across bases of an integer beyond 128
  // bits; each made once for an anchored scalar, however many aliases.
  std::pair<Id, std::optional<Id>> scalar_id(const Node& n) {
    if (n.anchored && n.anchored->id) return {*n.anchored->id, n.anchored->across};
    identity_.clear();
    append_identity(n.tag, n.plain, n.text, identity_, &across_);
    std::pair<Id, std::optional<Id>> out{keys_.number(identity_), std::nullopt};
    if (!across_.empty()) out.second = keys_.number(across_);
    if (n.anchored) {
      n.anchored->id = out.first;
      n.anchored->across = out.second;
    }
    return out;
  }

  // An alias's identity where it names a collection: the collection's, or
  // one of its own when the collection has not ended (it holds itself).
  Id collection_alias_id(Anchored& a) {
    if (a.id) return *a.id;
    identity_ = "R" + std::to_string(a.instance);
    return keys_.number(identity_);
  }

  // A collection's identity, from its parts: a sequence's in order, a
  // mapping's pairs in any order.
  Id collection_id(Frame& f) {
    std::vector<Id>& p = f.parts;
    if (f.kind == Kind::Mapping) {
      if (p.size() % 2) p.push_back(0);
      std::vector<std::pair<Id, Id>> pairs;
      pairs.reserve(p.size() / 2);
      for (std::size_t i = 0; i + 1 < p.size(); i += 2) pairs.emplace_back(p[i], p[i + 1]);
      std::sort(pairs.begin(), pairs.end());
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        p[2 * i] = pairs[i].first;
        p[2 * i + 1] = pairs[i].second;
      }
    }
    identity_.assign(1, f.kind == Kind::Mapping ? 'M' : 'S');
    identity_.append(reinterpret_cast<const char*>(p.data()), p.size() * sizeof(Id));
    return keys_.number(identity_);
  }

  // A scalar or an alias, whole.
  bool complete(const Node& n) {
    if (frames_.empty()) {
      doc_.nodes.push_back(make(n));
      return true;
    }
    Frame& f = frames_.back();
    const bool key = f.kind == Kind::Mapping && f.at_key;
    if (f.kind == Kind::Mapping) f.at_key = !key;
    if (!key) read_value(f, n);
    if (!key && !f.identify) return true;
    Id id = 0;
    std::optional<Id> across;
    if (n.kind == Kind::Scalar) std::tie(id, across) = scalar_id(n);
    else id = collection_alias_id(*n.anchored);
    if (f.identify) f.parts.push_back(across ? *across : id);
    if (!key) return true;
    if (!key_fits(f, n.from, n.end)) return false;
    // A top mapping that grows long is likely to hold about a key a line:
    // room for that is made once rather than by doubling.
    if (f.top && ++f.count == kManyKeys)
      f.keys.reserve(static_cast<std::size_t>(std::count(body_.begin(), body_.end(), '\n')));
    if (!f.keys.insert(id) || (across && !f.keys.insert(*across))) return false;
    if (f.top && n.kind == Kind::Scalar && is_read_key(n.text)) {
      f.read_value = true;
      doc_.nodes.push_back(make(n));
      doc_.nodes[0].items.push_back(doc_.nodes.size() - 1);
    }
    return true;
  }

  std::string_view body_;
  yaml_events::Parser& parser_;
  std::vector<std::size_t> percent_;
  std::vector<bool> in_text_;  // by percent_: a line of a scalar's text
  std::size_t directives_end_ = 0;
  YamlDoc doc_;
  std::vector<Frame> frames_;
  // By name: the anchored nodes, each name's record at its number. A
  // record stays where it is (a deque) while later names are added.
  Interner names_;
  std::deque<Anchored> anchors_;
  std::uint64_t instances_ = 0;
  Interner keys_;
  std::string identity_, across_;
};

}  // namespace

namespace {

// The text with each "%YAML 1.1" directive before `end` asking for 1.2
// instead (the same length, so that every place in it stays where it was);
// nothing when there is none to change.
std::optional<std::string> asking_for_1_2(std::string_view text, std::size_t end) {
  std::optional<std::string> out;
  for (std::size_t at = 0; at < end && at < text.size(); at = next_line(text, at)) {
    const std::size_t stop = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string_view line = text.substr(at, stop - at);
    if (line.starts_with("%YAML")) {
      std::size_t i = 5;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      while (i < line.size() && is_dec(line[i])) ++i;
      if (i < line.size() && line[i] == '.') {
        const std::size_t minor = ++i;
        while (i < line.size() && is_dec(line[i])) ++i;
        const std::string_view digits = line.substr(minor, i - minor);
        if (!digits.empty() && digits.back() == '1' && digits.find_first_not_of('0') == digits.size() - 1) {
          if (!out) out.emplace(text);
          (*out)[at + i - 1] = '2';
        }
      }
    }
  }
  return out;
}

// One reading of the text. `older`, when given, receives the text to read
// instead when the document asks for YAML 1.1.
std::optional<YamlDoc> read_document(std::string_view text, const std::vector<std::size_t>& percent,
                                     std::optional<std::string>* older) {
  yaml_events::Parser parser(text);
  DocReader reader(text, parser, percent);
  int documents = 0;
  for (;;) {
    fy_event* e = parser.next();
    if (!e) return std::nullopt;
    switch (e->type) {
      case FYET_STREAM_END:
        if (!reader.percent_lines_fit()) return std::nullopt;
        return reader.take();
      case FYET_DOCUMENT_START: {
        // A second document already makes the body more than one; reading
        // on could only cost more.
        if (++documents > 1) return std::nullopt;
        // Directives belong to a document that "---" begins.
        reader.begin_document(e->document_start.implicit ? 0 : start_of(e->document_start.document_start));
        // A YAML 1.2 reader reads a document that asks for 1.1 as 1.2; the
        // library would read it by 1.1's rules (U+0085, U+2028 and U+2029
        // breaking lines among them).
        fy_document_state* state = e->document_start.document_state;
        const fy_version* v = state ? fy_document_state_version(state) : nullptr;
        if (older && v && v->major == 1 && v->minor == 1 && fy_document_state_version_explicit(state)) {
          *older = asking_for_1_2(text, start_of(e->document_start.document_start));
          if (*older) return std::nullopt;
        }
        break;
      }
      case FYET_ALIAS:
        if (!reader.alias(e)) return std::nullopt;
        break;
      case FYET_SCALAR:
        if (!reader.scalar(e)) return std::nullopt;
        break;
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START:
        if (!reader.open(e, e->type == FYET_MAPPING_START ? Kind::Mapping : Kind::Sequence)) return std::nullopt;
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (!reader.close(e)) return std::nullopt;
        break;
      default:
        break;
    }
  }
}

// The text read as it is, with the bound on "%" lines.
std::optional<YamlDoc> read_text(std::string_view text) {
  const std::vector<std::size_t> percent = percent_lines(text);
  if (percent.size() > kMaxDirectives) return std::nullopt;
  std::optional<std::string> as_1_2;
  std::optional<YamlDoc> doc = read_document(text, percent, &as_1_2);
  if (as_1_2) doc = read_document(*as_1_2, percent, nullptr);
  return doc;
}

}  // namespace

FlowReading read_flow(std::string_view body) {
  FlowScan scan(body, kMaxDepth);
  FlowReading out;
  out.too_deep = !scan.run();
  if (!out.too_deep) out.broken = scan.broken();
  return out;
}

std::optional<YamlDoc> read_yaml_as_written(std::string_view body) {
  if (!all_printable(body)) return std::nullopt;
  return read_text(body);
}

std::optional<YamlDoc> read_strict_yaml(std::string_view body) {
  if (!all_printable(body) || percent_lines(body).size() > kMaxDirectives) return std::nullopt;
  const FlowReading flow = read_flow(body);
  if (flow.too_deep) return std::nullopt;
  return read_text(flow.broken ? std::string_view(*flow.broken) : body);
}

std::optional<std::string> yaml_field(const YamlDoc& doc, std::string_view key) {
  if (doc.root >= doc.nodes.size()) return std::nullopt;
  const auto& map = doc.nodes[doc.root];
  if (map.kind != YamlDoc::Kind::Mapping) return std::nullopt;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const auto& k = doc.nodes[map.items[i]];
    if (k.kind != YamlDoc::Kind::Scalar || k.text != key) continue;
    const auto& v = doc.nodes[map.items[i + 1]];
    if (v.kind != YamlDoc::Kind::Scalar) return std::nullopt;
    const std::string& tag = v.tag;
    bool is_string;
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      is_string = true;  // quoted, block or explicitly a string
    } else if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
               tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
      is_string = false;
    } else {
      is_string = !plain_is_non_string(v.text);  // plain, or a tag of the application's own looked through
    }
    if (!is_string) return std::nullopt;
    std::string t = trimmed(v.text);
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::optional<std::string> tolerant_field(std::string_view body, std::string_view key) {
  Lines lines(body);
  for (std::string_view line; lines.next(line);) {
    if (!starts_with(line, key) || line.substr(key.size(), 1) != ":") continue;
    std::string rest = trimmed(line.substr(key.size() + 1));
    if (!rest.empty() && !is_block_indicator(rest)) {
      if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front()) {
        std::string inner = rest.substr(1, rest.size() - 2);
        if (inner.empty()) return std::nullopt;
        return inner;
      }
      return rest;
    }
    std::string joined;
    for (std::string_view l; lines.next(l);) {
      if (core::text::trim(l).empty()) continue;
      if (!starts_with_space(l)) break;
      if (!joined.empty()) joined += ' ';
      joined += trimmed(l);
    }
    joined = trimmed(joined);
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  return std::nullopt;
}

std::optional<FmReport> analyze_frontmatter(std::string_view text) {
  auto body = frontmatter_body(text);
  if (!body) return std::nullopt;
  FmReport r;
  auto doc = read_strict_yaml(*body);
  r.strict = doc.has_value();
  if (doc && doc->nodes[doc->root].kind == YamlDoc::Kind::Mapping) {
    r.name = yaml_field(*doc, "name");
    r.description = yaml_field(*doc, "description");
  } else {
    r.name = tolerant_field(*body, "name");
    r.description = tolerant_field(*body, "description");
  }
  return r;
}

std::optional<std::string> fix_frontmatter(std::string_view text) {
  auto body = frontmatter_body(text);
  if (!body) return std::nullopt;
  if (read_strict_yaml(*body)) return std::nullopt;
  std::vector<std::string> out;
  bool changed = false;
  for (std::string_view line : body_lines(*body)) {
    std::string_view key;
    if (starts_with(line, "name:")) key = "name";
    else if (starts_with(line, "description:")) key = "description";
    if (key.empty()) {
      out.emplace_back(line);
      continue;
    }
    std::string value = trimmed(line.substr(key.size() + 1));
    if (!value.empty() && !is_block_indicator(value) && value.front() != '"' && value.front() != '\'' &&
        contains(value, ": ")) {
      out.push_back(std::string(key) + ": >-");
      out.push_back("  " + value);
      changed = true;
    } else {
      out.emplace_back(line);
    }
  }
  if (!changed) return std::nullopt;
  std::string result = "---\n";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '\n';
    result += out[i];
  }
  // The body is a view into `text`: what follows it is the closing
  // delimiter's line feed and everything after, kept byte for byte.
  size_t tail = static_cast<size_t>(body->data() - text.data()) + body->size();
  result.append(text.substr(tail));
  return result;
}

namespace detail {

void skill_md_rules(const Ctx& c, Findings& out) {
  auto files = skill_md_files(c.root);
  if (files.empty()) {
    out.push_back(error(fmt("{} packages must include a SKILL.md (agent definition) at the package root or "
                            "skills/<slug>/SKILL.md.",
                            {c.is("app") ? "app" : "skill"})));
    return;
  }
  for (const auto& p : files) {
    std::string rel;
    auto r = p.lexically_relative(c.root);
    if (!r.empty() && *r.begin() != "..") rel = core::text::lossy_utf8(r.generic_string());
    else rel = core::text::lossy_utf8(p.string());
    // Read as empty text when it cannot be: a pipe, a device or a socket is
    // never opened, and gets the finding of a file without front matter.
    const std::string* read = c.sources.text(p);
    const std::string_view text = read ? std::string_view(*read) : std::string_view();
    if (!starts_with(text, "---")) {
      out.push_back(error(fmt("{}: must start with YAML frontmatter (--- name: ... description: ... ---) before the "
                              "markdown body.",
                              {rel})));
      continue;
    }
    auto fm = analyze_frontmatter(text);
    if (!fm) {
      out.push_back(error(fmt("{}: frontmatter not closed (missing terminating ---).", {rel})));
      continue;
    }
    if (fm->name && fm->description) {
      if (!fm->strict)
        out.push_back(warning(fmt(
            "{}: frontmatter is not strict-valid YAML (likely an unquoted value with a colon-space). It parses via "
            "fallback, but strict readers can still 0-byte it. Run `varu-wiki pkg lint --fix` to rewrite the field "
            "as a block scalar without changing the text.",
            {rel})));
      continue;
    }
    std::string_view what = !fm->name && !fm->description ? "name and description"
                            : !fm->name                    ? "name"
                                                           : "description";
    out.push_back(error(fmt("{}: frontmatter would load as 0 bytes ({} not recoverable even by a tolerant parser). "
                            "Make name and description non-empty.",
                            {rel, what})));
  }
}

void skill_version_rule(const Ctx& c, const core::manifest::Manifest& m, Findings& out) {
  const auto& text = c.skill_md;
  if (!text) return;
  // "(?m)^version:\s*['\"]?([^'\"\s]+)['\"]?\s*$" with possessive repeats. White
  // space before the end of a line ends at that line's line feed, so the last
  // run is horizontal white space only and nothing is ever given back.
  static const Pattern version_line("(?m)^version:\\s*+['\"]?+([^'\"\\s]++)['\"]?+[^\\S\\n]*+$");
  auto v = version_line.first_capture(*text, 1);
  if (!v) return;
  auto mv = m.version();
  if (mv && *mv == *v) return;
  out.push_back(warning(fmt("SKILL.md version ({}) doesn't match package.json version ({}). Bump them together.",
                            {*v, mv ? std::string_view(*mv) : std::string_view("?")})));
}

}  // namespace detail
}  // namespace core::lint
