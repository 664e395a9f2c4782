// The admin pillar's command line and the numbers it accepts: adjustments
// and scoring weights, which must be finite before anything is sent.

#include <gtest/gtest.h>

#include <cmath>

#include "commands/admin/admin.hpp"
#include "support/command_line.hpp"
#include "util/error.hpp"

using json = nlohmann::ordered_json;
namespace admin = commands::admin;

namespace {

// `args` follow "varu-wiki admin" on the real command line.
cli::Outcome parse(std::vector<std::string> args) {
  // Parsing starts at the program's root, so "admin" has to come first. In the results, verb() is
  // then admin itself and verb().verb() the verb under test.
  args.insert(args.begin(), "admin");
  return testsupport::parse_words(std::move(args));
}

TEST(AdminCommandLine, FourteenVerbsInOrder) {
  std::vector<std::string> names;
  for (const auto& v : admin::command().subcommands) names.push_back(v.name);
  // The comparison is by position, so a verb that is added, dropped or moved fails here until the
  // list is changed with it.
  EXPECT_EQ(names, (std::vector<std::string>{"score", "hard-delete", "crawl", "health", "duplicate-slugs",
                                             "owners-audit", "materialize-repos", "reattribute-commits", "reindex",
                                             "lint", "score-list", "scoring", "feature", "action-log"}));
}

TEST(AdminCommandLine, Values) {
  cli::Outcome o = parse({"score", "o/p", "--adjust", "-50"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  // "-50" begins with a hyphen and still counts as the value of --adjust, not as an unknown
  // option.
  EXPECT_EQ(o.matches.verb().verb().value("adjust"), "-50");
  EXPECT_FALSE(o.matches.verb().verb().value("reason"));

  o = parse({"action-log"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  // Nobody typed --limit, so "50" is the default, held as text like a typed value.
  EXPECT_EQ(o.matches.verb().verb().value("limit"), "50");
  EXPECT_FALSE(o.matches.verb().verb().value("reference"));

  // One --set takes words up to the next option, and a second --set appends to the same list, so
  // three entries come back in typing order.
  o = parse({"scoring", "--set", "stars=3", "installs=5", "--set", "x=1"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_EQ(o.matches.verb().verb().all("set"), (std::vector<std::string>{"stars=3", "installs=5", "x=1"}));

  o = parse({"feature", "o/p", "--boost", "--suppress", "--clear"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;  // the runner refuses this

  o = parse({"materialize-repos", "--limit", "0"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  EXPECT_FALSE(o.matches.verb().verb().flag("execute"));
}

TEST(AdminCommandLine, UsageErrors) {
  // The first row lacks the required --adjust. The "1e309" row is well formed but lies above the
  // largest double, about 1.8e308, so it counts as not finite.
  const std::vector<std::vector<std::string>> rows = {
      {"score", "o/p"},
      {"score", "o/p", "--adjust", "--reason"},
      {"score", "o/p", "--adjust", "nan"},
      {"score", "o/p", "--adjust", "-inf"},
      {"score", "o/p", "--adjust", "1e309"},
      {"materialize-repos", "--limit", "-1"},
      {"scoring", "--set"},
      {"crawl", "x"},
      {"nope"},
  };
  testsupport::expect_parse_refused(rows, {"admin"});
}

TEST(FiniteDecimal, DecimalFormsOnly) {
  // A value too small for a double is accepted as zero ("1e-400"), while one too large ("1e999",
  // below) is refused.
  const std::vector<std::pair<std::string, double>> good = {
      {"-50", -50.0}, {"+2.5", 2.5}, {".5", 0.5}, {"1.", 1.0}, {"1e3", 1000.0}, {"-1E-2", -0.01}, {"0", 0.0},
      {"1e-400", 0.0}};
  for (const auto& [text, value] : good) {
    auto got = admin::finite_decimal(text);
    ASSERT_TRUE(got) << text;
    EXPECT_DOUBLE_EQ(*got, value) << text;
  }
  // Several of these would pass strtod: "inf", "NaN", "0x10" and the leading blank of " 1". The
  // accepted grammar is narrower: optional sign, digits with at most one dot, optional exponent
  // with digits.
  for (const char* bad : {"", "-", ".", "e5", "1e", "1e+", "inf", "NaN", "Infinity", "1e999", "0x10", " 1", "1 ",
                          "1,5", "--1", "1.2.3"})
    EXPECT_FALSE(admin::finite_decimal(bad)) << bad;
}

TEST(ScoringWeights, IntegersFloatsAndRepeats) {
  // A repeated key keeps its first position and takes its last value: stars stays ahead of
  // installs but ends as 4.
  json w = admin::scoring_weights({"stars=3", "installs=2.5", "stars=4"});
  EXPECT_EQ(w.dump(), R"({"stars":4,"installs":2.5})");
  EXPECT_TRUE(w["stars"].is_number_integer());

  // The type follows the spelling and the range. "a" is the lowest 64-bit integer and stays one;
  // "b" is 2^63, one past the highest, and becomes a float; "1.0" is a float although its value is
  // whole. An empty key is accepted.
  w = admin::scoring_weights({"a=-9223372036854775808", "b=9223372036854775808", "c=+1", "d=1.0", "=5"});
  EXPECT_TRUE(w["a"].is_number_integer());
  EXPECT_TRUE(w["b"].is_number_float());
  EXPECT_EQ(w["c"], 1);
  EXPECT_TRUE(w["d"].is_number_float());
  EXPECT_EQ(w[""], 5);
  EXPECT_TRUE(admin::scoring_weights({}).empty());
}

TEST(ScoringWeights, Refusals) {
  // Gives back the error text, or "accepted" when nothing was thrown, so a missing refusal shows
  // up as an ordinary text mismatch.
  auto message = [](std::vector<std::string> entries) {
    try {
      admin::scoring_weights(entries);
    } catch (const zido::Error& e) {
      return e.display();
    }
    return std::string("accepted");
  };
  // The good entry in front does not help: one bad entry refuses the whole list.
  EXPECT_EQ(message({"ok=1", "stars"}), "--set expects key=value, got 'stars'");
  // The split is at the first "=", so the key is "a" and the rest, "b=1", is the value that fails.
  EXPECT_EQ(message({"a=b=1"}), "weight 'a' must be a number, got 'b=1'");
  EXPECT_EQ(message({"a= 1"}), "weight 'a' must be a number, got ' 1'");
  // Words for infinity and NaN, in either case and with a sign, get the "finite" message, as does
  // an overflow such as 2e308. Text that is no number gets the other one.
  EXPECT_EQ(message({"a=inf"}), "weight 'a' must be a finite number, got 'inf'");
  EXPECT_EQ(message({"a=-NAN"}), "weight 'a' must be a finite number, got '-NAN'");
  EXPECT_EQ(message({"a=2e308"}), "weight 'a' must be a finite number, got '2e308'");
}

}  // namespace
