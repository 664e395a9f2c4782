// Whatever ends a run, the next run that takes the install lock settles it
// by the records, whatever that run was asked to do: a package whose new
// record was saved keeps its new files, any other gets its old ones back,
// and what the dead run placed that no record names is withdrawn. Once the
// records are committed the run stands: a lockfile that cannot be written
// keeps the packages, and memory gone for good still prints the result.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/pkg_e2e.hpp"
#include "support/page_tree.hpp"

using namespace pkge2e;
using testsupport::snapshot;

namespace {

// An install script that kills the installer the first time it runs, and
// ends only once it has died (the script is handed to another parent).
const std::string kKillOnce =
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

bool in_progress_name(const std::string& rel) {
  const std::string name = fs::path(rel).filename().string();
  return name.find(".tmp-") != std::string::npos || name == ".install-journal.json";
}

Outcome outcome_of(const testsupport::Sandbox& at) {
  Outcome o;
  std::error_code ec;
  if (fs::exists(at.prefix() / ".installed.json", ec)) {
    const json records = read_json(at.prefix() / ".installed.json");
    for (auto it = records.begin(); it != records.end(); ++it) o.versions[it.key()] = it.value().value("version", "");
  }
  o.modules = snapshot(at.prefix(), {.skip = [](const std::string& rel) {
                         return rel.rfind('.', 0) == 0 || in_progress_name(rel);
                       }});
  const fs::path skills = at.home() / ".claude" / "skills";
  o.skills = snapshot(skills, {.skip = in_progress_name});
  for (const fs::path& root : {at.prefix(), skills})
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (in_progress_name(it->path().filename().string())) o.left.push_back(it->path().string());
  return o;
}

std::string describe(const Outcome& o) {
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
    PackageDef v1 = with_files("acme", "comp", "1.0.0",
                               {TarEntry::file("skills/x/SKILL.md", "x 1.0.0"), TarEntry::file("skills/y/SKILL.md", "y 1.0.0")});
    v1.type = "component";
    reg.add(v1);
    PackageDef v2 = with_files("acme", "comp", "2.0.0",
                               {TarEntry::file("skills/x/SKILL.md", "x 2.0.0"), TarEntry::file("skills/z/SKILL.md", "z 2.0.0")});
    v2.type = "component";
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

}  // namespace

// Killed while a later package's script runs, after the upgrade of a
// component placed its files and skill folders (x replaced, y dropped, z
// new): each kind of locked run that comes next leaves everything as it
// was before the upgrade, and the same command again as it would have left
// it uninterrupted. No journal, no staging or set-aside name is left.
TEST_F(Settling, AKilledUpgradeOfAComponentIsSettledByWhicheverLockedRunComesNext) {
  Outcome upgraded = before;
  upgraded.versions["acme/comp"] = "2.0.0";
  upgraded.versions["acme/later"] = "1.0.0";
  upgraded.skills = {{"x", "dir"}, {"x/SKILL.md", "file x 2.0.0"}, {"z", "dir"}, {"z/SKILL.md", "file z 2.0.0"}};

  struct Next {
    std::string what;
    std::vector<std::string> args;
    int status;
    bool upgrades;  // ends as the uninterrupted upgrade
  };
  const std::vector<Next> nexts = {
      {"the same command", {"pkg", "install", "acme/comp@2.0.0", "acme/later"}, 0, true},
      {"an install of another package", {"pkg", "install", "acme/third"}, 0, false},
      {"an update of another package", {"pkg", "update", "acme/other"}, 0, false},
      {"an uninstall of another package", {"pkg", "uninstall", "acme/other"}, 0, false},
      {"an uninstall of a name never installed", {"pkg", "uninstall", "nothing-here"}, 1, false},
      {"ci", {"pkg", "ci"}, 0, false},
  };
  // Each killed in a copy of its own: the journal names the prefix's paths,
  // and its directories by their identity.
  each_in_a_copy(nexts.size(), [&](testsupport::Sandbox& own, std::size_t i) {
    const Next& n = nexts[i];
    SCOPED_TRACE(n.what);
    auto killed = own.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    ASSERT_TRUE(fs::exists(own.home() / ".claude" / "skills" / "z")) << "killed before the skills were placed";
    ASSERT_TRUE(exited(own.run(n.args), n.status));
    Outcome got = outcome_of(own);
    // What the next run itself changed, besides settling.
    got.versions.erase("acme/third");
    got.versions.erase("acme/other");
    for (const char* p : {"acme/third", "acme/other"})
      std::erase_if(got.modules, [&](const auto& e) { return e.first.rfind(p, 0) == 0; });
    Outcome want = n.upgrades ? upgraded : before;
    want.versions.erase("acme/other");
    std::erase_if(want.modules, [&](const auto& e) { return e.first.rfind("acme/other", 0) == 0; });
    if (n.upgrades) {
      EXPECT_EQ(got.versions, want.versions);
      EXPECT_EQ(got.skills, want.skills) << describe(got);
      EXPECT_EQ(slurp(own.prefix() / "acme" / "comp" / "README.md"), "# comp 2.0.0\n");
      EXPECT_TRUE(got.left.empty()) << describe(got);
    } else {
      EXPECT_EQ(got, want) << describe(got);
      EXPECT_EQ(slurp(own.prefix() / "acme" / "comp" / "README.md"), "# comp 1.0.0\n");
    }
  });
}

// The rename that puts .lock.json in place fails once the records are
// saved: the run ends with that error, but the packages the saved records
// name stay placed, and the next install brings the lockfile in step.
TEST_F(Settling, ALockfileThatCannotBeRenamedKeepsWhatTheSavedRecordsName) {
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitized build cannot take a preloaded library";
  testsupport::Sandbox own;
  own.copy_from(sb);
  own.env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
  own.env["VARU_FAIL_RENAME_TO"] = ".lock.json";
  auto r = own.run({"--json", "pkg", "install", "acme/comp@2.0.0", "acme/third"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_NE(r.err.find("writing .lock.json: Input/output error"), std::string::npos) << r.err;
  const Outcome got = outcome_of(own);
  EXPECT_EQ(got.versions, (std::map<std::string, std::string>{
                              {"acme/comp", "2.0.0"}, {"acme/other", "1.0.0"}, {"acme/third", "1.0.0"}}));
  EXPECT_EQ(slurp(own.prefix() / "acme" / "comp" / "README.md"), "# comp 2.0.0\n");
  EXPECT_EQ(slurp(own.prefix() / "acme" / "third" / "README.md"), "# third 1.0.0\n");
  EXPECT_EQ(slurp(own.home() / ".claude" / "skills" / "z" / "SKILL.md"), "z 2.0.0");
  EXPECT_TRUE(got.left.empty()) << describe(got);

  own.env.erase("LD_PRELOAD");
  ASSERT_TRUE(exited(own.run({"pkg", "install", "acme/comp@2.0.0", "acme/third"}), 0));
  EXPECT_EQ(read_json(own.prefix() / ".lock.json")["packages"]["acme/comp"]["version"], "2.0.0");
  EXPECT_EQ(outcome_of(own), got);
}

// Memory gone for good from the first allocation after the records are
// committed (found by halving: before it the run is taken back, from it on
// it stands): the run still ends in success and prints its one result, an
// install's as an uninstall's; what it could not tidy, the next locked run
// does, changing nothing else.
TEST_F(Settling, MemoryGoneOnceTheRecordsAreCommittedStillEndsInSuccess) {
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitized build cannot take a preloaded library";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string result;  // how the result on standard output begins
  };
  const std::vector<Case> cases = {
      {"install", {"--json", "pkg", "install", "acme/comp@2.0.0", "acme/third"}, "{\n  \"status\": \"ok\""},
      {"uninstall", {"--json", "pkg", "uninstall", "acme/comp", "acme/other"}, "{\n  \"status\": \"ok\""},
  };
  testsupport::for_each_concurrently(cases.size(), [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    auto fresh = [&] {
      auto b = std::make_unique<testsupport::Sandbox>();
      b->copy_from(sb);
      b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
      return b;
    };
    auto ref = fresh();
    ref->env["VARU_FAIL_ALLOC_COUNT"] = (ref->root() / "count").string();
    ASSERT_TRUE(exited(ref->run(c.args), 0));
    const Outcome done = outcome_of(*ref);
    std::size_t lo = 1, hi = std::stoul(slurp(ref->root() / "count")) + 1;
    // The smallest N whose run's records are committed.
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      auto b = fresh();
      b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(mid);
      b->env["VARU_FAIL_ALLOC_ON"] = "1";
      b->run(c.args);
      Outcome got = outcome_of(*b);
      got.left.clear();
      Outcome want = done;
      want.left.clear();
      if (got == want) hi = mid;
      else lo = mid + 1;
    }
    auto b = fresh();
    b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(lo);
    b->env["VARU_FAIL_ALLOC_ON"] = "1";
    b->env["VARU_FAIL_ALLOC_TRACE"] = (b->root() / "trace").string();
    const RunResult r = b->run(c.args);
    EXPECT_TRUE(exited(r, 0)) << "with every allocation from " << lo << " on failing; the first:\n"
                              << slurp(b->root() / "trace");
    EXPECT_EQ(r.out.rfind(c.result, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    b->env.erase("LD_PRELOAD");
    ASSERT_TRUE(exited(b->run({"pkg", "uninstall", "nothing-here"}), 1));
    EXPECT_EQ(outcome_of(*b), done) << describe(outcome_of(*b));
  });
}
