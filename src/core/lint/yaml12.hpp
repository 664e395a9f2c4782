#pragma once
// libyaml reads YAML 1.1; a front matter is read as YAML 1.2. Where the two
// differ in what a front matter can hold, libyaml is handed a text that it
// reads as a 1.2 reader reads the original:
// - U+0085, U+2028 and U+2029 break lines in 1.1 and are ordinary characters
//   in 1.2. libyaml is handed characters of the Private Use Area in their
//   place, ones the text does not hold, and every scalar read gets the
//   originals back (`show_breaks`).
// - An anchor or alias name is a run of ASCII letters, digits, "_" and "-" in
//   1.1, and in 1.2 every character up to white space or a flow indicator
//   ("." and letters of any script included). Each name that libyaml would
//   read otherwise is renamed, the same way wherever it stands, to a name no
//   other anchor in the text can have.
// What a plain scalar means (the third difference) is the reader's own
// business (frontmatter.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <yaml.h>

namespace core::lint::yaml12 {

// Deeper nesting is not read: no front matter needs it, and libyaml's
// scanner spends time in proportion to the depth on every token.
inline constexpr std::size_t kMaxDepth = 100;

// libyaml's parser reading `text`. Setting one up fails only when memory
// runs out, and a parser that was not set up must not be used: that is
// std::bad_alloc here.
struct YamlParser {
  yaml_parser_t parser;
  explicit YamlParser(std::string_view text);
  ~YamlParser();
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  // After a call that failed: memory that ran out is std::bad_alloc, never
  // taken for text that does not read.
  void throw_if_out_of_memory() const;
};

// The three characters, and what libyaml is given for each.
struct Breaks {
  std::string original[3] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  std::string stand_in[3];
};

// A value libyaml read, with each stand-in given back its character.
void show_breaks(std::string& value, const Breaks& b);

// How many times libyaml scanned the whole text to confirm the names, and
// whether the first scan agreed with every decision made before it (which
// the tests hold to).
struct Scans {
  std::size_t count = 0;
  bool first_agreed = true;
};

// The text as libyaml should read it to give a 1.2 reader's verdicts: the
// body itself, or the changed text, held in `storage`; `breaks` receives the
// stand-ins when there are any. Nothing when it nests deeper than the strict
// reader goes.
std::optional<std::string_view> text_for_libyaml(std::string_view body, std::string& storage,
                                                 std::optional<Breaks>& breaks, Scans* scans = nullptr);

}  // namespace core::lint::yaml12
