// The discover pillar's command line and the command it suggests for the
// next page of a listing.

#include <gtest/gtest.h>

#include "commands/discover/discover.hpp"
#include "support/command_line.hpp"

using json = nlohmann::ordered_json;
namespace discover = commands::discover;

namespace {

// `args` follow "varu-wiki discover" on the real command line.
cli::Outcome parse(std::vector<std::string> args) {
  // The verb group goes in front here, so parse({"list"}) hands on {"discover", "list"}. `args` is
  // a copy, which lets the const rows further down be passed in unchanged.
  args.insert(args.begin(), "discover");
  return testsupport::parse_words(std::move(args));
}

TEST(DiscoverCommandLine, VerbsInOrder) {
  std::vector<std::string> names;
  for (const auto& v : discover::command().subcommands) names.push_back(v.name);
  // Whole vectors are compared, so a new, missing or moved verb fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"search", "list", "popular", "stale", "find", "preview", "triggers"}));
}

TEST(DiscoverCommandLine, Values) {
  cli::Outcome o = parse({"list"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  // The default limit comes back as the text "20", not as a number. A type filter that was not
  // given has no value at all.
  EXPECT_EQ(o.matches.verb().verb().value("limit"), "20");
  EXPECT_FALSE(o.matches.verb().verb().value("type_filter"));

  // One --add takes several words and a repeated one adds to the list, which gives a, b, c in
  // command-line order.
  o = parse({"triggers", "owner/page", "--add", "a", "b", "--add", "c", "--remove", "d"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_EQ(o.matches.verb().verb().all("add"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(o.matches.verb().verb().all("remove"), (std::vector<std::string>{"d"}));

  o = parse({"find", "two words"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_EQ(o.matches.verb().verb().value("triggers"), "two words");

  // In the last row --add takes "o/p" as its second value, so triggers is left without its page
  // reference. "find" takes a single word, hence "two words" passes above as one argument and "a",
  // "b" does not.
  testsupport::expect_parse_refused(
      {{"search"}, {"search", "-q", "x", "--limit", "-1"}, {"find", "a", "b"}, {"triggers", "--add", "a", "o/p"}},
      {"discover"});
}

TEST(NextCommand, RepeatsTheListingWithoutItsLimit) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"search", "-q", "a b", "--limit", "3", "--type", "app", "--sort", "recent"},
       "varu-wiki discover search -q a b --type app --sort recent"},
      {{"search", "--query", "x"}, "varu-wiki discover search -q x"},
      {{"list", "--sort", "installs", "--limit", "5"}, "varu-wiki discover list --sort installs"},
      {{"popular", "--limit", "5"}, "varu-wiki discover popular"},
      {{"stale"}, "varu-wiki discover stale"},
  };
  for (const auto& [args, want] : rows) {
    // The first verb() is discover, the second the listing whose matches next_command turns back
    // into text.
    cli::Outcome o = parse(args);
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    EXPECT_EQ(discover::next_command(o.matches.verb().verb()), want);
  }
}

TEST(ListHints, InTheirOrder) {
  // Three results against a total of 9 make the list truncated, and the suggested limit is that
  // total. One deprecated entry among the three is enough for the second hint.
  json body = {{"results", json::array({{{"latest_deprecated", "old"}}, json::object(), json::object()})},
               {"total", 9}};
  hints::Hints h = discover::list_hints(body, "varu-wiki discover list", true);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].code, "TRUNCATED_LIST");
  EXPECT_EQ(h[0].cmd, "varu-wiki discover list --limit 9 --json");
  EXPECT_EQ(h[1].code, "DEPRECATED_IN_RESULTS");
  EXPECT_EQ(h[2].code, "SORT_OPTIONS");
  // With false as the last argument the same body gives one hint fewer.
  EXPECT_EQ(discover::list_hints(body, "x", false).size(), 2u);
}

}  // namespace
