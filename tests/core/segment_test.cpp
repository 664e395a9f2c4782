/*
 * Holds the rules for single segments and for whole paths to tables of values and reasons. The
 * judging functions return no value when the input is acceptable and otherwise the reason as text;
 * the require functions throw instead. The rules differ in strictness, so a value accepted by one
 * can be refused by another.
 */
#include "core/segment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/error.hpp"

namespace {

using core::segment::path_problem;
using core::segment::problem;

// Only the exact names "." and ".." are refused: "..." and ".hidden" pass. The value is a
// std::string built with its length, because from a plain literal "a\0b" would end at the NUL and
// be tested as "a".
TEST(Segment, JudgesOneSegment) {
  struct Case {
    std::string value;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"tools", std::nullopt},
      {"1.2.0", std::nullopt},
      {"...", std::nullopt},
      {".hidden", std::nullopt},
      {"a b", std::nullopt},
      {"", "is empty"},
      {".", "is '.'"},
      {"..", "is '..'"},
      {"a/b", "contains '/'"},
      {"/", "contains '/'"},
      {std::string("a\0b", 3), "contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem(c.value), c.why) << "value: " << c.value;
}

// Faults of the whole path are named first, so "/a" is absolute rather than a path with an empty
// piece. Otherwise the reason for the piece is put after "has a piece that"; the slash at the end
// of "a/" leaves an empty last piece.
TEST(Segment, JudgesEveryPieceOfAPath) {
  struct Case {
    std::string path;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"a", std::nullopt},
      {"docs/guide.md", std::nullopt},
      {"", "is empty"},
      {"/a", "is absolute"},
      {"a/", "has a piece that is empty"},
      {"a//b", "has a piece that is empty"},
      {"./a", "has a piece that is '.'"},
      {"a/../b", "has a piece that is '..'"},
      {"..", "has a piece that is '..'"},
      {std::string("a/\0", 3), "has a piece that contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_problem(c.path), c.why) << "path: " << c.path;
}

// A slash and a NUL pass here, though not as a plain segment, since percent-encoding turns them
// into escapes. It leaves dots as they are, and URL handling resolves "." and ".." away as path
// steps.
TEST(Segment, EncodedSegmentsRefuseOnlyWhatAddressesAnotherRoute) {
  struct Case {
    std::string value;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"1.2.0", std::nullopt}, {"a/b", std::nullopt}, {std::string("a\0b", 3), std::nullopt}, {"..a", std::nullopt},
      {"", "is empty"},        {".", "is '.'"},       {"..", "is '..'"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::segment::encoded_problem(c.value), c.why) << "value: " << c.value;
}

TEST(Segment, ThePathRulesSideBySide) {
  // strict: a path written or deleted as given; local: joined under a
  // directory on disk; route: only read through a request.
  struct Case {
    std::string path;
    std::optional<std::string> strict, local, route;
  };
  // Stands for "no problem" in the table's columns.
  const std::optional<std::string> ok;
  // The row "/.." shows the difference: strict and local stop at the leading slash, while route
  // passes over the empty piece before it and refuses the "..". Pieces that are "." or ".." are
  // refused by all three.
  const Case cases[] = {
      {"docs/a.md", ok, ok, ok},
      {"a//b", "has a piece that is empty", ok, ok},
      {"a/", "has a piece that is empty", ok, ok},
      {"", "is empty", "is empty", ok},
      {"/a", "is absolute", "is absolute", ok},
      {"a/./b", "has a piece that is '.'", "has a piece that is '.'", "has a piece that is '.'"},
      {"../x", "has a piece that is '..'", "has a piece that is '..'", "has a piece that is '..'"},
      {"/..", "is absolute", "is absolute", "has a piece that is '..'"},
      {std::string("a\0", 2), "has a piece that contains a NUL byte", "has a piece that contains a NUL byte", ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_problem(c.path), c.strict) << "path: " << c.path;
    EXPECT_EQ(core::segment::local_path_problem(c.path), c.local) << "path: " << c.path;
    EXPECT_EQ(core::segment::route_problem(c.path), c.route) << "path: " << c.path;
  }
}

// A relative local path is sent as a repository path by one rule: its
// leading "./" pieces go, each with the slashes after it, then every
// backslash turns into a slash. Nothing else changes; what is left is
// judged where it is sent.
TEST(Segment, ALocalPathAsTheRepositoryNamesIt) {
  struct Case {
    const char* local;
    const char* repo;
  };
  // In ".///.//docs/a.md" the first step takes ".///", the second ".//", and docs/a.md is left.
  // "./" alone becomes empty, and a "./" further in, as in "a/./b.md", stays.
  for (const Case& c : {Case{"a.md", "a.md"}, Case{"./a.md", "a.md"}, Case{"././a.md", "a.md"},
                        Case{".//a.md", "a.md"}, Case{".///.//docs/a.md", "docs/a.md"}, Case{"./", ""},
                        Case{"docs//a.md", "docs//a.md"}, Case{"a/./b.md", "a/./b.md"}, Case{"../a.md", "../a.md"},
                        Case{".hidden/x", ".hidden/x"}, Case{"win\\dir\\a.md", "win/dir/a.md"},
                        // The "./" goes before the backslash turns.
                        Case{".\\a.md", "./a.md"}}) {
    EXPECT_EQ(core::segment::repository_path(c.local), c.repo) << c.local;
  }
}

TEST(Segment, RequireNamesTheThingAndItsValue) {
  try {
    core::segment::require("..", "version");
    // Without this a call that threw nothing would pass unnoticed, as the message is compared only
    // in the handler.
    FAIL() << "'..' was accepted";
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "version '..' is '..'");
  }
  EXPECT_NO_THROW(core::segment::require("1.0.0", "version"));
  // The path form applies the strict rule: "a//b", which a local path may contain, is refused.
  EXPECT_THROW(core::segment::require_path("a//b", "file path"), zido::Error);
  EXPECT_NO_THROW(core::segment::require_path("a/b", "file path"));
}

}  // namespace
