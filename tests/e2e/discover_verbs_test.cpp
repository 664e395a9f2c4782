// End to end: the `discover` verbs as the real binary sends them to the fake
// registry: query strings with their encoding, list hints and the command
// they suggest, the "unavailable" probes and the trigger edits.

#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/help_table.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

using json = nlohmann::ordered_json;
using testsupport::Reply;
using testsupport::RunResult;

namespace {

// Supplies the `discover` word and a fixed token to VerbEnv. Argument lists given to run()
// therefore start at the verb, as in {"popular"}, whereas a test that calls a Sandbox directly has
// to spell out `discover` itself.
class DiscoverVerbs : public testsupport::VerbEnv {
 protected:
  DiscoverVerbs() : VerbEnv({"discover"}, "tok-discover-0001") {}
};

TEST_F(DiscoverVerbs, EachCommandLineSendsItsRequest) {
  answer_everything({{"results", json::array()}});
  struct Row {
    std::vector<std::string> args;
    std::string target;
  };
  // The order of the query parameters belongs to the verb, not to the flags: search writes q,
  // type, sort, limit, while list writes limit, type, sort. Limits travel as numbers, so 0020
  // arrives as 20, and 0 is sent rather than dropped. Only list fills in a limit, 20, when none is
  // given. An unknown sort such as sideways goes to the registry unchanged. In "a b&c" the
  // ampersand has to become %26, since a bare one would end the q parameter early.
  const std::vector<Row> rows = {
      {{"search", "-q", "a b&c"}, "/api/search?q=a%20b%26c"},
      {{"search", "--limit", "5", "--sort", "installs", "--type", "app", "--query", "x"},
       "/api/search?q=x&type=app&sort=installs&limit=5"},
      {{"search", "-q", "", "--sort", "sideways"}, "/api/search?q=&sort=sideways"},
      {{"list"}, "/api/v1/pages?limit=20"},
      {{"list", "--sort", "recent", "--type", "skill", "--limit", "3"}, "/api/v1/pages?limit=3&type=skill&sort=recent"},
      {{"list", "--limit", "0"}, "/api/v1/pages?limit=0"},
      {{"list", "--limit", "0020"}, "/api/v1/pages?limit=20"},
      {{"popular"}, "/api/popular"},
      {{"popular", "--limit", "5"}, "/api/popular?limit=5"},
      {{"stale"}, "/api/stale"},
      {{"stale", "--limit", "0"}, "/api/stale?limit=0"},
      {{"find", "pdf, merge"}, "/api/discover/find?triggers=pdf%2C%20merge"},
      {{"find", "x", "--limit", "02", "--type", "app"}, "/api/discover/find?triggers=x&type=app&limit=2"},
      {{"preview", "résumé tool"}, "/api/discover/preview?triggers=r%C3%A9sum%C3%A9%20tool"},
      {{"triggers", "o w/p"}, "/api/pages/o%20w/p/triggers"},
  };
  std::vector<Sent> gets;
  for (const Row& row : rows) gets.push_back({row.args, "GET", row.target, ""});
  expect_each_sends(gets);
}

TEST_F(DiscoverVerbs, VerbTablesAsDeclared) {
  // The third field holds the required arguments of the usage line with a leading space, and is
  // empty for a verb that needs none. An entry may give the flag alone or the flag with its help
  // text.
  const std::vector<testsupport::VerbHelp> verbs = {
      {"search", "Full-text search the registry", " --query <QUERY>",
       {"-q, --query <QUERY>", "--type <TYPE_FILTER>",
        "--sort <SORT> Order: relevance (default) | installs (30-day, desc) | recent (last updated, desc)",
        "--limit <LIMIT>"}},
      {"list", "List a section without a search query (wraps GET /api/v1/pages)", "",
       {"--type <TYPE_FILTER> component | app | skill | bootstrap (omit to list across all types)",
        "--sort <SORT> Order: recent (last updated) | installs (30-day) | relevance",
        "--limit <LIMIT> Default 20; re-run with a higher value (or --json) for the full set [default: 20]"}},
      {"popular", "Most popular pages", "", {"--limit <LIMIT>"}},
      {"stale", "Stale pages (admin)", "", {"--limit <LIMIT>"}},
      {"find", "Match pages against discovery triggers", " <TRIGGERS>",
       {"<TRIGGERS>", "--type <TYPE_FILTER>", "--limit <LIMIT>"}},
      {"preview", "Preview what would surface for a query, and why (scoring breakdown)",
       " <TRIGGERS>", {"<TRIGGERS>"}},
      {"triggers", "Show or manage a page's discovery triggers (--add / --remove)",
       " <REFERENCE>", {"<REFERENCE>", "--add <ADD>...", "--remove <REMOVE>..."}},
  };
  side_by_side(verbs.size(),
               [&](Lane& lane, std::size_t i) { testsupport::expect_verb_help(lane.sb, "discover", {verbs[i]}); });
}

TEST_F(DiscoverVerbs, CommandLineRefusalsSendNothing) {
  // The registry is ready to answer with success, so a line that slipped past the parser would
  // show up as a recorded request and a zero exit, not be hidden behind a failed call.
  answer_everything({{"ok", true}});
  // Missing arguments, surplus arguments, limits that are negative or not numbers, and an unknown
  // verb. In the --add row the option takes several values and swallows o/p as well, which leaves
  // the required reference missing.
  const std::vector<std::vector<std::string>> rows = {
      {"search"},
      {"search", "-q", "x", "--limit", "-1"},
      {"search", "-q", "x", "--limit", "many"},
      {"list", "--limit", "-5"},
      {"find"},
      {"find", "a", "b"},
      {"preview"},
      {"triggers"},
      {"triggers", "--add", "a", "b", "o/p"},  // the reference became a trigger
      {"popular", "x"},
      {"browse"},
  };
  expect_usage_errors(rows);
}

TEST_F(DiscoverVerbs, TruncatedListsSuggestTheSameListingWithTheTotal) {
  const json page = {{"results", json::array({{{"slug", "a"}}, {{"slug", "b"}}})}, {"total", 57}};
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string cmd;
  };
  // The suggestion repeats the query, type and sort that were given, puts the total in place of
  // the old limit and adds --json. So --limit 2 becomes --limit 57, and a line without a limit,
  // such as plain stale, gains one.
  const std::vector<Case> cases = {
      // The type is part of what was listed, so the next page keeps it.
      {{"search", "-q", "a b&c", "--type", "app", "--limit", "2"}, "/api/search",
       "varu-wiki discover search -q a b&c --type app --limit 57 --json"},
      {{"search", "-q", "x", "--sort", "recent"}, "/api/search", "varu-wiki discover search -q x --sort recent --limit 57 --json"},
      {{"list", "--type", "skill", "--sort", "installs", "--limit", "2"}, "/api/v1/pages",
       "varu-wiki discover list --type skill --sort installs --limit 57 --json"},
      {{"popular", "--limit", "2"}, "/api/popular", "varu-wiki discover popular --limit 57 --json"},
      {{"stale"}, "/api/stale", "varu-wiki discover stale --limit 57 --json"},
  };
  for (const Case& c : cases) {
    reg.on("GET", c.path, Reply::json_body(200, page));
    RunResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    json env = r.out_json();
    EXPECT_EQ(env["data"], page);
    json h = hint(env, "TRUNCATED_LIST");
    ASSERT_FALSE(h.is_null()) << env.dump();
    EXPECT_EQ(h["message"], "showing 2 of 57");
    EXPECT_EQ(h["cmd"], c.cmd);
  }

  // All shown, or no total: no truncation hint.
  for (const json& body : {json{{"results", json::array({1, 2})}, {"total", 2}}, json{{"results", json::array({1})}}}) {
    // The first body has two entries and a total of 2, the second has one entry and no total.
    // Without a total nothing tells the verb that entries were left out, so it stays silent.
    reg.on("GET", "/api/popular", Reply::json_body(200, body));
    RunResult r = run({"popular"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(hint(r.out_json(), "TRUNCATED_LIST").is_null()) << body.dump();
  }
}

TEST_F(DiscoverVerbs, SortOrdersAreRevealedOnlyToSearchesWithoutOne) {
  const json three = {{"results", json::array({{{"slug", "a"}}, {{"slug", "b"}}, {{"slug", "c"}}})}};
  reg.on("GET", "/api/search", Reply::json_body(200, three));
  reg.on("GET", "/api/v1/pages", Reply::json_body(200, three));
  // The hint needs a search, no --sort flag and enough results: three bring it, the two further
  // down do not. Naming relevance suppresses it even though that is the default order, since what
  // counts is whether the flag was given. list does not show it for the same three results.
  EXPECT_FALSE(hint(run({"search", "-q", "x"}).out_json(), "SORT_OPTIONS").is_null());
  EXPECT_TRUE(hint(run({"search", "-q", "x", "--sort", "relevance"}).out_json(), "SORT_OPTIONS").is_null());
  EXPECT_TRUE(hint(run({"list"}).out_json(), "SORT_OPTIONS").is_null());

  const json two = {{"results", json::array({{{"slug", "a"}}, {{"slug", "b"}}})}};
  reg.on("GET", "/api/search", Reply::json_body(200, two));
  EXPECT_TRUE(hint(run({"search", "-q", "x"}).out_json(), "SORT_OPTIONS").is_null());
}

TEST_F(DiscoverVerbs, DeprecatedEntriesAreNamed) {
  reg.on("GET", "/api/popular",
         Reply::json_body(200, {{"results", json::array({{{"slug", "old"}, {"latest_deprecated", "use new"}},
                                                          {{"slug", "fine"}, {"latest_deprecated", "  "}}})}}));
  json env = run({"popular"}).out_json();
  json h = hint(env, "DEPRECATED_IN_RESULTS");
  ASSERT_FALSE(h.is_null()) << env.dump();
  EXPECT_EQ(h["level"], "warn");

  reg.on("GET", "/api/popular", Reply::json_body(200, {{"results", json::array({{{"slug", "fine"}}})}}));
  EXPECT_TRUE(hint(run({"popular"}).out_json(), "DEPRECATED_IN_RESULTS").is_null());
}

TEST_F(DiscoverVerbs, ListingErrorsArePrinted) {
  reg.on("GET", "/api/stale", Reply::json_body(403, {{"error", "admins only"}}));
  RunResult r = run({"stale"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"], json({{"http_status", 403}, {"response", {{"error", "admins only"}}}}));
}

TEST_F(DiscoverVerbs, ProbesOfPendingEndpoints) {
  // path is the route to answer; verb and endpoint are words expected in the output. The route has
  // no query string although the request for find carries ?triggers=pdf, so the fake registry
  // matches on the path alone.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string verb;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {{"find", "pdf"}, "/api/discover/find", "discover find", "GET /api/discover/find?triggers="},
      {{"preview", "pdf"}, "/api/discover/preview", "discover preview", "GET /api/discover/preview"},
  };
  // Unavailable and Answer both exit with 0 and write to stdout, and differ in the envelope; Error
  // exits with 1 and writes to stderr.
  enum class Then { Unavailable, Error, Answer };
  struct Probe {
    Reply reply;
    Then then;
  };
  // A 404 that is empty or HTML means that the endpoint is missing. A JSON 404 with a code key is
  // a real error, and the null in that row shows that the presence of the key decides, not its
  // value. A 405 is an error even with an empty body.
  const std::vector<Probe> probes = {
      {Reply::empty(404), Then::Unavailable},
      {Reply::text(404, "<h1>Not Found</h1>", "text/html"), Then::Unavailable},
      {Reply::json_body(404, {{"code", nullptr}}), Then::Error},
      {Reply::empty(405), Then::Error},
      {Reply::json_body(200, {{"matches", json::array()}}), Then::Answer},
  };
  // Every verb with every answer, side by side; each row gives its lane's
  // registry the answer it probes.
  testsupport::in_lanes(
      sb, reg, cases.size() * probes.size(),
      [&](testsupport::Sandbox& lane, testsupport::FakeRegistry& lane_reg, std::size_t i) {
        // Splits one index into a verb and an answer. With two cases and five probes, i = 7 gives
        // 7 / 5 = 1, the preview verb, and 7 % 5 = 2, the 404 with a null code.
        const Case& c = cases[i / probes.size()];
        const Probe& probe = probes[i % probes.size()];
        SCOPED_TRACE(c.verb + " / " + std::to_string(probe.reply.status));
        lane_reg.on("GET", c.path, probe.reply);
        std::vector<std::string> args = {"--json", "discover"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = lane.run(args);
        if (probe.then == Then::Error) {
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.err_json()["status"], "error");
          return;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        json env = r.out_json();
        if (probe.then == Then::Answer) {
          EXPECT_EQ(env["data"], json({{"matches", json::array()}}));
          return;
        }
        EXPECT_EQ(env["status"], "unavailable");
        EXPECT_EQ(env["data"], json({{"verb", c.verb}}));
        // The hint list is compared whole. ordered_json compares objects in key order, so moving
        // or adding a key in the output fails here just as a changed text does.
        EXPECT_EQ(env["hints"],
                  json::array({json{{"level", "warn"},
                                    {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                                    {"message", "`" + c.verb + "` needs " + c.endpoint +
                                                    ", which is not live on this registry yet"},
                                    {"action", "use `varu-wiki discover search -q <term>` for now"},
                                    {"cmd", "varu-wiki discover search -q <term>"}}}));
      },
      /*shared_routes=*/false);
}

TEST_F(DiscoverVerbs, TriggersAddThenRemove) {
  const std::string path = "/api/pages/o/p/triggers";
  reg.on("POST", path, Reply::json_body(200, {{"after", "add"}}));
  reg.on("DELETE", path, Reply::json_body(200, {{"after", "remove"}}));

  // --add may be repeated and takes several values each time. The values are collected in order,
  // with duplicates kept and commas left inside a value, so this line adds a, then b,c and then a
  // again in one request.
  RunResult r = run({"triggers", "o/p", "--add", "a", "b,c", "--remove", "d", "--add", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Additions are sent before removals, one request for each kind. The list covers the latest run
  // alone, which the single-line checks below rely on.
  ASSERT_EQ(lines(), (std::vector<std::string>{"POST " + path, "DELETE " + path}));
  EXPECT_EQ(reg.requests()[0].body, R"({"triggers":["a","b,c","a"]})");
  EXPECT_EQ(reg.requests()[1].body, R"({"triggers":["d"]})");
  EXPECT_EQ(r.out_json()["data"], json({{"after", "remove"}}));

  r = run({"triggers", "o/p", "--remove", "x y"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"DELETE " + path});
  EXPECT_EQ(reg.requests()[0].body, R"({"triggers":["x y"]})");

  r = run({"triggers", "o/p", "--add", "z"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"POST " + path});
  EXPECT_EQ(r.out_json()["data"], json({{"after", "add"}}));

  // A refused addition stops there.
  reg.on("POST", path, Reply::json_body(403, {{"error", "not yours"}}));
  // The DELETE route from above still answers with success, so its absence from the list shows
  // that the verb itself stopped after the 403.
  r = run({"triggers", "o/p", "--add", "a", "--remove", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"POST " + path});
  EXPECT_EQ(r.err_json()["data"]["http_status"], 403);

  reg.on("DELETE", path, Reply::json_body(409, {{"error", "busy"}}));
  r = run({"triggers", "o/p", "--remove", "b"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
