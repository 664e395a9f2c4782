/*
 * Turns ignore-file text into an ordered list of rules and decides by that list whether a path is
 * left out. Text is cut into lines, each line's markers become flags and the rest a compiled glob.
 * Both files' rules go into one vector whose order must be kept, since a later match overrides an
 * earlier one.
 */
#include "core/ignore.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/fsutil.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace core::ignore {

namespace {

// Leading blanks stay part of the pattern: the trimmed view points into the line, so its offset
// plus its length marks where to cut.
std::string_view trim_end(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(t.data() - line.data()) + t.size());
}

}  // namespace

std::optional<Rule> parse_rule(std::string_view line) {
  std::string_view pat = trim_end(line);
  if (pat.empty() || pat.front() == '#') return std::nullopt;
  bool negate = false, dir_only = false, anchored = false;
  // Markers come off outside in, so "!/build/" sets all three flags and leaves "build". Each
  // removal checks for empty, as front() and back() need a character.
  if (pat.front() == '!') {
    negate = true;
    pat.remove_prefix(1);
    if (pat.empty()) return std::nullopt;
  }
  if (pat.back() == '/') {
    dir_only = true;
    pat.remove_suffix(1);
    if (pat.empty()) return std::nullopt;
  }
  if (pat.front() == '/') {
    anchored = true;
    pat.remove_prefix(1);
    if (pat.empty()) return std::nullopt;
  }
  // Looked at after the trailing slash is gone: "build/" stays unanchored, "a/b" does not.
  if (pat.find('/') != std::string_view::npos) anchored = true;
  auto pattern = glob::Pattern::compile(pat, glob::Dialect::IgnoreRule);
  if (!pattern) return std::nullopt;
  return Rule{std::move(*pattern), anchored, negate, dir_only};
}

std::vector<Rule> parse_rules(std::string_view text) {
  std::vector<Rule> rules;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto r = parse_rule(line)) rules.push_back(std::move(*r));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rules;
}

std::vector<Rule> rules_of(const std::optional<std::string>& gitignore,
                           const std::optional<std::string>& ovikignore) {
  std::vector<Rule> rules;
  for (const std::optional<std::string>* content : {&gitignore, &ovikignore}) {
    if (!*content || !text::is_valid_utf8(**content)) continue;
    for (auto& r : parse_rules(**content)) rules.push_back(std::move(r));
  }
  return rules;
}

std::vector<Rule> load_rules(const std::filesystem::path& dir) {
  // Only a regular file is opened: a pipe would wait for ever, a device such
  // as /dev/zero never end.
  auto read = [&](const char* name) { return fsutil::read_package_text(dir / name, name); };
  const std::optional<std::string> gitignore = read(FILE_NAMES[0]);
  return rules_of(gitignore, read(FILE_NAMES[1]));
}

bool is_protected(std::string_view rel) {
  if (rel.find('/') != std::string_view::npos) return false;
  if (rel == "LICENSE" || rel == "README.md" || rel == "package.json") return true;
  // Without PCRE2_DOLLAR_ENDONLY, "$" would also match before a final newline, protecting a file
  // named "readme.md\n".
  static const re::Regex readme(R"((?i)^readme(\.(public|private))?\.(md|html)$)", PCRE2_DOLLAR_ENDONLY);
  return readme.search(rel);
}

bool is_excluded(const std::vector<Rule>& rules, std::string_view rel, bool is_dir) {
  if (rules.empty() || is_protected(rel)) return false;
  bool excluded = false;
  // No early exit: with "*.log" then "!keep.log", keep.log is first excluded, then re-included.
  for (const auto& r : rules) {
    if (r.dir_only && !is_dir) continue;
    if (r.pattern.matches_components(rel, r.anchored)) excluded = !r.negate;
  }
  return excluded;
}

}  // namespace core::ignore
