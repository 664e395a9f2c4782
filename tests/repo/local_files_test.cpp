// The local side of repository transfers: which files a push collects, which
// words count as a page reference, which registry paths may be written, and
// the staged writes that never leave a half-written file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/repo/internal.hpp"
#include "commands/repo/repo.hpp"
#include "core/fsutil.hpp"
#include "core/staged_file.hpp"
#include "support/env.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
using commands::repo::looks_like_ref;
using core::fsutil::StagedFile;
using commands::repo::unsafe_path_reason;
using commands::repo::walk_dir;

namespace {

// Gives each test its own directory and makes it the working directory, so a relative name handed
// to the code under test and an absolute path built from `root` reach the same file.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd = fs::current_path();
    fs::current_path(root);
  }
  // The working directory belongs to the whole process, so it is put back here, before the
  // fixture's members are destroyed and before another test starts.
  void TearDown() override { fs::current_path(old_cwd); }
  // The stream is a temporary: it is flushed and closed at the end of its statement, so the
  // content can be read back as soon as this returns.
  void write(const fs::path& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Comparing as a set makes the tests independent of the order in which the walk meets the files.
  // A set would also hide a file collected twice, hence the size check against the raw list.
  std::set<std::string> walked(const fs::path& dir) {
    std::vector<fs::path> out;
    walk_dir(dir, out);
    std::set<std::string> names;
    for (const auto& p : out) names.insert(p.string());
    EXPECT_EQ(names.size(), out.size()) << "a file was collected twice";
    return names;
  }
  // Lists the direct entries of `dir`, dot names included, so a staging file left beside its
  // target shows up whatever it is called. Sorted because directory iteration has no fixed order.
  std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testsupport::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  const fs::path root = dir.path();
  fs::path old_cwd;
};

}  // namespace

TEST_F(TempDir, WalkSkipsDotNamesModulesAndTarballs) {
  write("site/index.md", "i");
  write("site/docs/a.md", "a");
  write("site/.env", "secret");
  write("site/.git/config", "g");
  write("site/.cache/x", "c");
  write("site/node_modules/m/index.js", "m");
  write("site/dist.tgz", "t");
  write("site/docs/deep/b.bin", std::string("\0\xff", 2));
  EXPECT_EQ(walked("site"), (std::set<std::string>{"site/index.md", "site/docs/a.md", "site/docs/deep/b.bin"}));
  // The skip rules test names met while walking, not the directory named.
  EXPECT_EQ(walked("site/.git"), (std::set<std::string>{"site/.git/config"}));
  // Results keep the prefix as it was given: "./site/docs" is not shortened to "site/docs".
  EXPECT_EQ(walked("./site/docs"), (std::set<std::string>{"./site/docs/a.md", "./site/docs/deep/b.bin"}));
}

TEST_F(TempDir, WalkFollowsLinksInsideButNotOutOrRound) {
  write("outside/secret.txt", "s");
  write("site/real/a.md", "a");
  fs::create_directory_symlink(root / "outside", root / "site/out-dir");
  fs::create_symlink(root / "outside/secret.txt", root / "site/out-file.txt");
  // Points back at an ancestor of itself, so a walk that followed it blindly would go round
  // through site/real/loop/real/loop.
  fs::create_directory_symlink(root / "site", root / "site/real/loop");
  // A relative target is resolved from the directory holding the link, so "real" means site/real
  // here.
  fs::create_directory_symlink("real", root / "site/alias");
  fs::create_symlink("real/a.md", root / "site/a-link.md");
  fs::create_symlink("missing", root / "site/broken.md");

  std::set<std::string> got = walked("site");
  // The same a.md is expected under three names: a link that stays inside is collected under its
  // own path, even when its target is collected too. Both links to `outside`, the loop and the
  // broken link add nothing.
  EXPECT_EQ(got, (std::set<std::string>{"site/real/a.md", "site/alias/a.md", "site/a-link.md"}));
}

TEST_F(TempDir, WalkOfAMissingDirectoryFindsNothing) { EXPECT_TRUE(walked("nope").empty()); }

TEST_F(TempDir, ReferenceWords) {
  struct Case {
    const char* word;
    bool is_ref;
  };
  // None of these exist on disk, so the form alone decides: exactly one slash, text on both sides
  // of it, and no dot in either piece.
  for (Case c : {Case{"owner/notes", true}, Case{"docs/a.md", false}, Case{"a/b/c", false}, Case{"/notes", false},
                 Case{"owner/", false}, Case{"notes", false}, Case{"o.wner/notes", false}}) {
    EXPECT_EQ(looks_like_ref(c.word), c.is_ref) << c.word;
  }
  // "acme/site" has the same form as the accepted "owner/notes"; it is refused only because the
  // word, taken relative to the working directory, now names a directory.
  write("acme/site/x", "x");
  EXPECT_FALSE(looks_like_ref("acme/site")) << "an existing local path is never a reference";
}

TEST(RegistryPaths, UnsafeOnesAreRefused) {
  // A "." or ".." piece is refused wherever it stands, even in "a/..", which would not climb above
  // the starting point.
  for (const char* bad : {"", "/etc/passwd", ".", "..", "../x", "docs/../../x", "a/..", "a/./b"}) {
    EXPECT_TRUE(unsafe_path_reason(bad).has_value()) << bad;
  }
  // The explicit length keeps the zero byte; as a plain C string this would end after "a" and test
  // an acceptable name.
  EXPECT_TRUE(unsafe_path_reason(std::string("a\0b", 3)).has_value());
  // Dots matter only when they are the whole piece, so "..hidden" and "a/..." pass, as does the
  // empty piece in "docs//x".
  for (const char* good : {"a.md", "docs/a b.md", "docs//x", "..hidden", "a/...", ".env"}) {
    EXPECT_FALSE(unsafe_path_reason(good).has_value()) << good;
  }
}

TEST(RegistryPaths, FileAddressEncodesPiecesAndRefusesDotParts) {
  EXPECT_EQ(commands::repo::file_address("docs/a b.md"), "docs/a%20b.md");
  EXPECT_EQ(commands::repo::file_address("docs//a b.md"), "docs//a%20b.md");
  // Left raw, "?" would start a query and "#" a fragment, cutting the name short in the address.
  EXPECT_EQ(commands::repo::file_address("q?#.md"), "q%3F%23.md");
  EXPECT_THROW(commands::repo::file_address("../other/x"), zido::Error);
  EXPECT_THROW(commands::repo::file_address("a/./b"), zido::Error);
}

TEST_F(TempDir, StagedFileAppearsWholeOrNotAtAll) {
  write("keep.txt", "old");
  {
    // The inner scope ends the object's life before the checks, so they see what its destructor
    // leaves.
    StagedFile f(root / "keep.txt");
    ASSERT_TRUE(f.write("new-but-", 8));
    // Dropped without commit: the old content stays, nothing is left over.
  }
  EXPECT_EQ(read(root / "keep.txt"), "old");
  EXPECT_EQ(leftovers(root), (std::vector<std::string>{"keep.txt"}));

  {
    StagedFile f(root / "keep.txt");
    ASSERT_TRUE(f.write("new", 3));
    f.commit();
  }
  EXPECT_EQ(read(root / "keep.txt"), "new");
  EXPECT_EQ(leftovers(root), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(TempDir, StagedFileKeepsThePermissionsOfTheFileItReplaces) {
  write("run.sh", "old");
  fs::permissions(root / "run.sh", fs::perms(0750));
  // Still alive during the checks below: the new content and the mode must be in place once
  // commit() returns, not only after destruction.
  StagedFile f(root / "run.sh");
  ASSERT_TRUE(f.write("new", 3));
  f.commit();
  EXPECT_EQ(read(root / "run.sh"), "new");
  EXPECT_EQ(fs::status(root / "run.sh").permissions(), fs::perms(0750));
}

TEST_F(TempDir, StagedFileReplacesALinkInsteadOfWritingThroughIt) {
  write("target.txt", "untouched");
  fs::create_symlink(root / "target.txt", root / "link.txt");
  StagedFile f(root / "link.txt");
  ASSERT_TRUE(f.write("x", 1));
  f.commit();
  EXPECT_EQ(read(root / "target.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(root / "link.txt"));
  EXPECT_EQ(read(root / "link.txt"), "x");
}

// A failure says which file or directory it was about, not only the system's
// text; a staged file that cannot take its place leaves nothing behind.
TEST_F(TempDir, FailuresNameThePath) {
  // Turns the outcome into text so one comparison covers both cases: a call that wrongly succeeds
  // yields "no error" and fails the match.
  auto error_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const zido::Error& e) {
      return e.display();
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of([&] { StagedFile f(root / "none" / "x.txt"); }),
            "writing " + (root / "none" / "x.txt").string() + ": No such file or directory (os error 2)");

  write("d/inside.txt", "i");
  EXPECT_EQ(error_of([&] {
              StagedFile f(root / "d");
              f.commit();
            }),
            "writing " + (root / "d").string() + ": Is a directory (os error 21)");
  // Also shows that the failed write under "none" did not create that directory.
  EXPECT_EQ(leftovers(root), (std::vector<std::string>{"d"}));

  write("f", "a file");
  EXPECT_EQ(error_of([&] { core::fsutil::create_dirs(root / "f" / "sub"); }),
            "creating " + (root / "f" / "sub").string() + ": Not a directory (os error 20)");
}

TEST_F(TempDir, CreatedDirectoriesAreUndoneWhenStillEmpty) {
  write("a/existing.txt", "e");
  auto created = core::fsutil::create_dirs(root / "a/b/c");
  // Only the directories this call made are returned, parents first; "a" was there before and is
  // left out, so undoing cannot touch it. "a/b" becomes empty only once "a/b/c" is gone.
  EXPECT_EQ(created, (std::vector<fs::path>{root / "a/b", root / "a/b/c"}));
  core::fsutil::remove_created_dirs(created);
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_TRUE(fs::exists(root / "a/existing.txt"));
}
