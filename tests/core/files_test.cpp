#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fsutil.hpp"
#include "core/ignore.hpp"
#include "core/tarball.hpp"
#include "helpers.hpp"
#include "support/file_kinds.hpp"

namespace fs = std::filesystem;
namespace tb = core::tarball;
using coretest::manifest_of;
using coretest::write_file;
using json = nlohmann::ordered_json;
using Files = std::vector<std::string>;

namespace {

// A package directory with these files (empty content) and these ignore files.
struct Package {
  coretest::TempDir dir;
  explicit Package(const Files& files, const std::string& gitignore = "", const std::string& ovikignore = "") {
    for (const auto& f : files) write_file(dir / f, "");
    if (!gitignore.empty()) write_file(dir / ".gitignore", gitignore);
    if (!ovikignore.empty()) write_file(dir / ".ovikignore", ovikignore);
  }
  Files collect(const json& manifest = json::object()) const {
    return tb::collect_files(dir.path(), manifest_of(manifest));
  }
};

Files without_ignore_files(Files files) {
  std::erase(files, ".gitignore");
  return files;
}

}  // namespace

TEST(IgnoreRules, Cases) {
  struct Case {
    std::string rules;
    std::string path;
    bool is_dir;
    bool excluded;
  } cases[] = {
      {"*.log", "a.log", false, true},
      {"*.log", "sub/a.log", false, true},
      {"*.log\n!keep.log", "keep.log", false, false},
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"/dist", "dist", true, true},
      {"/dist", "sub/dist", true, false},
      {"dist", "sub/dist", true, true},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "docs/sub/b.md", false, false},
      {"docs/*.md", "x/docs/a.md", false, false},
      {"**/tmp", "tmp", true, true},
      {"**/tmp", "a/b/tmp", true, true},
      {"**/tmp", "xtmp", true, true},  // the stars swallow the slash
      {"a?c", "abc", false, true},
      {"a?c", "a/c", false, false},
      {"a.c", "abc", false, false},   // the point is literal
      {"f(1)+[2]", "f(1)+[2]", false, true},
      {"README.md", "README.md", false, false},  // protected at the top
      {"README.md", "sub/README.md", false, true},
      {"*", "readme.public.html", false, false},
      {"*", "Readme.private.MD", false, false},
      {"*", "readme.txt", false, true},
      {"# comment\n\n!\n/\n", "anything", false, false},
      {"  lead", " lead", false, false},  // leading blanks belong to the pattern
      {"  lead", "  lead", false, true},
      {"trail   \r", "trail", false, true},
      {"sub/", "sub/file", false, false},  // directory rules skip files
      // Two stars take every character, a line feed too; one star and "?" stop only at "/".
      {"private/**", "private/a\nb", false, true},
      {"private/**", "private/x/\n", false, true},
      {"private/**", "private\n/x", false, false},
      {"a*b", "a\nb", false, true},
      {"a?b", "a\nb", false, true},
      {"a?b", "a\xC3\xA9" "b", false, true},  // "?" is one character, not one byte
      // A component that makes a backtracking matcher give up does not hide a
      // later one that matches.
      {"*a*a*a*a*a*a*a*a*a*a*a*b", std::string(300, 'a') + "/aaaaaaaaaaab", false, true},
  };
  for (const auto& c : cases) {
    auto rules = core::ignore::parse_rules(c.rules);
    EXPECT_EQ(core::ignore::is_excluded(rules, c.path, c.is_dir), c.excluded) << c.rules << " / " << c.path;
  }
  EXPECT_FALSE(core::ignore::is_excluded({}, "anything", false));
}

// An ignore file is read only when it is a regular file or a link to one:
// anything else gives no rules, as a missing file does, and is never opened
// (a pipe would wait for ever, /dev/zero never end).
TEST(IgnoreFiles, OnlyARegularFileOrALinkToOneGivesRules) {
  using testsupport::FileKind;
  for (const char* name : {".gitignore", ".ovikignore"}) {
    for (FileKind kind : testsupport::all_file_kinds()) {
      SCOPED_TRACE(std::string(name) + " / " + testsupport::label(kind));
      Package p({"keep.txt", "drop.log"});
      testsupport::make_file_kind(p.dir / name, kind, "*.log\n");
      const bool regular = kind == FileKind::Regular || kind == FileKind::LinkToRegular;
      EXPECT_EQ(core::fsutil::read_regular_file(p.dir / name),
                regular ? std::optional<std::string>("*.log\n") : std::nullopt);
      EXPECT_EQ(core::ignore::load_rules(p.dir.path()).size(), regular ? 1u : 0u);
      const Files files = p.collect();
      EXPECT_EQ(std::count(files.begin(), files.end(), "drop.log"), regular ? 0 : 1);
      EXPECT_EQ(std::count(files.begin(), files.end(), "keep.txt"), 1);
    }
  }
  // Text that is not UTF-8 gives no rules either.
  Package p({"drop.log"}, "*.log\n\xff\n");
  EXPECT_TRUE(core::ignore::load_rules(p.dir.path()).empty());
}

// An ignore file too long to read is refused by its length, naming it,
// before a byte is read: never taken for one that gives no rules, which
// would ship what it leaves out.
TEST(IgnoreFiles, OneTooLongToReadIsRefusedNamingIt) {
  for (const char* name : {".gitignore", ".ovikignore"}) {
    SCOPED_TRACE(name);
    Package p({"keep.txt", "private.txt"});
    write_file(p.dir / name, "private.txt\n");
    ASSERT_EQ(::truncate((p.dir / name).c_str(), off_t{100} << 30), 0);
    const std::string refusal =
        std::string(name) + ": larger than 32 MiB, the most this program reads of a package's text file";
    EXPECT_EQ(coretest::error_of([&] { core::ignore::load_rules(p.dir.path()); }), refusal);
    EXPECT_EQ(coretest::error_of([&] { p.collect(); }), refusal);
  }
}

TEST(FileSelection, WalkIsSortedAndSkipsNeverShippedNames) {
  Package p({"b.txt", "a/z.js", "a/b.js", "B.txt", "node_modules/x/index.js", ".git/config", ".zeverev/state",
             ".zeverev-build/out", "sub/.git/HEAD", "old-1.0.0.tgz", "sub/x.tgz", ".ovikignore-not", "a b/c d"});
  write_file(p.dir / ".ovikignore", "");
  fs::create_symlink("b.txt", p.dir / "link.txt");
  fs::create_directory_symlink("a", p.dir / "linkdir");
  EXPECT_EQ(p.collect(), (Files{".ovikignore-not", "B.txt", "a/b.js", "a/z.js", "a b/c d", "b.txt"}));
  // Two runs agree.
  EXPECT_EQ(p.collect(), p.collect());
}

TEST(FileSelection, GitignoreThenOvikignore) {
  Package p({"keep.log", "drop.log", "src/x.log", "main.js"}, "*.log\n", "!keep.log\n");
  EXPECT_EQ(without_ignore_files(p.collect()), (Files{"keep.log", "main.js"}));
}

TEST(FileSelection, ExcludedDirectoryIsNotEntered) {
  Package p({"build/a.js", "build/keep.js", "src/build", "main.js"}, "build/\n!build/keep.js\n");
  EXPECT_EQ(without_ignore_files(p.collect()), (Files{"main.js", "src/build"}));
}

TEST(FileSelection, StarLeavesProtectedFiles) {
  Package p({"LICENSE", "README.md", "package.json", "readme.private.md", "index.js", "docs/README.md"}, "*\n");
  EXPECT_EQ(p.collect(), (Files{"LICENSE", "README.md", "package.json", "readme.private.md"}));
}

TEST(FileSelection, Whitelist) {
  Package p({"LICENSE", "package.json", "src/a/b.js", "src/c.js", "lib/d.js", "readme.md", "x.ts"});
  EXPECT_EQ(p.collect(json{{"files", {"src/**"}}}),
            (Files{"LICENSE", "package.json", "readme.md", "src/a/b.js", "src/c.js"}));
  // "src" alone names no file.
  EXPECT_EQ(p.collect(json{{"files", {"src"}}}), (Files{"LICENSE", "package.json", "readme.md"}));
  // Non-text elements are ignored; "*" stays within one level.
  EXPECT_EQ(p.collect(json{{"files", {5, "*.ts", "src/*.js"}}}),
            (Files{"LICENSE", "package.json", "readme.md", "src/c.js", "x.ts"}));
  // An entry written from the package directory names the same files.
  EXPECT_EQ(p.collect(json{{"files", {"./src/**", ".//x.ts"}}}),
            (Files{"LICENSE", "package.json", "readme.md", "src/a/b.js", "src/c.js", "x.ts"}));
  // An empty whitelist keeps only what is protected.
  EXPECT_EQ(p.collect(json{{"files", json::array()}}), (Files{"LICENSE", "package.json", "readme.md"}));
  // Not an array: no whitelist.
  EXPECT_EQ(p.collect(json{{"files", "src/**"}}).size(), 7u);
}

TEST(FileSelection, WhitelistReAddsNamesTheWalkSkipped) {
  Package p({"real.json", "index.js"}, "README.md\n");
  fs::create_symlink("real.json", p.dir / "package.json");
  write_file(p.dir / "README.md", "");
  // The walk never follows a link, so without a whitelist it is missing.
  EXPECT_EQ(without_ignore_files(p.collect()), (Files{"README.md", "index.js", "real.json"}));
  EXPECT_EQ(p.collect(json{{"files", {"index.js"}}}), (Files{"README.md", "index.js", "package.json"}));
}

TEST(FileSelection, TempPathNamesProcessAndPurpose) {
  coretest::TempDir tmp;
  testsupport::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  auto p = tb::temp_path("files.txt");
  EXPECT_EQ(p.parent_path(), tmp.path());
  std::string prefix = "varu-wiki-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(p.filename().string().rfind(prefix, 0), 0u);
  EXPECT_TRUE(p.filename().string().ends_with("-files.txt"));
  EXPECT_FALSE(fs::exists(p));

  auto f = tb::make_temp_file("list", ".txt");
  ::close(f.fd);
  EXPECT_EQ(f.path.filename().string().rfind(prefix, 0), 0u);
  EXPECT_EQ((fs::status(f.path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto g = tb::make_temp_file("list", ".txt");
  ::close(g.fd);
  EXPECT_NE(f.path, g.path);
  auto d = tb::make_temp_dir("stage");
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_EQ((fs::status(d).permissions() & fs::perms::all), fs::perms::owner_all);
}
