// End to end: the `issue` verbs as the real binary sends them to the fake
// registry (method, target, body bytes), the sequences of the verbs that send
// more than one request, local refusals and the "unavailable" answers.

#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/help_table.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::Sandbox;

namespace {

// The prefix is empty because these tests use both the issue word and its other name, discussion,
// so the argument lists begin with the command itself.
class IssueVerbs : public testsupport::VerbEnv {
 protected:
  IssueVerbs() : VerbEnv({}, "tok-issue-0001") {}
};

TEST_F(IssueVerbs, EveryVerbSendsItsRequest) {
  answer_everything({{"ok", true}});
  // Ids and page references are encoded differently. A page reference keeps the slash between
  // owner and slug, so team/my notes becomes team/my%20notes, while an id is a single path segment
  // and a b/c becomes a%20b%2Fc. In a JSON body the id stays as typed, as the react rows show. The
  // key order of a body is fixed too: triage writes status, is_pinned, is_locked, labels even when
  // the flags come in another order. Flags that were not given leave no key behind.
  const std::vector<Sent> rows = {
      {{"issue", "create", "team/notes", "--title", "T"}, "POST", "/api/pages/team/notes/discussions", R"({"title":"T"})"},
      {{"issue", "create", "team/my notes", "--category", "q-and-a", "-b", "B", "--title", "T"},
       "POST", "/api/pages/team/my%20notes/discussions", R"({"title":"T","body":"B","category":"q-and-a"})"},
      {{"issue", "list", "team/notes"}, "GET", "/api/pages/team/notes/discussions", ""},
      {{"issue", "list", "team/notes", "--category", "show-and-tell", "--status", "closed"},
       "GET", "/api/pages/team/notes/discussions?status=closed&category=show-and-tell", ""},
      {{"issue", "list", "team/notes", "--category", "general"}, "GET", "/api/pages/team/notes/discussions?category=general", ""},
      {{"issue", "view", "a b/c"}, "GET", "/api/discussions/a%20b%2Fc", ""},
      {{"discussion", "view", "12"}, "GET", "/api/discussions/12", ""},
      {{"issue", "view", "\xC3\xA9t\xC3\xA9"}, "GET", "/api/discussions/%C3%A9t%C3%A9", ""},
      {{"issue", "comment", "12", "-b", "hi"}, "POST", "/api/discussions/12/replies", R"({"body":"hi"})"},
      // --page matters only for an image: no view is read, nothing uploaded.
      {{"issue", "comment", "12", "--parent", "3", "--page", "team/notes", "--body", "hi"},
       "POST", "/api/discussions/12/replies", R"({"body":"hi","parent_reply_id":"3"})"},
      {{"issue", "answer", "a b", "r/7"}, "PUT", "/api/discussions/a%20b/replies/r%2F7/answer", "{}"},
      {{"issue", "triage", "12", "--label", "a", "--lock", "--pin", "--status", "open"},
       "PUT", "/api/discussions/12/triage", R"({"status":"open","is_pinned":true,"is_locked":true,"labels":["a"]})"},
      {{"issue", "triage", "12", "--unlock"}, "PUT", "/api/discussions/12/triage", R"({"is_locked":false})"},
      {{"issue", "triage", "12", "--label", "b", "--unpin", "--label", "a,c"},
       "PUT", "/api/discussions/12/triage", R"({"is_pinned":false,"labels":["b","a,c"]})"},
      {{"issue", "subscribe", "12"}, "PUT", "/api/discussions/12/subscription", R"({"state":"subscribed"})"},
      {{"issue", "subscribe", "12", "--default"}, "PUT", "/api/discussions/12/subscription", R"({"state":"default"})"},
      {{"issue", "mute", "a b/c"}, "PUT", "/api/discussions/a%20b%2Fc/subscription", R"({"state":"muted"})"},
      {{"issue", "close", "12"}, "PUT", "/api/discussions/12/triage", R"({"status":"closed"})"},
      {{"issue", "reopen", "12"}, "PUT", "/api/discussions/12/triage", R"({"status":"open"})"},
      {{"issue", "react", "a b/c"}, "POST", "/api/reactions", R"({"target_type":"discussion","target_id":"a b/c"})"},
      {{"issue", "react", "12", "--note", "nice", "--remove"},
       "DELETE", "/api/reactions", R"({"target_type":"discussion","target_id":"12","note":"nice"})"},
      {{"issue", "edit", "12", "--body=-starts with a dash"}, "PATCH", "/api/discussions/12", R"({"body":"-starts with a dash"})"},
      {{"issue", "edit-comment", "12", "7", "-b", "x\ny"}, "PATCH", "/api/discussions/12/replies/7", R"({"body":"x\ny"})"},
      {{"issue", "delete-comment", "12", "7"}, "DELETE", "/api/discussions/12/replies/7", ""},
      {{"issue", "delete", "a b/c", "--confirm"}, "DELETE", "/api/discussions/a%20b%2Fc", ""},
  };
  // Runs for each row on top of the target and body check. A Content-Type is required just for the
  // rows that expect a body; the token is required for all of them.
  expect_each_sends(rows, [](const Sent& row, const RunResult& r, const RecordedRequest& req) {
    std::string label = ::testing::PrintToString(row.args);
    EXPECT_EQ(r.out_json()["data"], json({{"ok", true}})) << label;
    if (!row.body.empty()) {
      EXPECT_EQ(req.header("Content-Type"), "application/json") << label;
    }
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-issue-0001") << label;
  });
}

TEST_F(IssueVerbs, RegistryRefusalsBecomeErrorEnvelopes) {
  reg.on("GET", "/api/discussions/12", Reply::json_body(403, {{"error", "private page"}}));
  reg.on("PATCH", "/api/discussions/12", Reply::json_body(422, {{"error", "empty"}, {"code", "VALIDATION"}}));
  reg.on("POST", "/api/pages/team/notes/discussions", Reply::json_body(500, {{"error", "boom"}}));
  // Statuses 403, 422 and 500 must give the same shape: exit 1, nothing on stdout and an envelope
  // on stderr with the HTTP status and the registry's JSON. The loop checks this shape, not the
  // single values.
  for (auto args : std::vector<std::vector<std::string>>{
           {"issue", "view", "12"}, {"issue", "edit", "12", "-b", "x"}, {"issue", "create", "team/notes", "--title", "T"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    json env = r.err_json();
    EXPECT_EQ(env["status"], "error") << args[1];
    EXPECT_TRUE(env["data"]["http_status"].is_number()) << args[1];
    EXPECT_TRUE(env["data"]["response"].contains("error")) << args[1];
  }
}

TEST_F(IssueVerbs, LocalRefusalsSendNothing) {
  // Requests would succeed here, so a refusal that came too late would show up as a recorded
  // request.
  answer_everything({{"ok", true}});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // These lines are valid to the parser and refused by the verb, hence status 1, where a usage
  // error gives 2. Both parts of a page reference are checked: team/.. fails on the slug, /notes
  // on the empty owner.
  const std::vector<Case> cases = {
      {{"issue", "triage", "12"}, "nothing to triage: pass --status, --pin/--unpin, --lock/--unlock, or --label"},
      {{"issue", "delete", "a b/c"},
       "refusing to delete issue a b/c: this removes the issue and all of its replies for everyone. Re-run with "
       "--confirm."},
      // "." and ".." would be folded away by the URL and address another route.
      {{"issue", "view", ".."}, "issue id must not be '..'"},
      {{"issue", "delete", ".", "--confirm"}, "issue id must not be '.'"},
      {{"issue", "edit-comment", "12", "..", "-b", "x"}, "reply id must not be '..'"},
      {{"issue", "list", "team/.."}, "invalid page reference 'team/..'"},
      {{"issue", "create", "/notes", "--title", "T"}, "invalid page reference '/notes'"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1] << " " << c.args[2];
    std::string error = r.err_json()["data"]["error"];
    // Tests for a prefix: rfind from position 0 can match nowhere else, so the text after the
    // expected start is not compared.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_TRUE(reg.requests().empty()) << c.args[1] << " " << c.args[2];
  }
}

TEST_F(IssueVerbs, CreateAddsTheImageHintOnlyWithoutAnImage) {
  // The first issue of a page: the reveal applies; the server's own hint first.
  json first = {{"id", "d1"},
                {"discussion", {{"number", 1}}},
                {"hints", json::array({{{"code", "WELCOME"}, {"message", "first issue"}}})}};
  // The reveal depends on the number in the answer: 1 brings the image hint, 5 does not. Hints
  // sent by the registry stay in data as received and also come first in the envelope's own list.
  reg.on("POST", "/api/pages/team/notes/discussions", Reply::json_body(201, first));
  RunResult r = run({"issue", "create", "team/notes", "--title", "T"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], first);
  ASSERT_EQ(env["hints"].size(), 2u) << env.dump(2);
  EXPECT_EQ(env["hints"][0]["code"], "WELCOME");
  EXPECT_EQ(env["hints"][1]["code"], "AFFORDANCE_REVEAL");
  EXPECT_EQ(env["hints"][1]["level"], "info");
  EXPECT_EQ(env["hints"][1]["message"], "you can attach a screenshot to an issue or reply with --image");

  // A page that already has several issues: no reveal.
  reg.on("POST", "/api/pages/team/notes/discussions", Reply::json_body(201, {{"discussion", {{"number", 5}}}}));
  r = run({"issue", "create", "team/notes", "--title", "T"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out_json().contains("hints"));

  // With an image: never.
  sb.write_file("shot.png", "PNG");
  // The number is 1 again, which would bring the reveal, so the image given below is what holds it
  // back.
  reg.on("POST", "/api/pages/team/notes/discussions", Reply::json_body(201, {{"discussion", {{"number", 1}}}}));
  reg.on("POST", "/api/pages/team/notes/attachments", Reply::json_body(200, {{"url", "/files/shot.png"}}));
  r = run({"issue", "create", "team/notes", "--title", "T", "--image", "shot.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out_json().contains("hints"));
}

TEST_F(IssueVerbs, CreateWithAnImageUploadsFirstToTheIssuesPage) {
  // The length 10 is needed because the bytes include a NUL: without it the string would end
  // there, after 8 bytes. The control bytes show that the upload leaves the content alone, and the
  // upper-case extension shows that finding the image type ignores case.
  sb.write_file("shots/screen.PNG", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
  reg.on("POST", "/api/pages/team/my%20notes/attachments", Reply::json_body(200, {{"url", "/files/a.png"}}));
  reg.on("POST", "/api/pages/team/my%20notes/discussions", Reply::json_body(201, {{"id", "d1"}}));

  struct Case {
    std::vector<std::string> extra;
    std::string body;
  };
  const std::string link = "![screen](/files/a.png)";
  // A body that is missing, empty or only white space is replaced by the link. Other text is kept
  // untrimmed and followed by a blank line and the link, so " keep my spaces \n" ends up with
  // three newlines before the link, one its own and two added.
  for (const Case& c : std::vector<Case>{{{}, link},
                                         {{"-b", ""}, link},
                                         {{"-b", " \n\t "}, link},
                                         {{"-b", "Broken layout"}, "Broken layout\n\n" + link},
                                         {{"-b", " keep my spaces \n"}, " keep my spaces \n\n\n" + link}}) {
    std::vector<std::string> args = {"issue", "create", "team/my notes", "--title", "T", "--image", "shots/screen.PNG"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<RecordedRequest> sent = reg.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The upload has to come first, since the issue body contains the address it returns.
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /api/pages/team/my%20notes/attachments");
    ASSERT_EQ(sent[0].parts.size(), 1u);
    EXPECT_EQ(sent[0].parts[0].name, "file");
    EXPECT_EQ(sent[0].parts[0].filename, "screen.PNG");
    EXPECT_EQ(sent[0].parts[0].content_type, "image/png");
    EXPECT_EQ(sent[0].parts[0].bytes, std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
    EXPECT_EQ(sent[1].method + " " + sent[1].target, "POST /api/pages/team/my%20notes/discussions");
    EXPECT_EQ(sent[1].json_body(), json({{"title", "T"}, {"body", c.body}}));
  }

  // An image that cannot be read stops the verb before any request.
  RunResult r = run({"issue", "create", "team/notes", "--title", "T", "--image", "missing.png"});
  // The image is read before anything is sent, so a bad path leaves neither an attachment nor an
  // issue behind.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "reading image missing.png: No such file or directory (os error 2)");
  EXPECT_TRUE(reg.requests().empty());
  // shots is the directory that holds screen.PNG from the write above, so the path exists but
  // cannot be read as a file.
  r = run({"issue", "create", "team/notes", "--title", "T", "--image", "shots"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "reading image shots: Is a directory (os error 21)");
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(IssueVerbs, CommentWithAnImageReadsTheViewUploadsThenReplies) {
  sb.write_file("shot.webp", "RIFF....WEBP");
  // Owner and slug come from the view as two separate fields and are encoded one by one. The space
  // in te am becomes %20 and the slash inside my/notes becomes %2F, so the slug cannot turn into
  // an extra path segment.
  reg.on("GET", "/api/discussions/a%20b", Reply::json_body(200, {{"page", {{"owner", "te am"}, {"slug", "my/notes"}}}}));
  reg.on("POST", "/api/pages/te%20am/my%2Fnotes/attachments", Reply::json_body(200, {{"url", "https://cdn.example/x.webp"}}));
  reg.on("POST", "/api/pages/team/notes/attachments", Reply::json_body(200, {{"url", "/files/y.webp"}}));
  reg.on("POST", "/api/discussions/a%20b/replies", Reply::json_body(201, {{"reply", 9}}));

  RunResult r = run({"issue", "comment", "a b", "-b", "Look", "--image", "shot.webp", "--parent", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"reply", 9}}));
  // The three requests depend on each other: the view names the page, the page takes the upload,
  // and the upload returns the address that the reply embeds.
  EXPECT_EQ(lines(), (std::vector<std::string>{"GET /api/discussions/a%20b",
                                               "POST /api/pages/te%20am/my%2Fnotes/attachments",
                                               "POST /api/discussions/a%20b/replies"}));
  std::vector<RecordedRequest> sent = reg.requests();
  EXPECT_EQ(sent[1].parts.at(0).content_type, "image/webp");
  // The raw string needs the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a raw string without one.
  EXPECT_EQ(sent[2].body, R"j({"body":"Look\n\n![shot](https://cdn.example/x.webp)","parent_reply_id":"4"})j");

  // A given page: no view request.
  r = run({"issue", "comment", "a b", "-b", "Look", "--image", "shot.webp", "--page", "team/notes"});
  // The view route is still registered, so the missing GET shows that --page made the lookup
  // unnecessary.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(), (std::vector<std::string>{"POST /api/pages/team/notes/attachments",
                                               "POST /api/discussions/a%20b/replies"}));
}

TEST_F(IssueVerbs, CommentWithAnImageStopsBeforeTheReply) {
  sb.write_file("shot.png", "PNG");
  // One row is a registry state and the point where the verb must give up. An http_status of 0
  // marks a local failure, for which error is compared; otherwise the status is compared and error
  // stays empty. sent is the exact list of requests, and the reply is in none of them.
  struct Case {
    std::string what;
    Reply view;
    Reply upload;
    std::string error;          // the returned error, when the verb fails locally
    int http_status;            // the answer shown, when it fails on the registry
    std::vector<std::string> sent;
    std::string image = "shot.png";
  };
  const std::string view = "GET /api/discussions/12";
  const std::string upload = "POST /api/pages/team/notes/attachments";
  const json page = {{"page", {{"owner", "team"}, {"slug", "notes"}}}};
  // Rows that must fail before the upload give it a 500, which would appear as one more request
  // and a different error if it were reached. A page whose slug is a number counts as no page, and
  // an upload answer of 200 without a text url counts as a failure even though the file has been
  // sent.
  const std::vector<Case> cases = {
      {"slug is not text", Reply::json_body(200, {{"page", {{"owner", "team"}, {"slug", 5}}}}), Reply::empty(500),
       "--image needs the page for this discussion: pass --page <owner>/<slug> (its view does not expose the page)", 0,
       {view}},
      {"no page at all", Reply::json_body(200, {{"id", 12}}), Reply::empty(500),
       "--image needs the page for this discussion: pass --page <owner>/<slug> (its view does not expose the page)", 0,
       {view}},
      {"view refused", Reply::json_body(404, {{"error", "gone"}, {"code", "NOT_FOUND"}}), Reply::empty(500), "", 404,
       {view}},
      // The view comes first, so a missing file shows after it.
      {"image missing", Reply::json_body(200, page), Reply::empty(500),
       "reading image nope.png: No such file or directory (os error 2)", 0, {view}, "nope.png"},
      {"upload refused", Reply::json_body(200, page), Reply::json_body(413, {{"error", "too large"}}), "", 413,
       {view, upload}},
      {"upload without url", Reply::json_body(200, page), Reply::json_body(200, json::object()),
       "attachment upload succeeded but returned no url", 0, {view, upload}},
      {"url not text", Reply::json_body(200, page), Reply::json_body(200, {{"url", 7}}),
       "attachment upload succeeded but returned no url", 0, {view, upload}},
  };
  for (const Case& c : cases) {
    // Drops the routes of the previous row, so each row answers from its own set.
    reg.clear_routes();
    reg.on("GET", "/api/discussions/12", c.view);
    reg.on("POST", "/api/pages/team/notes/attachments", c.upload);
    reg.on("POST", "/api/discussions/12/replies", Reply::json_body(201, {{"ok", true}}));
    RunResult r = run({"issue", "comment", "12", "-b", "x", "--image", c.image});
    EXPECT_EQ(r.status, 1) << c.what;
    json env = r.err_json();
    if (c.http_status) {
      EXPECT_EQ(env["data"]["http_status"], c.http_status) << c.what;
    } else {
      EXPECT_EQ(env["data"]["error"], c.error) << c.what;
    }
    EXPECT_EQ(lines(), c.sent) << c.what;
  }
}

TEST_F(IssueVerbs, CloseWithACommentRepliesThenTriages) {
  reg.on("POST", "/api/discussions/12/replies", Reply::json_body(201, {{"reply", 1}}));
  reg.on("PUT", "/api/discussions/12/triage", Reply::json_body(200, {{"status", "closed"}}));
  // Replying first lets a refused comment stop the verb before the status changes; with the order
  // reversed the issue could end up closed without its comment.
  RunResult r = run({"issue", "close", "12", "-c", "fixed in 1.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"status", "closed"}}));  // only the triage answer
  std::vector<RecordedRequest> sent = reg.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /api/discussions/12/replies");
  EXPECT_EQ(sent[0].body, R"({"body":"fixed in 1.2"})");
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "PUT /api/discussions/12/triage");
  EXPECT_EQ(sent[1].body, R"({"status":"closed"})");

  // A refused reply leaves the issue open: its answer is shown, no triage.
  reg.on("POST", "/api/discussions/12/replies", Reply::json_body(403, {{"error", "locked"}}));
  // The triage route still answers with success, so its absence from the list is the verb's own
  // doing.
  r = run({"issue", "close", "12", "--comment", "bye"});
  EXPECT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["data"], json({{"http_status", 403}, {"response", {{"error", "locked"}}}}));
  EXPECT_EQ(lines(), std::vector<std::string>{"POST /api/discussions/12/replies"});
}

TEST_F(IssueVerbs, SubscriptionWithoutTheEndpointIsUnavailable) {
  const json hint = {{"level", "warn"},
                     {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                     {"message", "issue subscribe/mute (PUT /api/discussions/:id/subscription) is not live on this "
                                 "registry yet"},
                     {"action", "the verb is wired; retry once the server deploys the subscription endpoint"}};
  // Three forms of a 404 without a code: an empty JSON object, plain text and no body at all. Each
  // is taken to mean that the registry lacks the endpoint, so the verb exits with 0 and reports
  // unavailable.
  for (const Reply& missing : {Reply::json_body(404, json::object()), Reply::text(404, "Not Found"), Reply::empty(404)}) {
    reg.on("PUT", "/api/discussions/a%20b%2Fc/subscription", missing);
    for (auto args : std::vector<std::vector<std::string>>{{"issue", "mute", "a b/c"}, {"issue", "subscribe", "a b/c"}}) {
      RunResult r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      json env = r.out_json();
      EXPECT_EQ(env["status"], "unavailable");
      EXPECT_EQ(env["data"], json({{"id", "a b/c"}}));
      EXPECT_EQ(env["hints"], json::array({hint}));
    }
  }
  // A 404 that carries a code, and any 405, are real answers.
  for (const Reply& refused :
       {Reply::json_body(404, {{"code", "DISCUSSION_NOT_FOUND"}}), Reply::json_body(405, json::object())}) {
    // A code in the 404 means that the endpoint exists and is refusing this discussion. A 405 is
    // not read as a missing endpoint even when its JSON carries no code.
    reg.on("PUT", "/api/discussions/12/subscription", refused);
    RunResult r = run({"issue", "mute", "12"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["status"], "error");
  }
}

TEST_F(IssueVerbs, AttachmentNamesAndLinksCannotBreakOut) {
  // A file name with a quote, CR and LF must not end the part header early,
  // and the link text and address must not end the Markdown link early.
  const std::string name = "we\"ird\r\nname].png";
  // The name passes through two encodings. In the part header the quote, CR and LF become %22, %0D
  // and %0A. In the link text the extension goes, CR and LF become one space each and the bracket
  // gets a backslash, while the quote stays as it is.
  sb.write_file(name, "PNG");
  // The returned address is escaped as well: /f/x)y[1].png becomes /f/x\)y\[1\].png in the link,
  // since a bare closing parenthesis would end it.
  reg.on("POST", "/api/pages/team/notes/attachments", Reply::json_body(200, {{"url", "/f/x)y[1].png"}}));
  reg.on("POST", "/api/discussions/12/replies", Reply::json_body(201, {{"ok", true}}));
  RunResult r = run({"issue", "comment", "12", "-b", "see", "--image", name, "--page", "team/notes"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<RecordedRequest> sent = reg.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Looks at the raw request, because the escaping inside the header is what matters here; the
  // parsed part then shows that the form still splits into a single file with its bytes intact.
  EXPECT_NE(sent[0].body.find("filename=\"we%22ird%0D%0Aname].png\""), std::string::npos) << sent[0].body;
  ASSERT_EQ(sent[0].parts.size(), 1u);
  EXPECT_EQ(sent[0].parts[0].name, "file");
  EXPECT_EQ(sent[0].parts[0].bytes, "PNG");
  EXPECT_EQ(sent[1].json_body()["body"], "see\n\n![we\"ird  name\\]](/f/x\\)y\\[1\\].png)");
}

TEST_F(IssueVerbs, CommandLineMistakesExit2BeforeAnyRequest) {
  answer_everything({{"ok", true}});
  // Choices are matched exactly, so Closed is refused, and question is the label shown in the UI
  // while the value is q-and-a. The pairs --pin/--unpin and --lock/--unlock exclude each other. A
  // body that starts with a dash is refused as a separate word after -b and has to be joined with
  // an equals sign, as in the accepted --body=-starts with a dash.
  const std::vector<std::vector<std::string>> bad = {
      {"issue", "show", "12"},
      {"issue", "create", "team/notes"},
      {"issue", "comment", "12"},
      {"issue", "list", "team/notes", "--status", "Closed"},
      {"issue", "list", "team/notes", "--category", "question"},
      {"issue", "triage", "12", "--pin", "--unpin"},
      {"issue", "triage", "12", "--lock", "--unlock"},
      {"issue", "edit", "12", "-b", "x", "-b", "y"},
      {"issue", "edit", "12", "-b", "-x"},
      {"issue", "view", "12", "13"},
      {"issue", "view", "12", "--confirm"},
  };
  expect_usage_errors(bad);
  // Repeats two of the rows to look at the text: it must name the conflict, and for a wrong
  // category it must list the accepted values.
  RunResult r = run({"issue", "triage", "12", "--pin", "--unpin"});
  EXPECT_NE(r.err.find("cannot be used with"), std::string::npos) << r.err;
  r = run({"issue", "list", "team/notes", "--category", "question"});
  EXPECT_NE(r.err.find("bug-report, feature-request, q-and-a, general, show-and-tell"), std::string::npos) << r.err;
}

}  // namespace

namespace {

TEST(IssueHelp, VerbTablesAsDeclared) {
  const std::string categories =
      "[possible values: bug-report, feature-request, q-and-a (Shown as \"question\" in the UI), general, "
      "show-and-tell]";
  const std::string reply_id = "<REPLY_ID> Reply id (from `issue view <id>`)";
  // The third field carries its leading space and puts required options before positional
  // arguments, as in " --body <BODY> <ID>". Optional flags appear among the entries alone.
  const std::vector<testsupport::VerbHelp> verbs = {
      {"create", "Open an issue on a page [gh issue create]", " --title <TITLE> <REFERENCE>",
       {"<REFERENCE>", "--title <TITLE>", "-b, --body <BODY>",
        "--category <CATEGORY> Omit to let the server default it to general " + categories,
        "--image <IMAGE> Attach an image: uploads it and embeds the URL in the body as markdown"}},
      {"list", "List a page's issues [gh issue list]", " <REFERENCE>",
       {"<REFERENCE>",
        "--status <STATUS> Filter by status (a typo'd filter used to return the wrong rows) [possible values: open, "
        "closed]",
        "--category <CATEGORY> Filter by category (a typo'd filter would silently match nothing) " + categories}},
      {"view", "View an issue + replies [gh issue view]", " <ID>", {"<ID>"}},
      {"comment", "Reply to an issue [gh issue comment]", " --body <BODY> <ID>",
       {"<ID>", "-b, --body <BODY>", "--parent <PARENT_REPLY_ID>",
        "--image <IMAGE> Attach an image: uploads it and embeds the URL in the reply body",
        "--page <PAGE> Override the page <owner>/<slug> for the attachment (auto-resolved from the discussion "
        "otherwise)"}},
      {"answer", "Mark a reply as the answer", " <ID> <REPLY_ID>", {"<ID>", "<REPLY_ID>"}},
      {"triage", "Pin / lock / set status / set labels (triage)", " <ID>",
       {"<ID>", "--status <STATUS> [possible values: open, closed]", "--pin", "--unpin", "--lock", "--unlock",
        "--label <LABELS>"}},
      {"subscribe", "Subscribe to an issue's notifications [gh issue subscribe]", " <ID>",
       {"<ID>", "--default Reset to the default instead (participating if you've participated, else none)"}},
      {"mute", "Mute an issue's notifications", " <ID>", {"<ID>"}},
      {"close", "Close an issue (triage status=closed) [gh issue close]", " <ID>",
       {"<ID>", "-c, --comment <COMMENT> Post a closing comment first, then close (like `gh issue close`)"}},
      {"reopen", "Reopen a closed issue (triage status=open) [gh issue reopen]", " <ID>", {"<ID>"}},
      {"react", "React (high-five) to an issue", " <ID>", {"<ID>", "--remove", "--note <NOTE>"}},
      {"edit", "Edit an issue body [gh issue edit]", " --body <BODY> <ID>", {"<ID>", "-b, --body <BODY>"}},
      {"edit-comment", "Edit one of an issue's replies [gh issue comment --edit]", " --body <BODY> <ID> <REPLY_ID>",
       {"<ID>", reply_id, "-b, --body <BODY>"}},
      {"delete-comment", "Delete one of an issue's replies, leaving a tombstone [gh issue comment --delete]",
       " <ID> <REPLY_ID>", {"<ID>", reply_id}},
      {"delete", "Delete a whole issue (--confirm) [gh issue delete]", " <ID>",
       {"<ID>", "--confirm Deleting an issue removes it and every reply for everyone"}},
  };
  // Side by side, a sandbox to each lane.
  const std::size_t lanes = std::min(verbs.size(), testsupport::default_lanes());
  // Verbs are dealt out by stride: with 4 lanes, lane 1 takes the indexes 1, 5, 9 and 13 of the
  // 15. Each index falls to exactly one lane, and the lane count is capped at the number of verbs,
  // so no lane starts without work. Each lane builds its own sandbox, so the lanes do not share
  // one.
  testsupport::for_each_concurrently(lanes, [&](std::size_t l) {
    Sandbox sb;
    for (std::size_t i = l; i < verbs.size(); i += lanes) testsupport::expect_verb_help(sb, "issue", {verbs[i]});
  });
}

TEST(IssueHelp, VerbHelpShowsItsTextsAndTheAliasStaysHidden) {
  Sandbox sb;
  RunResult r = sb.run({"issue", "close", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Close an issue (triage status=closed) [gh issue close]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-c, --comment <COMMENT>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Post a closing comment first, then close (like `gh issue close`)"), std::string::npos);

  r = sb.run({"discussion", "view", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("View an issue + replies [gh issue view]"), std::string::npos) << r.out;

  r = sb.run({"--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("issue"), std::string::npos);
  // Looks for a line that starts with two spaces and the word, as a command entry would, so the
  // word may still occur inside a description.
  EXPECT_EQ(r.out.find("\n  discussion"), std::string::npos) << r.out;
}

}  // namespace
