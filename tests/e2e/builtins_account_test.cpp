// End to end: whoami, status, health, api, auth, config and doctor, run as
// the real binary against the fake registry.

#include <map>

#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/run.hpp"

using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::Sandbox;

namespace {

// The member names in the order the object holds them. The json alias here is ordered_json, which
// keeps insertion order, so comparing this list with a literal one checks the order of the printed
// keys as well as their presence.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The hint codes in printed order, or an empty list when the envelope has no "hints" key.
// Comparing the whole list therefore also fails on an extra, missing or reordered hint. A hint
// without a string "code" makes the conversion throw, which fails the test.
std::vector<std::string> codes(const json& envelope) {
  std::vector<std::string> out;
  if (envelope.contains("hints"))
    for (const json& h : envelope["hints"]) out.push_back(h["code"].get<std::string>());
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with a registry without
// routes and a sandbox of its own. No token is set here: a test that needs one calls set_token or
// saves one through the command. Members are destroyed in reverse order, so the registry outlives
// the sandbox.
class BuiltinsAccount : public ::testing::Test {
 protected:
  void SetUp() override { sb.use_registry(reg.url()); }
  // Adds --json after the caller's arguments, so these tests also show that the flag is accepted
  // behind the verb. Call sb.run directly for the human form, or where the last argument is an
  // option or verb still waiting for its value, since "--json" would then land in that place.
  RunResult run(std::vector<std::string> args, const std::string& input = {}) {
    args.push_back("--json");
    return sb.run(args, input);
  }
  FakeRegistry reg;
  Sandbox sb;
};

// --- whoami ---------------------------------------------------------------

TEST_F(BuiltinsAccount, WhoamiMergesMembershipsInPlace) {
  sb.set_token("tok-whoami-1");
  // The identity answer carries an "orgs" list of its own, placed between two other keys. This
  // lets the test see that the membership answer replaces the value and leaves the key where it
  // stood.
  reg.on("GET", "/auth/me",
         Reply::json_body(200, {{"user", {{"username", "ana"}}}, {"orgs", {"stale"}}, {"plan", "free"}}));
  // Four entries of different shapes: a plain string, an object with a handle, an object with an
  // empty name, and a number. Only the first two give a name, so the hint counts 2 and lists
  // "acme, beta".
  reg.on("GET", "/api/me/orgs", Reply::json_body(200, {{"orgs", {"acme", {{"handle", "beta"}}, {{"name", ""}}, 5}}}));
  RunResult r = run({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "ok");
  // "orgs" is still second, between "user" and "plan": the merge neither moves it to the end nor
  // adds a second key.
  EXPECT_EQ(keys(env["data"]), (std::vector<std::string>{"user", "orgs", "plan"}));
  EXPECT_EQ(env["data"]["orgs"][0], "acme");
  ASSERT_EQ(codes(env), std::vector<std::string>{"WHOAMI_CONTEXT"});
  EXPECT_EQ(env["hints"][0]["message"], "authenticated as ana; member of 2 org(s): acme, beta");

  auto reqs = reg.requests();
  // Exactly two requests, identity first and memberships second. The order matters because a
  // refused identity has to end the run before memberships are asked for.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /auth/me");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "GET /api/me/orgs");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-whoami-1");
  EXPECT_EQ(reqs[0].body, "");
}

// The membership lookup is optional: its 404 leaves the exit status at 0 and the "orgs" from
// /auth/me untouched, and the hint counts that list instead. The user's name is taken from the
// top-level "name" here, as the answer has no "user" object.
TEST_F(BuiltinsAccount, WhoamiIgnoresAFailedMembershipLookup) {
  reg.on("GET", "/auth/me", Reply::json_body(200, {{"name", "bo"}, {"orgs", {"own"}}}));
  reg.on("GET", "/api/me/orgs", Reply::json_body(404, {{"error", "not found"}}));
  RunResult r = run({"whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], json({{"name", "bo"}, {"orgs", {"own"}}}));
  EXPECT_EQ(env["hints"][0]["message"], "authenticated as bo; member of 1 org(s): own");
}

TEST_F(BuiltinsAccount, WhoamiRefusedStopsBeforeMemberships) {
  reg.on("GET", "/auth/me", Reply::json_body(401, {{"error", "unauthorized"}}));
  RunResult r = run({"whoami"});
  EXPECT_EQ(r.status, 1);
  // A failure writes its envelope to stderr and leaves stdout empty, so a script reading stdout
  // never mistakes an error for data.
  EXPECT_EQ(r.out, "");
  json env = r.err_json();
  EXPECT_EQ(env["status"], "error");
  EXPECT_EQ(env["data"]["http_status"], 401);
  // One request means the 401 on /auth/me ended the run; a second one would be the membership
  // lookup.
  EXPECT_EQ(reg.requests().size(), 1u);
}

TEST_F(BuiltinsAccount, WhoamiWithBrokenConfigFailsBeforeAnyRequest) {
  // The file is not JSON at all. Configuration is loaded before the client sends anything, so the
  // registry stays untouched even though its address was set.
  sb.write_file(sb.config_file(), "{not json");
  RunResult r = run({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["status"], "error");
  EXPECT_TRUE(reg.requests().empty());
}

// --- status and health -----------------------------------------------------

TEST_F(BuiltinsAccount, StatusIsUnavailableOnlyWithoutAnErrorCode) {
  sb.set_token("tok-status-1");
  // A 404 whose body has no "code" is read as a registry that lacks this endpoint. The command
  // then succeeds with status "unavailable" and a hint in place of an error.
  reg.on("GET", "/api/status", Reply::json_body(404, {{"error", "not found"}}));
  RunResult r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Taken before the next run, because later runs in this test add requests of their own to the
  // same log.
  auto req = reg.only_request();
  EXPECT_EQ(req.method + " " + req.target, "GET /api/status");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-status-1");
  EXPECT_EQ(req.header("X-Varu-Platform"), "linux-x64");
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  EXPECT_EQ(env["data"], json({{"endpoint", "/api/status"}}));
  ASSERT_EQ(codes(env), std::vector<std::string>{"ENDPOINT_NOT_YET_AVAILABLE"});
  EXPECT_EQ(env["hints"][0]["level"], "warn");
  EXPECT_EQ(env["hints"][0]["message"], "the /api/status rollup is not live on this registry yet");
  EXPECT_EQ(env["hints"][0]["action"],
            "use `varu-wiki discover popular` or per-page `varu-wiki pr list <slug>` for now");
  EXPECT_FALSE(env["hints"][0].contains("cmd"));

  // The same 404, now with a "code" in the body, counts as a real answer from the endpoint and so
  // as an error with exit status 1. Registering the route again replaces the reply for the runs
  // that follow.
  reg.on("GET", "/api/status", Reply::json_body(404, {{"code", "NOT_FOUND"}}));
  r = run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 404);

  // Once the endpoint answers 200, its body is passed through unchanged as the data.
  reg.on("GET", "/api/status", Reply::json_body(200, {{"open_prs", 3}}));
  r = run({"status"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out_json()["data"], json({{"open_prs", 3}}));
}

TEST_F(BuiltinsAccount, HealthPrintsTheAnswerOrFails) {
  reg.on("GET", "/health", Reply::json_body(200, {{"service", "wiki"}, {"version", "9.1"}}));
  RunResult r = run({"health"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto req = reg.only_request();
  EXPECT_EQ(req.method + " " + req.target, "GET /health");
  EXPECT_EQ(req.body, "");
  // header() gives an empty optional when the request did not carry that header, so this checks
  // absence and not an empty value.
  EXPECT_FALSE(req.header("Authorization"));  // no token anywhere
  EXPECT_EQ(r.out_json()["data"], json({{"service", "wiki"}, {"version", "9.1"}}));

  reg.on("GET", "/health", Reply::json_body(503, {{"error", "down"}}));
  r = run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 503);

  // No "unavailable" rule here: a bare 404 is an error too.
  reg.on("GET", "/health", Reply::json_body(404, {{"error", "not found"}}));
  EXPECT_EQ(run({"health"}).status, 1);
}

TEST_F(BuiltinsAccount, HealthWithAnUnbuildableClientSendsNothing) {
  // Building the client fails for this address, which the doctor test below shows as client.ok
  // being false. Unlike doctor, health has nothing to report without a client, so it ends with the
  // error envelope and status 1.
  sb.use_registry("https://mirror.varu.wiki");
  RunResult r = run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["status"], "error");
}

// --- api ------------------------------------------------------------------

TEST_F(BuiltinsAccount, ApiSendsMethodPathAndBodyAsGiven) {
  // The route is registered by its path alone and still answers a request with a query. The
  // recorded target keeps the query, so the check below can see that "%20" arrives as typed,
  // neither decoded nor encoded twice.
  reg.on("GET", "/api/search", Reply::json_body(200, {{"results", json::array()}}));
  RunResult r = run({"api", "/api/search?q=a%20b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"results", json::array()}}));
  auto get = reg.only_request();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/search?q=a%20b");
  EXPECT_EQ(get.body, "");

  // Forgets the GET, so that only_request below refers to the POST alone.
  reg.clear_requests();
  reg.on("POST", "/api/things", Reply::json_body(201, {{"id", 1}}));
  // The method is typed in lower case and reaches the registry as POST. The body has spaces around
  // it and its keys out of alphabetical order, so a sorted rewrite would show up in the key check
  // below.
  r = run({"api", "-X", "post", "/api/things", "--body", " {\"b\": [1, 2], \"a\": true} "});
  ASSERT_EQ(r.status, 0) << r.err;
  auto post = reg.only_request();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.json_body(), json({{"b", {1, 2}}, {"a", true}}));
  EXPECT_EQ(keys(post.json_body()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(post.header("Content-Type"), "application/json");

  reg.clear_requests();
  // An answer without a body still yields data: the HTTP status stands in for it, here {"status":
  // 204}.
  reg.on("PUT", "/api/null", Reply::empty(204));
  // A JSON null is a body like any other: its four characters are sent, and it is not taken for a
  // missing --body.
  r = run({"api", "--method", "PUT", "/api/null", "--body", "null"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"status", 204}}));
  EXPECT_EQ(reg.only_request().body, "null");
}

TEST_F(BuiltinsAccount, ApiRefusesABadBodyOrMethodBeforeSending) {
  // The object is complete before the second closing brace, so this fails only because text after
  // the value is refused.
  RunResult r = run({"api", "-X", "POST", "/api/x", "--body", "{\"a\": 1}}"});
  EXPECT_EQ(r.status, 1);
  std::string error = r.err_json()["data"]["error"];
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  // What follows it is the detail of the parse failure, which is left open here.
  EXPECT_EQ(error.rfind("--body must be valid JSON: ", 0), 0u) << error;

  // The method is judged before the path.
  for (const char* path : {"/api/x", "/api/a#b"}) {
    // The space makes the method invalid. The second path would be refused too, as the loop below
    // shows, so an error naming the method proves which check runs first.
    r = run({"api", "-X", "GE T", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err_json()["data"]["error"].get<std::string>().find("invalid HTTP method"), std::string::npos) << path;
  }

  // What follows a "#" would never reach the registry: the path is refused,
  // never sent cut short.
  for (const char* path : {"/api/a#b", "/api/search?q=c#sharp", "/api/x#"}) {
    r = run({"api", path});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err_json()["data"]["error"],
              std::string("invalid request path '") + path +
                  "': \"#\" begins a fragment, which is never sent to the registry (write it as %23 to send it)");
  }
  // Covers every run above: neither the bad body, the bad method nor the bad paths led to a
  // request.
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(BuiltinsAccount, ApiErrorStatusIsAnErrorEnvelope) {
  reg.on("DELETE", "/api/gone", Reply::json_body(404, {{"error", "not found"}}));
  // The lower-case method has to match the DELETE route, so this also relies on the command
  // turning it into upper case.
  RunResult r = run({"api", "-X", "delete", "/api/gone"});
  EXPECT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["data"]["http_status"], 404);
  // The registry's own body is kept whole under "response", beside the HTTP status, so callers can
  // read its reason.
  EXPECT_EQ(env["data"]["response"], json({{"error", "not found"}}));
}

// --- auth -----------------------------------------------------------------

TEST_F(BuiltinsAccount, AuthTokenWithoutAnyToken) {
  RunResult r = run({"auth", "token"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  // Having no token is a finding and not a failure: the status is 0, the source is "none", and the
  // hint carries the command that sets one. No "token_masked" key is printed.
  EXPECT_EQ(env["data"], json({{"token_present", false}, {"token_source", "none"}}));
  ASSERT_EQ(codes(env), std::vector<std::string>{"NO_TOKEN"});
  EXPECT_EQ(env["hints"][0]["level"], "warn");
  EXPECT_EQ(env["hints"][0]["message"], "no API token found");
  EXPECT_EQ(env["hints"][0]["cmd"], "varu-wiki auth token --set <TOKEN>");
}

TEST_F(BuiltinsAccount, AuthTokenShowsOnlyTheMaskedToken) {
  const std::string token = "vz_live_0123456789abcdefghijklmnopqrstuv";  // 40 characters
  sb.set_token(token);
  RunResult r = run({"auth", "token"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mask keeps the first four and last four characters with one ellipsis character between
  // them: "vz_l" and "stuv" for this token. The 32 characters in the middle are never printed.
  EXPECT_EQ(r.out_json()["data"], json({{"token_present", true},
                                        {"token_source", "env:VARU_ZIDO_TOKEN"},
                                        {"token_masked", "vz_l\u2026stuv"}}));
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);

  // Human mode as well: the token never reaches either stream.
  RunResult human = sb.run({"auth", "token"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out.find(token), std::string::npos);
  EXPECT_NE(human.out.find("vz_l\u2026stuv"), std::string::npos);
}

TEST_F(BuiltinsAccount, AuthSetThenShowThenLogout) {
  // Six characters are too few for the form that shows both ends, so the mask below is six
  // asterisks and reveals nothing but the length.
  RunResult r = run({"auth", "token", "--set", "abcdef"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], json({{"token_present", true}, {"token_source", "config"}}));
  EXPECT_EQ(codes(env), std::vector<std::string>{"TOKEN_SAVED"});
  EXPECT_EQ(json::parse(sb.read_file(sb.config_file()))["api_token"], "abcdef");

  r = run({"auth", "token"});
  EXPECT_EQ(r.out_json()["data"]["token_masked"], "******");
  EXPECT_EQ(r.out_json()["data"]["token_source"], "config");

  r = run({"auth", "logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  env = r.out_json();
  EXPECT_EQ(env["data"], json({{"cleared", true}}));
  EXPECT_EQ(env["hints"][0]["message"], "removed the token from config (env/container tokens are unaffected)");
  // This holds for a stored null and for a removed key alike, because operator[] on a non-const
  // object adds a missing key as null.
  EXPECT_TRUE(json::parse(sb.read_file(sb.config_file()))["api_token"].is_null());

  // Logging out twice is no error; "cleared" turns false because no saved token was left to
  // remove.
  r = run({"auth", "logout"});
  EXPECT_EQ(r.out_json()["data"], json({{"cleared", false}}));
}

TEST_F(BuiltinsAccount, AuthLoginIsUnavailableWithoutTouchingAnything) {
  sb.use_registry("https://mirror.varu.wiki");  // no client could be built
  RunResult r = run({"auth", "login"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  EXPECT_EQ(env["data"], json({{"verb", "login"}}));
  // Compares the whole hint object, so an added or missing field fails as well as a changed text.
  EXPECT_EQ(env["hints"][0], json({{"level", "warn"},
                                   {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                                   {"message", "browser login is not wired up yet"},
                                   {"action", "set the token directly for now"},
                                   {"cmd", "varu-wiki auth token --set <TOKEN>"}}));
  // The answer comes without a client and without saving anything: no config file appears as a
  // side effect.
  EXPECT_FALSE(std::filesystem::exists(sb.config_file()));
}

TEST_F(BuiltinsAccount, AuthUsageErrors) {
  // Run without the helper, whose trailing "--json" would follow --set and could be taken for its
  // value. Usage errors exit with 2, apart from the 1 of a command that ran and failed.
  EXPECT_EQ(sb.run({"auth", "token", "--set"}).status, 2);
  EXPECT_EQ(sb.run({"auth", "token", "--set", "a", "--set", "b"}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(sb.config_file()));
}

// --- config ---------------------------------------------------------------

TEST_F(BuiltinsAccount, ConfigSetRegistryKeepsTheTypedUrlInTheHint) {
  // The trailing slash shows which form goes where: the data prints the address without it, while
  // the hint and the config file keep it as typed.
  RunResult r = run({"config", "set-registry", "https://staging.example.test/"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], json({{"registry", "https://staging.example.test"}}));
  EXPECT_EQ(env["hints"][0]["code"], "CONFIG_SAVED");
  EXPECT_EQ(env["hints"][0]["message"], "registry set to https://staging.example.test/");
  EXPECT_EQ(json::parse(sb.read_file(sb.config_file()))["registry_url"], "https://staging.example.test/");
}

TEST_F(BuiltinsAccount, ConfigSetTokenAndShow) {
  RunResult r = run({"config", "set-token", "tok-from-config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["hints"][0]["message"], "token saved to config");

  r = run({"config", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  json data = r.out_json()["data"];
  EXPECT_EQ(keys(data),
            (std::vector<std::string>{"registry", "token_present", "token_source", "insecure_tls", "config_path"}));
  EXPECT_EQ(data["registry"], reg.url());
  EXPECT_EQ(data["token_present"], true);
  EXPECT_EQ(data["token_source"], "config");
  EXPECT_EQ(data["insecure_tls"], false);
  EXPECT_EQ(data["config_path"], sb.config_file().string());
  EXPECT_EQ(r.out_json().contains("hints"), false);
}

TEST_F(BuiltinsAccount, ConfigSetInsecureReportsTheGivenValue) {
  // The variable outranks the config file. set-insecure reports the value it was given, false,
  // while config show reports the value in force, true.
  sb.env["VARU_ZIDO_INSECURE"] = "1";
  RunResult r = run({"config", "set-insecure", "false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"insecure_tls", false}}));
  EXPECT_EQ(r.out_json()["hints"][0]["message"], "insecure TLS set to false");
  EXPECT_EQ(run({"config", "show"}).out_json()["data"]["insecure_tls"], true);

  sb.env.erase("VARU_ZIDO_INSECURE");
  r = run({"config", "set-insecure", "true"});
  EXPECT_EQ(r.out_json()["hints"][0]["message"], "insecure TLS set to true");
  EXPECT_EQ(json::parse(sb.read_file(sb.config_file()))["insecure"], true);
  // Without a value the command means false, so it switches off the setting saved just before.
  r = run({"config", "set-insecure"});
  EXPECT_EQ(r.out_json()["data"], json({{"insecure_tls", false}}));

  // Only the exact words "true" and "false" are accepted here. "1" is a usage error for this
  // command although the environment variable takes it.
  for (const char* bad : {"yes", "TRUE", "1"}) EXPECT_EQ(sb.run({"config", "set-insecure", bad}).status, 2) << bad;
}

TEST_F(BuiltinsAccount, ConfigPathNeedsNoReadableFile) {
  // Printing the path needs only the location of the file, so it works even when the content
  // cannot be parsed and helps to find the broken file. Commands that load the file, show and
  // set-token, fail with 1.
  sb.write_file(sb.config_file(), "{broken");
  RunResult r = run({"config", "path"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"config_path", sb.config_file().string()}}));

  r = run({"config", "show"});
  EXPECT_EQ(r.status, 1);
  r = run({"config", "set-token", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sb.read_file(sb.config_file()), "{broken");  // never overwritten after a failed load
}

TEST_F(BuiltinsAccount, ConfigUsageErrors) {
  // These go through sb.run because the helper's "--json" would follow the verb where its missing
  // value belongs.
  EXPECT_EQ(sb.run({"config", "set-registry"}).status, 2);
  EXPECT_EQ(sb.run({"config", "set-token"}).status, 2);
  EXPECT_EQ(sb.run({"config"}).status, 2);
}

// --- doctor ---------------------------------------------------------------

TEST_F(BuiltinsAccount, DoctorHealthyRegistry) {
  sb.set_token("tok-doctor-12345");
  // Has an extra key and no "version". The report picks out the two fields it knows: "extra" is
  // dropped and the missing version is shown as null.
  reg.on("GET", "/health", Reply::json_body(200, {{"service", "wiki"}, {"extra", 1}}));
  reg.on("GET", "/auth/me", Reply::json_body(200, {{"id", 7}, {"username", "ana"}}));
  RunResult r = run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "ok");
  EXPECT_FALSE(env.contains("hints"));
  json data = env["data"];
  // A fixed key order, and no "client" key: that one appears only when the client could not be
  // built.
  EXPECT_EQ(keys(data), (std::vector<std::string>{"registry", "token_present", "token_source", "insecure_tls",
                                                  "config_path", "platform", "telemetry", "health", "auth"}));
  EXPECT_EQ(data["registry"], reg.url());
  EXPECT_EQ(data["token_source"], "env:VARU_ZIDO_TOKEN");
  EXPECT_EQ(data["config_path"], sb.config_file().string());
  EXPECT_EQ(data["platform"], "linux-x64");
  EXPECT_EQ(data["telemetry"], "off (opted out via DO_NOT_TRACK / VARU_ZIDO_NO_TELEMETRY)");
  EXPECT_EQ(data["health"], json({{"ok", true}, {"service", "wiki"}, {"version", nullptr}}));
  // Without a "user" key the whole answer stands in for it.
  EXPECT_EQ(data["auth"], json({{"ok", true}, {"user", {{"id", 7}, {"username", "ana"}}}}));
  auto me = reg.requests_to("GET", "/auth/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer tok-doctor-12345");
}

TEST_F(BuiltinsAccount, DoctorFailingRegistryStillExitsZero) {
  sb.set_token("tok-rejected-0000");
  reg.on("GET", "/health", Reply::json_body(503, {{"error", "down"}}));
  reg.on("GET", "/auth/me", Reply::json_body(401, {{"error", "bad token"}}));
  RunResult r = run({"doctor"});
  // Doctor reports what it finds, so a failing registry changes the data and the hints but not the
  // exit status. Scripts have to look at the "ok" fields.
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"]["health"], json({{"ok", false}, {"http_status", 503}}));
  EXPECT_EQ(env["data"]["auth"], json({{"ok", false}, {"http_status", 401}}));
  // Both checks run even though the first failed, and their hints come in the order of the checks:
  // health, then token.
  ASSERT_EQ(codes(env), (std::vector<std::string>{"REGISTRY_UNHEALTHY", "TOKEN_REJECTED"}));
  EXPECT_EQ(env["hints"][0], json({{"level", "error"},
                                   {"code", "REGISTRY_UNHEALTHY"},
                                   {"message", "/health returned 503"},
                                   {"action", "check the registry URL"}}));
  EXPECT_EQ(env["hints"][1], json({{"level", "warn"},
                                   {"code", "TOKEN_REJECTED"},
                                   {"message", "/auth/me returned 401"},
                                   {"action", "the token may be invalid for this registry"},
                                   {"cmd", "varu-wiki auth token --set <TOKEN>"}}));
}

TEST_F(BuiltinsAccount, DoctorUnreachableRegistry) {
  // The registry is started to obtain an address and destroyed at the end of the block, so nothing
  // listens there when doctor runs. The address is copied out because it is needed after the
  // object is gone.
  std::string dead;
  {
    FakeRegistry gone;
    dead = gone.url();
  }
  sb.use_registry(dead);
  sb.set_token("tok-unreachable-1");
  RunResult r = run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"]["health"]["ok"], false);
  EXPECT_TRUE(env["data"]["health"]["error"].is_string());
  EXPECT_EQ(env["data"]["auth"]["ok"], false);
  EXPECT_TRUE(env["data"]["auth"]["error"].is_string());
  // Both checks fail to connect, yet a single hint is given: one NETWORK entry and no separate
  // token hint, since a failed connection says nothing about the token.
  ASSERT_EQ(codes(env), std::vector<std::string>{"NETWORK"});
  EXPECT_EQ(env["hints"][0]["message"], "could not reach the registry");
  EXPECT_EQ(env["hints"][0]["action"], "check connectivity and VARU_ZIDO_REGISTRY");
}

TEST_F(BuiltinsAccount, DoctorWithoutTokenSkipsTheTokenCheck) {
  sb.telemetry = true;  // not opted out: the telemetry line explains the missing token
  reg.on("GET", "/health", Reply::json_body(200, {{"service", "wiki"}, {"version", "2"}}));
  RunResult r = run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"]["token_present"], false);
  EXPECT_EQ(env["data"]["token_source"], "none");
  EXPECT_EQ(env["data"]["telemetry"], "off (no token; anonymous usage is never reported)");
  // The auth entry is false with a reason instead of an HTTP status, because no request was made
  // to check it.
  EXPECT_EQ(env["data"]["auth"], json({{"ok", false}, {"reason", "no token"}}));
  ASSERT_EQ(codes(env), std::vector<std::string>{"NO_TOKEN"});
  EXPECT_EQ(env["hints"][0]["action"], "inside an Varu container this is normally read from /var/run/varu/api-key");
  EXPECT_TRUE(reg.requests_to("GET", "/auth/me").empty());
}

TEST_F(BuiltinsAccount, DoctorTelemetryAndInsecureLines) {
  reg.on("GET", "/health", Reply::json_body(200, {{"service", "wiki"}}));
  reg.on("GET", "/auth/me", Reply::json_body(200, {{"user", {{"username", "ana"}}}}));
  // With telemetry left on and a token present, a run may report its use to the registry; this
  // route answers such a request so that it cannot disturb the result.
  reg.on("POST", "/api/telemetry*", Reply::empty(204));
  // The variables to set, and the telemetry text and insecure_tls value doctor should print for
  // them. The second case differs from the first only by DO_NOT_TRACK, so that variable alone
  // turns telemetry from on to off.
  struct Case {
    std::map<std::string, std::string> env;
    const char* telemetry;
    bool insecure;
  };
  const std::vector<Case> cases = {
      {{{"VARU_ZIDO_TOKEN", "tok-telemetry-1"}}, "on: one authenticated invoke/day (opt out: DO_NOT_TRACK=1)", false},
      {{{"VARU_ZIDO_TOKEN", "tok-telemetry-1"}, {"DO_NOT_TRACK", "1"}},
       "off (opted out via DO_NOT_TRACK / VARU_ZIDO_NO_TELEMETRY)", false},
      {{{"VARU_ZIDO_INSECURE", "true"}}, "off (no token; anonymous usage is never reported)", true},
      {{{"VARU_ZIDO_INSECURE", "1"}}, "off (no token; anonymous usage is never reported)", true},
  };
  for (const Case& c : cases) {
    // A sandbox for each case keeps the variables of one out of the next; the token of the first
    // two would otherwise hide the "no token" text expected of the last two.
    Sandbox own;
    own.use_registry(reg.url());
    own.telemetry = true;
    for (const auto& [name, value] : c.env) own.env[name] = value;
    RunResult r = own.run({"doctor", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json data = r.out_json()["data"];
    EXPECT_EQ(data["telemetry"], c.telemetry) << data.dump();
    EXPECT_EQ(data["insecure_tls"], c.insecure) << data.dump();
  }
}

TEST_F(BuiltinsAccount, DoctorReportsAClientThatCannotBeBuilt) {
  sb.use_registry("https://mirror.varu.wiki");
  sb.env["VARU_ZIDO_INSECURE"] = "TRUE";  // only "true" or "1" count
  RunResult r = run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"]["insecure_tls"], false);
  // When the client cannot be built, "client" takes the place of "health" and "auth", which both
  // need one. The run still exits with 0, since this too is a finding.
  EXPECT_EQ(env["data"]["client"]["ok"], false);
  EXPECT_FALSE(env["data"].contains("health"));
  EXPECT_FALSE(env["data"].contains("auth"));
  ASSERT_EQ(codes(env), std::vector<std::string>{"CLIENT_BUILD_FAILED"});
  EXPECT_EQ(env["hints"][0]["level"], "error");
  EXPECT_EQ(env["hints"][0]["message"], env["data"]["client"]["error"]);
}

TEST_F(BuiltinsAccount, DoctorFailsOnlyOnAnUnreadableConfig) {
  // Valid JSON but not an object, so it is refused as configuration. Doctor has no settings to
  // report on then, and unlike with a failing registry it exits with 1 and prints only the error
  // envelope.
  sb.write_file(sb.config_file(), "[]");
  RunResult r = run({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_json()["status"], "error");
  EXPECT_TRUE(reg.requests().empty());
}

}  // namespace
