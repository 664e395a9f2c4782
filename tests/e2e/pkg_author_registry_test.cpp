// The `pkg` verbs that read and change package metadata on the registry, end
// to end: the exact request of every query and management verb, what each
// prints from the answer, and the local refusals that send nothing.
#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::Sandbox;

namespace {

// Each test scripts the answers of a fake registry, runs a verb, and compares the exit status, the
// JSON envelope and the recorded requests. Arguments are given without `pkg`, which is handed to
// the base once together with the token.
class RegistryVerbs : public testsupport::VerbEnv {
 protected:
  RegistryVerbs() : VerbEnv({"pkg"}, "tok-author-0001") {}
};

using Lines = std::vector<std::string>;

// One table covers the wire format of the verbs. A row passes only if the verb sends the listed
// requests and nothing else, so an added, lost or reordered request fails it.
TEST_F(RegistryVerbs, EachVerbSendsItsExactRequest) {
  // An empty object is enough for every verb in the table to end with status 0, so a row can fail
  // only on what was sent or on the envelope's status.
  answer_everything(json::object());
  // Read by the row that passes both -m and --file: the file wins, and its text arrives whole,
  // with the final newline kept.
  sb.write_file("notes.md", "## Fixed\n\n* crash on start\n");
  struct Row {
    std::vector<std::string> args;
    // Method and target in the order sent, still percent-encoded: "a b&c" must show as a%20b%26c,
    // or the & would start a new query parameter.
    Lines requests;
    std::string body;  // of the last request; "" for none
  };
  // Verbs treat the version in a reference differently. `view` puts it in the path, but uses the
  // versionless route for "latest" or nothing after the @. `dist-tag add` moves it into the body,
  // and an empty one becomes "latest". `info` and `vouch` drop it. `changelog` and `dist-tag rm`
  // do not split it off, so the @ travels as %40. Query parameters keep a fixed order, q, type,
  // sort, limit, whatever the order of the flags.
  const std::vector<Row> rows = {
      {{"search", "a b&c"}, {"GET /api/search?q=a%20b%26c"}, ""},
      {{"search", "a b&c", "--limit", "5", "--sort", "installs", "--type", "skill"},
       {"GET /api/search?q=a%20b%26c&type=skill&sort=installs&limit=5"},
       ""},
      {{"search", "", "--limit", "0"}, {"GET /api/search?q=&limit=0"}, ""},
      {{"info", "acme/tool@1.0.0"}, {"GET /api/packages/acme/tool/versions", "GET /api/packages/acme/tool/dist-tags"}, ""},
      {{"info", "my org/t+x"}, {"GET /api/packages/my%20org/t%2Bx/versions", "GET /api/packages/my%20org/t%2Bx/dist-tags"}, ""},
      {{"changelog", "acme/tool"}, {"GET /api/packages/acme/tool/changelog"}, ""},
      {{"changelog", "acme/tool", "--limit", "3"}, {"GET /api/packages/acme/tool/changelog?limit=3"}, ""},
      {{"changelog", "acme/tool", "--limit", "3", "--since", "1.2.0"},
       {"GET /api/packages/acme/tool/changelog?since=1.2.0&limit=3"},
       ""},
      {{"changelog", "acme/tool@1.2.0", "--since", "^1 x"}, {"GET /api/packages/acme/tool%401.2.0/changelog?since=%5E1%20x"}, ""},
      {{"view", "acme/tool"}, {"GET /api/packages/acme/tool/manifest"}, ""},
      {{"view", "acme/tool@latest"}, {"GET /api/packages/acme/tool/manifest"}, ""},
      {{"view", "acme/tool@"}, {"GET /api/packages/acme/tool/manifest"}, ""},
      {{"view", "acme/tool@beta"}, {"GET /api/packages/acme/tool/beta/manifest"}, ""},
      {{"view", "acme/tool@1.0.0+build.1"}, {"GET /api/packages/acme/tool/1.0.0%2Bbuild.1/manifest"}, ""},
      {{"secrets-list", "acme/tool"}, {"GET /api/pages/acme/tool/secrets"}, ""},
      {{"vouch", "acme/tool@2.0.0"}, {"POST /api/packages/acme/tool/vouch"}, "{}"},
      {{"vouch", "acme/tool", "--remove"}, {"DELETE /api/packages/acme/tool/vouch"}, ""},
      {{"dist-tag", "add", "acme/tool@1.2.0", "beta"}, {"PUT /api/packages/acme/tool/dist-tags/beta"}, R"({"version":"1.2.0"})"},
      {{"dist-tag", "add", "acme/tool@", "beta"}, {"PUT /api/packages/acme/tool/dist-tags/beta"}, R"({"version":"latest"})"},
      {{"dist-tag", "add", "acme/tool@^2", "rc/next"}, {"PUT /api/packages/acme/tool/dist-tags/rc%2Fnext"}, R"({"version":"^2"})"},
      {{"dist-tag", "rm", "acme/tool@1.0.0", "beta"}, {"DELETE /api/packages/acme/tool%401.0.0/dist-tags/beta"}, ""},
      {{"dist-tag", "ls", "acme/tool"}, {"GET /api/packages/acme/tool/dist-tags"}, ""},
      {{"deprecate", "acme/tool@1.0.0", "  moved", "elsewhere  "}, {"PUT /api/packages/acme/tool/1.0.0/deprecate"},
       R"({"message":"moved elsewhere"})"},
      {{"deprecate", "acme/tool@1.0.0"}, {"PUT /api/packages/acme/tool/1.0.0/deprecate"}, R"({"message":""})"},
      {{"deprecate", "acme/tool@1.0.0", " ", "\t"}, {"PUT /api/packages/acme/tool/1.0.0/deprecate"}, R"({"message":""})"},
      // A reference whose only "@" is its first character is not split.
      {{"deprecate", "@tool", "old"}, {"PUT /api/packages/%40tool/latest/deprecate"}, R"({"message":"old"})"},
      {{"notes", "acme/tool", "-m", "first"}, {"PUT /api/packages/acme/tool/latest/notes"}, R"({"notes":"first"})"},
      {{"notes", "acme/tool@1.2.0", "-m", "ignored", "--file", "notes.md"}, {"PUT /api/packages/acme/tool/1.2.0/notes"},
       R"({"notes":"## Fixed\n\n* crash on start\n"})"},
      {{"notes", "acme/tool@1.2.0", "-m", ""}, {"PUT /api/packages/acme/tool/1.2.0/notes"}, R"({"notes":""})"},
  };
  // Requests are read from `lane.reg`, not from the fixture's `reg`, so that a row is judged on
  // its own traffic.
  side_by_side(rows.size(), [&](Lane& lane, std::size_t i) {
    const Row& row = rows[i];
    RunResult r = lane.run(row.args);
    const std::string label = ::testing::PrintToString(row.args);
    // A failed ASSERT here returns from the lambda only: it ends this row, not the whole test.
    ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
    EXPECT_EQ(lines(lane.reg), row.requests) << label;
    auto reqs = lane.reg.requests();
    // back() below needs at least one element.
    ASSERT_FALSE(reqs.empty()) << label;
    // Compared as raw text, so key order and spacing count. An empty `body` demands that nothing
    // was sent, which differs from the "{}" that a vouch posts.
    EXPECT_EQ(reqs.back().body, row.body) << label;
    if (!row.body.empty()) {
      // value_or turns a missing header into an ordinary mismatch.
      EXPECT_EQ(reqs.back().header("Content-Type").value_or(""), "application/json") << label;
    }
    EXPECT_EQ(r.out_json()["status"], "ok") << label;
  });
}

TEST_F(RegistryVerbs, LocalRefusalsSendNothing) {
  // A request that slipped through would get a 200 rather than an error, so it could not pass for
  // a refusal.
  answer_everything(json::object());
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // With `..` as the version, /api/packages/acme/tool/../manifest would normalise to
  // /api/packages/acme/manifest; with `.` it would become the versionless manifest route. The
  // first row has no @ at all, which is what `dist-tag add` refuses; a bare trailing @ is
  // accepted, as the request table shows.
  const std::vector<Row> rows = {
      {{"dist-tag", "add", "acme/tool", "beta"}, "dist-tag add requires an explicit version: <owner>/<slug>@<version>"},
      {{"deprecate", "acme/tool", "gone"}, "deprecate requires an explicit version: <owner>/<slug>@<version>"},
      {{"notes", "acme/tool@1.0.0"}, "provide --message \"...\" or --file notes.md"},
      {{"notes", "acme/tool@1.0.0", "--file", "missing.md"}, "reading missing.md: No such file or directory (os error 2)"},
      // A version that URL normalisation would fold onto another route.
      {{"view", "acme/tool@.."}, "version must not be '..'"},
      {{"view", "acme/tool@."}, "version must not be '.'"},
      {{"verify", "acme/tool@.."}, "version must not be '..'"},
      {{"view", "acme/..@1.0.0"}, "invalid page reference 'acme/..': the slug must not be '..' (expected <owner>/<slug>)"},
  };
  for (const Row& row : rows) {
    RunResult r = run(row.args);
    const std::string label = ::testing::PrintToString(row.args);
    ASSERT_EQ(r.status, 1) << label << "\n" << r.err;
    // The whole message is compared, so any change of wording in the program has to be made here
    // too.
    EXPECT_EQ(r.err_json()["data"]["error"], row.error) << label;
    EXPECT_TRUE(reg.requests().empty()) << label;
  }

  // A notes file that is not UTF-8 text is refused the same way.
  sb.write_file("bin.md", std::string("\xff\xfe notes", 8));
  // The file holds eight bytes: 0xFF and 0xFE, which cannot occur in UTF-8, then " notes".
  RunResult r = run({"notes", "acme/tool@1.0.0", "--file", "bin.md"});
  ASSERT_EQ(r.status, 1);
  // rfind with position 0 tests for a prefix; the reason after the file name is left open.
  EXPECT_EQ(r.err_json()["data"]["error"].get<std::string>().rfind("reading bin.md: ", 0), 0u) << r.err;
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(RegistryVerbs, SearchAndChangelogRevealSortOptionsAndDeprecations) {
  // Three shapes of result: a plain one, one with a deprecated latest release, and one with
  // neither owner nor slug. Only the second may be counted, and the third must not upset the run.
  const json results = {{"results", json::array({{{"owner", "acme"}, {"slug", "a"}},
                                                  {{"owner", "acme"}, {"slug", "b"}, {"latest_deprecated", "use c"}},
                                                  {{"name", "c"}}})}};
  reg.on("GET", "/api/search", Reply::json_body(200, results));
  RunResult r = run({"search", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], results);
  // The list fixes the order of the hints as well as their presence.
  EXPECT_EQ(codes(env), (Lines{"SORT_OPTIONS", "DEPRECATED_IN_RESULTS"}));
  EXPECT_EQ(hint(env, "DEPRECATED_IN_RESULTS")["message"], "1 result(s) have a DEPRECATED latest release: acme/b (use c)");

  // Once a sort is named, the hint about sort options goes away, while the deprecation hint stays.
  r = run({"search", "x", "--sort", "relevance"});
  EXPECT_EQ(codes(r.out_json()), (Lines{"DEPRECATED_IN_RESULTS"}));

  // This answer brings a hint of its own. It must stay in `data` untouched and also appear in the
  // envelope, after the hint that the program derives from the `deprecated` field.
  const json feed = {{"versions", json::array({{{"version", "1.1.0"}, {"deprecated", "use 1.2.0"}}, {{"version", "1.0.0"}}})},
                     {"hints", json::array({{{"level", "info"},
                                             {"code", "SOURCE_AHEAD_OF_RELEASE"},
                                             {"message", "the source moved on"}}})}};
  reg.on("GET", "/api/packages/acme/tool/changelog", Reply::json_body(200, feed));
  r = run({"changelog", "acme/tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  env = r.out_json();
  EXPECT_EQ(env["data"], feed);
  EXPECT_EQ(codes(env), (Lines{"DEPRECATED_IN_RESULTS", "SOURCE_AHEAD_OF_RELEASE"}));
  EXPECT_EQ(hint(env, "DEPRECATED_IN_RESULTS")["message"], "1 listed version(s) are DEPRECATED: 1.1.0 (use 1.2.0)");
}

TEST_F(RegistryVerbs, InfoComposesVersionsDistTagsAndTheSourceSummary) {
  // The `source` text expected below is built from the hint's `data` (3 and 1.4.0), not copied
  // from its message, which is worded "3 commits since".
  const json versions = {
      {"versions", json::array({{{"version", "1.4.0"}}, {{"version", "1.3.0"}}})},
      {"hints", json::array({{{"level", "info"},
                              {"code", "SOURCE_AHEAD_OF_RELEASE"},
                              {"message", "3 commits since v1.4.0"},
                              {"data", {{"commits_ahead", 3}, {"version", "1.4.0"}}}}})}};
  reg.on("GET", "/api/packages/acme/tool/versions", Reply::json_body(200, versions));
  reg.on("GET", "/api/packages/acme/tool/dist-tags", Reply::json_body(200, {{"dist_tags", {{"latest", "1.4.0"}}}}));
  // Version 9.9.9 is not among those served. It is dropped from the reference and causes no
  // refusal.
  RunResult r = run({"info", "acme/tool@9.9.9"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  // ordered_json compares members in sequence, so the order of the keys is checked too.
  EXPECT_EQ(env["data"], json::parse(R"({"reference":"acme/tool","versions":[{"version":"1.4.0"},{"version":"1.3.0"}],
    "dist_tags":{"latest":"1.4.0"},"source":"3 commits ahead of v1.4.0"})"));
  EXPECT_EQ(codes(env), (Lines{"SOURCE_AHEAD_OF_RELEASE"}));

  // A bare array of versions, and dist-tags that fail: still a result.
  reg.on("GET", "/api/packages/acme/tool/versions", Reply::json_body(200, json::array({"1.0.0"})));
  reg.on("GET", "/api/packages/acme/tool/dist-tags", Reply::json_body(500, {{"error", "boom"}}));
  r = run({"info", "acme/tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Failed dist-tags leave an explicit null, whereas `source` is left out altogether, as a bare
  // array carries no hint to build it from.
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"reference":"acme/tool","versions":["1.0.0"],"dist_tags":null})"));

  // Refused versions: the error envelope, and the dist-tags are never asked.
  reg.on("GET", "/api/packages/acme/tool/versions", Reply::json_body(404, {{"error", "no such package"}}));
  r = run({"info", "acme/tool"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 404);
  // The dist-tags route is still scripted from above, so its absence here shows that the verb
  // stopped at the first refusal.
  EXPECT_EQ(lines(), (Lines{"GET /api/packages/acme/tool/versions"}));
}

TEST_F(RegistryVerbs, QueryVerbsPrintTheAnswerOrTheRegistrysRefusal) {
  const json manifest = {{"slug", "tool"}, {"version", "1.0.0"}};
  reg.on("GET", "/api/packages/acme/tool/manifest", Reply::json_body(200, manifest));
  reg.on("GET", "/api/pages/acme/tool/secrets", Reply::json_body(200, {{"secrets", json::array({{{"name", "API_KEY"}}})}}));
  RunResult r = run({"view", "acme/tool"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out_json()["data"], manifest);
  // The key itself must be missing; an empty array would fail.
  EXPECT_FALSE(r.out_json().contains("hints"));
  r = run({"secrets-list", "acme/tool"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"secrets":[{"name":"API_KEY"}]})"));
  EXPECT_FALSE(r.out_json().contains("hints"));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"view", "acme/gone"}, {"changelog", "acme/gone"}, {"secrets-list", "acme/gone"}, {"search", "gone"}}) {
    reg.on("GET", "/*", Reply::json_body(403, {{"error", "forbidden"}}));
    r = run(args);
    ASSERT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err_json()["status"], "error");
    // Query verbs hand on the status and the registry's body unchanged, unlike the management
    // verbs tested at the end.
    EXPECT_EQ(r.err_json()["data"], json::parse(R"({"http_status":403,"response":{"error":"forbidden"}})"));
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(RegistryVerbs, VouchNamesTheOutcomeFromTheAnswer) {
  struct Row {
    std::vector<std::string> args;
    // Both the scripted reply and the expected `data`, as the verb prints the answer unchanged.
    json answer;
    std::string message;
  };
  // `vouched` in the answer outranks the verb: --remove answered with true reads "vouched for".
  // Without it, the verb decides. The total is added only for a whole count of zero or more, so 0
  // gives "(0 total)" while -1 and 2.5 give none.
  const std::vector<Row> rows = {
      {{"vouch", "acme/tool"}, {{"vouched", true}, {"count", 3}}, "vouched for acme/tool (3 total)"},
      {{"vouch", "acme/tool@2.0.0"}, json::object(), "vouched for acme/tool"},
      {{"vouch", "acme/tool"}, {{"count", -1}}, "vouched for acme/tool"},
      {{"vouch", "acme/tool"}, {{"count", 2.5}}, "vouched for acme/tool"},
      {{"vouch", "acme/tool", "--remove"}, {{"count", 0}}, "retracted your vouch from acme/tool (0 total)"},
      {{"vouch", "acme/tool", "--remove"}, {{"vouched", true}}, "vouched for acme/tool"},
      {{"vouch", "acme/tool"}, {{"vouched", false}}, "retracted your vouch from acme/tool"},
  };
  for (const Row& row : rows) {
    answer_everything(row.answer);
    RunResult r = run(row.args);
    const std::string label = ::testing::PrintToString(row.args) + " " + row.answer.dump();
    ASSERT_EQ(r.status, 0) << label << r.err;
    json env = r.out_json();
    EXPECT_EQ(env["data"], row.answer) << label;
    // Asserted, because the next lines read the first hint.
    ASSERT_EQ(codes(env), (Lines{"VOUCHED"})) << label;
    EXPECT_EQ(env["hints"][0]["level"], "info");
    EXPECT_EQ(env["hints"][0]["message"], row.message) << label;
  }

  reg.on("POST", "/api/packages/acme/tool/vouch", Reply::json_body(401, {{"error", "login first"}}));
  RunResult r = run({"vouch", "acme/tool"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"], json::parse(R"({"http_status":401,"response":{"error":"login first"}})"));
}

TEST_F(RegistryVerbs, ManagementVerbsPrintWhatTheyChanged) {
  answer_everything({{"ok", true}});
  struct Row {
    std::vector<std::string> args;
    json data;
    Lines codes;
  };
  // `dist-tag ls` prints the bare answer; the others wrap it in `response` beside what was
  // changed. `deprecate` without a message lifts the deprecation, so its result says
  // "un-deprecated". `notes` without a version reports @latest.
  const std::vector<Row> rows = {
      {{"dist-tag", "add", "acme/tool@1.2.0", "rc/next"},
       json::parse(R"({"tagged":"acme/tool@1.2.0","tag":"rc/next","response":{"ok":true}})"),
       {}},
      {{"dist-tag", "rm", "acme/tool@1.0.0", "rc/next"},
       json::parse(R"({"removed_tag":"rc/next","from":"acme/tool@1.0.0","response":{"ok":true}})"),
       {}},
      {{"dist-tag", "ls", "acme/tool"}, json::parse(R"({"ok":true})"), {}},
      {{"deprecate", "acme/tool@1.0.0", "moved"},
       json::parse(R"({"result":"deprecated acme/tool@1.0.0","response":{"ok":true}})"),
       {"OK"}},
      {{"deprecate", "acme/tool@1.0.0"},
       json::parse(R"({"result":"un-deprecated acme/tool@1.0.0","response":{"ok":true}})"),
       {"OK"}},
      {{"notes", "acme/tool", "-m", "x"}, json::parse(R"({"updated":"acme/tool@latest","response":{"ok":true}})"), {}},
  };
  for (const Row& row : rows) {
    RunResult r = run(row.args);
    const std::string label = ::testing::PrintToString(row.args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    json env = r.out_json();
    EXPECT_EQ(env["data"], row.data) << label;
    EXPECT_EQ(codes(env), row.codes) << label;
    // A row that lists a code must have `result` in its data, since operator[] on a const json
    // requires the key to exist.
    if (!row.codes.empty()) {
      EXPECT_EQ(env["hints"][0]["message"], row.data["result"]) << label;
    }
  }

  // These verbs report a refusal as the client's error, naming the request.
  reg.on("PUT", "/*", Reply::json_body(403, {{"error", "not your package"}}));
  RunResult r = run({"deprecate", "acme/tool@1.0.0", "x"});
  ASSERT_EQ(r.status, 1);
  // The text joins method, path, status and the `error` field of the answer, where `vouch` would
  // give `http_status` and `response`.
  EXPECT_EQ(r.err_json()["data"]["error"], "PUT /api/packages/acme/tool/1.0.0/deprecate returned 403: not your package");
}

}  // namespace
