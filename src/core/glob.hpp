#pragma once
// The one glob matcher of the package core, behind both the ignore rules
// and the manifest's `files` list. "*" is any run of characters other than
// "/", "?" one character other than "/", "**" any run of characters at all
// (line feeds and slashes included); every other character stands for
// itself, a backslash too.
//
// Matching simulates all ways through the pattern at once instead of
// backtracking, so it costs at most (path length) x (pattern length) steps,
// whatever the pattern, and it cannot fail: there is no limit to run into.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace core::glob {

enum class Dialect {
  IgnoreRule,  // "**/" takes its slash along: "**/tmp" also matches "xtmp"
  FilesEntry,  // "**/" keeps its slash: "src/**/x" needs a directory between
};

class Pattern {
 public:
  // Nothing when the glob is not well-formed UTF-8.
  static std::optional<Pattern> compile(std::string_view glob, Dialect dialect);

  // The whole path matches.
  bool matches(std::string_view path) const;

  // Some run of the path's components matches: it begins at the start of the
  // path (or, unless `anchored`, right after any "/") and ends at the end of
  // the path or right before a "/".
  bool matches_components(std::string_view path, bool anchored) const;

 private:
  enum class Kind : std::uint8_t { Char, One, Star, AnyRun };
  struct Token {
    Kind kind;
    char32_t c;  // for Char
  };
  std::vector<Token> tokens_;

  bool run(std::string_view path, bool any_start, bool any_end) const;
};

}  // namespace core::glob
