// The frame of the pre-publish linter: the fixed order of the rule groups and
// which package types each one applies to, and the package's files read once.

#include "core/fsutil.hpp"
#include "core/lint/detail.hpp"
#include "core/tarball.hpp"

namespace core::lint {

using namespace detail;
namespace fs = std::filesystem;

// Keeps the package's text files in a map from full path to contents and runs the rule groups over
// them. Sources::file does the reading, on the first request for a path; bytes, text and
// ignore_rules go through it, held looks without reading, and written puts new contents in place.
// The pre-publish run builds the context, the publish list and the shipped files from one Sources
// before the first rule; the groups then append to one list, so call order is finding order.
Sources::Sources(fs::path root) : root_(std::move(root)) {}

// Joined, not normalised: "a.md" and "./a.md" would be two keys and two reads.
fs::path Sources::full(const fs::path& path) const { return path.is_absolute() ? path : root_ / path; }

Sources::File& Sources::file(const fs::path& path) {
  const fs::path at = full(path);
  auto it = files_.find(at);
  if (it != files_.end()) return it->second;
  // Named as the user sees it in the package.
  const fs::path rel = at.lexically_relative(root_);
  // With root /p, /p/skills/a/SKILL.md is named skills/a/SKILL.md; /q/x comes out as ../q/x, so
  // its whole path is used instead.
  const std::string name = !rel.empty() && *rel.begin() != ".." ? rel.generic_string() : at.string();
  File f;
  f.bytes = core::fsutil::read_package_text(at, core::text::lossy_utf8(name));
  // True only when there are bytes, which lets text() dereference them after testing this flag
  // alone.
  f.utf8 = f.bytes && valid_utf8(*f.bytes);
  // A file that could not be read is stored too, so its absence is remembered. A refusal thrown by
  // the read above leaves no entry.
  return files_.emplace(at, std::move(f)).first->second;
}

const std::string* Sources::bytes(const fs::path& path) {
  const File& f = file(path);
  // Points into the map entry: reading other files leaves it valid, but written() for the same
  // path replaces what it shows.
  return f.bytes ? &*f.bytes : nullptr;
}

const std::string* Sources::text(const fs::path& path) {
  const File& f = file(path);
  return f.utf8 ? &*f.bytes : nullptr;
}

// Null means the file was never asked for; a pointer to an empty optional means it was looked for
// and there was nothing to read.
const std::optional<std::string>* Sources::held(const fs::path& path) const {
  auto it = files_.find(full(path));
  return it == files_.end() ? nullptr : &it->second.bytes;
}

void Sources::written(const fs::path& path, std::string bytes) {
  File f;
  f.utf8 = valid_utf8(bytes);
  f.bytes = std::move(bytes);
  files_.insert_or_assign(full(path), std::move(f));
}

const std::vector<core::ignore::Rule>& Sources::ignore_rules() {
  if (!rules_) {
    // Read in rule order (a file's node stays where it is as others come).
    const std::optional<std::string>& gitignore = file(core::ignore::FILE_NAMES[0]).bytes;
    rules_ = core::ignore::rules_of(gitignore, file(core::ignore::FILE_NAMES[1]).bytes);
  }
  return *rules_;
}

std::optional<std::string> read(const fs::path& root, std::string_view name) {
  Sources sources(root);
  // Copied out, since the pointer leads into `sources`, which ends with this function.
  if (const std::string* text = sources.text(std::string(name))) return *text;
  return std::nullopt;
}

void read_text_files(Sources& sources, const core::manifest::Manifest& manifest) {
  const std::optional<std::string> type = manifest.str_field("type");
  const bool app_or_skill = type && (*type == "app" || *type == "skill");
  sources.ignore_rules();
  for (const std::string& name : list_names(sources.root()).value_or(std::vector<std::string>{}))
    if (is_read_whole(name, app_or_skill)) sources.bytes(name);
  if (app_or_skill)
    for (const fs::path& file : skill_md_files(sources.root())) sources.bytes(file);
}

std::vector<Finding> run_pre_publish(const fs::path& root, const core::manifest::Manifest& manifest) {
  Sources sources(root);
  return run_pre_publish(sources, manifest);
}

std::vector<Finding> run_pre_publish(Sources& sources, const core::manifest::Manifest& manifest) {
  Findings out;
  const fs::path& root = sources.root();
  // Both texts are looked up by exact name and are null when missing or not UTF-8, so a rule must
  // test them before use.
  Ctx c{root, manifest.value, manifest.str_field("type"), sources, sources.text("README.md"),
        sources.text("SKILL.md")};
  const bool app_or_skill = c.is("app") || c.is("skill");

  // The publish list and the contents of its files are gathered once and
  // shared by the content rules (secrets, binaries, imports). A shipped file
  // that a later rule reads whole is read whole here, once, for both.
  const std::vector<core::tarball::Selected> selected =
      core::tarball::select_files(root, manifest, &sources.ignore_rules());
  std::vector<std::string> publish_list;
  for (const auto& f : selected) publish_list.push_back(f.rel);
  const std::vector<Shipped> shipped = read_shipped(sources, selected, [&](std::string_view rel) {
    return is_read_whole(rel, app_or_skill);
  });

  readme_rules(c, out);                                    // 1
  files_rules(c, out);                                     // 2
  if (app_or_skill) skill_md_rules(c, out);                // 3
  if (c.is("skill")) skill_version_rule(c, manifest, out);  // 4
  secret_rules(shipped, out);                              // 5
  install_script_rule(c, out);                             // 6
  prompt_injection_rules(c, out);                          // 7
  tags_rule(c, out);                                       // 8
  hero_presence_rule(c, out);                              // 9
  inline_images_rule(c, out);                              // 10
  video_rule(c, out);                                      // 11
  hero_text_rule(c, out);                                  // 12
  if (c.is("component")) component_rules(publish_list, out);  // 13
  hero_in_readme_rule(c, out);                             // 14
  binary_rule(publish_list, out);                          // 15
  platform_binary_rule(shipped, out);                      // 16
  title_rule(c, out);                                      // 17
  readme_shadowed_rule(c, out);                            // 18
  undeclared_deps_rule(c, shipped, out);                   // 19
  license_file_rule(c, manifest, out);                     // 20
  if (c.is("app")) ui_linter_rule(c, out);                 // 21
  if (app_or_skill) discovery_rules(c, out);               // 22
  if (app_or_skill) skill_wording_rules(c, out);           // 23
  return out;
}

}  // namespace core::lint
