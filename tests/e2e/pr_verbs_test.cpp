// End to end: the `pr` verbs as the real binary sends them to the fake
// registry, the local files of `pr create`, the failed-merge hints, the
// "unavailable" answers of the review lifecycle verbs and comments with images.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_registry.hpp"
#include "support/help_table.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;

namespace {

// Fixture for the `pr` tests. Each test starts with docs/a.md and b.md in the sandbox, so a `pr
// create` command can name real files without set-up of its own. The expected request bodies below
// repeat the contents written here, so a change to either file has to be made in both places.
class PrVerbs : public testsupport::VerbEnv {
 protected:
  PrVerbs() : VerbEnv({}, "tok-pr-0001") {}
  // gtest calls just the most derived SetUp, so the base class's part runs because it is called by
  // name here. It comes before the files are written.
  void SetUp() override {
    VerbEnv::SetUp();
    sb.write_file("docs/a.md", "# A\n");
    sb.write_file("b.md", "b\xC3\xA9\n");
  }
};

TEST_F(PrVerbs, EveryVerbSendsItsRequest) {
  // One answer serves all the rows, which is why the callback at the end can compare the output
  // with a single value.
  answer_everything({{"ok", true}});
  // On this system a backslash is part of the file name; the name the file is
  // proposed under uses "/".
  sb.write_file("docs\\a.md", "# A\n");
  // In a raw string the \n stays a backslash and an n. That is the JSON escape as it travels in
  // the request, while the file on disk holds a real newline.
  const std::string a = R"({"path":"docs/a.md","content":"# A\n"})";
  const std::string b = R"({"path":"b.md","content":"bé\n"})";
  // A row gives the command line, then the method, target and body it must produce. In a page
  // reference the slash separates owner and slug and stays, so "o/my s" becomes o/my%20s. A pull
  // request ID is one path segment, so the slash in "a b/c" becomes %2F. A POST with nothing to
  // say still sends "{}", a GET sends no body. The second row shows that repeated --files lists
  // are joined in the order typed, and that body and draft follow title and files wherever the
  // flags stood.
  const std::vector<Sent> rows = {
      {{"pr", "create", "o/s", "--title", "T", "--files", "./docs/a.md", "b.md"},
       "POST", "/api/pages/o/s/prs", R"({"title":"T","files":[)" + a + "," + b + "]}"},
      {{"pr", "create", "o/my s", "--draft", "--files", "b.md", "-b", "why", "--title", "T", "--files", "docs/a.md"},
       "POST", "/api/pages/o/my%20s/prs", R"({"title":"T","files":[)" + b + "," + a + R"(],"body":"why","draft":true})"},
      // Repeated "./" prefixes all go, with the slashes after them;
      // backslashes become "/"; a file named twice is sent twice.
      {{"pr", "create", "o/s", "--title", "T", "--files", "docs\\a.md", ".//b.md", "././b.md"},
       "POST", "/api/pages/o/s/prs", R"({"title":"T","files":[)" + a + "," + b + "," + b + "]}"},
      {{"pr", "list", "o/s"}, "GET", "/api/pages/o/s/prs", ""},
      {{"pr", "list", "o/s", "--status", "merged"}, "GET", "/api/pages/o/s/prs?status=merged", ""},
      {{"pr", "view", "a b/c"}, "GET", "/api/prs/a%20b%2Fc", ""},
      {{"pr", "view", "12"}, "GET", "/api/prs/12", ""},
      // --page matters only for an image.
      {{"pr", "comment", "12", "-b", "lgtm", "--page", "o/s"}, "POST", "/api/prs/12/comments", R"({"body":"lgtm"})"},
      {{"pr", "merge", "12"}, "POST", "/api/prs/12/merge", "{}"},
      {{"pr", "close", "12"}, "POST", "/api/prs/12/close", "{}"},
      {{"pr", "diff", "12"}, "GET", "/api/prs/12/diff", ""},
      {{"pr", "review", "12", "--approve"}, "POST", "/api/prs/12/review", R"({"action":"approve"})"},
      {{"pr", "review", "12", "-b", "needs tests", "--request-changes"},
       "POST", "/api/prs/12/review", R"({"action":"request-changes","body":"needs tests"})"},
      {{"pr", "revert", "12"}, "POST", "/api/prs/12/revert", "{}"},
      {{"pr", "ready", "a b"}, "POST", "/api/prs/a%20b/ready", "{}"},
      {{"pr", "reopen", "12"}, "POST", "/api/prs/12/reopen", "{}"},
  };
  // Beyond the request itself, the registry's answer must come back unchanged as the envelope's
  // "data". The braces hold a pair whose first element is a string, which nlohmann reads as an
  // object and not as an array.
  expect_each_sends(rows, [](const Sent& row, const RunResult& r, const RecordedRequest&) {
    EXPECT_EQ(r.out_json()["data"], json({{"ok", true}})) << ::testing::PrintToString(row.args);
  });
}

// `pr create` must check all its files before it sends anything, since a request built from part
// of the list would propose a different change. A directory, or a path that runs through a file,
// is reported just like a missing file. The messages quote the entry as it was typed, with its
// backslashes, and not the cleaned-up name.
TEST_F(PrVerbs, CreateRefusesFilesItCannotSendAsIs) {
  answer_everything({{"ok", true}});
  // The bytes FF and FE cannot occur in valid UTF-8, so this file fails the text check although it
  // can be read.
  sb.write_file("bad.md", "ok\xFF\xFE");
  struct Case {
    std::string entry;
    std::string error;
  };
  // Not const, because one more row is added below, depending on the user running the tests.
  std::vector<Case> cases = {
      {"nope.md", "file not found: nope.md"},
      {"docs", "file not found: docs"},
      {"docs/a.md/x", "file not found: docs/a.md/x"},
      {"bad.md", "bad.md is not UTF-8 text; PRs carry text file contents"},
      // Paths that would name a file outside the page are refused.
      {(sb.work() / "b.md").string(), (sb.work() / "b.md").string() +
                                          " is absolute; PR files are named relative to the page root"},
      {"\\etc\\passwd", "\\etc\\passwd is absolute; PR files are named relative to the page root"},
      {"../b.md", "../b.md has a piece that is '..'; PR files are named relative to the page root"},
      {"docs\\..\\b.md", "docs\\..\\b.md has a piece that is '..'; PR files are named relative to the page root"},
      {"./docs/../../x.md", "./docs/../../x.md has a piece that is '..'; PR files are named relative to the page root"},
      // Pieces that name no file on the page.
      {"docs//b.md", "docs//b.md has a piece that is empty; PR files are named relative to the page root"},
      {"docs/./b.md", "docs/./b.md has a piece that is '.'; PR files are named relative to the page root"},
      // The "./" goes before backslashes turn, so ".\" leaves a "." piece.
      {".\\b.md", ".\\b.md has a piece that is '.'; PR files are named relative to the page root"},
      {"./", "./ is empty; PR files are named relative to the page root"},
  };
  // A file the process may not read names the system's reason, not UTF-8.
  // (Made in the lane that runs it: this process could not copy it there.)
  if (::geteuid() != 0) cases.push_back({"secret.md", "reading secret.md: Permission denied (os error 13)"});
  // Each case works in a lane with a sandbox and registry of its own, so an empty request list
  // there speaks for that case alone. The lambda reads `cases` by reference, so the vector must
  // not change while the lanes run.
  side_by_side(cases.size(), [&](Lane& lane, std::size_t i) {
    const Case& c = cases[i];
    // Mode 0 takes the read permission even from the file's owner, but root reads it all the same.
    // That is why the row is added above for other users only; as root the verb would find a
    // readable file and the expected error would not come.
    if (c.entry == "secret.md") {
      lane.sb.write_file("secret.md", "s");
      ::chmod((lane.sb.work() / "secret.md").c_str(), 0);
    }
    // Earlier entries were fine; still nothing is sent.
    RunResult r = lane.run({"pr", "create", "o/s", "--title", "T", "--files", "b.md", c.entry});
    EXPECT_EQ(r.status, 1) << c.entry;
    EXPECT_EQ(r.err_json()["data"]["error"], c.error) << c.entry;
    EXPECT_TRUE(lane.reg.requests().empty()) << c.entry;
  });
}

// A refused merge gets the extra draft hint when four things hold: the status is 400, the body is
// an object, its "error" is text that contains "draft" in either case, and there is no "code" key.
// The rows below break these conditions one after another.
TEST_F(PrVerbs, FailedMergeHints) {
  struct Case {
    std::string what;
    int status;
    json body;
    // Whether DRAFT_BLOCKS_MERGE must be among the hints. The rest of the failed envelope is
    // checked in the same way for all rows.
    bool draft_hint;
  };
  // The first row shows that case does not matter, since "DRAFT" counts. In the third a code of
  // null still suppresses the hint, so the presence of the key decides and not its value. In the
  // sixth the word appears as a key inside an object, which is not error text.
  const std::vector<Case> cases = {
      {"draft in words", 400, {{"error", "Cannot merge: PR is a DRAFT"}}, true},
      {"draft with a code", 400, {{"error", "PR is a draft"}, {"code", "PR_DRAFT"}}, false},
      {"draft with a null code", 400, {{"error", "PR is a draft"}, {"code", nullptr}}, false},
      {"other status", 409, {{"error", "draft conflict"}}, false},
      {"not about drafts", 400, {{"error", "conflicts"}}, false},
      {"error not text", 400, {{"error", {{"draft", true}}}}, false},
      {"body not an object", 400, json::array({"draft"}), false},
  };
  for (const Case& c : cases) {
    // The same route is set again on each pass, and the new reply has to take the place of the one
    // before it. The ID "a b" is escaped in the route but appears as typed in the hint's command.
    reg.on("POST", "/api/prs/a%20b/merge", Reply::json_body(c.status, c.body));
    RunResult r = run({"pr", "merge", "a b"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    json env = r.err_json();
    EXPECT_EQ(env["status"], "error") << c.what;
    // The registry's body is kept whole under "response", whatever its shape: the last row expects
    // its array back.
    EXPECT_EQ(env["data"], json({{"http_status", c.status}, {"response", c.body}})) << c.what;
    // The fallback lets an envelope without a "hints" key pass through the loop as an empty list,
    // where has_draft stays false.
    json hints = env.value("hints", json::array());
    bool has_draft = false;
    for (const auto& h : hints) has_draft = has_draft || h["code"] == "DRAFT_BLOCKS_MERGE";
    EXPECT_EQ(has_draft, c.draft_hint) << c.what << "\n" << env.dump(2);
    // back() also fixes the place of the hint: if there are others, this one comes last.
    if (c.draft_hint) {
      EXPECT_EQ(hints.back(), json({{"level", "warn"},
                                    {"code", "DRAFT_BLOCKS_MERGE"},
                                    {"message", "this PR is a draft; drafts cannot be merged"},
                                    {"action", "mark it ready, then merge"},
                                    {"cmd", "varu-wiki pr ready a b"}}));
    }
  }

  // The server's own hints list is not carried into a failed merge.
  reg.on("POST", "/api/prs/12/merge",
         Reply::json_body(400, {{"error", "draft"}, {"hints", json::array({{{"code", "SERVER_SAYS"}, {"message", "m"}}})}}));
  RunResult r = run({"pr", "merge", "12"});
  EXPECT_EQ(r.status, 1);
  const json failed = r.err_json();  // the loop below walks a member of it: keep it alive
  // Reading an absent key from a const json is undefined in nlohmann, so this loop needs "hints"
  // to be there. It is, because the reply above is a 400 with "draft" in its error text and no
  // code, which draws the verb's own hint.
  for (const auto& h : failed["hints"]) EXPECT_NE(h["code"], "SERVER_SAYS");

  // The same route now succeeds, which shows that the merge answer is passed on as data once the
  // status is no longer an error.
  reg.on("POST", "/api/prs/12/merge", Reply::json_body(200, {{"merged", true}}));
  r = run({"pr", "merge", "12"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"merged", true}}));
}

// A 404 or 405 can mean that the registry has no such endpoint, or that the pull request itself is
// missing. The first is reported as "unavailable" with exit status 0, the second as an error with
// 1. Each verb is tried with each answer, 5 by 6, which makes 30 cases.
TEST_F(PrVerbs, LifecycleVerbsWithoutTheirEndpointAreUnavailable) {
  struct Verb {
    std::string name;
    std::string method;
    std::string route;  // after the PR's own path
    std::vector<std::string> extra;
  };
  const std::vector<Verb> verbs = {{"diff", "GET", "diff", {}},
                                   {"review", "POST", "review", {"--approve"}},
                                   {"revert", "POST", "revert", {}},
                                   {"ready", "POST", "ready", {}},
                                   {"reopen", "POST", "reopen", {}}};
  struct Answer {
    Reply reply;
    int exit;
  };
  // The status alone does not decide, and neither does the presence of a code: METHOD_NOT_ALLOWED
  // still means unavailable, while PR_NOT_FOUND with the same 404 as the first row is an error.
  // The body may be JSON, HTML or empty. A 500 is a failure even with an empty object.
  const std::vector<Answer> answers = {{Reply::json_body(404, json::object()), 0},
                                       {Reply::text(404, "Not Found", "text/html"), 0},
                                       {Reply::json_body(405, {{"code", "METHOD_NOT_ALLOWED"}}), 0},
                                       {Reply::empty(405), 0},
                                       {Reply::json_body(404, {{"code", "PR_NOT_FOUND"}}), 1},
                                       {Reply::json_body(500, json::object()), 1}};
  // Each answer is given for a PR of its own ("a b", "a b1", ...), so that
  // every case has its route at once and the cases go side by side.
  struct Case {
    // This pointer and the next refer to elements of `verbs` and `answers`. Both vectors are const
    // and outlive the cases, so the elements do not move.
    const Verb* verb;
    const Answer* answer;
    std::string pr;
    std::string path;
  };
  std::vector<Case> cases;
  for (const Verb& v : verbs) {
    for (std::size_t k = 0; k < answers.size(); ++k) {
      // The first answer keeps the plain "a b"; for k = 3 the ID is "a b3" and the path for diff
      // becomes /api/prs/a%20b3/diff. Without the suffix, six answers would compete for one route.
      const std::string suffix = k == 0 ? "" : std::to_string(k);
      Case c{&v, &answers[k], "a b" + suffix, "/api/prs/a%20b" + suffix + "/" + v.route};
      // All routes are in place before the first lane starts, so no case can run ahead of its
      // reply.
      reg.on(v.method, c.path, answers[k].reply);
      cases.push_back(std::move(c));
    }
  }
  side_by_side(cases.size(), [&](Lane& lane, std::size_t i) {
    const Verb& v = *cases[i].verb;
    const Answer& a = *cases[i].answer;
    const std::string& path = cases[i].path;
    std::vector<std::string> args = {"pr", v.name, cases[i].pr};
    args.insert(args.end(), v.extra.begin(), v.extra.end());
    RunResult r = lane.run(args);
    // ASSERT returns from the lambda, so a wrong status ends this case and leaves the others
    // running. It also keeps the code below from parsing output that was not written.
    ASSERT_EQ(r.status, a.exit) << v.name << " " << a.reply.status << "\n" << r.err;
    // Exactly one request is expected: the verb neither looks the pull request up first nor tries
    // again after a refusal.
    EXPECT_EQ(lines(lane.reg), std::vector<std::string>{v.method + " " + path});
    if (a.exit == 1) {
      EXPECT_EQ(r.err_json()["data"]["http_status"], a.reply.status);
      return;
    }
    json env = r.out_json();
    EXPECT_EQ(env["status"], "unavailable");
    EXPECT_EQ(env["data"], json({{"verb", "pr " + v.name}, {"endpoint", path}}));
    EXPECT_EQ(env["hints"],
              json::array({{{"level", "warn"},
                            {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                            {"message", "`pr " + v.name + "` (" + v.method + " " + path +
                                            ") is not live on this registry yet"},
                            {"action", "create/list/view/comment/merge/close are live; the review lifecycle is "
                                       "tracked in the server backlog"}}}));
  });
}

// The two mistakes end differently. With no verdict the verb itself answers with a JSON error and
// status 1; with both, the command line is refused with status 2 and plain text. In neither case
// may the registry hear of it.
TEST_F(PrVerbs, ReviewNeedsExactlyOneVerdict) {
  answer_everything({{"ok", true}});
  RunResult r = run({"pr", "review", "12"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "specify --approve or --request-changes");
  EXPECT_TRUE(reg.requests().empty());

  r = run({"pr", "review", "12", "--approve", "--request-changes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot be used with"), std::string::npos) << r.err;
  EXPECT_TRUE(reg.requests().empty());
}

// An image must belong to a page, so the verb first views the pull request to learn its page, then
// uploads the file there, and last posts the comment with the link from the upload's answer. The
// order is fixed, as each step needs the result of the one before it.
TEST_F(PrVerbs, CommentWithAnImage) {
  sb.write_file("shot.jpeg", "JPEG");
  reg.on("GET", "/api/prs/12", Reply::json_body(200, {{"id", 12}, {"page", {{"owner", "o"}, {"slug", "s"}}}}));
  reg.on("POST", "/api/pages/o/s/attachments", Reply::json_body(201, {{"url", "/files/shot.jpeg"}}));
  // This page gives a different URL from the one above, so the comment body shows which of the two
  // uploads was used.
  reg.on("POST", "/api/pages/x/y/attachments", Reply::json_body(201, {{"url", "/files/other.jpeg"}}));
  reg.on("POST", "/api/prs/12/comments", Reply::json_body(201, {{"comment", 1}}));

  RunResult r = run({"pr", "comment", "12", "-b", "before/after", "--image", "shot.jpeg"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The request list covers the latest run only, which is why the later checks in this test start
  // from zero again.
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET /api/prs/12", "POST /api/pages/o/s/attachments",
                                               "POST /api/prs/12/comments"}));
  std::vector<RecordedRequest> sent = reg.requests();
  EXPECT_EQ(sent[1].parts.at(0).filename, "shot.jpeg");
  EXPECT_EQ(sent[1].parts.at(0).content_type, "image/jpeg");
  // The delimiter j is needed because the text contains )" after the link, which would end a plain
  // raw string. The image goes after the body and one empty line, with the file name minus its
  // extension as the alternative text.
  EXPECT_EQ(sent[2].body, R"j({"body":"before/after\n\n![shot](/files/shot.jpeg)"})j");

  // With --page the view request falls away. The body of one space counts as empty, so the comment
  // is the image alone, without empty lines in front.
  r = run({"pr", "comment", "12", "-b", " ", "--image", "shot.jpeg", "--page", "x/y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(), (std::vector<std::string>{"POST /api/pages/x/y/attachments", "POST /api/prs/12/comments"}));
  EXPECT_EQ(reg.requests()[1].body, R"j({"body":"![shot](/files/other.jpeg)"})j");

  // A view without the page names the pull request and uploads nothing.
  reg.on("GET", "/api/prs/12", Reply::json_body(200, {{"page", {{"slug", "s"}}}}));
  r = run({"pr", "comment", "12", "-b", "x", "--image", "shot.jpeg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            "--image needs the page for this PR: pass --page <owner>/<slug> (its view does not expose the page)");
  EXPECT_EQ(lines(), std::vector<std::string>{"GET /api/prs/12"});
}

// Three different refusals, for a POST with files, a GET and a POST without fields, end in the
// same form: status 1 and the registry's body under "response", so the reason it gave is not lost.
TEST_F(PrVerbs, RegistryRefusalsBecomeErrorEnvelopes) {
  reg.on("POST", "/api/pages/o/s/prs", Reply::json_body(403, {{"error", "not a collaborator"}}));
  reg.on("GET", "/api/prs/12", Reply::json_body(404, {{"error", "no such PR"}}));
  reg.on("POST", "/api/prs/12/close", Reply::json_body(409, {{"error", "already merged"}}));
  for (auto args : std::vector<std::vector<std::string>>{{"pr", "create", "o/s", "--title", "T", "--files", "b.md"},
                                                         {"pr", "view", "12"},
                                                         {"pr", "close", "12"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    json env = r.err_json();
    EXPECT_EQ(env["status"], "error");
    EXPECT_TRUE(env["data"]["response"].contains("error")) << args[1];
  }
}

TEST_F(PrVerbs, VerbTablesAsDeclared) {
  const std::vector<std::string> id = {"<ID>"};
  // An entry holds the verb, its description, the end of its usage line and its arguments. The
  // usage part names just what is required, so optional flags such as --draft, --status and
  // --image appear in the argument list alone.
  const std::vector<testsupport::VerbHelp> verbs = {
      {"create", "Propose changes (uploads new file contents; the server builds the diff) [gh pr create]",
       " --title <TITLE> --files <FILES>... <REFERENCE>",
       {"<REFERENCE>", "--title <TITLE>", "-b, --body <BODY>",
        "--draft Open as a draft (merge is blocked until `pr ready`)",
        "--files <FILES>... Local files whose contents become the proposed change"}},
      {"list", "List pull requests [gh pr list]", " <REFERENCE>",
       {"<REFERENCE>",
        "--status <STATUS> Filter by state (a typo'd filter used to return the wrong rows) [possible values: open, "
        "merged, closed]"}},
      {"view", "View a pull request [gh pr view]", " <ID>", id},
      {"comment", "Comment on a pull request [gh pr comment]", " --body <BODY> <ID>",
       {"<ID>", "-b, --body <BODY>", "--image <IMAGE> Attach an image: uploads it and embeds the URL in the comment body",
        "--page <PAGE> Override the page <owner>/<slug> for the attachment (auto-resolved from the PR otherwise)"}},
      {"merge", "Merge a pull request [gh pr merge]", " <ID>", id},
      {"close", "Close a pull request [gh pr close]", " <ID>", id},
      {"diff", "Show a pull request diff (server endpoint pending)", " <ID>", id},
      {"review", "Approve / request changes (server endpoint pending)", " <ID>",
       {"<ID>", "--approve", "--request-changes", "-b, --body <BODY>"}},
      {"revert", "Revert a merged pull request (server endpoint pending)", " <ID>", id},
      {"ready", "Mark a draft ready (server endpoint pending)", " <ID>", id},
      {"reopen", "Reopen a closed pull request (server endpoint pending)", " <ID>", id},
  };
  testsupport::expect_verb_help(sb, "pr", verbs);
}

// A malformed command line ends with status 2, apart from the 1 used for errors found by a verb or
// sent by the registry. Scripts can tell the two apart.
TEST_F(PrVerbs, CommandLineMistakesExit2BeforeAnyRequest) {
  answer_everything({{"ok", true}});
  // --files takes the words that follow it, so the page reference must stand before it or be
  // separated by another flag. Values of --status are matched exactly: "Open" is refused for its
  // capital letter, and "draft" because it is not one of the states.
  const std::vector<std::vector<std::string>> bad = {
      {"pr", "show", "12"},
      {"pr", "create", "--title", "T", "--files", "b.md", "o/s"},  // o/s is taken as a second file
      {"pr", "create", "o/s", "--title", "T"},
      {"pr", "create", "o/s", "--files", "b.md"},
      {"pr", "create", "o/s", "--title", "T", "--title", "U", "--files", "b.md"},
      {"pr", "create", "o/s", "--title", "T", "--files"},
      {"pr", "list", "o/s", "--status", "Open"},
      {"pr", "list", "o/s", "--status", "draft"},
      {"pr", "comment", "12"},
      {"pr", "view"},
      {"pr", "view", "12", "13"},
      {"pr", "merge", "12", "--draft"},
  };
  expect_usage_errors(bad);
  // One of the rows is run again to see that its message lists the accepted values.
  RunResult r = run({"pr", "list", "o/s", "--status", "draft"});
  EXPECT_NE(r.err.find("open, merged, closed"), std::string::npos) << r.err;
}

}  // namespace
