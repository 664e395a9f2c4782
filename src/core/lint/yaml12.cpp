// libyaml, a YAML 1.1 reader, handed a text it reads as a YAML 1.2 reader
// reads the original: see yaml12.hpp.

#include "core/lint/yaml12.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"

namespace core::lint::yaml12 {

YamlParser::YamlParser(std::string_view text) {
  if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

YamlParser::~YamlParser() { yaml_parser_delete(&parser); }

void YamlParser::throw_if_out_of_memory() const {
  if (parser.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
}

// The value with each stand-in given back its character, in one pass: a
// value may hold millions of them.
void show_breaks(std::string& value, const Breaks& b) {
  std::string out;
  std::size_t copied = 0;
  // Every stand-in is three bytes from the private area, led by 0xEE or 0xEF.
  for (std::size_t at = value.find_first_of("\xEE\xEF"); at != std::string::npos;
       at = value.find_first_of("\xEE\xEF", at + 1)) {
    const std::string_view here = std::string_view(value).substr(at, 3);
    for (int k = 0; k < 3; ++k) {
      if (here != b.stand_in[k]) continue;
      if (out.empty()) out.reserve(value.size());
      out.append(value, copied, at - copied);
      out += b.original[k];
      copied = at + here.size();
      at = copied - 1;
      break;
    }
  }
  if (copied == 0) return;
  out.append(value, copied, std::string::npos);
  value = std::move(out);
}

namespace {

// U+E000 to U+F8FF: three bytes each, printable to libyaml.
constexpr char32_t kPrivateFirst = 0xE000, kPrivateLast = 0xF8FF;

std::string utf8_of_private(char32_t cp) {
  return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          static_cast<char>(0x80 | (cp & 0x3F))};
}

// The text with the three characters replaced, into `out`, and their
// stand-ins; nothing, and `out` untouched, when the text holds none of them
// (or, in a text that uses the whole private area, where they cannot be
// told apart: libyaml then reads them as 1.1 does).
std::optional<Breaks> hide_breaks(std::string_view text, std::string& out) {
  const bool any = text.find("\xC2\x85") != std::string_view::npos ||
                   text.find("\xE2\x80\xA8") != std::string_view::npos ||
                   text.find("\xE2\x80\xA9") != std::string_view::npos;
  if (!any) return std::nullopt;
  std::vector<bool> used(kPrivateLast - kPrivateFirst + 1);
  for (std::size_t i = 0; i < text.size();) {
    const core::text::Char c = core::text::char_at(text, i);
    if (c.valid && c.cp >= kPrivateFirst && c.cp <= kPrivateLast) used[c.cp - kPrivateFirst] = true;
    i += c.len;
  }
  Breaks b;
  char32_t next = kPrivateFirst;
  for (auto& stand_in : b.stand_in) {
    while (next <= kPrivateLast && used[next - kPrivateFirst]) ++next;
    if (next > kPrivateLast) return std::nullopt;
    stand_in = utf8_of_private(next++);
  }
  out.clear();
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    const core::text::Char c = core::text::char_at(text, i);
    const int k = !c.valid ? -1 : c.cp == 0x85 ? 0 : c.cp == 0x2028 ? 1 : c.cp == 0x2029 ? 2 : -1;
    if (k >= 0) out += b.stand_in[k];
    else out.append(text.substr(i, c.len));
    i += c.len;
  }
  return b;
}

bool is_anchor_char_11(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Where a 1.2 anchor or alias name that begins at `from` ends.
std::size_t anchor_end_12(std::string_view text, std::size_t from) {
  while (from < text.size() && std::string_view(" \t\r\n,[]{}").find(text[from]) == std::string_view::npos) ++from;
  return from;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An "&" or "*" that may begin an anchor or alias whose name libyaml would
// read otherwise than a 1.2 reader. Whether it does depends on all that comes
// before it (the same characters stand in quoted text, in comments, inside
// plain scalars): a copy of libyaml's token rules decides (`Lexer`, below),
// and libyaml's own scan confirms.
struct Candidate {
  std::size_t from = 0, to = 0;  // the 1.2 name
  // The name holds a character that, read as text rather than as a name,
  // could change how what follows is read: a quote, which may close a quoted
  // scalar, or a colon that could be a key's. Putting right a decision on
  // any other changes nothing around it.
  bool telling = false;
  bool renamed = false;
  std::size_t fresh = 0;  // which new name
};

std::vector<Candidate> anchor_candidates(std::string_view text) {
  std::vector<Candidate> out;
  for (std::size_t i = text.find_first_of("&*"); i != std::string_view::npos; i = text.find_first_of("&*", i + 1)) {
    // A property or alias begins a token: after white space or a flow
    // indicator, or at the start of the text.
    if (i > 0 && std::string_view(" \t\r\n[{,").find(text[i - 1]) == std::string_view::npos &&
        !(i == kByteOrderMark.size() && text.starts_with(kByteOrderMark)))
      continue;
    Candidate c;
    c.from = i + 1;
    c.to = anchor_end_12(text, c.from);
    std::size_t end11 = c.from;
    while (end11 < c.to && is_anchor_char_11(static_cast<unsigned char>(text[end11]))) ++end11;
    if (end11 == c.to) continue;  // read alike
    const std::string_view name = text.substr(c.from, c.to - c.from);
    c.telling = name.find_first_of("\"'") != std::string_view::npos || name.back() == ':' ||
                name.find(":?") != std::string_view::npos;
    out.push_back(c);
  }
  return out;
}

// The names libyaml could read after an "&" or a "*" anywhere in the text;
// a new name for a 1.2 one is none of them.
std::unordered_set<std::string_view> names_11(std::string_view text) {
  std::unordered_set<std::string_view> names;
  for (std::size_t i = text.find_first_of("&*"); i != std::string_view::npos; i = text.find_first_of("&*", i + 1)) {
    std::size_t end = i + 1;
    while (end < text.size() && is_anchor_char_11(static_cast<unsigned char>(text[end]))) ++end;
    names.insert(text.substr(i + 1, end - i - 1));
  }
  return names;
}

// libyaml's marks count characters, from after a byte-order mark.
std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The text with each candidate renamed or not, as decided; `at` receives the
// character index of each candidate's indicator.
std::string with_renames(std::string_view text, const std::vector<Candidate>& cands,
                         const std::vector<std::string>& fresh, std::vector<std::size_t>& at) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0, chars = 0;
  if (text.starts_with(kByteOrderMark)) {
    out += kByteOrderMark;
    pos = kByteOrderMark.size();
  }
  at.resize(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const Candidate& c = cands[i];
    const std::string_view before = text.substr(pos, c.from - pos);
    chars += chars_in(before);
    out += before;
    at[i] = chars - 1;
    const std::string_view name = c.renamed ? std::string_view(fresh[c.fresh]) : text.substr(c.from, c.to - c.from);
    chars += chars_in(name);
    out += name;
    pos = c.to;
  }
  out += text.substr(pos);
  return out;
}

enum class Seen : std::uint8_t { Unknown, Text, Name };

// One token scan of the text by libyaml, up to its end or its first error:
// whether the scanner read a name at each candidate (`at`, in characters,
// ascending). False when the text nests deeper than the strict reader goes.
bool scan_names(std::string_view text, const std::vector<std::size_t>& at, std::vector<Seen>& seen) {
  seen.assign(at.size(), Seen::Unknown);
  YamlParser s(text);
  std::size_t next = 0, depth = 0;
  for (;;) {
    yaml_token_t token;
    if (!yaml_parser_scan(&s.parser, &token)) {
      s.throw_if_out_of_memory();
      // The scanner refused a name that a 1.1 reader cannot end where it
      // ends: that candidate is a name. What comes after is not known.
      const std::string_view context = s.parser.context ? s.parser.context : "";
      if (context == "while scanning an anchor" || context == "while scanning an alias") {
        auto it = std::lower_bound(at.begin() + static_cast<std::ptrdiff_t>(next), at.end(),
                                   s.parser.context_mark.index);
        if (it != at.end() && *it == s.parser.context_mark.index) seen[static_cast<std::size_t>(it - at.begin())] = Seen::Name;
      }
      return true;
    }
    const std::size_t start = token.start_mark.index;
    const yaml_token_type_t type = token.type;
    yaml_token_delete(&token);
    // Tokens come in the order of the text: a candidate before this one's
    // start that was no name is text.
    while (next < at.size() && at[next] < start) seen[next++] = Seen::Text;
    switch (type) {
      case YAML_ANCHOR_TOKEN:
      case YAML_ALIAS_TOKEN:
        if (next < at.size() && at[next] == start) seen[next++] = Seen::Name;
        break;
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
        if (++depth > kMaxDepth) return false;
        break;
      case YAML_BLOCK_END_TOKEN:
      case YAML_FLOW_SEQUENCE_END_TOKEN:
      case YAML_FLOW_MAPPING_END_TOKEN:
        if (depth > 0) --depth;
        break;
      case YAML_STREAM_END_TOKEN:
        while (next < at.size()) seen[next++] = Seen::Text;
        return true;
      default:
        break;
    }
  }
}

// The first name of the n-th length in the order of `next_name`: 63 of one
// character, then 63^2 of two, and so on.
std::string base_name(std::size_t n) {
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
  std::size_t length = 1, count = kSymbols.size();
  while (n >= count) {
    n -= count;
    ++length;
    count *= kSymbols.size();
  }
  std::string name(length, ' ');
  for (std::size_t i = length; i-- > 0; n /= kSymbols.size()) name[i] = kSymbols[n % kSymbols.size()];
  return name;
}

// A new name for each of `names` that no other name in the text can have,
// of as many characters as the name it stands for wherever it can be: a
// simple key holds at most 1024 characters, and libyaml counts them in the
// renamed text. Shorter names go first, each given the shortest new name
// still free, made up to its length with "-" (which no new name otherwise
// holds, so that two never meet).
std::vector<std::string> new_names(const std::vector<std::string_view>& names,
                                   const std::unordered_set<std::string_view>& taken) {
  std::vector<std::size_t> length(names.size()), order(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    length[i] = chars_in(names[i]);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return length[a] < length[b]; });
  std::vector<std::string> fresh(names.size());
  std::size_t next = 0;
  for (const std::size_t i : order) {
    std::string name;
    do {
      name = base_name(next++);
      if (name.size() < length[i]) name.append(length[i] - name.size(), '-');
    } while (taken.count(name));
    fresh[i] = std::move(name);
  }
  return fresh;
}

// ---- libyaml's token rules ----

// Where libyaml's scanner (version 0.2.5) begins and ends each token, as far
// as that decides whether an "&" or "*" begins an anchor or alias: a copy of
// its rules, run over the text once. Each candidate is decided as the copy
// comes to it, a name when a token begins there and text otherwise, and what
// follows is read as libyaml will read the text with that candidate renamed
// or not: one pass decides every candidate, however many change what comes
// after them. libyaml's own scan then confirms each decision. The copy stops
// where libyaml would stop at an error: nothing after one is read.
class Lexer {
 public:
  Lexer(std::string_view text, std::vector<Candidate>& cands, const std::vector<std::string>& fresh)
      : t_(text), cands_(cands), fresh_(fresh) {}

  void run() {
    for (Candidate& c : cands_) c.renamed = false;
    // The reader takes a byte-order mark at the start for no character.
    if (t_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    keys_.emplace_back();
    while (token()) {
    }
  }

 private:
  // A place where a simple key (one without "?") may begin, one per flow
  // level: ":" after it, on the same line and within 1024 characters, makes
  // it a key.
  struct Key {
    bool possible = false;
    bool required = false;
    std::size_t index = 0, line = 0;
    long column = 0;
  };

  // The byte `k` bytes on; 0 past the end (and for a NUL, which libyaml
  // refuses).
  unsigned char at(std::size_t k = 0) const {
    return pos_ + k < t_.size() ? static_cast<unsigned char>(t_[pos_ + k]) : 0;
  }
  bool is(char c, std::size_t k = 0) const { return at(k) == static_cast<unsigned char>(c); }
  bool is_any(std::string_view set, std::size_t k = 0) const {
    return at(k) != 0 && set.find(static_cast<char>(at(k))) != std::string_view::npos;
  }
  bool end(std::size_t k = 0) const { return at(k) == 0; }
  bool line_break(std::size_t k = 0) const {
    const unsigned char c = at(k);
    return c == '\r' || c == '\n' || (c == 0xC2 && at(k + 1) == 0x85) ||
           (c == 0xE2 && at(k + 1) == 0x80 && (at(k + 2) == 0xA8 || at(k + 2) == 0xA9));
  }
  bool blank(std::size_t k = 0) const { return is(' ', k) || is('\t', k); }
  bool break_or_end(std::size_t k = 0) const { return line_break(k) || end(k); }
  bool blank_or_end(std::size_t k = 0) const { return blank(k) || break_or_end(k); }
  bool alpha(std::size_t k = 0) const { return is_anchor_char_11(at(k)); }
  bool digit(std::size_t k = 0) const { return at(k) >= '0' && at(k) <= '9'; }
  bool hex(std::size_t k = 0) const {
    const unsigned char c = at(k) | 0x20;
    return digit(k) || (c >= 'a' && c <= 'f');
  }
  unsigned hex_value(std::size_t k) const {
    const unsigned char c = at(k);
    return digit(k) ? c - '0' : (c | 0x20) - 'a' + 10;
  }
  bool document_indicator() const {
    return column_ == 0 && ((is('-') && is('-', 1) && is('-', 2)) || (is('.') && is('.', 1) && is('.', 2))) &&
           blank_or_end(3);
  }
  bool flow() const { return flow_ > 0; }

  // One character on.
  void skip() {
    const unsigned char c = at();
    const std::size_t width = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    pos_ = std::min(pos_ + width, t_.size());
    ++index_;
    ++column_;
  }
  // Past a line break: "\r\n" is one, of two characters.
  void skip_line() {
    if (is('\r') && is('\n', 1)) {
      pos_ += 2;
      index_ += 2;
    } else if (line_break()) {
      pos_ += at() < 0x80 ? 1 : at() == 0xC2 ? 2 : 3;
      ++index_;
    } else {
      return;
    }
    column_ = 0;
    ++line_;
  }

  bool save_key() {
    const bool required = !flow() && indent_ == column_;
    if (!allowed_) return true;
    if (!remove_key()) return false;
    keys_.back() = {true, required, index_, line_, column_};
    return true;
  }
  bool remove_key() {
    Key& k = keys_.back();
    if (k.possible && k.required) return false;
    k.possible = false;
    return true;
  }
  bool stale_keys() {
    for (Key& k : keys_) {
      if (k.possible && (k.line < line_ || k.index + 1024 < index_)) {
        if (k.required) return false;
        k.possible = false;
      }
    }
    return true;
  }
  void roll(long column) {
    if (flow() || indent_ >= column) return;
    indents_.push_back(indent_);
    indent_ = column;
  }
  void unroll(long column) {
    if (flow()) return;
    while (indent_ > column) {
      indent_ = indents_.back();
      indents_.pop_back();
    }
  }

  // Every candidate before `pos_` is text.
  void pass_candidates() {
    while (next_ < cands_.size() && cands_[next_].from - 1 < pos_) ++next_;
  }

  // White space, comments and line breaks up to the next token.
  void to_next_token() {
    for (;;) {
      if (column_ == 0 && is('\xEF') && is('\xBB', 1) && is('\xBF', 2)) skip();
      while (is(' ') || ((flow() || !allowed_) && is('\t'))) skip();
      if (is('#'))
        while (!break_or_end()) skip();
      if (!line_break()) return;
      skip_line();
      if (!flow()) allowed_ = true;
    }
  }

  // The next token; false at the end or at what libyaml refuses.
  bool token() {
    to_next_token();
    if (!stale_keys()) return false;
    unroll(column_);
    pass_candidates();
    if (end() || flow_ + indents_.size() > kMaxDepth) return false;
    if (column_ == 0 && is('%')) {
      unroll(-1);
      if (!remove_key()) return false;
      allowed_ = false;
      return directive();
    }
    if (document_indicator()) {
      unroll(-1);
      if (!remove_key()) return false;
      allowed_ = false;
      skip();
      skip();
      skip();
      return true;
    }
    if (is('[') || is('{')) {
      if (!save_key()) return false;
      ++flow_;
      keys_.emplace_back();
      allowed_ = true;
      skip();
      return true;
    }
    if (is(']') || is('}')) {
      if (!remove_key()) return false;
      if (flow_ > 0) {
        --flow_;
        keys_.pop_back();
      }
      allowed_ = false;
      skip();
      return true;
    }
    if (is(',')) {
      if (!remove_key()) return false;
      allowed_ = true;
      skip();
      return true;
    }
    if ((is('-') && blank_or_end(1)) || (is('?') && (flow() || blank_or_end(1)))) {
      const bool entry = is('-');
      if (!flow()) {
        if (!allowed_) return false;
        roll(column_);
      }
      if (!remove_key()) return false;
      allowed_ = entry || !flow();
      skip();
      return true;
    }
    if (is(':') && (flow() || blank_or_end(1))) {
      Key& k = keys_.back();
      if (k.possible) {
        roll(k.column);
        k.possible = false;
        allowed_ = false;
      } else {
        if (!flow()) {
          if (!allowed_) return false;
          roll(column_);
        }
        allowed_ = !flow();
      }
      skip();
      return true;
    }
    if (is('&') || is('*')) {
      if (!save_key()) return false;
      allowed_ = false;
      return anchor();
    }
    if (is('!')) {
      if (!save_key()) return false;
      allowed_ = false;
      return tag();
    }
    if ((is('|') || is('>')) && !flow()) {
      if (!remove_key()) return false;
      allowed_ = true;
      return block_scalar();
    }
    if (is('\'') || is('"')) {
      if (!save_key()) return false;
      allowed_ = false;
      return quoted(is('\''));
    }
    if (!(blank_or_end() || is_any("-?:,[]{}#&*!|>'\"%@`")) || (is('-') && !blank(1)) ||
        (!flow() && (is('?') || is(':')) && !blank_or_end(1))) {
      if (!save_key()) return false;
      allowed_ = false;
      return plain();
    }
    return false;
  }

  // An anchor or alias: a candidate here is a name, renamed; any other is
  // read as libyaml reads a name.
  bool anchor() {
    if (next_ < cands_.size() && cands_[next_].from - 1 == pos_) {
      Candidate& c = cands_[next_++];
      c.renamed = true;
      skip();
      const std::size_t length = fresh_[c.fresh].size();
      pos_ = c.to;
      index_ += length;
      column_ += static_cast<long>(length);
    } else {
      skip();
      if (!alpha()) return false;
      while (alpha()) skip();
    }
    return blank_or_end() || is_any("?:,]}%@`");
  }

  // A tag: "!<uri>", "!handle!suffix", "!!suffix" or "!suffix" (which may be
  // empty), ended by white space or, in a flow collection, a comma.
  bool tag() {
    if (is('<', 1)) {
      skip();
      skip();
      const auto n = uri(true);
      if (!n || *n == 0 || !is('>')) return false;
      skip();
    } else {
      skip();
      while (alpha()) skip();
      const bool handle = is('!');
      if (handle) skip();
      const auto n = uri(false);
      if (!n || (handle && *n == 0)) return false;
    }
    return blank_or_end() || (flow() && is(','));
  }

  // The characters of a URI, "%" escapes among them: how many; nothing when
  // an escape is wrong.
  std::optional<std::size_t> uri(bool verbatim) {
    std::size_t length = 0;
    for (;; ++length) {
      if (is('%')) {
        if (!uri_escape()) return std::nullopt;
      } else if (alpha() || is_any(";/?:@&=+$.!~*'()") || (verbatim && is_any(",[]"))) {
        skip();
      } else {
        return length;
      }
    }
  }

  // "%XX" octets that make one UTF-8 character.
  bool uri_escape() {
    std::size_t width = 0;
    do {
      if (!is('%') || !hex(1) || !hex(2)) return false;
      const unsigned octet = hex_value(1) << 4 | hex_value(2);
      if (width == 0) {
        width = (octet & 0x80) == 0 ? 1 : (octet & 0xE0) == 0xC0 ? 2 : (octet & 0xF0) == 0xE0 ? 3
              : (octet & 0xF8) == 0xF0                         ? 4
                                                                : 0;
        if (width == 0) return false;
      } else if ((octet & 0xC0) != 0x80) {
        return false;
      }
      skip();
      skip();
      skip();
    } while (--width > 0);
    return true;
  }

  // "%YAML major.minor" or "%TAG handle prefix", then a comment or nothing
  // to the end of the line.
  bool directive() {
    skip();
    const std::size_t from = pos_;
    while (alpha()) skip();
    const std::string_view name = t_.substr(from, pos_ - from);
    if (name.empty() || !blank_or_end()) return false;
    if (name == "YAML") {
      while (blank()) skip();
      if (!version_number() || !is('.')) return false;
      skip();
      if (!version_number()) return false;
    } else if (name == "TAG") {
      while (blank()) skip();
      if (!is('!')) return false;
      skip();
      std::size_t handle = 0;
      for (; alpha(); ++handle) skip();
      if (is('!')) skip();
      else if (handle > 0) return false;
      if (!blank()) return false;
      while (blank()) skip();
      const auto n = uri(true);
      if (!n || *n == 0 || !blank_or_end()) return false;
    } else {
      return false;
    }
    while (blank()) skip();
    if (is('#'))
      while (!break_or_end()) skip();
    if (!break_or_end()) return false;
    skip_line();
    return true;
  }
  bool version_number() {
    std::size_t digits = 0;
    for (; digit(); ++digits) {
      if (digits == 9) return false;
      skip();
    }
    return digits > 0;
  }

  // A literal or folded scalar: its header, then every line indented at
  // least as far as its first (or as the header says).
  bool block_scalar() {
    skip();
    long increment = 0;
    if (is('+') || is('-')) {
      skip();
      if (digit()) {
        if (is('0')) return false;
        increment = at() - '0';
        skip();
      }
    } else if (digit()) {
      if (is('0')) return false;
      increment = at() - '0';
      skip();
      if (is('+') || is('-')) skip();
    }
    while (blank()) skip();
    if (is('#'))
      while (!break_or_end()) skip();
    if (!break_or_end()) return false;
    skip_line();
    long indent = 0;
    if (increment) indent = indent_ >= 0 ? indent_ + increment : increment;
    if (!block_breaks(indent)) return false;
    while (column_ == indent && !end()) {
      while (!break_or_end()) skip();
      skip_line();
      if (!block_breaks(indent)) return false;
    }
    return true;
  }
  // The indentation and empty lines before a line of a block scalar; the
  // indentation of its content when not known yet.
  bool block_breaks(long& indent) {
    long most = 0;
    for (;;) {
      while ((indent == 0 || column_ < indent) && is(' ')) skip();
      most = std::max(most, column_);
      if ((indent == 0 || column_ < indent) && is('\t')) return false;
      if (!line_break()) break;
      skip_line();
    }
    if (indent == 0) indent = std::max({most, indent_ + 1, 1L});
    return true;
  }

  // A single- or double-quoted scalar, over as many lines as it takes.
  bool quoted(bool single) {
    const char quote = single ? '\'' : '"';
    skip();
    for (;;) {
      if (document_indicator() || end()) return false;
      while (!blank_or_end()) {
        if (single && is('\'') && is('\'', 1)) {
          skip();
          skip();
        } else if (is(quote)) {
          break;
        } else if (!single && is('\\') && line_break(1)) {
          skip();
          skip_line();
          break;
        } else if (!single && is('\\')) {
          if (!escape()) return false;
        } else {
          skip();
        }
      }
      if (is(quote)) break;
      while (blank() || line_break()) {
        if (blank()) skip();
        else skip_line();
      }
    }
    skip();
    return true;
  }
  // A backslash and what it escapes.
  bool escape() {
    std::size_t length = 0;
    switch (at(1)) {
      case 'x': length = 2; break;
      case 'u': length = 4; break;
      case 'U': length = 8; break;
      default:
        if (!is_any("0abt\tnvfre \"/'\\N_LP", 1)) return false;
    }
    skip();
    skip();
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < length; ++k) {
      if (!hex(k)) return false;
      value = value * 16 + hex_value(k);
    }
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    for (std::size_t k = 0; k < length; ++k) skip();
    return true;
  }

  // A plain scalar, over as many lines as are indented into it.
  bool plain() {
    const long indent = indent_ + 1;
    bool leading_blanks = false;
    for (;;) {
      if (document_indicator() || is('#')) break;
      while (!blank_or_end()) {
        if (flow() && is(':') && is_any(",?[]{}", 1)) return false;
        if ((is(':') && blank_or_end(1)) || (flow() && is_any(",[]{}"))) break;
        leading_blanks = false;
        skip();
      }
      if (!blank() && !line_break()) break;
      while (blank() || line_break()) {
        if (blank()) {
          if (leading_blanks && column_ < indent && is('\t')) return false;
          skip();
        } else {
          skip_line();
          leading_blanks = true;
        }
      }
      if (!flow() && column_ < indent) break;
    }
    if (leading_blanks) allowed_ = true;
    return true;
  }

  std::string_view t_;
  std::vector<Candidate>& cands_;
  const std::vector<std::string>& fresh_;
  std::size_t next_ = 0;  // the first candidate not passed yet
  std::size_t pos_ = 0;   // in bytes of the text
  // Where libyaml's marks are, in the text as it will be renamed.
  std::size_t index_ = 0, line_ = 0;
  long column_ = 0;
  std::size_t flow_ = 0;
  long indent_ = -1;
  std::vector<long> indents_;
  bool allowed_ = true;  // whether a simple key may begin here
  std::vector<Key> keys_;
};

}  // namespace

std::optional<std::string_view> text_for_libyaml(std::string_view body, std::string& storage,
                                                 std::optional<Breaks>& breaks, Scans* scans) {
  breaks = hide_breaks(body, storage);
  const std::string_view text = breaks ? std::string_view(storage) : body;
  std::vector<Candidate> cands = anchor_candidates(text);
  if (cands.empty()) return text;

  // One new name for each 1.2 name, wherever it stands.
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::string_view> names;
  for (Candidate& c : cands) {
    auto [it, added] = index.try_emplace(text.substr(c.from, c.to - c.from), names.size());
    if (added) names.push_back(it->first);
    c.fresh = it->second;
  }
  const std::vector<std::string> fresh = new_names(names, names_11(text));

  Lexer(text, cands, fresh).run();
  std::vector<std::size_t> at;
  std::vector<Seen> seen;
  for (std::size_t round = 0;; ++round) {
    std::string renamed = with_renames(text, cands, fresh, at);
    if (scans) ++scans->count;
    if (!scan_names(renamed, at, seen)) return std::nullopt;
    // Should libyaml read a candidate otherwise than its rules' copy did, its
    // reading wins. Up to the first such candidate it read the text as a 1.2
    // reader reads the original. Putting right a name renamed in text
    // changes nothing around it when the name holds no quote and does not
    // end in a colon, so the scan's later verdicts still hold; any other
    // correction changes what follows, which is scanned again.
    bool changed = false;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      if (seen[i] == Seen::Unknown) continue;
      Candidate& c = cands[i];
      const bool name = seen[i] == Seen::Name;
      if (name == c.renamed) continue;
      c.renamed = name;
      changed = true;
      if (name || c.telling) break;
    }
    if (scans && round == 0) scans->first_agreed = !changed;
    if (!changed) {
      storage = std::move(renamed);  // `text` may be a view of it: used no more
      return std::string_view(storage);
    }
  }
}

}  // namespace core::lint::yaml12
