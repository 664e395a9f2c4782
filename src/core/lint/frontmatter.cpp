// SKILL.md front matter: finding the files, cutting out the front matter,
// reading it strictly (YAML) or tolerantly (line by line), the two SKILL.md
// rule groups and the block-scalar rewrite behind `pkg lint --fix`.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <yaml.h>

#include "core/crypto.hpp"
#include "core/fsutil.hpp"
#include "core/lint/detail.hpp"
#include "core/lint/yaml12.hpp"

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
// each is written, so each is given one text for its value: its decimal
// digits while it fits in 128 bits, else its hexadecimal digits. Octal and
// hexadecimal digits turn into hexadecimal ones by their bits; a long decimal
// is divided in halves, each half's value found the same way and the two
// joined by one multiplication by a power of ten, so that its cost grows far
// less than with the square of its length.

// Digits up to this many are read by the crypto library at once (in time
// growing with their square, here short).
constexpr std::size_t kDecimalChunk = 2048;

// Numbers of the crypto library's and their scratch space, freed when they
// go; made only where memory allows.
struct FreeNumber {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct FreeScratch {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BigNumber = std::unique_ptr<BIGNUM, FreeNumber>;

BigNumber new_number() {
  BigNumber n(BN_new());
  if (!n) throw std::bad_alloc();
  return n;
}

// Decimal digits to a value: 10 to the power of kDecimalChunk times 2^j, for
// each j needed, made once.
class DecimalReader {
 public:
  DecimalReader() : ctx_(BN_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
  }

  // The value of `digits` (decimal digits only) in `out`.
  void read(std::string_view digits, BIGNUM* out) {
    if (digits.size() <= kDecimalChunk) {
      const std::string text(digits);
      BIGNUM* at = out;
      if (BN_dec2bn(&at, text.c_str()) != static_cast<int>(text.size())) fail();
      return;
    }
    std::size_t j = 0;
    while ((kDecimalChunk << (j + 1)) < digits.size()) ++j;
    const std::size_t low = kDecimalChunk << j;
    const BigNumber high_value = new_number(), low_value = new_number();
    read(digits.substr(0, digits.size() - low), high_value.get());
    read(digits.substr(digits.size() - low), low_value.get());
    multiply(out, high_value.get(), power(j));
    if (!BN_add(out, out, low_value.get())) fail();
  }

 private:
  // out = a * b, for a no longer than b. The library multiplies in less than
  // the square of their length only numbers of about the same length: a
  // much shorter `a` is lengthened by a power of two that is taken off again.
  void multiply(BIGNUM* out, const BIGNUM* a, const BIGNUM* b) {
    const int words = (BN_num_bits(b) + 63) / 64;
    if (words < 32 || (BN_num_bits(a) + 63) / 64 + 1 >= words) {
      if (!BN_mul(out, a, b, ctx_.get())) fail();
      return;
    }
    const BigNumber lengthened = new_number(), shift = new_number();
    const int bits = 64 * (words - 1);
    if (!BN_set_bit(shift.get(), bits) || !BN_add(lengthened.get(), a, shift.get()) ||
        !BN_mul(out, lengthened.get(), b, ctx_.get()) || !BN_lshift(shift.get(), b, bits) ||
        !BN_sub(out, out, shift.get()))
      fail();
  }

  // 10^(kDecimalChunk * 2^j).
  const BIGNUM* power(std::size_t j) {
    while (powers_.size() <= j) {
      BigNumber next = new_number();
      if (powers_.empty()) {
        const std::string one = "1" + std::string(kDecimalChunk, '0');
        BIGNUM* at = next.get();
        if (!BN_dec2bn(&at, one.c_str())) fail();
      } else {
        multiply(next.get(), powers_.back().get(), powers_.back().get());
      }
      powers_.push_back(std::move(next));
    }
    return powers_[j].get();
  }
  [[noreturn]] void fail() const { call_.fail("reading an integer key"); }

  core::crypto::LibraryCall call_;
  std::unique_ptr<BN_CTX, FreeScratch> ctx_;
  std::vector<BigNumber> powers_;
};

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
    const char c = *it;
    held |= static_cast<unsigned>(is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10) << bits;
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

std::string hex_of_decimal(std::string_view digits) {
  DecimalReader reader;
  const BigNumber value = new_number();
  reader.read(digits, value.get());
  core::crypto::LibraryCall call;
  char* hex = BN_bn2hex(value.get());
  if (!hex) call.fail("reading an integer key");
  std::string out;
  try {
    out = hex;
  } catch (...) {
    OPENSSL_free(hex);
    throw;
  }
  OPENSSL_free(hex);
  return without_leading_zeros(std::move(out));
}

// An integer's value: "i", a minus sign when it is below zero, and its
// decimal digits, or "x" and its hexadecimal ones when it does not fit in
// 128 bits.
void append_int(std::string_view s, std::string& out) {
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
    const unsigned digit = static_cast<unsigned>(is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (__builtin_mul_overflow(value, static_cast<unsigned __int128>(base), &value) ||
        __builtin_add_overflow(value, static_cast<unsigned __int128>(digit), &value)) {
      fits = false;
      break;
    }
  }
  if (!fits) {
    out += negative ? "i-x" : "ix";
    out += base == 10 ? hex_of_decimal(s) : hex_of_power_of_two_base(s, base == 8 ? 3 : 4);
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

void append_as(Core type, std::string_view s, std::string& out) {
  switch (type) {
    case Core::Null: out += 'n'; break;
    case Core::Bool: out += is_true(s) ? "b1" : "b0"; break;
    case Core::Int: append_int(s, out); break;
    case Core::Float: append_float(s, out); break;
    case Core::Str:
      out += 's';
      out += s;
      break;
  }
}

// A scalar's value as one text, equal for two scalars exactly when YAML 1.2
// takes them for the same value, so that a mapping's keys can be told apart:
// 0x10 and 16 are one key, 1 and "1" two, null and ~ one. Appended to `out`;
// `tag` as libyaml gives it (empty when none is written).
void append_identity(std::string_view tag, bool plain, std::string_view s, std::string& out) {
  if (tag.empty()) return append_as(plain ? resolve_plain(s) : Core::Str, s, out);
  if (tag == "!") return append_as(Core::Str, s, out);
  if (tag.starts_with(kCoreTag)) {
    const std::string_view type = tag.substr(kCoreTag.size());
    if (type == "str") return append_as(Core::Str, s, out);
    if (type == "null" && is_null(s)) return append_as(Core::Null, s, out);
    if (type == "bool" && (is_true(s) || is_false(s))) return append_as(Core::Bool, s, out);
    if (type == "int" && is_int(s)) return append_as(Core::Int, s, out);
    if (type == "float" && (is_float(s) || is_int(s))) return append_as(Core::Float, s, out);
  }
  // Any other tag: the tag and the value it is written on.
  out += 'T';
  out += tag;
  out += '\0';
  if (tag.starts_with(kCoreTag)) out += s;
  else append_identity({}, plain, s, out);
}

// Every key identity met in the document, each kept once and numbered: its
// text in one arena, and its place in a flat table beside its hash, so that a
// lookup reads the arena only where the hashes agree. A document of millions
// of keys costs some bytes a key besides their text.
class Interner {
 public:
  // Room for about `keys` keys and `bytes` of their text, made at once
  // rather than by doubling.
  void reserve(std::size_t keys, std::size_t bytes) {
    std::size_t slots = 64;
    while (slots < keys * 2) slots *= 2;
    if (slots > slots_.size()) grow(slots);
    offsets_.reserve(keys);
    arena_.reserve(bytes);
  }

  // The key's number, the same for the same text.
  std::uint32_t number(std::string_view key) {
    if ((offsets_.size() + 1) * 2 > slots_.size()) grow(std::max<std::size_t>(64, slots_.size() * 2));
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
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
    std::uint32_t hash = 0;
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
// same however long its text.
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

// libyaml's parser and its current event, released on every way out.
struct EventParser : yaml12::YamlParser {
  yaml_event_t event;
  bool has_event = false;
  using YamlParser::YamlParser;
  ~EventParser() { drop(); }
  // False at the first thing that does not read.
  bool next() {
    drop();
    has_event = yaml_parser_parse(&parser, &event) != 0;
    if (!has_event) throw_if_out_of_memory();
    return has_event;
  }
  void drop() {
    if (has_event) yaml_event_delete(&event);
    has_event = false;
  }
};

// libyaml checks each "%TAG" directive against all the earlier ones, so a
// run of directive lines costs time in the square of their number. A
// document needs a handful; a body with more lines that could be directives
// (any line that begins with "%", wherever it stands in the body) is not
// read.
constexpr std::size_t kMaxDirectives = 64;

// Lines that begin with "%", counted up to one past the bound.
std::size_t percent_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count <= kMaxDirectives;) {
    if (text[at] == '%') ++count;
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return count;
}

std::string_view view_of(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// ---- the document ----

// What the linter reads of a front matter's top mapping.
bool is_read_key(std::string_view key) { return key == "name" || key == "description"; }

// A node as it stands where an alias names it.
struct Anchored {
  YamlDoc::Kind kind = YamlDoc::Kind::Scalar;
  std::string tag;  // as written; empty when none
  bool plain = false;
  std::string text;
  // Its number as a key, once it has been one: an alias used as a key again
  // and again costs no more than a short key, however long the text.
  std::optional<std::uint32_t> key;
};

// Anchors are looked up by the names the text holds, without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The tag a node of the document records: the one written, else "?" for a
// plain scalar and "!" for any other. A tag of the application's own on a
// scalar that is not plain is looked through to that "!": such a scalar is
// a string whatever its text.
std::string recorded_tag(YamlDoc::Kind kind, std::string_view tag, bool plain) {
  if (kind != YamlDoc::Kind::Scalar) return std::string(tag);
  if (tag.empty() || (!plain && !tag.starts_with(kCoreTag))) return plain ? "?" : "!";
  return std::string(tag);
}

constexpr std::size_t kManyKeys = 4096;

// Builds the strict reader's document from libyaml's events, holding no more
// than it has to: every mapping's keys (to find one repeated), the nodes
// that anchors name, and the top mapping's entries that the linter reads.
class DocReader {
 public:
  // `text` is what libyaml reads: its lines tell how many keys the top
  // mapping may hold.
  DocReader(std::string_view text, const std::optional<yaml12::Breaks>& breaks) : text_(text), breaks_(breaks) {}

  // False when the document is not one a strict reader takes.
  bool node(YamlDoc::Kind kind, std::string_view tag, bool plain, std::string_view text, const yaml_char_t* anchor) {
    if (anchor) {
      Anchored& a = anchors_[std::string(view_of(anchor))];
      a = {kind, std::string(tag), plain, kind == YamlDoc::Kind::Scalar ? std::string(text) : std::string(), {}};
    }
    return place(kind, tag, plain, text, nullptr);
  }

  bool alias(const yaml_char_t* name) {
    auto it = anchors_.find(view_of(name));
    if (it == anchors_.end()) return false;
    Anchored& a = it->second;
    return place(a.kind, a.tag, a.plain, a.text, &a);
  }

  // A collection begins: `node` has placed it.
  bool open(YamlDoc::Kind kind) {
    Frame& f = frames_.emplace_back();
    f.mapping = kind == YamlDoc::Kind::Mapping;
    f.top = f.mapping && frames_.size() == 1;
    return frames_.size() <= yaml12::kMaxDepth;
  }
  void close() {
    if (!frames_.empty()) frames_.pop_back();
  }

  YamlDoc take() {
    if (doc_.nodes.empty()) doc_.nodes.push_back({YamlDoc::Kind::Scalar, "?", "", {}});
    doc_.root = 0;
    return std::move(doc_);
  }

 private:
  struct Frame {
    bool mapping = false;
    bool top = false;       // the document's top mapping
    bool at_key = true;     // a mapping's next node is a key
    bool read_value = false;  // the top mapping's next value is one the linter reads
    std::size_t count = 0;    // the top mapping's keys so far
    KeySet keys;
  };

  YamlDoc::Node make(YamlDoc::Kind kind, std::string_view tag, bool plain, std::string_view text) const {
    YamlDoc::Node n{kind, recorded_tag(kind, tag, plain), std::string(), {}};
    if (kind == YamlDoc::Kind::Scalar) {
      n.text = text;
      if (breaks_) yaml12::show_breaks(n.text, *breaks_);
    }
    return n;
  }

  // `from`: the anchored node an alias names, when it is one.
  bool place(YamlDoc::Kind kind, std::string_view tag, bool plain, std::string_view text, Anchored* from) {
    if (frames_.empty()) {
      doc_.nodes.push_back(make(kind, tag, plain, text));
      return true;
    }
    Frame& f = frames_.back();
    if (!f.mapping) return true;
    if (!f.at_key) {
      f.at_key = true;
      if (f.read_value) {
        f.read_value = false;
        doc_.nodes.push_back(make(kind, tag, plain, text));
        doc_.nodes[0].items.push_back(doc_.nodes.size() - 1);
      }
      return true;
    }
    f.at_key = false;
    if (kind != YamlDoc::Kind::Scalar) return true;  // only scalar keys are compared
    // A top mapping that grows long is likely to hold about a key a line:
    // room for that is made once rather than by doubling.
    if (f.top && ++f.count == kManyKeys) {
      const auto lines = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
      f.keys.reserve(lines);
      keys_.reserve(lines, text_.size());
    }
    std::uint32_t number = 0;
    if (from && from->key) {
      number = *from->key;
    } else {
      identity_.clear();
      append_identity(tag, plain, text, identity_);
      number = keys_.number(identity_);
      if (from) from->key = number;
    }
    if (!f.keys.insert(number)) return false;
    if (f.top && is_read_key(text)) {
      f.read_value = true;
      doc_.nodes.push_back(make(kind, tag, plain, text));
      doc_.nodes[0].items.push_back(doc_.nodes.size() - 1);
    }
    return true;
  }

  std::string_view text_;
  const std::optional<yaml12::Breaks>& breaks_;
  YamlDoc doc_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchored, NameHash, std::equal_to<>> anchors_;
  Interner keys_;
  std::string identity_;
};

}  // namespace

std::optional<YamlDoc> read_strict_yaml(std::string_view body) {
  if (percent_lines(body) > kMaxDirectives) return std::nullopt;
  std::optional<yaml12::Breaks> breaks;
  std::string storage;
  const std::optional<std::string_view> text = yaml12::text_for_libyaml(body, storage, breaks);
  if (!text) return std::nullopt;
  DocReader reader(*text, breaks);
  int documents = 0;
  EventParser p(*text);
  for (;;) {
    if (!p.next()) return std::nullopt;
    const yaml_event_t& e = p.event;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return reader.take();
      case YAML_DOCUMENT_START_EVENT:
        // A second document already makes the body more than one; reading
        // on could only cost more.
        if (++documents > 1) return std::nullopt;
        break;
      case YAML_ALIAS_EVENT:
        if (!reader.alias(e.data.alias.anchor)) return std::nullopt;
        break;
      case YAML_SCALAR_EVENT: {
        const auto& sc = e.data.scalar;
        if (!reader.node(YamlDoc::Kind::Scalar, view_of(sc.tag), sc.style == YAML_PLAIN_SCALAR_STYLE,
                         std::string_view(reinterpret_cast<const char*>(sc.value), sc.length), sc.anchor))
          return std::nullopt;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        const YamlDoc::Kind kind = seq ? YamlDoc::Kind::Sequence : YamlDoc::Kind::Mapping;
        if (!reader.node(kind, view_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag), false, {},
                         seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor) ||
            !reader.open(kind))
          return std::nullopt;
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        reader.close();
        break;
      default:
        break;
    }
  }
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
