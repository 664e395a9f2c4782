#pragma once
// The pre-publish linter: looks at a package directory and its manifest and
// returns the problems a publisher should fix, in the fixed rule order.
// Nothing here writes a file; every file-system problem becomes a finding or
// quietly ends the rule concerned, except a text file too long to read
// (core::fsutil::read_package_text), which is refused naming it, and memory
// running out: neither may pass for a file that is not there.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ignore.hpp"
#include "core/manifest.hpp"

namespace core::lint {

using json = nlohmann::ordered_json;

// Error blocks publishing (unless the publisher skips the linter); a warning
// never does.
enum class FindingLevel : std::uint8_t { Error = 0, Warning = 1 };

// The rule group behind a finding, where a caller must tell them apart:
// publishing lets --skip-lint hide every finding but a secret.
enum class FindingRule { General, Secret };

struct Finding {
  std::string message;
  FindingLevel level = FindingLevel::Error;
  FindingRule rule = FindingRule::General;

  bool operator==(const Finding&) const = default;
};

// The package's text files that a run looks at whole (README.md, the SKILL.md
// files, install.sh, the ignore files), each read once, when first asked
// for, through core::fsutil::read_package_text: one that is missing, is not
// a regular file (a pipe, a device or a socket is never opened) or cannot be
// read is nothing; one too long is refused naming it (zido::Error). A verb
// that lints and then packs, or rewrites a SKILL.md first, hands the same
// Sources to each step, so no file is read twice.
class Sources {
 public:
  explicit Sources(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // The file's bytes (a path below the root, or relative to it); null when
  // there is no file to read.
  const std::string* bytes(const std::filesystem::path& path);
  // The same bytes as text when they are valid UTF-8; null otherwise.
  const std::string* text(const std::filesystem::path& path);
  // The bytes of a file already read, without reading one: nothing when it
  // has not been asked for yet.
  const std::optional<std::string>* held(const std::filesystem::path& path) const;
  // What a caller has just written to the file: later reads give it.
  void written(const std::filesystem::path& path, std::string bytes);

  // The rules of .gitignore then .ovikignore (core::ignore::rules_of).
  const std::vector<core::ignore::Rule>& ignore_rules();

 private:
  struct File {
    std::optional<std::string> bytes;
    bool utf8 = false;
  };
  File& file(const std::filesystem::path& path);
  std::filesystem::path full(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::map<std::filesystem::path, File> files_;
  std::optional<std::vector<core::ignore::Rule>> rules_;
};

// Reads through `sources` the package's text files that linting reads
// whole (README.md, SKILL.md and install.sh at the top, each
// skills/<name>/SKILL.md of an app or a skill, and the ignore files), so that
// a verb that packs without linting refuses, naming it, a file that
// publishing would refuse as too long.
void read_text_files(Sources& sources, const core::manifest::Manifest& manifest);

// Every rule group over the directory as it is on disk now, findings in
// rule order (neither sorted nor de-duplicated).
std::vector<Finding> run_pre_publish(const std::filesystem::path& root, const core::manifest::Manifest& manifest);
// The same over the files of `sources` (its root is the package directory).
std::vector<Finding> run_pre_publish(Sources& sources, const core::manifest::Manifest& manifest);

// root/name read whole as UTF-8 text; nothing when it does not exist, cannot
// be read, is not a regular file (a pipe, a device or a socket is never
// opened) or is not valid UTF-8. Refused as Sources refuses a file too long.
std::optional<std::string> read(const std::filesystem::path& root, std::string_view name);

// ---- SKILL.md front matter ----

struct FmReport {
  std::optional<std::string> name;
  std::optional<std::string> description;
  // The front matter parses as YAML at all (whatever value it yields).
  bool strict = false;
};

// root/SKILL.md when present, then every skills/<dir>/SKILL.md, sorted.
std::vector<std::filesystem::path> skill_md_files(const std::filesystem::path& root);

// The text between the opening "---" line and the first line that begins
// with "---"; nothing when the text does not open or close front matter.
std::optional<std::string_view> frontmatter_body(std::string_view text);

// Nothing when the text has no closed front matter.
std::optional<FmReport> analyze_frontmatter(std::string_view text);

// What the strict reader keeps of one YAML document: its top node and, when
// that is a mapping, the entries the linter reads ("name" and
// "description"), each value as the node it is or an alias names (a
// collection without its items). `root` is the top node.
struct YamlDoc {
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
  struct Node {
    Kind kind = Kind::Scalar;
    // A scalar's tag: the resolved tag when one is written, else "?" for a
    // plain scalar and "!" for a quoted or block one.
    std::string tag;
    std::string text;                // a scalar's value
    std::vector<std::size_t> items;  // a sequence's items; a mapping's keys and values in turns
  };
  std::vector<Node> nodes;
  std::size_t root = 0;
};

// The body read as exactly one YAML 1.2 document whose mappings repeat no
// key (keys compared by the value they read as under the core schema: 0x10
// and 16 are one key, 1 and "1" two, and collections by their items, a
// mapping's in any order), nest at most 100 collections deep and hold at
// most 64 lines that begin with "%" (directives); nothing when it is not
// that. An empty body (or one of comments only) reads as a plain null. Time
// and memory stay in proportion to the body, whatever it holds. Memory
// running out, inside the YAML library too, is std::bad_alloc.
std::optional<YamlDoc> read_strict_yaml(std::string_view body);

// How read_strict_yaml hands a body to the YAML library, for the tests:
// not at all when its flow collections nest deeper than the bound, else as
// it is or, where a flow collection stays open on one line for more than
// 1,024 characters, with a line break after one of its commas now and then
// (`broken`), which reads as the body does.
struct FlowReading {
  bool too_deep = false;
  std::optional<std::string> broken;
};
FlowReading read_flow(std::string_view body);

// The body read as read_strict_yaml reads it, but handed to the library as
// it is, for the tests.
std::optional<YamlDoc> read_yaml_as_written(std::string_view body);

// A key of the document's top mapping as trimmed, non-empty text. Only a
// string counts: a plain scalar that YAML 1.2's core schema reads as a
// number, boolean or null does not (0b101, yes and 1:20 are strings).
std::optional<std::string> yaml_field(const YamlDoc& doc, std::string_view key);

// A key read line by line from a body that strict YAML rejected.
std::optional<std::string> tolerant_field(std::string_view body, std::string_view key);

// The whole text with unquoted "name"/"description" values that hold ": "
// rewritten as ">-" block scalars; nothing when nothing needs or can change.
std::optional<std::string> fix_frontmatter(std::string_view text);

// ---- hero ----

// Root-relative path of the first hero image in docs/, screenshots/ or the
// root itself; nothing when there is none.
std::optional<std::string> find_hero_image(const std::filesystem::path& root);

// ---- titles ----

std::string humanize_token(std::string_view word);
// "varu-usb_hub" -> "Varu USB Hub".
std::string humanize_title(std::string_view slug);

// ---- license ----

enum class LicenseTag { Open, Closed };

// The license tag read from the manifest's "tags"; closed wins over open.
std::optional<LicenseTag> license_tag(const core::manifest::Manifest& manifest);

// At most one warning comparing the license tag with the published page's
// source visibility (`page` is the registry's page record).
std::vector<Finding> license_visibility_finding(const core::manifest::Manifest& manifest, const json& page);

}  // namespace core::lint
