/*
 * Checks how JSON from a successful server answer becomes a list of hints. One entry point reads a
 * whole body, turning its own code into a hint first and then adding the items of its "hints"
 * array; a second looks up a single code, and a third reads just the array. A known code brings
 * its own level, action and command, while an unknown one keeps the server's wording at info
 * level. Mistyped JSON is expected to yield a fallback or no hint, not an exception. Several tests
 * compare dumped text, so key order is checked along with the values.
 */
#include <gtest/gtest.h>

#include "hints/catalog.hpp"

using hints::Hint;
using hints::HintLevel;
using hints::Hints;
using hints::json;
namespace cat = hints::catalog;

namespace {

// Shared by the body test and the code test. It is the wording expected when the server sends no
// text of its own for REPO_NOT_MATERIALIZED, and it must match the catalogue character for
// character.
const std::string REPO_DEFAULT =
    "published, but the browsable page repo (Files tab) did not build -- the release and install tarball are fine, "
    "but source won't render on the page";

}  // namespace

TEST(CatalogBody, UnknownCodeKeepsTheServerText) {
  // The body carries "data", yet the expected dump has no such key: for an unknown code just the
  // code and the hint text are carried over.
  Hints hs = cat::from_success_body_with({{"code", "PUBLISHED"}, {"hint", "all good"}, {"data", {{"x", 1}}}});
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].to_json().dump(), R"({"level":"info","code":"PUBLISHED","message":"all good"})");

  // A body hint for an unknown code needs both "code" and "hint" as strings. Either one alone, a
  // numeric code, or a body that is not an object gives an empty list.
  EXPECT_TRUE(cat::from_success_body_with({{"code", "PUBLISHED"}}).empty());
  EXPECT_TRUE(cat::from_success_body_with({{"hint", "orphan"}}).empty());
  EXPECT_TRUE(cat::from_success_body_with({{"code", 5}, {"hint", "x"}}).empty());
  EXPECT_TRUE(cat::from_success_body_with(json("text")).empty());
  // The array holds an object that would qualify by itself, which shows that a top-level array is
  // not searched.
  EXPECT_TRUE(cat::from_success_body_with(json::array({{{"code", "X"}, {"hint", "y"}}})).empty());
}

TEST(CatalogBody, BodyHintComesBeforeTheArrayAndDuplicatesStay) {
  // The body's code has no "hint", so its message falls back to the default. The first array item
  // repeats the code and still gets its own entry, with "again" as its text; the second has no
  // code and is labelled SERVER_HINT.
  json body = {{"code", "REPO_NOT_MATERIALIZED"},
               {"hints", {{{"code", "REPO_NOT_MATERIALIZED"}, {"message", "again"}}, {{"message", "plain"}}}}};
  Hints hs = cat::from_success_body_with(body, "me/app");
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].message, REPO_DEFAULT);
  EXPECT_EQ(hs[1].code, "REPO_NOT_MATERIALIZED");
  EXPECT_EQ(hs[1].message, "again");
  EXPECT_EQ(hs[2].code, "SERVER_HINT");
}

TEST(CatalogCodes, RepoNotMaterialized) {
  // Runs once with server text and once without. The text replaces the message alone; level,
  // action and command stay the same in both rounds.
  for (std::optional<std::string> server : {std::optional<std::string>("server text"), std::optional<std::string>()}) {
    Hint h = *cat::from_success_code("REPO_NOT_MATERIALIZED", nullptr, server, std::nullopt);
    EXPECT_EQ(h.level, HintLevel::Warn);
    EXPECT_EQ(h.message, server ? *server : REPO_DEFAULT);
    EXPECT_EQ(h.action, "re-publish to rebuild the page repo; if it keeps failing, tell the wiki maintainers");
    EXPECT_EQ(h.cmd, "varu-wiki pkg publish");
    EXPECT_FALSE(h.data);
  }
}

TEST(CatalogCodes, BreadcrumbsAvailable) {
  const std::string uncounted = "this page has approved breadcrumbs to related pages";
  struct Case {
    json data;
    std::string message;
  };
  // Only a whole number from zero up is put into the message, so 0 still reads "0 approved
  // breadcrumb(s)". Negative, fractional and text counts switch to the uncounted wording, as does
  // a JSON null.
  const std::vector<Case> cases = {
      {{{"count", 0}}, "0 approved breadcrumb(s) point to related pages here"},
      {{{"count", 4}}, "4 approved breadcrumb(s) point to related pages here"},
      {{{"count", -1}}, uncounted},
      {{{"count", 2.5}}, uncounted},
      {{{"count", "4"}}, uncounted},
      {json(nullptr), uncounted},
  };
  for (const Case& c : cases) {
    // The third argument is the server's text. This entry ignores it, unlike
    // REPO_NOT_MATERIALIZED, so "never used" must not turn up in any message.
    Hint h = *cat::from_success_code("BREADCRUMBS_AVAILABLE", &c.data, "never used", "me/app");
    EXPECT_EQ(h.message, c.message) << c.data.dump();
    EXPECT_EQ(h.level, HintLevel::Info);
    EXPECT_EQ(h.action, "see what others linked here");
    EXPECT_EQ(h.cmd, "varu-wiki breadcrumb list me/app");
  }
  // Without a page reference the command keeps its placeholder, so it has to be filled in before
  // it can run.
  EXPECT_EQ(cat::from_success_code("BREADCRUMBS_AVAILABLE", nullptr, std::nullopt, std::nullopt)->cmd,
            "varu-wiki breadcrumb list <owner>/<slug>");
}

TEST(CatalogCodes, DiscoveryPreview) {
  // The rank is a number and the result count a text, and both are accepted: 3 and "12" give "#3
  // among 12". The unrelated "extra" key stays in the hint's data, since the object is passed on
  // whole.
  json ranked = {{"your_rank", 3}, {"results_returned", "12"}, {"extra", true}};
  Hint h = *cat::from_success_code("DISCOVERY_PREVIEW", &ranked, "server", std::nullopt);
  EXPECT_EQ(h.level, HintLevel::Info);
  EXPECT_EQ(h.message, "discovery preview: you rank #3 among 12 results for your triggers");
  EXPECT_EQ(h.action, "drop generic triggers that collide; lean into the unique wins where you rank #1");
  EXPECT_FALSE(h.cmd);
  EXPECT_EQ(h.data, ranked);

  // With one of the two values missing the ranked sentence cannot be built. The message then falls
  // back to the server's text, and to a fixed phrase when there is none; the incomplete data is
  // still attached.
  json half = {{"your_rank", 3}};
  EXPECT_EQ(cat::from_success_code("DISCOVERY_PREVIEW", &half, "server", std::nullopt)->message, "server");
  Hint bare = *cat::from_success_code("DISCOVERY_PREVIEW", &half, std::nullopt, std::nullopt);
  EXPECT_EQ(bare.message, "discovery preview for your triggers");
  EXPECT_EQ(bare.data, half);
  EXPECT_FALSE(cat::from_success_code("DISCOVERY_PREVIEW", nullptr, std::nullopt, std::nullopt)->data);
}

TEST(CatalogCodes, ReadmeShadowed) {
  struct Case {
    json data;
    std::string rendered, edited;
  };
  // Names are looked up under several keys and must be strings. In the second row the numeric
  // "file" gives way to "edited", and "render_path" beats "rendered"; in the third the numeric
  // "rendered_by" is skipped and "rendered" supplies x.html. With no data, readme.html and
  // README.md are used.
  const std::vector<Case> cases = {
      {{{"file", "README.md"}, {"rendered_by", "readme.public.html"}}, "readme.public.html", "README.md"},
      {{{"file", 1}, {"edited", "docs.md"}, {"render_path", "r.html"}, {"rendered", "z"}}, "r.html", "docs.md"},
      {{{"edited", "e.md"}, {"rendered_by", 2}, {"rendered", "x.html"}}, "x.html", "e.md"},
      {json(nullptr), "readme.html", "README.md"},
  };
  for (const Case& c : cases) {
    // A null row is passed as a null pointer here, whereas the breadcrumb test passes a pointer to
    // a JSON null.
    Hint h = *cat::from_success_code("README_SHADOWED", c.data.is_null() ? nullptr : &c.data, "unused", "me/app");
    EXPECT_EQ(h.level, HintLevel::Warn);
    EXPECT_EQ(h.message, c.rendered + " is what renders on the page, so your " + c.edited + " change will not be visible");
    EXPECT_EQ(h.action, "edit " + c.rendered + ", or delete it to fall back to " + c.edited);
    EXPECT_EQ(h.cmd, "varu-wiki repo show me/app " + c.rendered);
  }
  // The lookup is case-sensitive. An unlisted code gives no hint even with text at hand; building
  // the generic hint is left to the body and array readers.
  EXPECT_FALSE(cat::from_success_code("readme_shadowed", nullptr, std::nullopt, std::nullopt));
  EXPECT_FALSE(cat::from_success_code("OTHER", nullptr, "text", std::nullopt));
}

TEST(CatalogArray, ItemsBecomeHints) {
  // Each item yields one hint, even the bare string and the item without usable keys. Levels match
  // by exact lower-case spelling: "warning" becomes warn and "error" stays, while "Warn" and
  // "ERROR" drop to info.
  json body = {{"hints",
                {{{"code", "A"}, {"message", "m"}, {"level", "warning"}, {"action", "act"}, {"cmd", "c"}, {"data", 1}},
                 {{"level", "Warn"}, {"message", "x"}},
                 {{"level", "ERROR"}},
                 {{"level", "error"}, {"code", 3}},
                 {{"message", 5}, {"hint", "h"}},
                 {{"hint", "only hint"}, {"data", nullptr}},
                 "bare text",
                 {{"action", 1}, {"cmd", false}}}}};
  Hints hs = cat::from_hints_array(body);
  ASSERT_EQ(hs.size(), 8u);
  EXPECT_EQ(hs[0].to_json().dump(),
            R"({"level":"warn","code":"A","message":"m","action":"act","data":1,"cmd":"c"})");
  EXPECT_EQ(hs[1].level, HintLevel::Info);
  EXPECT_EQ(hs[2].level, HintLevel::Info);
  EXPECT_EQ(hs[3].level, HintLevel::Error);
  EXPECT_EQ(hs[3].code, "SERVER_HINT");
  // A "message" of the wrong type still blocks the fallback to "hint", so the result is empty text
  // and not "h".
  EXPECT_EQ(hs[4].message, "");
  // An explicit null "data" is kept in the output, which differs from an item that has no such
  // key.
  EXPECT_EQ(hs[5].to_json().dump(), R"({"level":"info","code":"SERVER_HINT","message":"only hint","data":null})");
  EXPECT_EQ(hs[6].to_json().dump(), R"({"level":"info","code":"SERVER_HINT","message":""})");
  EXPECT_EQ(hs[7].to_json().dump(), R"({"level":"info","code":"SERVER_HINT","message":""})");
}

TEST(CatalogArray, CatalogueCodeInAnItemUsesTheEntry) {
  // For a known code the item's own level, action and cmd are discarded, but its data still feeds
  // the entry: the count of 2 appears in the message. The second item's "hint" serves as the
  // server text, which that entry accepts.
  json body = {{"hints",
                {{{"code", "BREADCRUMBS_AVAILABLE"},
                  {"level", "error"},
                  {"action", "dropped"},
                  {"cmd", "dropped"},
                  {"data", {{"count", 2}}}},
                 {{"code", "REPO_NOT_MATERIALIZED"}, {"hint", "item text"}}}}};
  Hints hs = cat::from_hints_array(body, "o/s");
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].level, HintLevel::Info);
  EXPECT_EQ(hs[0].message, "2 approved breadcrumb(s) point to related pages here");
  EXPECT_EQ(hs[0].action, "see what others linked here");
  EXPECT_EQ(hs[0].cmd, "varu-wiki breadcrumb list o/s");
  EXPECT_EQ(hs[1].message, "item text");
}

TEST(CatalogArray, OnlyArraysCount) {
  // The braces build a JSON object under "hints", not a list, so even an entry with a code is
  // ignored.
  EXPECT_TRUE(cat::from_hints_array({{"hints", {{"code", "X"}}}}).empty());
  EXPECT_TRUE(cat::from_hints_array({{"hints", "text"}}).empty());
  EXPECT_TRUE(cat::from_hints_array(json::array()).empty());
}

TEST(CatalogScalar, TextsAndNumbersOnly) {
  // Numbers come back as their printed text. Booleans, nulls, containers and a null pointer give
  // no value, which lets callers move on to a fallback.
  json s = "a", i = 7, f = 2.5, b = true, n = nullptr, o = json::object();
  EXPECT_EQ(cat::scalar(&s), "a");
  EXPECT_EQ(cat::scalar(&i), "7");
  EXPECT_EQ(cat::scalar(&f), "2.5");
  EXPECT_FALSE(cat::scalar(&b));
  EXPECT_FALSE(cat::scalar(&n));
  EXPECT_FALSE(cat::scalar(&o));
  EXPECT_FALSE(cat::scalar(nullptr));
}
