// The glob matcher behind ignore rules and the `files` list, including
// patterns that make a backtracking matcher run for minutes: each of those
// must end (CTest's time-out is the guard) with the right answer.
#include <gtest/gtest.h>

#include "core/glob.hpp"

namespace {

using core::glob::Dialect;
using core::glob::Pattern;

bool whole(const std::string& glob, const std::string& path, Dialect d = Dialect::FilesEntry) {
  auto p = Pattern::compile(glob, d);
  EXPECT_TRUE(p.has_value()) << glob;
  return p && p->matches(path);
}

TEST(Glob, WholePathMatches) {
  const std::string as(5000, 'a');
  struct Case {
    std::string glob, path;
    bool match;
  } cases[] = {
      {"src/**", "src/a/b.js", true},
      {"src/**", "src", false},
      {"src/**/*.js", "src/a/b.js", true},
      {"src/**/*.js", "src/b.js", false},  // the slash after the stars stays
      {"*.js", "a.js", true},
      {"*.js", "d/a.js", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "\xC3\xA9", true},  // one character of two bytes
      {"?", "/", false},
      {"??", "\xC3\xA9", false},
      {"a\\*", "a\\bc", true},   // a backslash is a plain character
      {"a\\*", "a*", false},
      {"f(1)+[2].{x}$^|", "f(1)+[2].{x}$^|", true},
      {"a.c", "abc", false},
      {"**", "x\ny/z\n", true},  // line feeds and slashes alike
      {"*", "x\ny", true},
      {"*", "x\n/y", false},
      {"a**b", "a/\n/b", true},
      {"***", "a/b", true},
      {"a*", "a\xFF", false},  // a byte that is not UTF-8 is matched by nothing
      {"**", "\xFF", false},
      // Backtracking matchers take exponential time on these; the answers
      // come from the pattern alone.
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", as + "b", false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", as, true},
      {"**a**a**a**a**a**a**a**a**a**a**b", as + "/" + as, false},
      {"**a**a**a**a**a**a**a**a**a**a**b", as + "/" + as + "b", true},
      {"*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*/x", as, false},
      {std::string(2000, '*') + "b", as, false},
      {"**/" + std::string(300, '?'), as.substr(0, 299), false},
  };
  for (const auto& c : cases) EXPECT_EQ(whole(c.glob, c.path), c.match) << c.glob.substr(0, 60) << " / " << c.path.substr(0, 60);
}

TEST(Glob, DialectsDifferOnlyInTheSlashAfterTwoStars) {
  EXPECT_TRUE(whole("**/tmp", "xtmp", Dialect::IgnoreRule));
  EXPECT_FALSE(whole("**/tmp", "xtmp", Dialect::FilesEntry));
  EXPECT_TRUE(whole("**/tmp", "a/tmp", Dialect::IgnoreRule));
  EXPECT_TRUE(whole("**/tmp", "a/tmp", Dialect::FilesEntry));
  EXPECT_TRUE(whole("**/tmp", "tmp", Dialect::IgnoreRule));
  EXPECT_FALSE(whole("**/tmp", "tmp", Dialect::FilesEntry));
}

TEST(Glob, ComponentRunsStartAndEndAtSlashes) {
  struct Case {
    std::string glob, path;
    bool anchored, match;
  } cases[] = {
      {"dist", "dist", true, true},
      {"dist", "dist/x.js", true, true},
      {"dist", "a/dist", true, false},
      {"dist", "a/dist", false, true},
      {"dist", "a/dist/b", false, true},
      {"dist", "a/xdist", false, false},
      {"dist", "a/distx", false, false},
      {"d*t", "a/dxx/t", false, false},
      {"a/*", "a/b/c", true, true},
      {"*a*a*a*a*a*a*a*a*a*a*a*b", std::string(3000, 'a') + "/" + std::string(3000, 'a') + "/aab", false, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*b", std::string(3000, 'a') + "/aaaaaaaaaaab/x", false, true},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.glob, Dialect::IgnoreRule);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->matches_components(c.path, c.anchored), c.match) << c.glob << " / " << c.path.substr(0, 60);
  }
}

TEST(Glob, APatternThatIsNotUtf8DoesNotCompile) {
  EXPECT_FALSE(Pattern::compile("a\xFF", Dialect::IgnoreRule).has_value());
  EXPECT_FALSE(Pattern::compile("\xC3", Dialect::FilesEntry).has_value());
}

}  // namespace
