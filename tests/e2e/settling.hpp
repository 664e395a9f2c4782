#pragma once
// What the tests of the installer's settling share: a kill at a chosen
// moment, what tells two outcomes of the prefix and the skills folder apart,
// and a prefix with an upgradable component installed.

#include <algorithm>
#include <cstdio>
#include <optional>

#include "e2e/pkg_e2e.hpp"
#include "e2e/whole_runs.hpp"
#include "support/install_state.hpp"

namespace settling {

using namespace pkge2e;

// An install script that kills the installer the first time it runs, and
// ends only once it has died (the script is handed to another parent).
inline const std::string kKillOnce =
    "if [ ! -e \"$HOME/killed-once\" ]; then touch \"$HOME/killed-once\"; kill -9 $PPID;\n"
    "  while [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$PPID\" ]; do :; done; fi\n";

// What tells two outcomes apart: the prefix and the skills folder as
// testsupport::capture_install reads them (the records, the lockfile, the
// module folders and the skill folders, modes included), and what only a run
// in progress leaves. `versions` is each record's version, for the tests
// that ask only that.
struct Outcome : testsupport::InstallState {
  std::map<std::string, std::string> versions;

  bool operator==(const Outcome& o) const { return same_install(o) && left == o.left; }

  // Without what the package `key` has: its record, its lockfile entries
  // and its module folder (what a run changed besides settling).
  Outcome& drop(const std::string& key) {
    versions.erase(key);
    if (records.is_object()) records.erase(key);
    json& lock = lockfile;
    if (lock.is_object() && lock.contains("packages") && lock["packages"].is_object()) lock["packages"].erase(key);
    if (lock.is_object() && lock.contains("resolved") && lock["resolved"].is_array()) {
      json kept = json::array();
      for (const json& e : lock["resolved"])
        if (!e.is_object() || e.value("name", json()) != key) kept.push_back(e);
      lock["resolved"] = kept;
    }
    if (lock.is_object() && lock.contains("order") && lock["order"].is_array()) {
      json kept = json::array();
      for (const json& e : lock["order"])
        if (e != key) kept.push_back(e);
      lock["order"] = kept;
    }
    std::erase_if(prefix, [&](const auto& e) {
      return e.first == key || e.first.rfind(key + "/", 0) == 0;
    });
    return *this;
  }
};

// Of the sandbox's prefix, or of the one at `prefix`.
inline Outcome outcome_of(const testsupport::Sandbox& at, const std::optional<fs::path>& prefix = std::nullopt) {
  Outcome o{testsupport::capture_install(prefix.value_or(at.prefix()), wholeruns::skills_of(at)), {}};
  std::sort(o.left.begin(), o.left.end());  // not in the order a directory happens to list them
  if (o.records.is_object())
    for (auto it = o.records.begin(); it != o.records.end(); ++it)
      o.versions[it.key()] = it.value().is_object() ? it.value().value("version", "") : "";
  return o;
}

// A skills folder holding these skills (each name with its SKILL.md's
// text) as outcome_of reads it, with the modes the umask gives a new folder
// and file.
inline testsupport::Tree skills_holding(const std::map<std::string, std::string>& texts) {
  const std::string status = slurp("/proc/self/status");
  const auto at = status.find("Umask:");
  const unsigned umask = at == std::string::npos ? 022 : std::stoul(status.substr(at + 6), nullptr, 8);
  char dir[16], file[16];
  std::snprintf(dir, sizeof dir, "dir %04o", 0777 & ~umask);
  std::snprintf(file, sizeof file, "file %04o ", 0666 & ~umask);
  testsupport::Tree tree;
  for (const auto& [name, text] : texts) {
    tree[name] = dir;
    tree[name + "/SKILL.md"] = file + text;
  }
  return tree;
}

inline std::string describe(const Outcome& o) {
  std::string text;
  if (!o.records.is_object()) text += "records " + o.records.dump() + "\n";
  for (const auto& [k, v] : o.versions) text += "record " + k + " " + v + "\n";
  text += "lockfile " + o.lockfile.dump() + "\n";
  for (const auto& [k, v] : o.prefix) text += "module " + k + ": " + v + "\n";
  for (const auto& [k, v] : o.skills) text += "skill " + k + ": " + v + "\n";
  for (const auto& l : o.left) text += "left " + l + "\n";
  return text;
}

// For gtest's messages, which print both sides of a comparison that fails.
inline void PrintTo(const Outcome& o, std::ostream* os) { *os << "\n" << describe(o); }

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
