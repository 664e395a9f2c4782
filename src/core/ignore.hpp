#pragma once
// Ignore rules in gitignore-like syntax from a package's .gitignore and
// .ovikignore, matched against package-relative paths.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/glob.hpp"

namespace core::ignore {

struct Rule {
  glob::Pattern pattern;
  bool anchored = false;  // matched from the top of the package only
  bool negate = false;    // "!": a match re-includes
  bool dir_only = false;  // trailing "/": applies to directories only
};

// The rule one line gives, or nothing for a blank line, a comment, a line
// that becomes empty, or a pattern that is not well-formed UTF-8.
std::optional<Rule> parse_rule(std::string_view line);

// The rules of one ignore file's text, in line order.
std::vector<Rule> parse_rules(std::string_view text);

// The names of the ignore files at the top of a package, in rule order.
inline constexpr const char* FILE_NAMES[] = {".gitignore", ".ovikignore"};

// The rules of the ignore files' texts, given in the order of FILE_NAMES; a
// file that is missing (nothing) or is not UTF-8 gives no rules.
std::vector<Rule> rules_of(const std::optional<std::string>& gitignore,
                           const std::optional<std::string>& ovikignore);

// .gitignore then .ovikignore at the top of the package directory, each read
// once (core::fsutil::read_package_text): a file that is missing, is not a
// regular file (or a link to one), cannot be read or is not UTF-8 gives no
// rules; one too long to read is refused, naming it, and memory running out
// travels on: neither is ever taken for a file that is not there.
std::vector<Rule> load_rules(const std::filesystem::path& dir);

// LICENSE, README.md, package.json and the readme variants at the top level:
// never ignored, always whitelisted.
bool is_protected(std::string_view rel_path);

// The last matching rule decides; no rules, no exclusion.
bool is_excluded(const std::vector<Rule>& rules, std::string_view rel_path, bool is_dir);

}  // namespace core::ignore
