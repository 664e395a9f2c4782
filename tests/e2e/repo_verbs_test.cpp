// End to end: the repo verbs that read or change a page (show, log, status,
// contributors, rm, delete, undelete, transfer, reindex, rename, fork).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_registry.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;

namespace {

// Runs each repo verb against a fake registry and checks both sides of the exchange: the request
// that was sent and the output, error envelope and exit status that came back. A test first
// registers replies on reg, then calls run with arguments that start at the verb, and then reads
// the recorded requests. Replies have to be in place before the run that needs them.
class RepoVerbs : public testsupport::VerbEnv {
 protected:
  RepoVerbs() : VerbEnv({"repo"}, "tok-repo-0002") {}
};

// The target includes the query string, so one comparison covers the method, the path, its
// escaping and the parameters.
std::string line(const RecordedRequest& req) { return req.method + " " + req.target; }

}  // namespace

TEST_F(RepoVerbs, EachVerbSendsItsRequest) {
  answer_everything({{"ok", true}});
  // Each row holds the arguments, then the method, target and body they must produce. A limit of 0
  // is sent, not taken as absent, and 18446744073709551615, the largest unsigned 64-bit value,
  // still passes. In a file path the slashes stay and the space becomes %20, while the confirm
  // value is a query parameter, so its slash becomes %2F. When transfer gets both targets the
  // organisation wins, and reindex sends only the slug.
  expect_each_sends(
      {
          {{"log", "owner/notes"}, "GET", "/api/pages/owner/notes/log", ""},
          {{"log", "owner/notes", "--limit", "0"}, "GET", "/api/pages/owner/notes/log?limit=0", ""},
          {{"log", "owner/notes", "--limit", "18446744073709551615"},
           "GET", "/api/pages/owner/notes/log?limit=18446744073709551615", ""},
          {{"contributors", "owner/notes"}, "GET", "/api/pages/owner/notes/contributors", ""},
          {{"rm", "owner/notes", "docs/a b.md"}, "DELETE", "/api/pages/owner/notes/files/docs/a%20b.md", ""},
          {{"delete", "owner/notes", "--confirm"}, "DELETE", "/api/pages/owner/notes", ""},
          {{"delete", "owner/notes", "--hard", "--confirm"},
           "DELETE", "/api/pages/owner/notes?hard=true&confirm=owner%2Fnotes", ""},
          {{"undelete", "owner/notes"}, "POST", "/api/pages/owner/notes/undelete", "{}"},
          {{"transfer", "owner/notes", "--to-org", "acme", "--to-user", "bob"},
           "POST", "/api/pages/owner/notes/transfer", R"({"org":"acme"})"},
          {{"transfer", "owner/notes", "--to-user", "bob"},
           "POST", "/api/pages/owner/notes/transfer", R"({"user":"bob"})"},
          {{"reindex", "owner/notes"}, "POST", "/api/admin/reindex/notes", "{}"},
          {{"rename", "old-name", "new-name"}, "POST", "/api/pages/old-name/rename", R"({"to":"new-name"})"},
          {{"fork", "owner/notes"}, "POST", "/api/pages/owner/notes/fork", "{}"},
          {{"fork", "owner/notes", "--org", "acme"}, "POST", "/api/pages/owner/notes/fork", R"({"owner":"acme"})"},
      },
      [](const Sent& row, const RunResult& r, const RecordedRequest&) {
        // The registry's body must arrive unchanged under data in the envelope on standard output.
        EXPECT_EQ(r.out_json()["data"], json({{"ok", true}})) << row.target;
      });
}

TEST_F(RepoVerbs, RefusalsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    // 2 is for arguments that do not parse, such as a missing path or a limit that is not a
    // number. 1 is for a refusal by the verb itself, reported as a JSON error on standard error.
    int status;
    std::string error;  // checked when the status is 1 and it is given
  };
  // The limit 18446744073709551616 is one more than the largest value accepted above. A leading
  // slash is reported as absolute, not as an empty piece, whereas "a/" splits into "a" and an
  // empty piece.
  const std::vector<Case> cases = {
      Case{{"delete", "owner/notes"}, 1, "refusing to delete without --confirm. Re-run with --confirm."},
      Case{{"delete", "owner/notes", "--hard"}, 1,
           "refusing to delete without --confirm. Re-run with --confirm."},
      Case{{"transfer", "owner/notes"}, 1, "specify --to-org <org> or --to-user <handle>"},
      Case{{"log", "owner/notes", "--limit", "ten"}, 2, ""},
      Case{{"log", "owner/notes", "--limit", "18446744073709551616"}, 2, ""},
      Case{{"show", "owner/notes"}, 2, ""},
      // A path that names no file would send the delete to another
      // route: the whole file list, or another file.
      Case{{"rm", "owner/notes", ""}, 1, "repository path '' is empty"},
      Case{{"rm", "owner/notes", "/a"}, 1, "repository path '/a' is absolute"},
      Case{{"rm", "owner/notes", "a/"}, 1, "repository path 'a/' has a piece that is empty"},
      Case{{"rm", "owner/notes", "a//b"}, 1, "repository path 'a//b' has a piece that is empty"},
      Case{{"rm", "owner/notes", "a/./b"}, 1, "repository path 'a/./b' has a piece that is '.'"},
      Case{{"show", "owner/notes", "a/../b"}, 1, "repository path 'a/../b' has a piece that is '..'"},
      // A repository path with ".." would address another route once the
      // URL is normalised: it never reaches the registry.
      Case{{"show", "owner/notes", "../../other/page"}, 1, ""},
      Case{{"rm", "owner/notes", "../../other/page"}, 1, ""},
  };
  // Cases run in lanes, so each must use its lane's run and reg, not those of the fixture.
  side_by_side(cases.size(), [&](Lane& lane, std::size_t i) {
    const Case& c = cases[i];
    RunResult r = lane.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
    if (c.status == 1 && !c.error.empty()) {
      EXPECT_EQ(r.err_json()["data"]["error"], c.error);
    }
    EXPECT_TRUE(lane.reg.requests().empty()) << c.args[0] << " " << c.args.back();
  });
}

TEST_F(RepoVerbs, ShowWritesTheFileByteForByte) {
  // The length is explicit because the literal holds a NUL: 9 bytes of text, 2 high bytes, the
  // NUL, 6 letters and a last high byte make 19. Without it the string would end after 11 bytes.
  // The high bytes are not valid UTF-8, so any re-encoding on the way out would show.
  const std::string bytes("line one\n\xff\xfe\0binary\x80", 19);
  // The route is registered without a query and still answers the request that carries
  // ?ref=stable.
  reg.on("GET", "/api/pages/owner/notes/files/docs/a%20b.md", Reply::bytes(200, bytes));
  RunResult r = run({"show", "owner/notes", "docs/a b.md", "--ref", "stable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bytes);
  EXPECT_EQ(line(reg.only_request()), "GET /api/pages/owner/notes/files/docs/a%20b.md?ref=stable");
}

TEST_F(RepoVerbs, ShowOfAMissingFile) {
  reg.on("GET", "/api/pages/owner/notes/files/gone.md", Reply::text(404, "Not Found"));
  RunResult r = run({"show", "owner/notes", "gone.md"});
  EXPECT_EQ(r.status, 1);
  json err = r.err_json();
  EXPECT_EQ(err["data"]["http_status"], 404);
  EXPECT_EQ(err["data"]["response"], json({{"error", "HTTP 404"}}));

  // Registering the same route again replaces the earlier reply. A JSON body is passed through as
  // it came.
  reg.on("GET", "/api/pages/owner/notes/files/gone.md", Reply::json_body(404, {{"code", "NOT_FOUND"}}));
  r = run({"show", "owner/notes", "gone.md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["response"], json({{"code", "NOT_FOUND"}}));
}

TEST_F(RepoVerbs, StatusAddsPendingBreadcrumbs) {
  struct Case {
    std::string name;
    json page;
    Reply crumbs;
    // When empty, the output must have no hints key at all, not an empty list.
    std::optional<std::string> message;  // of the breadcrumb hint
    std::optional<std::string> cmd;
  };
  // Two of the four entries count. 17 is pending by its status; 18 is not, because status outranks
  // state; "x" has no status, so its state decides; the bare string is skipped. The first pending
  // entry supplies the id for the command.
  json two_pending = {{"breadcrumbs",
                       {{{"id", 17}, {"status", "pending"}},
                        {{"id", 18}, {"status", "approved"}, {"state", "pending"}},
                        {{"_id", "x"}, {"state", "pending"}},
                        "not an object"}}};
  // The link uses the page's own url, trailing slashes removed, when there is one. An id that is
  // present but null still hides _id, so that breadcrumb is counted but no command is offered. A
  // failed breadcrumbs request costs only the hint, and the verb still succeeds.
  for (const Case& c : {
           Case{"two pending, id 17", {{"slug", "notes"}}, Reply::json_body(200, two_pending),
                "2 breadcrumb(s) pending your approval: https://varu.wiki/owner/notes/breadcrumbs",
                "varu-wiki breadcrumb approve 17"},
           Case{"url with trailing slashes", {{"url", "https://pages.example/owner/notes//"}},
                Reply::json_body(200, {{"breadcrumbs", {{{"_id", "a1"}, {"state", "pending"}}}}}),
                "1 breadcrumb(s) pending your approval: https://pages.example/owner/notes/breadcrumbs",
                "varu-wiki breadcrumb approve a1"},
           Case{"null id hides _id", {{"slug", "notes"}},
                Reply::json_body(200, {{"breadcrumbs", {{{"id", nullptr}, {"_id", "z"}, {"status", "pending"}}}}}),
                "1 breadcrumb(s) pending your approval: https://varu.wiki/owner/notes/breadcrumbs", std::nullopt},
           Case{"none pending", {{"slug", "notes"}},
                Reply::json_body(200, {{"breadcrumbs", {{{"id", 1}, {"status", "approved"}}}}}), std::nullopt,
                std::nullopt},
           Case{"breadcrumbs fail", {{"slug", "notes"}}, Reply::json_body(500, {{"error", "x"}}), std::nullopt,
                std::nullopt},
       }) {
    reg.on("GET", "/api/pages/owner/notes", Reply::json_body(200, c.page));
    reg.on("GET", "/api/pages/owner/notes/breadcrumbs", c.crumbs);
    RunResult r = run({"status", "owner/notes"});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    json out = r.out_json();
    EXPECT_EQ(out["status"], "ok") << c.name;
    EXPECT_EQ(out["data"], c.page) << c.name;
    // The page is fetched first and the breadcrumbs second. Exactly two requests are expected on
    // every turn, so the record must not carry over from the previous one.
    ASSERT_EQ(reg.requests().size(), 2u);
    EXPECT_EQ(line(reg.requests()[1]), "GET /api/pages/owner/notes/breadcrumbs?state=pending");
    if (!c.message) {
      EXPECT_FALSE(out.contains("hints")) << c.name << out.dump();
      continue;
    }
    ASSERT_EQ(out["hints"].size(), 1u) << c.name;
    json hint = out["hints"][0];
    EXPECT_EQ(hint["level"], "warn");
    EXPECT_EQ(hint["code"], "BREADCRUMBS_PENDING_APPROVAL");
    EXPECT_EQ(hint["message"], *c.message) << c.name;
    EXPECT_FALSE(hint.contains("action"));
    if (c.cmd) {
      EXPECT_EQ(hint["cmd"], *c.cmd) << c.name;
    } else {
      EXPECT_FALSE(hint.contains("cmd")) << c.name;
    }
  }
}

TEST_F(RepoVerbs, StatusOfAMissingPage) {
  reg.on("GET", "/api/pages/owner/notes", Reply::json_body(404, {{"code", "PAGE_NOT_FOUND"}}));
  RunResult r = run({"status", "owner/notes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 404);
  // Once the page lookup fails, the breadcrumbs are not requested.
  EXPECT_EQ(reg.requests().size(), 1u);
}

TEST_F(RepoVerbs, RenameWhileTheEndpointIsMissing) {
  // A 404 without a code is read as the endpoint being absent, which gives exit status 0 and
  // "unavailable". The later 404 with PAGE_NOT_FOUND is an ordinary error, so the body alone
  // separates the two.
  reg.on("POST", "/api/pages/old/rename", Reply::json_body(404, {{"error", "Not found"}}));
  RunResult r = run({"rename", "old", "new"});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = r.out_json();
  EXPECT_EQ(out["status"], "unavailable");
  // The reply holds neither name, so data is built from the arguments.
  EXPECT_EQ(out["data"], json({{"from", "old"}, {"to", "new"}}));
  ASSERT_EQ(out["hints"].size(), 1u);
  // ordered_json compares keys in sequence, so the hint's fields must also come in this order.
  EXPECT_EQ(out["hints"][0],
            json({{"level", "warn"},
                  {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                  {"message", "slug rename (POST /api/pages/:owner/:slug/rename) is not live on this registry yet"},
                  {"action",
                   "to move ownership use `varu-wiki repo transfer`; a slug rename is tracked in the server "
                   "backlog"}}));

  reg.on("POST", "/api/pages/old/rename", Reply::json_body(404, {{"code", "PAGE_NOT_FOUND"}}));
  r = run({"rename", "old", "new"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["status"], "error");
}

TEST_F(RepoVerbs, RegistryErrorsBecomeErrorEnvelopes) {
  reg.on("POST", "/api/pages/owner/notes/fork", Reply::json_body(409, {{"error", "already forked"}}));
  RunResult r = run({"fork", "owner/notes"});
  EXPECT_EQ(r.status, 1);
  json err = r.err_json();
  EXPECT_EQ(err["data"]["http_status"], 409);
  EXPECT_EQ(err["data"]["response"], json({{"error", "already forked"}}));
}
