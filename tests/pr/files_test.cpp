// The repository path a `pr create` file is proposed under, and the reading
// of the files before anything is sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/pr/pr.hpp"
#include "support/env.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using commands::pr::file_objects;
using commands::pr::repository_path;

// Covers the two steps that turn typed file names into the body of a proposal: repository_path()
// rewrites one entry into a path inside the page or throws, and file_objects() reads the entries
// into a JSON array of path and content. The path tests work on strings alone, while the reading
// tests run inside a temporary directory that the fixture makes the current one.
TEST(PrFiles, RepositoryPaths) {
  struct Case {
    const char* entry;
    const char* path;
  };
  // Leading "./" runs are dropped along with extra slashes, and backslashes become slashes. Dots
  // are judged by whole piece, so "..x" is an ordinary name.
  for (const Case& c : std::vector<Case>{{"b.md", "b.md"},
                                         {"./docs/a.md", "docs/a.md"},
                                         {"././a.md", "a.md"},
                                         {".//a.md", "a.md"},
                                         {"docs\\sub\\a.md", "docs/sub/a.md"},
                                         {".hidden/x", ".hidden/x"},
                                         {"..x/y", "..x/y"}}) {
    EXPECT_EQ(repository_path(c.entry), c.path) << c.entry;
  }
}

TEST(PrFiles, PathsOutsideThePageOrNamingNoFileAreRefused) {
  for (const char* entry :
       {"/etc/passwd", "\\abs", "..", "../x", "a/../b", "a\\..\\b", "a/..", "./../x", "a/./b", "a//b", "a/", "./",
        // The "./" goes first, so the backslash leaves a "." piece.
        ".\\a.md"}) {
    EXPECT_THROW(repository_path(entry), zido::Error) << entry;
  }
}

class PrFileReading : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "docs");
    old = fs::current_path();
    // The current directory belongs to the whole process, so the old one is saved first. The
    // relative writes below depend on this change.
    fs::current_path(dir.path());
    std::ofstream("docs/a.md") << "alpha";
    std::ofstream("b.md") << "";
  }
  // Runs before the members are destroyed, so the process has already left the directory when
  // `dir` goes away.
  void TearDown() override { fs::current_path(old); }
  testsupport::TempDir dir;
  fs::path old;
};

TEST_F(PrFileReading, ReadsEveryEntryInOrder) {
  // Two spellings of one file give two objects with the same path: duplicates are kept. The
  // ordered JSON type keeps "path" ahead of "content" in the dump.
  nlohmann::ordered_json files = file_objects({"./docs/a.md", "b.md", "docs/a.md"});
  EXPECT_EQ(files.dump(), R"([{"path":"docs/a.md","content":"alpha"},{"path":"b.md","content":""},)"
                          R"({"path":"docs/a.md","content":"alpha"}])");
  EXPECT_EQ(file_objects({}).dump(), "[]");
}

TEST_F(PrFileReading, ErrorsNameTheEntryAsTyped) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
  // invalid.
  std::ofstream("bin.md") << std::string("\xC3\x28", 2);
  fs::create_symlink("docs", "link-to-dir");
  fs::create_symlink("docs/a.md", "link-to-file");
  EXPECT_EQ(file_objects({"link-to-file"})[0]["content"], "alpha");
  struct Case {
    const char* entry;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{"missing.md", "file not found: missing.md"},
                                         {"docs", "file not found: docs"},
                                         {"link-to-dir", "file not found: link-to-dir"},
                                         {"bin.md", "bin.md is not UTF-8 text; PRs carry text file contents"}}) {
    try {
      file_objects({"b.md", c.entry});
      // Without this, a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << c.entry;
    } catch (const zido::Error& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
}

}  // namespace
