// The lockfile: what an install run keeps of the one before it, how it files
// entries, and how an uninstall takes packages out of it.

#include <fstream>
#include <new>

#include <gtest/gtest.h>

#include "commands/pkg/lockfile.hpp"
#include "core/fsutil.hpp"
#include "core/state.hpp"
#include "support/alloc_limit.hpp"
#include "support/env.hpp"

namespace install = commands::pkg::install;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

install::ResolvedEntry entry(const json& sent) { return install::ResolvedEntry::decode(sent); }

class LockfileTest : public ::testing::Test {
 protected:
  LockfileTest() {
    env.unset("ZEVEREV_PREFIX").set("VARU_ZIDO_PREFIX", (tmp.path() / "prefix").string());
    core::state::ensure_prefix();
  }
  void write_lock(const std::string& text) { std::ofstream(core::state::lock_path(), std::ios::trunc) << text; }
  std::string lock_text() { return core::fsutil::read_file(core::state::lock_path()); }

  ScopedEnv env;
  TempDir tmp;
};

}  // namespace

TEST_F(LockfileTest, ARunKeepsOnlyTheThreeSectionsAndFilesEachPackageOnce) {
  write_lock(R"({"note": "mine", "packages": {"acme/a": {"version": "1.0.0"}},
                 "order": ["acme/a"], "resolved": [{"name": "acme/a", "version": "1.0.0"}],
                 "generatedAt": "2020-01-01T00:00:00.000Z"})");
  install::Lockfile lock = install::Lockfile::for_run();
  const json a2 = {{"name", "acme/a"}, {"version", "2.0.0"}, {"owner", "acme"}, {"slug", "a"}};
  const json b1 = {{"name", "acme/b"}, {"version", "1.0.0"}};
  lock.add(entry(a2));
  lock.add(entry(b1));
  lock.add(entry(b1));  // a package listed twice in one run
  lock.pin(entry(a2), "sha256-aa");
  EXPECT_TRUE(lock.pins("acme/a", "2.0.0", "sha256-aa"));
  EXPECT_FALSE(lock.pins("acme/a", "2.0.0", "sha256-bb"));
  EXPECT_FALSE(lock.pins("acme/b", "1.0.0", "sha256-aa"));
  lock.save_generated();

  json saved = json::parse(lock_text());
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resolved", "order", "packages", "generatedAt"}));
  EXPECT_EQ(saved["resolved"], json::array({a2, b1}));
  EXPECT_EQ(saved["order"], json::parse(R"(["acme/a", "acme/b"])"));
  EXPECT_EQ(saved["packages"]["acme/a"].dump(),
            R"({"version":"2.0.0","type":"","owner":"acme","slug":"a","integrity":"sha256-aa","dependencies":{},)"
            R"("tarball":"","org_id":null,"dev":false,"optional":false})");
  EXPECT_NE(saved["generatedAt"], "2020-01-01T00:00:00.000Z");
}

TEST_F(LockfileTest, ARunWithoutALockfileOrWithSectionsOfTheWrongShapeStartsEmpty) {
  for (const char* before : {"", R"({"resolved": {}, "order": "acme/a"})"}) {
    SCOPED_TRACE(before);
    if (*before) write_lock(before);
    else fs::remove(core::state::lock_path());
    install::Lockfile lock = install::Lockfile::for_run();
    EXPECT_TRUE(lock.entries().empty());
    lock.add(entry(json{{"name", "acme/a"}}));
    lock.save_generated();
    json saved = json::parse(lock_text());
    EXPECT_EQ(saved["order"], json::parse(R"(["acme/a"])"));
    EXPECT_EQ(saved["packages"], json::object());
  }
}

TEST_F(LockfileTest, ForgettingTakesThePackagesOutOfEverySectionAndLeavesTheRestAsItWas) {
  // An entry without "name" is known by its owner and slug.
  write_lock(R"({"packages": {"acme/a": {}, "acme/b": {}}, "note": "mine", "order": ["acme/a", "acme/b", 7],
                 "resolved": [{"owner": "acme", "slug": "a"}, {"name": "acme/b"}],
                 "generatedAt": "2020-01-01T00:00:00.000Z"})");
  install::Lockfile::forget({"acme/a"});
  EXPECT_EQ(json::parse(lock_text()).dump(),
            json::parse(R"({"packages": {"acme/b": {}}, "note": "mine", "order": ["acme/b", 7],
                            "resolved": [{"name": "acme/b"}], "generatedAt": "2020-01-01T00:00:00.000Z"})")
                .dump());
}

// Memory running out anywhere as packages are forgotten is std::bad_alloc,
// never an end of the process (the sections it takes apart hold emptied
// entries, which the library's destructor asks memory for), and the file
// is left whole: as it was, or without the packages.
TEST_F(LockfileTest, MemoryRunningOutAsPackagesAreForgottenLeavesTheFileWhole) {
  if (!testsupport::kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is not replaced";
  const std::string before = R"({"packages": {"acme/a": {"version": "1.0.0", "dependencies": {"acme/b": "1"}},)"
                             R"( "acme/b": {"version": "1.0.0"}, "acme/c": {"version": "1.0.0"}},)"
                             R"( "order": ["acme/a", "acme/b", "acme/c"],)"
                             R"( "resolved": [{"name": "acme/a"}, {"name": "acme/b"}, {"name": "acme/c"}]})";
  write_lock(before);
  const std::set<std::string> names = {"acme/b"};
  EXPECT_EQ(testsupport::sweep_failing_allocations([&] { install::Lockfile::forget(names); },
                                                   [&](bool failed) {
                                                     const json now = json::parse(lock_text());
                                                     if (failed) return now == json::parse(before) ? 0 : 5;
                                                     return now["order"] == json::array({"acme/a", "acme/c"}) &&
                                                                    !now["packages"].contains("acme/b")
                                                                ? 0
                                                                : 4;
                                                   }),
            "");
}

TEST_F(LockfileTest, ForgettingWritesNothingWhenTheLockfileHasNoneOfThemOrCannotBeRead) {
  for (const char* before : {R"({"order":["acme/b"],"packages":{}})", "{not json", R"({"packages": []})"}) {
    SCOPED_TRACE(before);
    write_lock(before);
    install::Lockfile::forget({"acme/a"});
    EXPECT_EQ(lock_text(), before);
  }
  fs::remove(core::state::lock_path());
  install::Lockfile::forget({"acme/a"});
  EXPECT_FALSE(fs::exists(core::state::lock_path()));
}

// A package replaces the first kept entry whose "name" is its key; an entry
// without a "name" is never matched later, so each run appends it again.
TEST_F(LockfileTest, AnEntryReplacesTheFirstKeptEntryOfItsNameOnly) {
  write_lock(R"({"resolved": [{"name": "acme/a", "v": 1}, {"owner": "acme", "slug": "b"}, {"name": "acme/a", "v": 2}],
                 "order": ["acme/a", "acme/b"], "packages": {}})");
  install::Lockfile lock = install::Lockfile::for_run();
  const json unnamed_a = {{"owner", "acme"}, {"slug", "a"}, {"v", 3}};
  const json unnamed_b = {{"owner", "acme"}, {"slug", "b"}, {"v", 4}};
  lock.add(entry(unnamed_a));  // its key is acme/a: the first of that name goes
  lock.add(entry(unnamed_a));  // the second of that name now
  lock.add(entry(unnamed_a));  // none left: appended
  lock.add(entry(unnamed_b));  // no kept entry is named acme/b: appended
  lock.save_generated();
  const json saved = json::parse(lock_text());
  EXPECT_EQ(saved["resolved"], json::array({unnamed_a, {{"owner", "acme"}, {"slug", "b"}}, unnamed_a, unnamed_a,
                                            unnamed_b}));
  EXPECT_EQ(saved["order"], json::parse(R"(["acme/a", "acme/b"])"));
}
