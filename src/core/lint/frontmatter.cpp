// SKILL.md front matter: finding the files, cutting out the front matter,
// reading it strictly (YAML) or tolerantly (line by line), the two SKILL.md
// rule groups and the block-scalar rewrite behind `pkg lint --fix`.

#include <algorithm>
#include <map>
#include <set>

#include <yaml.h>

#include "core/fsutil.hpp"
#include "core/lint/detail.hpp"

namespace core::lint {

using namespace detail;
namespace fs = std::filesystem;

std::vector<fs::path> skill_md_files(const fs::path& root) {
  std::vector<fs::path> out;
  if (core::fsutil::exists(root / "SKILL.md")) out.push_back(root / "SKILL.md");
  std::error_code ec;
  fs::directory_iterator it(root / "skills", ec);
  if (ec) return out;
  std::vector<fs::path> found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (!fs::is_directory(it->path(), ec2)) continue;  // follows links
    fs::path p = it->path() / "SKILL.md";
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

// The body's lines, split at line feeds; a carriage return right before a
// line feed is dropped.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      return lines;
    }
    std::string_view line = body.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
}

// Only called for lines that are not blank.
bool starts_with_space(std::string_view line) { return core::text::trim(line).data() != line.data(); }

// Plain scalars that a YAML 1.2 core-schema reader takes for something other
// than a string. The repeats are possessive: the pattern is anchored at both
// ends, and a run of digits given back could never let it match.
bool plain_is_non_string(const std::string& s) {
  static const Pattern non_string(
      "^(?:~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?+[0-9]++|0x[0-9a-fA-F]++|0o[0-7]++|0b[01]++"
      "|[-+]?+(?:\\.[0-9]++|[0-9]++(?:\\.[0-9]*+)?+)(?:[eE][-+]?+[0-9]++)?+"
      "|[-+]?+\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$");
  return s.empty() || non_string.search(s);
}

// True when some mapping repeats a scalar key; a strict reader refuses such
// a document. Every node of the document is in the list once, however many
// aliases name it, so each is looked at once.
bool has_duplicate_keys(const YamlDoc& doc) {
  std::set<std::string_view> seen;
  for (const auto& n : doc.nodes) {
    if (n.kind != YamlDoc::Kind::Mapping) continue;
    seen.clear();
    for (std::size_t i = 0; i < n.items.size(); i += 2) {
      const auto& key = doc.nodes[n.items[i]];
      if (key.kind == YamlDoc::Kind::Scalar && !seen.insert(key.text).second) return true;
    }
  }
  return false;
}

// libyaml's parser and its current event, released on every way out.
struct EventParser {
  yaml_parser_t parser;
  yaml_event_t event;
  bool has_event = false;
  explicit EventParser(std::string_view text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventParser() {
    drop();
    yaml_parser_delete(&parser);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;
  bool next() {
    drop();
    has_event = yaml_parser_parse(&parser, &event) != 0;
    return has_event;
  }
  void drop() {
    if (has_event) yaml_event_delete(&event);
    has_event = false;
  }
};

// Deeper nesting is not read: no front matter needs it, and libyaml's
// scanner spends time in proportion to the depth on every token.
constexpr std::size_t kMaxDepth = 100;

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

std::string text_of(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// ---- the verdicts of YAML 1.2 from libyaml, a YAML 1.1 reader ----
//
// Where a front matter can meet them, 1.1 and 1.2 differ in two rules:
// - U+0085, U+2028 and U+2029 break lines in 1.1 and are ordinary characters
//   in 1.2. libyaml is handed characters of the Private Use Area in their
//   place, ones the text does not hold, and every scalar read gets the
//   originals back.
// - An anchor or alias name is a run of ASCII letters, digits, "_" and "-" in
//   1.1, and in 1.2 every character up to white space or a flow indicator
//   ("." and letters of any script included). Each name that libyaml would
//   read otherwise is renamed, the same way wherever it stands, to a name no
//   other anchor in the text can have.

// The three characters, and what libyaml is given for each.
struct Breaks {
  std::string original[3] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  std::string stand_in[3];
};

// U+E000 to U+F8FF: three bytes each, printable to libyaml.
constexpr char32_t kPrivateFirst = 0xE000, kPrivateLast = 0xF8FF;

std::string utf8_of_private(char32_t cp) {
  return {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          static_cast<char>(0x80 | (cp & 0x3F))};
}

// The text with the three characters replaced, and their stand-ins; nothing
// to undo when the text holds none of them (or, in a text that uses the
// whole private area, where they cannot be told apart: libyaml then reads
// them as 1.1 does).
std::optional<Breaks> hide_breaks(std::string& text) {
  const bool any = text.find("\xC2\x85") != std::string::npos || text.find("\xE2\x80\xA8") != std::string::npos ||
                   text.find("\xE2\x80\xA9") != std::string::npos;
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
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    const core::text::Char c = core::text::char_at(text, i);
    const int k = !c.valid ? -1 : c.cp == 0x85 ? 0 : c.cp == 0x2028 ? 1 : c.cp == 0x2029 ? 2 : -1;
    if (k >= 0) out += b.stand_in[k];
    else out.append(text, i, c.len);
    i += c.len;
  }
  text = std::move(out);
  return b;
}

void show_breaks(std::string& value, const Breaks& b) {
  for (int k = 0; k < 3; ++k) {
    for (std::size_t at = value.find(b.stand_in[k]); at != std::string::npos;
         at = value.find(b.stand_in[k], at + b.original[k].size()))
      value.replace(at, b.stand_in[k].size(), b.original[k]);
  }
}

bool is_anchor_char_11(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Where a 1.2 anchor or alias name that begins at `from` ends.
std::size_t anchor_end_12(std::string_view text, std::size_t from) {
  while (from < text.size() && std::string_view(" \t\r\n,[]{}").find(text[from]) == std::string_view::npos) ++from;
  return from;
}

// Renames past this many are not made: the rest of the text is read as
// libyaml reads it. Each costs one more reading of the text.
constexpr int kMaxRenames = 64;

// One token scan of the text by libyaml, up to its end or its first error:
// the first anchor or alias name that libyaml would read otherwise than a 1.2
// reader, as a byte range. Nothing when there is none, and nothing at all
// either (`deep`) when the text nests deeper than the strict reader goes.
struct Rename {
  std::size_t from = 0, to = 0;
};

std::optional<Rename> first_rename(std::string_view text, bool& deep) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // libyaml counts characters from after a byte-order mark; the rewrites
  // need bytes. Marks come in order, so one cursor serves.
  std::size_t chars = 0, bytes = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  auto byte_at = [&](std::size_t index) {
    while (chars < index && bytes < text.size()) {
      bytes += core::text::char_at(text, bytes).len;
      ++chars;
    }
    return bytes;
  };
  auto rename_at = [&](std::size_t indicator) -> std::optional<Rename> {
    const std::size_t from = byte_at(indicator) + 1, to = anchor_end_12(text, from);
    std::size_t end11 = from;
    while (end11 < text.size() && is_anchor_char_11(static_cast<unsigned char>(text[end11]))) ++end11;
    if (to == end11 || to == from) return std::nullopt;  // read alike, or no name in either
    return Rename{from, to};
  };
  std::optional<Rename> found;
  std::size_t depth = 0;
  deep = false;
  for (bool more = true; more && !found;) {
    yaml_token_t token;
    if (!yaml_parser_scan(&parser, &token)) {
      const std::string_view context = parser.context ? parser.context : "";
      if (context == "while scanning an anchor" || context == "while scanning an alias")
        found = rename_at(parser.context_mark.index);
      break;
    }
    switch (token.type) {
      case YAML_ANCHOR_TOKEN:
      case YAML_ALIAS_TOKEN:
        found = rename_at(token.start_mark.index);
        break;
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_MAPPING_START_TOKEN:
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
        deep = ++depth > kMaxDepth;
        more = !deep;
        break;
      case YAML_BLOCK_END_TOKEN:
      case YAML_FLOW_SEQUENCE_END_TOKEN:
      case YAML_FLOW_MAPPING_END_TOKEN:
        if (depth > 0) --depth;
        break;
      case YAML_STREAM_END_TOKEN:
        more = false;
        break;
      default:
        break;
    }
    yaml_token_delete(&token);
  }
  yaml_parser_delete(&parser);
  if (deep) return std::nullopt;
  return found;
}

// The names libyaml could read after an "&" or a "*" anywhere in the text;
// a new name for a 1.2 one is none of them.
std::set<std::string, std::less<>> names_11(std::string_view text) {
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&' && text[i] != '*') continue;
    std::size_t end = i + 1;
    while (end < text.size() && is_anchor_char_11(static_cast<unsigned char>(text[end]))) ++end;
    names.emplace(text.substr(i + 1, end - i - 1));
    i = end - 1;
  }
  return names;
}

// The text as libyaml should read it to give a 1.2 reader's verdicts, with
// the stand-ins of the line-breaking characters; nothing when it nests
// deeper than the strict reader goes.
std::optional<std::string> as_yaml_12(std::string text, std::optional<Breaks>& breaks) {
  breaks = hide_breaks(text);
  if (text.find_first_of("&*") == std::string::npos) return text;
  const std::set<std::string, std::less<>> taken = names_11(text);
  std::map<std::string, std::string, std::less<>> renamed;
  std::size_t next = 0;
  for (int renames = 0; renames <= kMaxRenames; ++renames) {
    bool deep = false;
    const std::optional<Rename> r = first_rename(text, deep);
    if (deep) return std::nullopt;
    if (!r || renames == kMaxRenames) break;
    const std::string name12 = text.substr(r->from, r->to - r->from);
    auto it = renamed.find(name12);
    if (it == renamed.end()) {
      std::string name;
      do name = "_" + std::to_string(next++);
      while (taken.count(name));
      it = renamed.emplace(name12, std::move(name)).first;
    }
    text.replace(r->from, r->to - r->from, it->second);
  }
  return text;
}

}  // namespace

std::optional<YamlDoc> read_strict_yaml(std::string_view body) {
  if (percent_lines(body) > kMaxDirectives) return std::nullopt;
  std::optional<Breaks> breaks;
  const std::optional<std::string> text = as_yaml_12(std::string(body), breaks);
  if (!text) return std::nullopt;
  YamlDoc doc;
  std::vector<std::size_t> open;               // the collections being read, innermost last
  std::map<std::string, std::size_t> anchors;  // a later anchor of the same name replaces the earlier
  bool have_root = false;
  int documents = 0;
  auto place = [&](std::size_t index) {
    if (open.empty()) {
      doc.root = index;
      have_root = true;
    } else {
      doc.nodes[open.back()].items.push_back(index);
    }
  };
  auto add = [&](YamlDoc::Node node, const yaml_char_t* anchor) {
    doc.nodes.push_back(std::move(node));
    std::size_t index = doc.nodes.size() - 1;
    if (anchor) anchors[text_of(anchor)] = index;
    place(index);
    return index;
  };
  EventParser p(*text);
  for (;;) {
    if (!p.next()) return std::nullopt;
    const yaml_event_t& e = p.event;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        if (!have_root) {
          doc.nodes.push_back({YamlDoc::Kind::Scalar, "?", "", {}});
          doc.root = doc.nodes.size() - 1;
        }
        if (has_duplicate_keys(doc)) return std::nullopt;
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        // A second document already makes the body more than one; reading
        // on could only cost more.
        if (++documents > 1) return std::nullopt;
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(text_of(e.data.alias.anchor));
        if (it == anchors.end()) return std::nullopt;
        place(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = e.data.scalar;
        YamlDoc::Node node;
        node.tag = sc.tag ? text_of(sc.tag) : sc.style == YAML_PLAIN_SCALAR_STYLE ? "?" : "!";
        node.text.assign(reinterpret_cast<const char*>(sc.value), sc.length);
        if (breaks) show_breaks(node.text, *breaks);
        add(std::move(node), sc.anchor);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        YamlDoc::Node node;
        node.kind = seq ? YamlDoc::Kind::Sequence : YamlDoc::Kind::Mapping;
        node.tag = text_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        open.push_back(add(std::move(node), seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor));
        if (open.size() > kMaxDepth) return std::nullopt;
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) open.pop_back();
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
      is_string = !plain_is_non_string(v.text);  // plain, or a custom tag looked through
    }
    if (!is_string) return std::nullopt;
    std::string t = trimmed(v.text);
    if (t.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

std::optional<std::string> tolerant_field(std::string_view body, std::string_view key) {
  auto lines = body_lines(body);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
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
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view l = lines[j];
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
