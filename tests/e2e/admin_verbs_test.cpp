// End to end: the `admin` verbs as the real binary sends them to the fake
// registry: paths with their encoding, exact bodies (integers against
// floats), the dry-run hint, the "unavailable" answers and the refusals.

#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/help_table.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;

namespace {

// Hands "admin" to the base once, which is why the argument lists in the tests below start at the
// verb.
class AdminVerbs : public testsupport::VerbEnv {
 protected:
  AdminVerbs() : VerbEnv({"admin"}, "tok-admin-0001") {}
};

// References are split at the first slash for score: "o/a/b" gives owner "o" and slug "a/b", sent
// as a%2Fb in the path. Without a slash there is no owner, and the key is left out of the body.
// Reindex keeps just the part after the last slash, so "o/a/b c" becomes b%20c.
TEST_F(AdminVerbs, EachCommandLineSendsItsRequest) {
  answer_everything({{"ok", true}});
  // Columns are arguments, method, target and body. Bodies are compared as text, so key order and
  // number form count. A score adjustment is sent as a float whatever was typed: -50 gives -50.0,
  // +1e2 gives 100.0 and .5 gives 0.5. For scoring, a repeated key takes the last value but keeps
  // its first place, so stars=3, installs=2.5, stars=4 gives stars 4 before installs 2.5.
  const std::vector<Sent> rows = {
      {{"score", "o/p", "--adjust", "-50", "--reason", "spam"},
       "POST", "/api/admin/pages/p/score", R"({"adjustment":-50.0,"reason":"spam","owner":"o"})"},
      {{"score", "o/p", "--adjust=-50"}, "POST", "/api/admin/pages/p/score", R"({"adjustment":-50.0,"owner":"o"})"},
      {{"score", "p", "--adjust", "2.5"}, "POST", "/api/admin/pages/p/score", R"({"adjustment":2.5})"},
      {{"score", "p", "--adjust", "+1e2"}, "POST", "/api/admin/pages/p/score", R"({"adjustment":100.0})"},
      {{"score", "o/a/b", "--adjust", ".5"}, "POST", "/api/admin/pages/a%2Fb/score", R"({"adjustment":0.5,"owner":"o"})"},
      {{"hard-delete", "o/p q", "--confirm"}, "DELETE", "/api/pages/o/p%20q?hard=true&confirm=o%2Fp%20q", ""},
      {{"crawl"}, "POST", "/api/admin/crawl", "{}"},
      {{"health"}, "GET", "/api/admin/health", ""},
      {{"duplicate-slugs"}, "GET", "/api/admin/duplicate-slugs", ""},
      {{"owners-audit"}, "GET", "/api/admin/owners/audit", ""},
      {{"reindex", "o/p"}, "POST", "/api/admin/reindex/p", "{}"},
      {{"reindex", "p"}, "POST", "/api/admin/reindex/p", "{}"},
      {{"reindex", "o/a/b c"}, "POST", "/api/admin/reindex/b%20c", "{}"},
      {{"lint", "o/p"}, "GET", "/api/pages/o/p/health", ""},
      {{"score-list"}, "GET", "/api/admin/score", ""},
      {{"score-list", "--sort", "installs"}, "GET", "/api/admin/score?sort=installs", ""},
      {{"score-list", "--filter", "a&b", "--sort", "odd word"}, "GET", "/api/admin/score?sort=odd%20word&filter=a%26b", ""},
      {{"scoring"}, "GET", "/api/admin/scoring", ""},
      {{"scoring", "--set", "stars=3", "installs=2.5", "--set", "stars=4"},
       "PUT", "/api/admin/scoring", R"({"weights":{"stars":4,"installs":2.5}})"},
      {{"feature", "o/p"}, "POST", "/api/pages/o/p/feature", R"({"action":"boost"})"},
      {{"feature", "o/p", "--boost"}, "POST", "/api/pages/o/p/feature", R"({"action":"boost"})"},
      {{"feature", "o/p", "--suppress"}, "POST", "/api/pages/o/p/feature", R"({"action":"suppress"})"},
      {{"feature", "o/p", "--clear"}, "POST", "/api/pages/o/p/feature", R"({"action":"clear"})"},
      {{"action-log"}, "GET", "/api/admin/action-log?limit=50", ""},
      {{"action-log", "o/p", "--limit", "5"}, "GET", "/api/admin/action-log?limit=5&target=o%2Fp", ""},
      {{"action-log", "--limit", "0"}, "GET", "/api/admin/action-log?limit=0", ""},
      {{"action-log", "--limit", "007", "o/p"}, "GET", "/api/admin/action-log?limit=7&target=o%2Fp", ""},
  };
  // Query parts have a fixed order that does not follow the command line: sort comes before
  // filter, and limit before target. Limits are sent as parsed numbers, so 007 becomes 7, and 0 is
  // sent rather than dropped. Feature without a flag sends the same request as --boost.
  expect_each_sends(rows);
}

TEST_F(AdminVerbs, VerbTablesAsDeclared) {
  // Shared by the two maintenance verbs, whose option lists must stay the same.
  const std::vector<std::string> job = {"--execute", "--limit <LIMIT>"};
  // Columns are the verb, its about text, the end of its usage line and the lines for its
  // arguments. The usage end shows required arguments, so --adjust appears there for score while
  // --reason does not.
  const std::vector<testsupport::VerbHelp> verbs = {
      {"score", "Adjust a page's manual score", " --adjust <ADJUST> <REFERENCE>",
       {"<REFERENCE>", "--adjust <ADJUST> Score delta; negative values suppress (e.g. --adjust -50)",
        "--reason <REASON>"}},
      {"hard-delete", "Permanently delete a page (owner/admin)", " <REFERENCE>", {"<REFERENCE>", "--confirm"}},
      {"crawl", "Run the health crawler", "", {}},
      {"health", "Registry health metrics", "", {}},
      {"duplicate-slugs", "Report cross-owner slug collisions", "", {}},
      {"owners-audit", "Owner attribution audit", "", {}},
      {"materialize-repos", "Backfill browsable repos for tarball-only pages (dry-run unless --execute)", "", job},
      {"reattribute-commits", "Re-attribute historical publish commits (dry-run unless --execute)", "", job},
      {"reindex", "Reindex a page from its repo", " <REFERENCE>", {"<REFERENCE>"}},
      {"lint", "Show a page's unresolved health issues", " <REFERENCE>", {"<REFERENCE>"}},
      {"score-list", "Sortable/filterable scoring dashboard", "",
       {"--sort <SORT> score (default) | adjustment | installs | stars",
        "--filter <FILTER> all (default) | boosted | suppressed | featured"}},
      {"scoring", "Show the scoring weight config, or set weights with --set k=v ... (admin)", "",
       {"--set <KEY=VALUE>... Set weights, e.g. --set stars=3 installs=5 (shows the config if omitted)"}},
      {"feature", "Boost, suppress, or clear a page's feature flag (admin)", " <REFERENCE>",
       {"<REFERENCE>", "--boost", "--suppress", "--clear"}},
      {"action-log", "Show the admin action log, optionally scoped to a page (admin)", " [REFERENCE]",
       {"[REFERENCE] Filter to a target page (owner/slug)", "--limit <LIMIT> [default: 50]"}},
  };
  // Each verb is checked with the sandbox of the lane it is handed. The table is captured by
  // reference and is only read, so the cases share nothing they could change.
  side_by_side(verbs.size(),
               [&](Lane& lane, std::size_t i) { testsupport::expect_verb_help(lane.sb, "admin", {verbs[i]}); });
}

TEST_F(AdminVerbs, ScoringWeightsKeepIntegersAndFloatsApart) {
  answer_everything({{"ok", true}});
  // A weight is split at its first equals sign, so "k=v=1" has the key "k" and the value "v=1",
  // which is no number. The five good weights before it are not sent either: it is all or nothing.
  RunResult r = run({"scoring", "--set", "a=+7", "b=-0", "c=1e3", "d=99999999999999999999", "e=0.10", "k=v=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "weight 'k' must be a number, got 'v=1'");
  EXPECT_TRUE(reg.requests().empty());

  // Exit status 2 comes from the command-line parser, which takes a word starting with a dash for
  // an option. The weight check, with status 1, is not reached.
  r = run({"scoring", "--set", "a=+7", "b=-0", "c=1e3", "d=99999999999999999999", "e=0.10", "-x=1"});
  EXPECT_EQ(r.status, 2);  // "-x=1" is no value of --set

  // Spaces around a key are kept, so " f " arrives with them.
  r = run({"scoring", "--set", "a=+7", "b=-0", "c=1e3", "d=99999999999999999999", "e=0.10", " f =2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Whole numbers stay integers: +7 gives 7 and -0 gives 0. An exponent makes a float, so 1e3
  // gives 1000.0. Twenty nines do not fit a 64-bit integer and are sent as the float 1e+20.
  EXPECT_EQ(reg.only_request().body,
            R"({"weights":{"a":7,"b":0,"c":1000.0,"d":1e+20,"e":0.1," f ":2}})");
}

TEST_F(AdminVerbs, MaintenanceJobsAreDryRunsUnlessExecuted) {
  answer_everything({{"would_change", 3}});
  struct Case {
    std::vector<std::string> args;
    std::string target;
    bool dry;
  };
  // A dry run is marked by leaving `execute` out of the query, not by sending it as false. When
  // present it comes before the limit, even if --execute was typed last.
  const std::vector<Case> cases = {
      {{"materialize-repos"}, "/api/admin/materialize-repos", true},
      {{"materialize-repos", "--limit", "10"}, "/api/admin/materialize-repos?limit=10", true},
      {{"materialize-repos", "--limit", "10", "--execute"}, "/api/admin/materialize-repos?execute=true&limit=10", false},
      {{"reattribute-commits", "--execute"}, "/api/admin/reattribute-commits?execute=true", false},
      {{"reattribute-commits", "--limit", "0"}, "/api/admin/reattribute-commits?limit=0", true},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    // Read straight after its own run, before the next case sends another request.
    RecordedRequest req = reg.only_request();
    EXPECT_EQ(req.method + " " + req.target, "POST " + c.target) << label;
    // The options travel in the query alone; the body is an empty object in both modes.
    EXPECT_EQ(req.body, "{}");
    json env = r.out_json();
    EXPECT_EQ(env["data"], json({{"would_change", 3}}));
    // The fake registry gives the same answer to a dry run and a real one, so the hint must come
    // from the arguments and not from the reply.
    if (c.dry) {
      EXPECT_EQ(env["hints"], json::array({json{{"level", "info"},
                                                {"code", "DRY_RUN"},
                                                {"message", "this was a dry run; re-run with --execute to apply"}}}))
          << label;
    } else {
      // Without a hint the key is missing altogether, rather than holding an empty array.
      EXPECT_FALSE(env.contains("hints")) << label;
    }
  }
  // Replaces the general answer for this one path. A refusal by the registry ends with status 1
  // and its HTTP status in the error data, not with the dry-run hint.
  reg.on("POST", "/api/admin/materialize-repos", Reply::json_body(403, {{"error", "superusers only"}}));
  RunResult r = run({"materialize-repos"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 403);
}

TEST_F(AdminVerbs, PendingEndpointsAreUnavailable) {
  // A 404 with no body is taken to mean that the route does not exist yet. The command then
  // succeeds with status 0 and reports "unavailable".
  reg.on("GET", "/api/admin/score", Reply::empty(404));
  RunResult r = run({"score-list", "--sort", "installs"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  // The endpoint is given without its query, although this run asked for a sort order.
  EXPECT_EQ(env["data"], json({{"endpoint", "/api/admin/score"}}));
  EXPECT_EQ(env["hints"],
            json::array({json{{"level", "warn"},
                              {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                              {"message", "the scoring dashboard (GET /api/admin/score) is not live yet"},
                              {"action", "use `varu-wiki admin score <slug> --adjust N` to set a manual score; the "
                                         "list/sort view is server-pending"}}}));

  // An HTML 404 page counts as a missing route too, like the empty one above.
  reg.on("POST", "/api/pages/o/p/feature", Reply::text(404, "Not Found", "text/html"));
  r = run({"feature", "o/p", "--suppress"});
  ASSERT_EQ(r.status, 0) << r.err;
  env = r.out_json();
  EXPECT_EQ(env["data"], json({{"reference", "o/p"}}));
  // The message names the route pattern with its placeholders; the page that was asked for is in
  // the data instead.
  EXPECT_EQ(env["hints"][0]["message"], "featuring (POST /api/pages/:owner/:slug/feature) is not live yet");
  EXPECT_EQ(env["hints"][0]["action"],
            "use `varu-wiki admin score` to nudge ranking via the manual score adjustment for now");

  // The two near misses. A JSON 404 with a code is a real answer from the registry, and an empty
  // body with 405 is not a 404. Both must stay errors with status 1, or a page that was not found
  // would be reported as a feature still to come.
  for (const Reply& reply : {Reply::json_body(404, {{"code", "NOT_FOUND"}}), Reply::empty(405)}) {
    reg.on("GET", "/api/admin/score", reply);
    r = run({"score-list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["status"], "error");
    reg.on("POST", "/api/pages/o/p/feature", reply);
    EXPECT_EQ(run({"feature", "o/p"}).status, 1);
  }
}

TEST_F(AdminVerbs, RefusalsSendNothing) {
  // The registry would accept any request here, so a refusal in the rows below has to come from
  // the program itself.
  answer_everything({{"ok", true}});
  // Columns are arguments, exit status and a piece of the error text. Status 2 is a refusal while
  // parsing, status 1 a check made afterwards. For --adjust, "ten" and "0x10" are no numbers,
  // while inf, -NaN and 1e999 are read as numbers and then refused as not finite. Weights draw the
  // same line but with status 1. In the second row --reason is not swallowed as the value of
  // --adjust, although -50 is accepted as one elsewhere.
  const std::vector<Refusal> rows = {
      {{"score", "o/p"}, 2, "--adjust"},
      {{"score", "o/p", "--adjust", "--reason", "x"}, 2, "--adjust"},
      {{"score", "o/p", "--adjust", "ten"}, 2, "--adjust"},
      {{"score", "o/p", "--adjust", "inf"}, 2, "finite"},
      {{"score", "o/p", "--adjust", "-NaN"}, 2, "finite"},
      {{"score", "o/p", "--adjust", "1e999"}, 2, "finite"},
      {{"score", "o/p", "--adjust", "0x10"}, 2, "--adjust"},
      {{"materialize-repos", "--limit", "-1"}, 2, "--limit"},
      {{"action-log", "--limit", "x"}, 2, "--limit"},
      {{"scoring", "--set"}, 2, "--set"},
      {{"crawl", "extra"}, 2, "unexpected argument"},
      {{"health", "--limit", "1"}, 2, "unexpected argument"},
      {{"owners-audit", "x"}, 2, "unexpected argument"},
      {{"purge"}, 2, "wasn't recognized"},
      {{"hard-delete", "o/p"}, 1, "refusing to hard-delete without --confirm"},
      {{"feature", "o/p", "--boost", "--clear"}, 1, "pass only one of --boost / --suppress / --clear"},
      {{"feature", "o/p", "--boost", "--suppress", "--clear"}, 1, "pass only one of --boost / --suppress / --clear"},
      {{"scoring", "--set", "stars"}, 1, "--set expects key=value, got 'stars'"},
      {{"scoring", "--set", "a=1", "w=inf"}, 1, "weight 'w' must be a finite number, got 'inf'"},
      {{"scoring", "--set", "w=NaN"}, 1, "weight 'w' must be a finite number, got 'NaN'"},
      {{"scoring", "--set", "w=1e400"}, 1, "weight 'w' must be a finite number, got '1e400'"},
      {{"scoring", "--set", "w=3x"}, 1, "weight 'w' must be a number, got '3x'"},
      {{"scoring", "--set", "w="}, 1, "weight 'w' must be a number, got ''"},
      {{"reindex", "o/"}, 1, "must not be empty"},
      {{"score", "/p", "--adjust", "1"}, 1, "invalid page reference"},
      {{"lint", "o/.."}, 1, "invalid page reference"},
  };
  expect_refused(rows);
}

TEST_F(AdminVerbs, RefusalsOfTheRegistryArePrinted) {
  // With --confirm given, the program's own check passes and the request goes out, so this refusal
  // is the registry's.
  reg.on("DELETE", "/api/pages/o/p", Reply::json_body(403, {{"error", "not an admin"}}));
  RunResult r = run({"hard-delete", "o/p", "--confirm"});
  EXPECT_EQ(r.status, 1);
  // The registry's JSON is kept whole under "response", next to the HTTP status, so its own error
  // text reaches the user.
  EXPECT_EQ(r.err_json()["data"], json({{"http_status", 403}, {"response", {{"error", "not an admin"}}}}));
}

}  // namespace
