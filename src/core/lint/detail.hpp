#pragma once
// Pieces shared by the rule groups of the linter; not part of its interface.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lint/lint.hpp"
#include "core/tarball.hpp"
#include "core/text.hpp"
#include "core/json_fields.hpp"

namespace core::lint::detail {

// A fixed pattern of the linter, compiled once (PCRE2 with UTF and UCP, JIT
// where the platform has it). Unlike core::re::Regex it walks every match
// with its captures and skips PCRE2's own UTF-8 check, since the linter
// checks each text once before running many patterns over it. "$" means the
// end of the text unless the pattern asks for (?m). Subjects must be valid
// UTF-8: every text the linter matches has been checked (or built) as such
// before. Each pattern is written to run in time linear in its subject (no
// repeat gives back what it read), so that no match meets PCRE2's limits;
// one that fails all the same throws rather than pass for "no match".
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool search(std::string_view subject) const;

  // Calls `on_match` with capture group `group` of every match, left to
  // right, without overlaps. An unset group is passed as an empty view.
  void for_each_capture(std::string_view subject, int group,
                        const std::function<void(std::string_view)>& on_match) const;

  // The given capture group of the first match; nothing without a match.
  std::optional<std::string> first_capture(std::string_view subject, int group) const;

 private:
  void* code_ = nullptr;
};

// Unicode lower-casing (full mappings); ASCII text takes a fast path.
std::string lower(std::string_view s);
// First character upper-cased (full mapping, may grow), the rest unchanged.
std::string upper_first(std::string_view s);

std::string trimmed(std::string_view s);
std::size_t chars(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// Names of the entries of `dir` in the order the directory lists them;
// entries that cannot be read are skipped. Nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// Well-formed UTF-8 (fast through ASCII runs).
bool valid_utf8(std::string_view s);

// JSON lookups shared with the rest of the program: the value under a key
// of an object, the string elements of an array, and joining texts.
using core::fields::get;
using core::fields::join;
using core::fields::strings;

inline Finding error(std::string m) { return Finding{std::move(m), FindingLevel::Error}; }
inline Finding warning(std::string m) { return Finding{std::move(m), FindingLevel::Warning}; }
inline Finding secret(std::string m) { return Finding{std::move(m), FindingLevel::Error, FindingRule::Secret}; }

// Fills each "{}" in order with the given values.
std::string fmt(std::string_view tmpl, std::initializer_list<std::string_view> values);

using Findings = std::vector<Finding>;

// ---- content of the shipped files, read once ----

struct Shipped {
  std::string rel;
  // First bytes of the file (up to 4) when it is a regular file that could
  // be read.
  std::string head;
  // Bit i: content form i of the secret table matched. Only files that the
  // secret scan looks at (regular, at most 1 MiB, UTF-8, no early NUL) can
  // have bits set.
  std::uint32_t secrets = 0;
  // Import names of a JavaScript, TypeScript or Python file, in collected
  // order (empty for every other file or one that was not read).
  std::vector<std::string> imports;
};

inline constexpr std::uintmax_t kContentLimit = 1048576;

// Bit i: content form i of the secret table matches somewhere in the text
// (nothing for a text with a NUL among its first 4096 characters).
std::uint32_t scan_secrets(std::string_view text);

// The import names of a JavaScript, TypeScript or Python file (told by its
// path), in collected order; nothing for any other file.
std::vector<std::string> collect_imports(std::string_view rel, std::string_view text);

// Whether a rule reads the file at `rel` whole: README.md (in any letter
// case) and SKILL.md at the top, install.sh, and for an app or a skill each
// skills/<name>/SKILL.md.
bool is_read_whole(std::string_view rel, bool app_or_skill);

// Reads each file of the publish list once, by the exact bytes of its name,
// and runs the content rules over that one read. A file `read_whole` names,
// or one `sources` holds already, is taken from `sources` (and kept there for
// the rules that read it whole); the texts of the others are not kept.
std::vector<Shipped> read_shipped(Sources& sources, const std::vector<core::tarball::Selected>& files,
                                  const std::function<bool(std::string_view rel)>& read_whole);

// A Markdown image, "![alt](target)", somewhere in the text.
bool has_markdown_image(std::string_view text);

// ---- rule groups (steps of run_pre_publish) ----

struct Ctx {
  const std::filesystem::path& root;
  const json& manifest;
  std::optional<std::string> type;
  // Every text file a rule reads whole comes from here, read once.
  Sources& sources;
  // README.md and SKILL.md at the root (by these exact names), for the
  // several rules that look at them: null when not there as UTF-8 text.
  const std::string* readme;
  const std::string* skill_md;
  bool is(std::string_view t) const { return type && *type == t; }
};

void readme_rules(const Ctx& c, Findings& out);             // 1
void files_rules(const Ctx& c, Findings& out);              // 2
void skill_md_rules(const Ctx& c, Findings& out);           // 3
void skill_version_rule(const Ctx& c, const core::manifest::Manifest& m, Findings& out);  // 4
void secret_rules(const std::vector<Shipped>& files, Findings& out);  // 5
void install_script_rule(const Ctx& c, Findings& out);      // 6
void prompt_injection_rules(const Ctx& c, Findings& out);   // 7
void tags_rule(const Ctx& c, Findings& out);                // 8
void hero_presence_rule(const Ctx& c, Findings& out);       // 9
void inline_images_rule(const Ctx& c, Findings& out);       // 10
void video_rule(const Ctx& c, Findings& out);               // 11
void hero_text_rule(const Ctx& c, Findings& out);           // 12
void component_rules(const std::vector<std::string>& rels, Findings& out);  // 13
void hero_in_readme_rule(const Ctx& c, Findings& out);      // 14
void binary_rule(const std::vector<std::string>& rels, Findings& out);     // 15
void platform_binary_rule(const std::vector<Shipped>& files, Findings& out);  // 16
void title_rule(const Ctx& c, Findings& out);               // 17
void readme_shadowed_rule(const Ctx& c, Findings& out);     // 18
void undeclared_deps_rule(const Ctx& c, const std::vector<Shipped>& files, Findings& out);  // 19
void license_file_rule(const Ctx& c, const core::manifest::Manifest& m, Findings& out);     // 20
void ui_linter_rule(const Ctx& c, Findings& out);           // 21
void discovery_rules(const Ctx& c, Findings& out);          // 22
void skill_wording_rules(const Ctx& c, Findings& out);      // 23

}  // namespace core::lint::detail
