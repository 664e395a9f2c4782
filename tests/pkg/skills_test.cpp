// Component skill delivery into the agents' skills directory.

#include <fstream>
#include <functional>
#include <new>

#include <gtest/gtest.h>

#include "commands/pkg/install.hpp"
#include "support/alloc_limit.hpp"
#include "support/env.hpp"
#include "support/page_tree.hpp"

namespace install = commands::pkg::install;
namespace fs = std::filesystem;
using testsupport::TempDir;
using V = std::vector<std::string>;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SkillsFixture : ::testing::Test {
  TempDir dir;
  fs::path module() const { return dir / "module"; }
  fs::path root() const { return dir / "home" / ".claude" / "skills"; }
  void ship(const std::string& name, const std::string& body = "skill") {
    write(module() / "skills" / name / "SKILL.md", body);
  }
};

}  // namespace

TEST_F(SkillsFixture, FirstDeliveryCopiesEverySkillAndReportsThemSorted) {
  ship("b");
  ship("a");
  write(module() / "skills" / "readme-only" / "README.md", "not a skill");
  fs::create_directories(module() / "skills" / "dir-skill" / "SKILL.md");  // a folder, not a file
  write(module() / "skills" / "a" / "ref" / "notes.txt", "deep");

  EXPECT_EQ(install::component_skill_names(module()), (V{"a", "b"}));
  auto out = install::reconcile_component_skills(module(), root(), {});
  EXPECT_EQ(out.delivered, (V{"a", "b"}));
  EXPECT_TRUE(out.collisions.empty());
  EXPECT_TRUE(out.removed.empty());
  EXPECT_EQ(read(root() / "a" / "ref" / "notes.txt"), "deep");

  auto hints = install::skill_reconcile_hints("acme/kit", out);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].code, "SKILLS_DELIVERED");
  EXPECT_EQ(hints[0].message, "acme/kit installed 2 skill(s) to ~/.claude/skills: a, b");
}

TEST_F(SkillsFixture, AStrangersFolderIsACollisionLeftAloneAndNeverRecorded) {
  ship("mine");
  ship("taken", "package copy");
  write(root() / "taken" / "SKILL.md", "user's own");
  auto out = install::reconcile_component_skills(module(), root(), {});
  EXPECT_EQ(out.delivered, (V{"mine"}));
  EXPECT_EQ(out.collisions, (V{"taken"}));
  EXPECT_EQ(read(root() / "taken" / "SKILL.md"), "user's own");

  auto hints = install::skill_reconcile_hints("acme/kit", out);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].code, "SKILL_COLLISION");
  EXPECT_EQ(hints[0].message, "skill 'taken' already exists and wasn't delivered by acme/kit; left it untouched");
  EXPECT_EQ(hints[1].code, "SKILLS_DELIVERED");
}

TEST_F(SkillsFixture, ALaterVersionReplacesItsOwnFoldersAndWithdrawsDroppedOnes) {
  ship("keep", "v2");
  write(root() / "keep" / "SKILL.md", "v1");
  write(root() / "keep" / "user-added.txt", "lost on replacement");
  write(root() / "dropped" / "SKILL.md", "v1");
  // "gone" was delivered before and deleted by the user since: copied again.
  ship("gone");
  auto out = install::reconcile_component_skills(module(), root(), {"keep", "dropped", "gone"});
  EXPECT_EQ(out.delivered, (V{"gone", "keep"}));
  EXPECT_EQ(out.removed, (V{"dropped"}));
  EXPECT_EQ(read(root() / "keep" / "SKILL.md"), "v2");
  EXPECT_FALSE(fs::exists(root() / "keep" / "user-added.txt"));
  EXPECT_FALSE(fs::exists(root() / "dropped"));

  auto hints = install::skill_reconcile_hints("k", out);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[1].message, "k removed 1 skill(s) this version dropped: dropped");
}

TEST_F(SkillsFixture, NoSkillsFolderWithdrawsEverythingDeliveredBefore) {
  fs::create_directories(module());
  write(root() / "old" / "SKILL.md", "x");
  auto out = install::reconcile_component_skills(module(), root(), {"old"});
  EXPECT_TRUE(out.delivered.empty());
  EXPECT_EQ(out.removed, (V{"old"}));
  EXPECT_FALSE(fs::exists(root() / "old"));
}

TEST_F(SkillsFixture, ALinkedFileIsCopiedAsContentALinkedFolderFailsTheDelivery) {
  ship("s");
  write(dir / "elsewhere.txt", "linked content");
  fs::create_symlink(dir / "elsewhere.txt", module() / "skills" / "s" / "extra.txt");
  auto out = install::reconcile_component_skills(module(), root(), {});
  EXPECT_EQ(out.delivered, (V{"s"}));
  EXPECT_FALSE(fs::is_symlink(root() / "s" / "extra.txt"));
  EXPECT_EQ(read(root() / "s" / "extra.txt"), "linked content");

  // A copy that fails leaves the root as it was: the earlier copy stays,
  // and nothing half copied sits beside it.
  ship("t");
  fs::create_directories(dir / "folder");
  fs::create_directory_symlink(dir / "folder", module() / "skills" / "s" / "linked-dir");
  const auto before = testsupport::snapshot(root());
  EXPECT_THROW(install::reconcile_component_skills(module(), root(), {"s"}), zido::Error);
  EXPECT_EQ(testsupport::snapshot(root()), before);
}

// What a claim on a folder compares: any change the user makes shows.
TEST_F(SkillsFixture, TheDigestOfAFolderChangesWithAnythingInIt) {
  ship("s", "body");
  write(module() / "skills" / "s" / "ref" / "a.md", "a");
  auto out = install::reconcile_component_skills(module(), root(), {});
  ASSERT_EQ(out.delivered, (V{"s"}));
  const auto placed = install::skill_digest(root() / "s");
  ASSERT_TRUE(placed);
  EXPECT_EQ(install::skill_digest(module() / "skills" / "s"), placed) << "a copy holds the same";

  struct Change {
    std::string what;
    std::function<void(const fs::path&)> make;
    bool readable;  // still a folder a delivery could have made
  };
  const std::vector<Change> changes = {
      {"a file added", [](const fs::path& f) { write(f / "mine.md", ""); }, true},
      {"an empty folder added", [](const fs::path& f) { fs::create_directories(f / "notes"); }, true},
      {"a file's content", [](const fs::path& f) { write(f / "SKILL.md", "bodY"); }, true},
      {"a file renamed", [](const fs::path& f) { fs::rename(f / "ref" / "a.md", f / "ref" / "b.md"); }, true},
      {"a file moved up", [](const fs::path& f) { fs::rename(f / "ref" / "a.md", f / "a.md"); }, true},
      {"a link added", [](const fs::path& f) { fs::create_symlink("SKILL.md", f / "link.md"); }, false},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir / "copy";
    fs::remove_all(copy);
    install::copy_dir_all(root() / "s", copy);
    ASSERT_EQ(install::skill_digest(copy), placed);
    c.make(copy);
    const auto now = install::skill_digest(copy);
    EXPECT_EQ(now.has_value(), c.readable);
    EXPECT_NE(now, placed);
  }
}

// A delivery of an install run that fails part-way takes back what it did:
// the folders it placed go, with the journal's claims on them, and those
// it set aside come back. Here the second skill cannot take its place: the
// name its folder waits under while it is replaced is one byte too long.
TEST_F(SkillsFixture, AFailedDeliveryTakesBackWhatItDid) {
  auto env = testsupport::ScopedEnv();
  env.set("ZEVEREV_PREFIX", (dir / "prefix").string());
  const std::string pid = std::to_string(::getpid());
  // "." + name + ".tmp-old-" + pid is 256 bytes; "." + name + ".tmp-" + pid fits.
  const std::string second = "b" + std::string(245 - pid.size(), 'x');
  ship("a");
  ship(second, "new");
  write(root() / second / "SKILL.md", "old");
  const auto before = testsupport::snapshot(root());

  install::SkillChanges changes(root());
  const install::SkillDelivery run{"acme/kit", {"sha256-x", "2025-01-01T00:00:00.000000000Z"}, &changes};
  EXPECT_THROW(install::reconcile_component_skills(module(), root(), {second}, &run), zido::Error);
  EXPECT_EQ(testsupport::snapshot(root()), before);
  EXPECT_EQ(changes.size(), 0u);
  // A folder of the user's that holds what the package placed as a is not
  // the package's: the claim on a went with it.
  install::copy_dir_all(module() / "skills" / "a", root() / "a");
  EXPECT_EQ(install::claimed_skills("acme/kit", {"a", second}, root()), V{});
}

// Memory running out anywhere in a delivery that replaces one folder and
// places another, its journal lines included, is std::bad_alloc, never an
// end of the process; and the delivery has taken itself back.
TEST_F(SkillsFixture, MemoryRunningOutAnywhereInADeliveryIsAnErrorAndTakenBack) {
  if (!testsupport::kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is not replaced";
  auto env = testsupport::ScopedEnv();
  env.set("ZEVEREV_PREFIX", (dir / "prefix").string());
  ship("a", "new");
  ship("b");
  write(root() / "a" / "SKILL.md", "old");
  const auto before = testsupport::snapshot(root());
  // 4: the delivery placed the wrong folders; 5: it was not taken back.
  EXPECT_EQ(testsupport::sweep_failing_allocations(
                [&] {
                  install::SkillChanges changes(root());
                  const install::SkillDelivery run{"acme/kit", {"sha256-x", "2025-01-01T00:00:00.000000000Z"}, &changes};
                  install::reconcile_component_skills(module(), root(), {"a"}, &run);
                },
                [&](bool failed) {
                  if (!failed) return read(root() / "a" / "SKILL.md") == "new" && fs::exists(root() / "b") ? 0 : 4;
                  return testsupport::snapshot(root()) == before ? 0 : 5;
                }),
            "");
}

TEST_F(SkillsFixture, NamesFromAnEditedStateFileNeverReachOutsideTheRoot) {
  write(dir / "home" / ".claude" / "precious" / "SKILL.md", "x");
  write(dir / "victim" / "data.txt", "x");
  fs::create_directories(module());
  install::remove_delivered_skills(root(), {"../precious", "/" + (dir / "victim").string(), ".."});
  auto out = install::reconcile_component_skills(module(), root(), {"../precious"});
  (void)out;
  EXPECT_TRUE(fs::exists(dir / "home" / ".claude" / "precious" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(dir / "victim" / "data.txt"));
}

TEST(SkillsRoot, IsUnderTheHomeDirectory) {
  auto env = testsupport::ScopedEnv();
  env.set("HOME", "/home/someone");
  EXPECT_EQ(install::user_skills_root(), fs::path("/home/someone/.claude/skills"));
}
