// The page pillar's command line and its local logic: the hero's repository
// path, the visibility body and the high-five target.

#include <gtest/gtest.h>

#include "commands/page/page.hpp"
#include "support/command_line.hpp"
#include "util/error.hpp"

using json = nlohmann::ordered_json;
namespace page = commands::page;

namespace {

// `args` follow "varu-wiki page" on the real command line.
cli::Outcome parse(std::vector<std::string> args) {
  // The inserted word lets each test spell just the verb and its options; an empty list still
  // parses as a bare "page".
  args.insert(args.begin(), "page");
  return testsupport::parse_words(std::move(args));
}

TEST(PageCommandLine, VerbsInOrderWithTheirAbouts) {
  cli::Command c = page::command();
  std::vector<std::string> names;
  // The positions checked below (0, 3, 7 and 8) are hero, stars, trending and render in this
  // order, so moving a verb breaks the about checks as well.
  for (const auto& v : c.subcommands) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"hero", "visibility", "star", "stars", "highfive", "stats", "health",
                                             "trending", "render"}));
  EXPECT_EQ(c.subcommands[0].about, "Set the hero (billboard or static, or --clear); with no flags, show its status");
  EXPECT_EQ(c.subcommands[3].about, "List the pages you've starred (web: varu.wiki/users/<handle>/stars)");
  EXPECT_EQ(c.subcommands[7].about, "Trending pages (server endpoint pending)");
  EXPECT_EQ(c.subcommands[8].about, "Get the no-chrome public render URL for a page file (e.g. privacy.html)");
}

TEST(PageCommandLine, FieldsAsTyped) {
  cli::Outcome o = parse({"hero", "owner/demo"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  // Each verb() goes down one level, first to page and then to the verb under it.
  const cli::Matches& hero = o.matches.verb().verb();
  EXPECT_EQ(hero.value("reference"), "owner/demo");
  for (const char* id : {"headline", "subhead", "screenshot", "image", "accent"}) EXPECT_FALSE(hero.value(id)) << id;
  EXPECT_FALSE(hero.flag("clear"));

  // The parser keeps contradictory flags and an unknown word as they were typed. Refusing them is
  // left to visibility_body, which the tests further down cover.
  o = parse({"visibility", "owner/demo", "--hide-source", "--show-source", "Weird"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_EQ(o.matches.verb().verb().value("value"), "Weird");
  EXPECT_TRUE(o.matches.verb().verb().flag("hide_source"));
  EXPECT_TRUE(o.matches.verb().verb().flag("show_source"));

  // The limit stays text in the matches, and zero is within the accepted range.
  o = parse({"trending", "--type", "any word", "--limit", "0"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_EQ(o.matches.verb().verb().value("type_filter"), "any word");
  EXPECT_EQ(o.matches.verb().verb().value("limit"), "0");

  // After "--" a word with a leading dash is taken as the positional path instead of an option.
  o = parse({"render", "owner/demo", "--", "-x.html"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_EQ(o.matches.verb().verb().value("path"), "-x.html");

  // The equals sign ties "-x" to --note, so it is not read as an option of its own.
  o = parse({"highfive", "owner/demo", "--note=-x", "--remove"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_EQ(o.matches.verb().verb().value("note"), "-x");
}

TEST(PageCommandLine, UsageErrors) {
  // The rows run from missing, unknown and surplus words, through bad numbers, to misused flags
  // and options that exclude each other. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer can hold.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"watch", "owner/demo"},
      {"stars", "x"},
      {"hero"},
      {"render", "owner/demo"},
      {"trending", "--limit", "-1"},
      {"trending", "--limit", "18446744073709551616"},
      {"star", "owner/demo", "--remove", "--remove"},
      {"hero", "owner/demo", "--clear=yes"},
      {"hero", "owner/demo", "--clear", "--subhead", "S"},
      {"hero", "owner/demo", "--image", "i", "--headline", "H"},
      {"visibility", "owner/demo", "--preset", "open", "--show-source"},
      {"visibility", "owner/demo", "private", "--preset", "open"},
      {"hero", "owner/demo", "--image", "i", "--accent", "red"},
  };
  testsupport::expect_parse_refused(rows, {"page"});
}

TEST(HeroRepoPath, ExtensionOfTheFileNameLowerCased) {
  // Only the text after the last dot of the final path component counts, so "shots.old/banner" has
  // no extension and falls back to png, as does a trailing dot. A leading dot does start an
  // extension here, unlike in std::filesystem::path::extension. Lower-casing reaches beyond ASCII.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"docs/Shot.PNG", "screenshots/hero.png"},
      {"hero", "screenshots/hero.png"},
      {"shots.old/banner", "screenshots/hero.png"},
      {"a.b/c.d/e.WebP", "screenshots/hero.webp"},
      {"archive.tar.GZ", "screenshots/hero.gz"},
      {"trailing.", "screenshots/hero.png"},
      {".hidden", "screenshots/hero.hidden"},
      {"x.ÀÉ", "screenshots/hero.àé"},
  };
  for (const auto& [given, want] : rows) EXPECT_EQ(page::hero_repo_path(given), want) << given;
}

TEST(VisibilityBody, AxesInTheirOrder) {
  // The reference adds nothing to the body, so naming a page without any axis gives an empty one.
  page::VisibilityArgs a;
  a.reference = "o/p";
  EXPECT_TRUE(page::visibility_body(a).empty());

  // The dump is compared as text, and ordered_json keeps insertion order, so this pins the order
  // of the keys too: releases and source come before pkg, whatever order the fields were set in.
  a.value = "public";
  a.pkg = "private";
  a.hide_source = true;
  a.public_releases = true;
  EXPECT_EQ(page::visibility_body(a).dump(),
            R"({"visibility":"public","release_visibility":"public","source_visibility":"private","pkg_visibility":"private"})");

  page::VisibilityArgs b;
  b.private_releases = true;
  b.show_source = true;
  EXPECT_EQ(page::visibility_body(b).dump(), R"({"release_visibility":"private","source_visibility":"public"})");

  // A preset fills all four axes by itself. For "open" the source axis is sent as an explicit null
  // rather than left out, and it comes before the release axis.
  page::VisibilityArgs c;
  c.preset = "open";
  EXPECT_EQ(page::visibility_body(c).dump(),
            R"({"visibility":"public","source_visibility":null,"release_visibility":"public","pkg_visibility":"public"})");
}

TEST(VisibilityBody, RefusalsInCheckOrder) {
  auto message = [](const page::VisibilityArgs& a) {
    try {
      page::visibility_body(a);
    } catch (const zido::Error& e) {
      return e.display();
    }
    return std::string("accepted");
  };
  // All four checks would fail at once. Each step below repairs just the fault reported last, so
  // the next message shows which check follows. "PRIVATE" also shows that case matters.
  page::VisibilityArgs a;
  a.value = "PRIVATE";
  a.pkg = "maybe";
  a.public_releases = a.private_releases = true;
  a.hide_source = a.show_source = true;
  EXPECT_EQ(message(a), "visibility must be 'public' or 'private'");
  a.value.reset();
  EXPECT_EQ(message(a), "--pkg must be 'public' or 'private'");
  a.pkg = "public";
  EXPECT_EQ(message(a), "pass only one of --public-releases / --private-releases");
  a.private_releases = false;
  EXPECT_EQ(message(a), "pass only one of --hide-source / --show-source");

  page::VisibilityArgs p;
  // Preset names are case-sensitive too: "open" passes above, while "Open" is refused and quoted
  // back as typed.
  p.preset = "Open";
  EXPECT_EQ(message(p), "unknown preset 'Open'. Use open | licensed | preview | private.");
}

TEST(PageIdentifier, NestedFirstThenTopLevel) {
  EXPECT_EQ(page::page_identifier(json{{"page", {{"id", 42}}}, {"id", 7}}), 42);
  EXPECT_EQ(page::page_identifier(json{{"id", "p1"}}), "p1");
  // A nested id that is present but null still wins, so the 7 is not used. The top-level id is
  // reached only when the nested key is absent, as in the next row.
  EXPECT_TRUE(page::page_identifier(json{{"page", {{"id", nullptr}}}, {"id", 7}}).is_null());
  EXPECT_EQ(page::page_identifier(json{{"page", {{"slug", "x"}}}, {"id", 7}}), 7);
  EXPECT_TRUE(page::page_identifier(json{{"slug", "x"}}).is_null());
  EXPECT_TRUE(page::page_identifier(json::array({1})).is_null());
}

}  // namespace
