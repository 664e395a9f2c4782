// End to end: watch, notifications, secret, shortcut, breadcrumb and family,
// run as the real binary against the fake registry.

#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/run.hpp"

using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::Sandbox;

namespace {

// Checks the tool from both ends: each test scripts answers on a fake HTTP registry, runs the
// binary in a sandbox pointed at it, then compares the recorded requests, the exit status and the
// JSON envelope. gtest builds a fresh fixture for each test, so scripted routes and recorded
// requests do not carry over between tests. Within a test they do, so routes must be set before
// the run that needs them, and the request log cleared before a count is taken. The tests expect
// exit status 0 for success, 1 for a refused or failed call and 2 for wrong usage. Results are
// read from stdout and errors from stderr.
class BuiltinsPages : public ::testing::Test {
 protected:
  // The registry address and the token have to be in place before the first run.
  // SecretSetFromStdinNeverEchoesTheValue expects this same token back in the Authorization
  // header, so change both together.
  void SetUp() override {
    sb.use_registry(reg.url());
    sb.set_token("tok-pages-0001");
  }
  // Takes the arguments by value so the flag can be appended without touching the caller's list.
  // The envelope checks parse the output as JSON and therefore need this helper, while the usage
  // checks call sb.run directly and look at the status alone.
  RunResult run(std::vector<std::string> args, const std::string& input = {}) {
    args.push_back("--json");
    return sb.run(args, input);
  }
  // Runs, expects success, and gives the one request sent.
  RecordedRequest one(const std::vector<std::string>& args, const std::string& input = {}) {
    // Without this, requests from earlier in the same test would still be in the log and the
    // single request asked for below would be ambiguous.
    reg.clear_requests();
    RunResult r = run(args, input);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(r.status, 0) << r.err;
    return reg.only_request();
  }
  // Members are destroyed in reverse order, so the registry declared first outlives the sandbox
  // that was given its address.
  FakeRegistry reg;
  Sandbox sb;
};

// Joins method and target for one comparison. The target is in its percent-encoded form, so
// expected strings must be written encoded too, such as my%20app.
std::string line(const RecordedRequest& req) { return req.method + " " + req.target; }

// --- watch and notifications -------------------------------------------------

TEST_F(BuiltinsPages, WatchReadsAndSetsByFlag) {
  reg.on("GET", "/api/pages/acme/app/watch", Reply::json_body(200, {{"state", "participating"}}));
  reg.on("PUT", "/api/pages/acme/app/watch", Reply::json_body(200, {{"ok", true}}));

  RecordedRequest req = one({"watch", "acme/app"});
  EXPECT_EQ(line(req), "GET /api/pages/acme/app/watch");
  EXPECT_EQ(req.body, "");

  struct Case {
    const char* flag;
    const char* state;
  };
  // The flag name is not always the state sent: --default goes out as "participating", the same
  // word the registry reports on a read.
  for (Case c : {Case{"--all", "all"}, Case{"--ignore", "ignore"}, Case{"--default", "participating"}}) {
    req = one({"watch", "acme/app", c.flag});
    EXPECT_EQ(line(req), "PUT /api/pages/acme/app/watch");
    EXPECT_EQ(req.body, json({{"state", c.state}}).dump()) << c.flag;
  }
}

// A 404 whose body has no "code" key is taken to mean the endpoint is not deployed, which gives
// exit status 0 and an "unavailable" envelope. With the key present, the same status is an error
// and the run exits 1.
TEST_F(BuiltinsPages, WatchWithoutTheEndpointIsUnavailable) {
  reg.on("GET", "/api/pages/acme/my%20app/watch", Reply::json_body(404, {{"error", "not found"}}));
  RunResult r = run({"watch", "acme/my app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reg.only_request().target, "/api/pages/acme/my%20app/watch");
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  // The envelope shows the reference as typed, with its space, although the request path carried
  // it as my%20app.
  EXPECT_EQ(env["data"], json({{"reference", "acme/my app"}}));
  // ordered_json compares objects with their key order, so this pins the order of the hint's
  // fields as well as their text.
  EXPECT_EQ(env["hints"][0], json({{"level", "warn"},
                                   {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                                   {"message", "watch (GET/PUT /api/pages/:owner/:slug/watch) is not live on this registry yet"},
                                   {"action", "the verb is wired; retry once the server deploys the watch endpoint"}}));

  // A 404 carrying a code, even a null one, is a real refusal.
  reg.on("GET", "/api/pages/acme/app/watch", Reply::json_body(404, {{"code", nullptr}}));
  r = run({"watch", "acme/app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["status"], "error");
}

TEST_F(BuiltinsPages, NotificationsReadSetAndClear) {
  const std::string path = "/api/me/notify-prefs";
  reg.on("GET", path, Reply::json_body(200, {{"default_watch", "all"}}));
  reg.on("PUT", path, Reply::json_body(200, {{"ok", true}}));

  RecordedRequest req = one({"notifications"});
  EXPECT_EQ(line(req), "GET " + path);

  req = one({"notifications", "--default", "sometimes"});  // not checked here; the registry judges it
  EXPECT_EQ(line(req), "PUT " + path);
  EXPECT_EQ(req.body, R"({"default_watch":"sometimes"})");

  req = one({"notifications", "--clear"});
  // Clearing sends an explicit null; the key must be present in the body and not just left out.
  EXPECT_EQ(req.body, R"({"default_watch":null})");

  // Replaces the 200 answer set above for the same method and path; the PUT route keeps its own
  // answer.
  reg.on("GET", path, Reply::json_body(404, {{"error", "not found"}}));
  RunResult r = run({"notifications"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  EXPECT_EQ(env["data"], json({{"endpoint", path}}));
  EXPECT_EQ(env["hints"][0]["message"],
            "notifications (GET/PUT /api/me/notify-prefs) is not live on this registry yet");
  EXPECT_EQ(env["hints"][0]["action"], "the verb is wired; retry once the server deploys notify-prefs");

  // The softer "unavailable" result is for the bare 404. Other refusals, such as this 422, still
  // end in status 1.
  reg.on("PUT", path, Reply::json_body(422, {{"error", "bad level"}}));
  EXPECT_EQ(run({"notifications", "--default", "loud"}).status, 1);
}

// --- secret -----------------------------------------------------------------

TEST_F(BuiltinsPages, SecretSetFromStdinNeverEchoesTheValue) {
  reg.on("POST", "/api/pages/acme/app/secrets", Reply::json_body(200, {{"updated", true}, {"count", 3}}));
  reg.clear_requests();
  // Stdin ends in \r\n\n and the body below holds just s3cr3t-value, so all trailing line-end
  // characters are dropped, not merely one newline.
  RunResult r = run({"secret", "set", "acme/app", "API_KEY"}, "s3cr3t-value\r\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  RecordedRequest req = reg.only_request();
  EXPECT_EQ(line(req), "POST /api/pages/acme/app/secrets");
  EXPECT_EQ(req.body, R"({"name":"API_KEY","value":"s3cr3t-value"})");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-pages-0001");
  json env = r.out_json();
  // The data is put together and not passed through: ok and name are added ahead of the updated
  // and count fields that the registry returned.
  EXPECT_EQ(env["data"], json({{"ok", true}, {"name", "API_KEY"}, {"updated", true}, {"count", 3}}));
  EXPECT_EQ(env["hints"][0], json({{"level", "info"},
                                   {"code", "SECRET_SET"},
                                   {"message", "secret 'API_KEY' updated (value not echoed)"}}));
  // Searching for the first part of the value also catches an echo that was cut short.
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

// The word in the message follows the boolean true alone. The string "true" counts as not updated
// and reads "set", whereas count is handed on whatever its type, so "many" stays "many".
TEST_F(BuiltinsPages, SecretSetReadsOnlyATrueUpdated) {
  struct Case {
    json answer;
    bool updated;
    json count;
    const char* word;
  };
  const std::vector<Case> cases = {
      {json::object(), false, nullptr, "set"},
      {json{{"updated", "true"}, {"count", "many"}}, false, "many", "set"},
      {json{{"updated", false}, {"count", 1}}, false, 1, "set"},
  };
  for (const Case& c : cases) {
    reg.on("POST", "/api/pages/app/secrets", Reply::json_body(201, c.answer));
    RunResult r = run({"secret", "set", "app", "TOKEN", "  given value \n"});
    ASSERT_EQ(r.status, 0) << r.err;
    json env = r.out_json();
    EXPECT_EQ(env["data"]["updated"], c.updated) << c.answer.dump();
    // Indexing a mutable json with an absent key yields null, so the first row matches a count
    // that is null as well as one that is left out.
    EXPECT_EQ(env["data"]["count"], c.count) << c.answer.dump();
    EXPECT_EQ(env["hints"][0]["message"], std::string("secret 'TOKEN' ") + c.word + " (value not echoed)");
  }
  // A value given on the command line is sent exactly as typed.
  EXPECT_EQ(reg.requests().back().json_body()["value"], "  given value \n");
}

TEST_F(BuiltinsPages, SecretSetStdinEdges) {
  reg.on("POST", "/api/pages/acme/app/secrets", Reply::json_body(200, json::object()));
  // Empty stdin is a legal value: it is sent as an empty string and not refused.
  RecordedRequest req = one({"secret", "set", "acme/app", "EMPTY"}, "");
  EXPECT_EQ(req.json_body()["value"], "");

  reg.clear_requests();
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the value could not be carried in a JSON
  // body. The run has to fail while reading, which the empty request log below confirms.
  RunResult r = run({"secret", "set", "acme/app", "BAD"}, std::string("ab\xff\xfe", 4));
  EXPECT_EQ(r.status, 1);
  std::string error = r.err_json()["data"]["error"];
  // rfind with position 0 tests for a prefix, leaving the rest of the message free to vary.
  EXPECT_EQ(error.rfind("reading secret value from stdin: ", 0), 0u) << error;
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(BuiltinsPages, SecretListAndRm) {
  reg.on("GET", "/api/pages/acme/app/secrets", Reply::json_body(200, {{"secrets", {{{"name", "A"}}}}}));
  RunResult r = run({"secret", "list", "acme/app"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"secrets", {{{"name", "A"}}}}}));

  reg.on("DELETE", "/api/pages/acme/app/secrets/*", Reply::json_body(200, {{"deleted", true}}));
  RecordedRequest req = one({"secret", "rm", "acme/app", "a/b c"});
  // The slash in a secret name is encoded as %2F so the name stays one path segment, while the
  // slash in acme/app remains a separator between owner and slug.
  EXPECT_EQ(line(req), "DELETE /api/pages/acme/app/secrets/a%2Fb%20c");
  EXPECT_EQ(req.body, "");

  // Unlike watch and notifications, a 404 without a code is a plain failure here, since it can
  // mean that the secret does not exist.
  reg.on("DELETE", "/api/pages/acme/app/secrets/*", Reply::json_body(404, {{"error", "no such secret"}}));
  EXPECT_EQ(run({"secret", "rm", "acme/app", "X"}).status, 1);
}

// --- shortcut ---------------------------------------------------------------

TEST_F(BuiltinsPages, ShortcutRequests) {
  reg.on("POST", "/api/shortcuts", Reply::json_body(201, {{"shortcut", "a/b"}}));
  // The trailing wildcard lets one route answer both the bare list path and the resolve path with
  // a shortcut after it.
  reg.on("GET", "/api/shortcuts*", Reply::json_body(200, {{"shortcuts", json::array()}, {"note", "as sent"}}));
  reg.on("DELETE", "/api/shortcuts/*", Reply::json_body(200, {{"released", true}}));

  RecordedRequest req = one({"shortcut", "claim", "a/b", "acme/app"});
  EXPECT_EQ(line(req), "POST /api/shortcuts");
  // With no --note given, the key is left out of the body instead of being sent empty or null.
  EXPECT_EQ(req.body, R"({"shortcut":"a/b","target":"acme/app"})");

  req = one({"shortcut", "claim", "docs", "acme/app", "--note", "team docs"});
  EXPECT_EQ(req.body, R"({"shortcut":"docs","target":"acme/app","note":"team docs"})");

  EXPECT_EQ(line(one({"shortcut", "resolve", "a/b c"})), "GET /api/shortcuts/a%2Fb%20c");

  req = one({"shortcut", "release", "a/b"});
  EXPECT_EQ(line(req), "DELETE /api/shortcuts/a%2Fb");
  EXPECT_EQ(req.body, "");

  RunResult r = run({"shortcut", "list"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out_json()["data"], json({{"shortcuts", json::array()}, {"note", "as sent"}}));
  // The release request is still in the log because run does not clear it, so the list request is
  // the last of two.
  EXPECT_EQ(line(reg.requests().back()), "GET /api/shortcuts");

  reg.on("POST", "/api/shortcuts", Reply::json_body(409, {{"error", "taken"}}));
  r = run({"shortcut", "claim", "docs", "acme/app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 409);

  // One argument too many and one too few are both usage errors, status 2, as opposed to the
  // registry's refusal above, which is status 1.
  EXPECT_EQ(sb.run({"shortcut", "list", "extra"}).status, 2);
  EXPECT_EQ(sb.run({"shortcut", "claim", "docs"}).status, 2);
}

// --- breadcrumb -------------------------------------------------------------

TEST_F(BuiltinsPages, BreadcrumbPostBodies) {
  reg.on("POST", "/api/pages/acme/app/breadcrumbs", Reply::json_body(201, {{"id", 5}}));
  RecordedRequest req = one({"breadcrumb", "post", "acme/app", "--label", "Docs"});
  EXPECT_EQ(line(req), "POST /api/pages/acme/app/breadcrumbs");
  EXPECT_EQ(req.body, R"({"label":"Docs"})");

  req = one({"breadcrumb", "post", "acme/app", "--category", "fork", "--target-url", "", "--label", "L"});
  // Body keys keep a fixed order of label, target_url, category, whatever the order of the flags.
  // An empty --target-url still counts as given and is sent as "".
  EXPECT_EQ(req.body, R"({"label":"L","target_url":"","category":"fork"})");

  reg.clear_requests();
  // Categories are matched by exact case, so "Fork" fails where "fork" passed above. The check is
  // made locally, before anything is sent.
  for (const char* bad : {"Fork", "FORK", "sibling"})
    EXPECT_EQ(sb.run({"breadcrumb", "post", "acme/app", "--label", "L", "--category", bad}).status, 2) << bad;
  EXPECT_EQ(sb.run({"breadcrumb", "post", "acme/app"}).status, 2);
  EXPECT_TRUE(reg.requests().empty());
}

// A post that awaits approval still succeeds with status 0, and a single warning hint tells the
// user. The hint depends on pending being the boolean true: the string "true" gives an envelope
// with no hints key at all.
TEST_F(BuiltinsPages, BreadcrumbPostWarnsWhilePending) {
  reg.on("POST", "/api/pages/acme/app/breadcrumbs",
         Reply::json_body(201, {{"id", 5}, {"pending", true}, {"canApprove", false}}));
  RunResult r = run({"breadcrumb", "post", "acme/app", "--label", "Docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], json({{"id", 5}, {"pending", true}, {"canApprove", false}}));
  ASSERT_EQ(env["hints"].size(), 1u);
  EXPECT_EQ(env["hints"][0],
            json({{"level", "warn"},
                  {"code", "BREADCRUMB_PENDING"},
                  {"message",
                   "breadcrumb posted, but PENDING approval -- it is not a live/clickable link yet (it shows as a "
                   "'pending approval' badge until approved)."},
                  {"action",
                   "it stays pending until the page owner or their org approves it (they run: varu-wiki breadcrumb "
                   "approve <id>)"}}));

  reg.on("POST", "/api/pages/acme/app/breadcrumbs",
         Reply::json_body(201, {{"pending", true}, {"canApprove", true}, {"approveCmd", "varu-wiki breadcrumb approve 5"}}));
  env = run({"breadcrumb", "post", "acme/app", "--label", "Docs"}).out_json();
  // When the registry says the caller may approve, the hint carries the registry's own approveCmd
  // as a command to run.
  EXPECT_EQ(env["hints"][0]["cmd"], "varu-wiki breadcrumb approve 5");

  reg.on("POST", "/api/pages/acme/app/breadcrumbs", Reply::json_body(201, {{"pending", "true"}}));
  env = run({"breadcrumb", "post", "acme/app", "--label", "Docs"}).out_json();
  EXPECT_FALSE(env.contains("hints"));

  reg.on("POST", "/api/pages/acme/app/breadcrumbs", Reply::json_body(403, {{"error", "forbidden"}}));
  EXPECT_EQ(run({"breadcrumb", "post", "acme/app", "--label", "Docs"}).status, 1);
}

TEST_F(BuiltinsPages, BreadcrumbVerbsMethodsAndBodies) {
  // Answering all four methods means that a verb using the wrong one still gets a reply, and the
  // mismatch then shows up in the request line comparison.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    reg.on(method, "/api/breadcrumbs/*", Reply::json_body(200, {{"ok", true}}));
    reg.on(method, "/api/pages/*", Reply::json_body(200, {{"breadcrumbs", json::array()}}));
  }
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string body;
  };
  // Ids are treated as text: 0042 keeps its zeros and a/b is encoded. Verbs that change something
  // send an empty object, while --remove turns the POST into a DELETE with no body and may stand
  // before or after the id.
  const std::vector<Case> cases = {
      {{"breadcrumb", "list", "acme/app"}, "GET /api/pages/acme/app/breadcrumbs", ""},
      {{"breadcrumb", "approve", "0042"}, "PUT /api/breadcrumbs/0042/approve", "{}"},
      {{"breadcrumb", "reject", "a/b"}, "PUT /api/breadcrumbs/a%2Fb/reject", "{}"},
      {{"breadcrumb", "follow", "42"}, "POST /api/breadcrumbs/42/follow", "{}"},
      {{"breadcrumb", "follow", "--remove", "42"}, "DELETE /api/breadcrumbs/42/follow", ""},
      {{"breadcrumb", "pin", "42"}, "POST /api/breadcrumbs/42/pin", "{}"},
      {{"breadcrumb", "pin", "42", "--remove"}, "DELETE /api/breadcrumbs/42/pin", ""},
  };
  for (const Case& c : cases) {
    RecordedRequest req = one(c.args);
    EXPECT_EQ(line(req), c.line);
    EXPECT_EQ(req.body, c.body) << c.line;
  }
  // Giving --remove twice is a usage error, not a harmless repeat.
  EXPECT_EQ(sb.run({"breadcrumb", "follow", "42", "--remove", "--remove"}).status, 2);
  EXPECT_EQ(sb.run({"breadcrumb", "list"}).status, 2);
}

// --- family -----------------------------------------------------------------

TEST_F(BuiltinsPages, FamilyRequests) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"})
    reg.on(method, "/api/pages/*", Reply::json_body(200, {{"family", "ok"}}));
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string body;
  };
  // The parent goes in the path and is percent-encoded, while the child goes in the JSON body as
  // typed, so "acme/kid one" keeps its space. Removing a child therefore needs a DELETE that has a
  // body.
  const std::vector<Case> cases = {
      {{"family", "show", "my app"}, "GET /api/pages/my%20app/family", ""},
      {{"family", "add-child", "acme/parent", "acme/kid"}, "POST /api/pages/acme/parent/family/children",
       R"({"child":"acme/kid"})"},
      {{"family", "remove-child", "acme/par ent", "acme/kid"}, "DELETE /api/pages/acme/par%20ent/family/children",
       R"({"child":"acme/kid"})"},
      {{"family", "anchor", "acme/parent", "acme/kid one"}, "PUT /api/pages/acme/parent/family/anchor",
       R"({"child":"acme/kid one"})"},
  };
  for (const Case& c : cases) {
    RecordedRequest req = one(c.args);
    EXPECT_EQ(line(req), c.line);
    EXPECT_EQ(req.body, c.body) << c.line;
  }

  reg.on("POST", "/api/pages/*", Reply::json_body(403, {{"error", "no manage rights"}}));
  RunResult r = run({"family", "add-child", "acme/parent", "acme/kid"});
  EXPECT_EQ(r.status, 1);
  // The registry's error body is kept whole under data.response, so its reason reaches the user.
  EXPECT_EQ(r.err_json()["data"]["response"], json({{"error", "no manage rights"}}));
  EXPECT_EQ(sb.run({"family", "add-child", "acme/parent"}).status, 2);
}

// These arguments are present, so they pass the usage check and fail with status 1, not 2. An
// empty slug or id would leave a hole in the path, and ".." is a dot segment that percent-encoding
// does not change and URL handling may resolve to a different path.
TEST_F(BuiltinsPages, EmptyReferencesAreRefusedBeforeSending) {
  reg.clear_requests();
  EXPECT_EQ(run({"family", "show", "acme/"}).status, 1);
  EXPECT_EQ(run({"shortcut", "resolve", ".."}).status, 1);
  EXPECT_EQ(run({"breadcrumb", "approve", ""}).status, 1);
  // Status 1 could also come from a refusal by the registry; the empty log shows that the runs
  // stopped before sending.
  EXPECT_TRUE(reg.requests().empty());
}

}  // namespace
