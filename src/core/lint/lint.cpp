// The frame of the pre-publish linter: the fixed order of the rule groups and
// which package types each one applies to.

#include "core/lint/detail.hpp"
#include "core/tarball.hpp"

namespace core::lint {

using namespace detail;

std::vector<Finding> run_pre_publish(const std::filesystem::path& root, const core::manifest::Manifest& manifest) {
  Findings out;
  Ctx c{root, manifest.value, manifest.str_field("type"), read(root, "README.md"), read(root, "SKILL.md")};
  const bool app_or_skill = c.is("app") || c.is("skill");

  // The publish list and the contents of its files are gathered once and
  // shared by the content rules (secrets, binaries, imports).
  const std::vector<core::tarball::Selected> selected = core::tarball::select_files(root, manifest);
  std::vector<std::string> publish_list;
  for (const auto& f : selected) publish_list.push_back(f.rel);
  const std::vector<Shipped> shipped = read_shipped(root, selected);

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
