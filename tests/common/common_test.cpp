// References, wanted versions, queries and file paths turned into URL pieces,
// and the checked forms that refuse references that would address another route.

#include <gtest/gtest.h>

#include "commands/common.hpp"
#include "util/error.hpp"

namespace {

using namespace commands::common;

// Encoding goes byte by byte: "é" is two bytes in UTF-8 and so becomes two escapes, %C3%A9. The
// first row holds characters that must come through unchanged.
TEST(Common, PercentEncode) {
  std::vector<std::pair<std::string, std::string>> rows{
      {"AZaz09-._~", "AZaz09-._~"}, {" ", "%20"},    {"/", "%2F"},   {"%", "%25"},
      {"+", "%2B"},                 {"é", "%C3%A9"}, {"«", "%C2%AB"}, {"", ""},
      {"a@b?c&d=e", "a%40b%3Fc%26d%3De"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(percent_encode(in), out) << in;
}

// The cut is at the first slash, so "a/b/c" gives owner "a" and rest "b/c". Without a slash the
// owner is absent, while a leading slash gives an owner that is present but empty. The checked
// forms below depend on that difference: they take "tools" and refuse "/slug".
TEST(Common, SplitRef) {
  struct Row {
    std::string in;
    std::optional<std::string> owner;
    std::string rest;
  };
  std::vector<Row> rows{{"acme/tools", "acme", "tools"}, {"tools", std::nullopt, "tools"}, {"a/b/c", "a", "b/c"},
                        {"/tools", "", "tools"},         {"acme/", "acme", ""},            {"", std::nullopt, ""}};
  for (const auto& r : rows) {
    SplitRef s = split_ref(r.in);
    EXPECT_EQ(s.owner, r.owner) << r.in;
    EXPECT_EQ(s.rest, r.rest) << r.in;
  }
}

// The first slash stays as a path separator and later ones are encoded, so "a/b/c" gives
// "a/b%2Fc", still two segments.
TEST(Common, PkgPathSegment) {
  std::vector<std::pair<std::string, std::string>> rows{{"acme/my tools", "acme/my%20tools"},
                                                        {"a/b/c", "a/b%2Fc"},
                                                        {"my tools", "my%20tools"},
                                                        {"/tools", "/tools"},
                                                        {"acme/", "acme/"},
                                                        {"", ""}};
  for (const auto& [in, out] : rows) EXPECT_EQ(pkg_path_segment(in), out) << in;
}

TEST(Common, ParseSlugSpec) {
  struct Row {
    std::string in, slug, version;
  };
  std::vector<Row> rows{{"acme/tools@1.2.0", "acme/tools", "1.2.0"}, {"acme/tools", "acme/tools", "latest"},
                        {"acme/tools@", "acme/tools", "latest"},     {"tools@1.0@beta", "tools@1.0", "beta"},
                        {"@scope/pkg@2", "@scope/pkg", "2"},         {"@scope/pkg", "@scope/pkg", "latest"},
                        {"@", "@", "latest"},                        {"", "", "latest"},
                        {"acme/tools@^1.2", "acme/tools", "^1.2"}};
  for (const auto& r : rows) {
    SlugSpec s = parse_slug_spec(r.in);
    EXPECT_EQ(s.slug, r.slug) << r.in;
    EXPECT_EQ(s.spec, r.version) << r.in;
  }
}

// An absent value drops its key, while an empty one is still written as "?org=". The "limit" row
// shows that a dropped key leaves no stray '&' behind.
TEST(Common, BuildQuery) {
  EXPECT_EQ(build_query({{"org", std::nullopt}}), "");
  EXPECT_EQ(build_query({}), "");
  EXPECT_EQ(build_query({{"org", "acme"}}), "?org=acme");
  EXPECT_EQ(build_query({{"q", "a b"}, {"limit", std::nullopt}, {"sort", "new"}}), "?q=a%20b&sort=new");
  EXPECT_EQ(build_query({{"org", ""}}), "?org=");
  EXPECT_EQ(build_query({{"a b", "c"}}), "?a b=c");  // keys are written as given
}

TEST(Common, EncodeFilePath) {
  std::vector<std::pair<std::string, std::string>> rows{
      {"docs/read me.md", "docs/read%20me.md"}, {"a//b", "a//b"}, {"/a", "/a"}, {"a/", "a/"},
      {"", ""}, {"q?#.txt", "q%3F%23.txt"}, {"plain", "plain"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(encode_file_path(in), out) << in;
}

// Only a whole owner or slug that is empty, "." or ".." is refused. "a/b/.." passes further down
// because its slug is "b/..", whose slash is encoded and so forms no dot segment of its own.
TEST(Common, CheckedFormsRefuseEmptyAndDotSegments) {
  for (const std::string bad : {"", ".", "..", "/slug", "owner/", "/", "./slug", "../slug", "owner/.", "owner/.."}) {
    EXPECT_THROW(check_reference(bad), zido::Error) << "'" << bad << "'";
    EXPECT_THROW(page_segment(bad), zido::Error) << "'" << bad << "'";
  }
  // FAIL() returns from the test rather than throwing, so the catch below sees nothing but the
  // error of page_segment.
  try {
    page_segment("/slug");
    FAIL();
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "invalid page reference '/slug': the owner is empty (expected <owner>/<slug>)");
  }
  try {
    page_segment("acme/..");
    FAIL();
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "invalid page reference 'acme/..': the slug must not be '..' (expected <owner>/<slug>)");
  }
  // Good references give exactly what the pure function gives.
  for (const std::string good : {"acme/tools", "tools", "a/b/c", "acme/..x", "a/b/..", "acme/.hidden"})
    EXPECT_EQ(page_segment(good), pkg_path_segment(good)) << good;

  EXPECT_THROW(segment("version", ""), zido::Error);
  EXPECT_THROW(segment("version", "."), zido::Error);
  EXPECT_THROW(segment("version", ".."), zido::Error);
  EXPECT_EQ(segment("version", "1.0 beta"), "1.0%20beta");
  EXPECT_EQ(segment("name", "a/b"), "a%2Fb");
  // The label given by the caller opens the message word for word.
  try {
    check_segment("the version", "");
    FAIL();
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "the version must not be empty");
  }
}

}  // namespace
