#pragma once
// What the tests of the installer's settling share: a kill at a chosen
// moment, what tells two outcomes of the prefix and the skills folder apart,
// and a prefix with an upgradable component installed.

#include "e2e/pkg_e2e.hpp"
#include "support/page_tree.hpp"

namespace settling {

using namespace pkge2e;
using testsupport::snapshot;

// An install script that kills the installer the first time it runs, and
// ends only once it has died (the script is handed to another parent).
inline const std::string kKillOnce =
    "if [ ! -e \"$HOME/killed-once\" ]; then touch \"$HOME/killed-once\"; kill -9 $PPID;\n"
    "  while [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$PPID\" ]; do :; done; fi\n";

// What tells two outcomes apart: the records' versions, the module
// directories and the skill folders; and what only a run in progress leaves.
struct Outcome {
  std::map<std::string, std::string> versions;
  std::map<std::string, std::string> modules, skills;
  std::vector<std::string> left;

  bool operator==(const Outcome& o) const {
    return versions == o.versions && modules == o.modules && skills == o.skills && left == o.left;
  }
};

inline bool in_progress_name(const std::string& rel) {
  const std::string name = fs::path(rel).filename().string();
  return name.find(".tmp-") != std::string::npos || name == ".install-journal.json";
}

// Of the sandbox's prefix, or of the one at `prefix`.
inline Outcome outcome_of(const testsupport::Sandbox& at, const std::optional<fs::path>& prefix = std::nullopt) {
  const fs::path P = prefix.value_or(at.prefix());
  Outcome o;
  std::error_code ec;
  if (fs::exists(P / ".installed.json", ec)) {
    const json records = read_json(P / ".installed.json");
    for (auto it = records.begin(); it != records.end(); ++it) o.versions[it.key()] = it.value().value("version", "");
  }
  o.modules = snapshot(P, {.skip = [](const std::string& rel) {
                         return rel.rfind('.', 0) == 0 || in_progress_name(rel);
                       }});
  const fs::path skills = at.home() / ".claude" / "skills";
  o.skills = snapshot(skills, {.skip = in_progress_name});
  for (const fs::path& root : {P, skills})
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (in_progress_name(it->path().filename().string())) o.left.push_back(it->path().string());
  return o;
}

inline std::string describe(const Outcome& o) {
  std::string text;
  for (const auto& [k, v] : o.versions) text += "record " + k + " " + v + "\n";
  for (const auto& [k, v] : o.skills) text += "skill " + k + ": " + v + "\n";
  for (const auto& l : o.left) text += "left " + l + "\n";
  return text;
}

// acme/comp 1.0.0 ships the skills x and y, 2.0.0 ships x (anew) and z;
// acme/later's install script kills the installer once; acme/other and
// acme/third are plain. acme/comp 1.0.0 and acme/other are installed.
struct Settling : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    PackageDef v1 = component("acme", "comp", "1.0.0",
                              {TarEntry::file("skills/x/SKILL.md", "x 1.0.0"), TarEntry::file("skills/y/SKILL.md", "y 1.0.0")});
    reg.add(v1);
    PackageDef v2 = component("acme", "comp", "2.0.0",
                              {TarEntry::file("skills/x/SKILL.md", "x 2.0.0"), TarEntry::file("skills/z/SKILL.md", "z 2.0.0")});
    reg.add(v2);
    PackageDef later = with_files("acme", "later", "1.0.0", {TarEntry::file("install.sh", kKillOnce)});
    later.scripts = json{{"install", "install.sh"}};
    reg.add(later);
    reg.add(with_files("acme", "other", "1.0.0", {}));
    reg.add(with_files("acme", "third", "1.0.0", {}));
    reg.serve();
    ASSERT_TRUE(exited(pkg({"install", "acme/comp@1.0.0", "acme/other"}), 0));
    before = outcome_of(sb);
  }

  Outcome before;
};

}  // namespace settling
