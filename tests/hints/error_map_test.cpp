/*
 * Checks how a failed request is explained to the user, along two routes. With no usable answer,
 * the error text is searched for known phrases and the first match gives a single hint. With an
 * answer, the body's code is looked at first: a listed code is the whole reply, while an unlisted
 * one may be followed by a hint for the status and by the server's own advice. Without a code, the
 * status decides, and the body's error text is used where the status has no hint. The last test
 * covers the small readers that pull text out of a details object.
 */
#include <gtest/gtest.h>

#include "hints/error_map.hpp"

using hints::Hint;
using hints::HintLevel;
using hints::Hints;
using hints::json;
namespace em = hints::error_map;

namespace {

// Reduces a list of hints to its codes in order, so one comparison checks which hints came, how
// many and in what sequence.
std::vector<std::string> codes(const Hints& hs) {
  std::vector<std::string> out;
  for (const Hint& h : hs) out.push_back(h.code);
  return out;
}

using Codes = std::vector<std::string>;

}  // namespace

TEST(ErrorMapFromError, FirstMatchingTestWins) {
  // Pairs an error text with the complete list of codes expected, where an empty list means that
  // no phrase matched.
  struct Case {
    std::string text;
    Codes expected;
  };
  // The first row holds both "returned 401" and "could not connect" and must give the login hint
  // alone, so the status phrases are tested before the network words. The stalled row likewise
  // contains "connect" and "timed out", so the stall has to be recognised before those.
  const std::vector<Case> cases = {
      {"GET /api/x returned 401: nope; could not connect", {"NOT_AUTHENTICATED"}},
      {"GET /api/x returned 429 Too Many", {"RATE_LIMITED"}},
      {"request: DNS lookup failed", {"NETWORK"}},
      {"request: could not connect to host", {"NETWORK"}},
      {"request: operation timed out", {"NETWORK"}},
      {"cannot reach the host", {"NETWORK"}},
      // A read given up on after the request went out: whatever words the
      // URL or the transport's own detail hold, the registry was reached.
      {"reading response from https://r.example/api/connect: the transfer stalled: the request went out, then "
       "under one byte a second came back for 300 seconds (operation timed out)",
       {"TRANSFER_STALLED"}},
      {"Connection reset by peer", {}},  // case-sensitive: "Connect" is not "connect"
      {"GET /api/x returned 500", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(codes(em::from_error(c.text)), c.expected) << c.text;
}

TEST(ErrorMapFromError, HintTexts) {
  // Using at(0) makes a missing hint throw, which fails the test, where plain indexing of an empty
  // list would be undefined.
  Hint auth = em::from_error("returned 401").at(0);
  EXPECT_EQ(auth.level, HintLevel::Error);
  EXPECT_EQ(auth.message, "no valid token for the registry");
  EXPECT_FALSE(auth.action);
  EXPECT_EQ(auth.cmd, "varu-wiki auth token --set <TOKEN>");

  Hint rate = em::from_error("returned 429").at(0);
  EXPECT_EQ(rate.level, HintLevel::Warn);
  EXPECT_EQ(rate.message, "rate limit exceeded; retry shortly");
  EXPECT_FALSE(rate.action);
  EXPECT_FALSE(rate.cmd);

  // The bare word "connect" is enough to match. The dump also fixes the key order of the output.
  Hint net = em::from_error("connect").at(0);
  EXPECT_EQ(net.to_json().dump(),
            R"({"level":"error","code":"NETWORK","message":"could not reach the registry",)"
            R"("action":"check connectivity and the VARU_ZIDO_REGISTRY value","cmd":"varu-wiki doctor"})");

  // The skills' files are not the registry's: the hint says what failed.
  Hint stalled = em::from_error("GET https://r.example/api/x: the transfer stalled: ...").at(0);
  EXPECT_EQ(stalled.to_json().dump(),
            R"({"level":"error","code":"TRANSFER_STALLED","message":"the registry took the request, but its answer )"
            R"(stalled","action":"retry in a moment; a registry that keeps stalling may be overloaded",)"
            R"("cmd":"varu-wiki health"})");

  // The code stays NETWORK, but the message and action speak of the skill's files, and no command
  // is offered because the registry was not involved.
  Hint skill = em::from_error(
                   "fetching https://code.example/repos/o/r/contents/skills/x/SKILL.md: could not connect (os error 111)")
                   .at(0);
  EXPECT_EQ(skill.to_json().dump(),
            R"({"level":"error","code":"NETWORK","message":"could not download the skill's files",)"
            R"("action":"check connectivity to the host named in the error; the registry was not asked"})");
  // The prefix "fetching" is not enough to make it a skill download: with this URL the failure is
  // still reported as the registry's.
  EXPECT_EQ(em::from_error("fetching https://registry.example/api/x: could not connect").at(0).message,
            "could not reach the registry");
}

TEST(ErrorMapStatus, StatusTable) {
  struct Case {
    int status;
    json body;
    std::string code;
    HintLevel level;
    std::string message;
  };
  // Two bodies for the table: one with an error text the hint may adopt, and one without, which
  // forces the built-in wording.
  const json with_error = {{"error", "server says"}};
  const json empty = {{"status", 0}};
  // For 403, 404, 409 and 413 the server's error text replaces the built-in message. The 401, 429
  // and 5xx rows use fixed wording even when an error text is present. The 500 and 599 rows cover
  // both ends of the server-error range, and the status number is put into their message.
  const std::vector<Case> cases = {
      {401, with_error, "NOT_AUTHENTICATED", HintLevel::Error, "the registry rejected the request: no valid token"},
      {403, with_error, "FORBIDDEN", HintLevel::Error, "server says"},
      {403, empty, "FORBIDDEN", HintLevel::Error, "you do not have permission for this resource"},
      {404, with_error, "NOT_FOUND", HintLevel::Warn, "server says"},
      {404, empty, "NOT_FOUND", HintLevel::Warn, "the resource was not found"},
      {409, with_error, "CONFLICT", HintLevel::Error, "server says"},
      {409, empty, "CONFLICT", HintLevel::Error, "the request conflicts with current state"},
      {413, with_error, "PAYLOAD_TOO_LARGE", HintLevel::Error, "server says"},
      {413, empty, "PAYLOAD_TOO_LARGE", HintLevel::Error, "the upload exceeds the server size limit"},
      {429, with_error, "RATE_LIMITED", HintLevel::Warn, "rate limit exceeded"},
      {500, with_error, "REGISTRY_UNAVAILABLE", HintLevel::Error, "registry returned 500; it may be down or restarting"},
      {599, empty, "REGISTRY_UNAVAILABLE", HintLevel::Error, "registry returned 599; it may be down or restarting"},
  };
  for (const Case& c : cases) {
    Hints hs = em::from_response(static_cast<std::uint16_t>(c.status), c.body);
    // Exactly one hint also proves that the error text is not reported a second time beside the
    // status hint.
    ASSERT_EQ(hs.size(), 1u) << c.status;
    EXPECT_EQ(hs[0].code, c.code) << c.status;
    EXPECT_EQ(hs[0].level, c.level) << c.status;
    EXPECT_EQ(hs[0].message, c.message) << c.status;
  }
}

TEST(ErrorMapStatus, ActionsAndCommands) {
  // Empty objects are used so that the actions and commands depend on the status alone.
  Hint auth = em::from_response(401, json::object()).at(0);
  EXPECT_EQ(auth.action,
            "inside an Varu container the token is read from /var/run/varu/api-key automatically; otherwise set "
            "one explicitly");
  EXPECT_EQ(auth.cmd, "varu-wiki auth token --set <TOKEN>");
  Hint nf = em::from_response(404, json::object()).at(0);
  EXPECT_EQ(nf.action, "verify the owner/slug, or search for it");
  EXPECT_EQ(nf.cmd, "varu-wiki discover search -q <term>");
  EXPECT_EQ(em::from_response(403, json::object()).at(0).action,
            "check that your token's user owns or can manage the target, or is an org member");
  // A plain conflict has no action, since the status does not say what clashed; the
  // ambiguous-owner form tested below does have one.
  EXPECT_FALSE(em::from_response(409, json::object()).at(0).action);
  EXPECT_EQ(em::from_response(413, json::object()).at(0).action,
            "image attachments cap at 10 MB; shrink or re-encode the file");
  EXPECT_EQ(em::from_response(429, json::object()).at(0).action, "slow down and retry shortly");
  EXPECT_EQ(em::from_response(503, json::object()).at(0).action, "retry in a moment");
}

// Without a code, the status hint comes first and the server's advice is added after it.
// REQUEST_REJECTED is a last resort that appears when neither of those is there to explain the
// failure.
TEST(ErrorMapStatus, ErrorTextAndServerAdvice) {
  // 404 with an error text: the status hint carries it, nothing else.
  EXPECT_EQ(codes(em::from_response(404, {{"error", "gone"}})), Codes{"NOT_FOUND"});
  // 400 has no status hint: the error text becomes REQUEST_REJECTED...
  Hints rejected = em::from_response(400, {{"error", "bad input"}});
  // An ASSERT ends the test on a mismatch, so the indexing below is not reached with an empty
  // list.
  ASSERT_EQ(codes(rejected), Codes{"REQUEST_REJECTED"});
  EXPECT_EQ(rejected[0].level, HintLevel::Error);
  EXPECT_EQ(rejected[0].message, "bad input");
  // ...unless the server gave advice, which replaces it.
  Hints advice = em::from_response(400, {{"error", "bad input"}, {"hint", "  try again  "}});
  ASSERT_EQ(codes(advice), Codes{"SERVER_HINT"});
  EXPECT_EQ(advice[0].level, HintLevel::Info);
  // The advice is passed on with its surrounding spaces. Trimming applies only when a hint is
  // turned into an action, as the unlisted-code test shows.
  EXPECT_EQ(advice[0].message, "  try again  ");
  // An empty answer (the client's {"status": N}) and non-object bodies give nothing.
  EXPECT_TRUE(em::from_response(400, {{"status", 400}}).empty());
  EXPECT_TRUE(em::from_response(400, json("text")).empty());
  EXPECT_TRUE(em::from_response(418, json::array()).empty());
  // Wrongly typed keys count as absent.
  EXPECT_TRUE(em::from_response(400, {{"error", 5}, {"hint", false}, {"code", 7}}).empty());
  // A 500 ignores the body's text but still passes the server's advice on.
  EXPECT_EQ(codes(em::from_response(500, {{"error", "x"}, {"hint", "later"}})),
            (Codes{"REGISTRY_UNAVAILABLE", "SERVER_HINT"}));
}

TEST(ErrorMapStatus, ConflictOwners) {
  // A present "owners" key wins even when it is not an array.
  EXPECT_EQ(codes(em::from_response(409, {{"owners", nullptr}, {"existing_owners", {"a", "b"}}})),
            Codes{"CONFLICT"});

  // An owner may be a string or an object with a string "owner". The number 3 and the object whose
  // owner is 4 are dropped, which leaves alice and bob.
  Hint h = em::from_response(409, {{"existing_owners", {"alice", {{"owner", "bob"}}, 3, {{"owner", 4}}}}}).at(0);
  EXPECT_EQ(h.code, "AMBIGUOUS_BARE_SLUG");
  EXPECT_EQ(h.message, "the bare slug is owned by multiple owners: alice, bob");
  EXPECT_EQ(h.action, "re-run with the owner-qualified form <owner>/<slug>");
  // The data holds the cleaned list, under "owners" even though the body called it
  // "existing_owners".
  EXPECT_EQ(h.data, (json{{"owners", {"alice", "bob"}}}));

  // An array without a usable owner still counts as an ambiguous slug, with nothing after the
  // colon and an empty list in the data. The null "owners" above is not an array and falls back to
  // CONFLICT.
  Hint none = em::from_response(409, {{"owners", json::array({1})}}).at(0);
  EXPECT_EQ(none.code, "AMBIGUOUS_BARE_SLUG");
  EXPECT_EQ(none.message, "the bare slug is owned by multiple owners: ");
  EXPECT_EQ(none.data, (json{{"owners", json::array()}}));
}

TEST(ErrorMapCodes, SecretDetected) {
  // Four hits with falling completeness. The first has a name, path and line; the second is empty
  // and reads "secret in ?"; the third has no name and gives its line as the text "7", which is
  // accepted; the fourth has no path and a negative line, so it too ends as "secret in ?".
  json body = {{"code", "SECRET_DETECTED"},
               {"error", "ignored"},
               {"hint", "ignored too"},
               {"data", {{"hits", {{{"name", "AWS key"}, {"path", "src/a.js"}, {"line", 12}}, json::object(),
                                   {{"path", "b"}, {"line", "7"}}, {{"line", -1}}}}}}};
  // The status is 200 on purpose: the code alone selects this hint. The body's error and hint
  // texts are not used either, so the list has one entry.
  Hints hs = em::from_response(200, body);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].code, "SECRET_DETECTED");
  EXPECT_EQ(hs[0].level, HintLevel::Error);
  EXPECT_EQ(hs[0].message,
            "publish blocked: 4 secret(s) detected in committed files: AWS key at src/a.js:12; secret in ?; "
            "secret at b:7; secret in ?");
  EXPECT_EQ(hs[0].action,
            "remove the secret(s) from the files. If it is a genuine false positive: add an "
            "`varu-wiki-publish: allow-secret` comment in the file, or re-publish with --allow-secret");
  EXPECT_FALSE(hs[0].cmd);
  // The hits are attached exactly as received, including the incomplete ones, while the message
  // shows the tidied form.
  EXPECT_EQ(hs[0].data, (json{{"hits", body["data"]["hits"]}}));

  // Without data the count is 0 and "hits" is null, not an empty list. The 401 adds no login hint,
  // because a listed code is the whole answer.
  Hint bare = em::from_response(401, {{"code", "SECRET_DETECTED"}}).at(0);
  EXPECT_EQ(bare.message, "publish blocked: 0 secret(s) detected in committed files: ");
  EXPECT_EQ(bare.data, (json{{"hits", nullptr}}));
  EXPECT_EQ(em::from_response(401, {{"code", "SECRET_DETECTED"}}).size(), 1u);
}

TEST(ErrorMapCodes, HasDependents) {
  // Builds twelve names, o/p1 to o/p12, and then a copy with a stray number at the end to show
  // that entries that are not text are dropped before counting.
  json deps = json::array();
  for (int i = 1; i <= 12; ++i) deps.push_back("o/p" + std::to_string(i));
  json with_junk = deps;
  with_junk.push_back(5);
  Hints hs = em::from_response(409, {{"code", "HAS_DEPENDENTS"}, {"version", "1.2.0"}, {"dependents", with_junk}});
  ASSERT_EQ(hs.size(), 1u);
  // The message names ten dependents and sums up the rest: 12 minus 10 gives "+2 more". The
  // version is appended as "@1.2.0".
  EXPECT_EQ(hs[0].message,
            "cannot unpublish@1.2.0: 12 package(s) depend on it -- unpublishing would break them: o/p1, o/p2, o/p3, "
            "o/p4, o/p5, o/p6, o/p7, o/p8, o/p9, o/p10 (+2 more)");
  EXPECT_EQ(hs[0].action,
            "deprecate this version instead (keeps existing installs resolving), or re-run the delete with --force "
            "to unpublish anyway and break the dependents");
  // The data keeps all twelve names, not just the ten in the message, and leaves out the stray
  // number.
  EXPECT_EQ(hs[0].data, (json{{"dependents", deps}}));

  // With no version the "@" part disappears, and a list of ten or fewer gets no "more" suffix.
  Hint few = em::from_response(409, {{"code", "HAS_DEPENDENTS"}, {"dependents", {"a/b"}}}).at(0);
  EXPECT_EQ(few.message, "cannot unpublish: 1 package(s) depend on it -- unpublishing would break them: a/b");
}

TEST(ErrorMapCodes, ListedCodeIsTheWholeAnswer) {
  // The status 429, the error text and the hint could each produce something, but the listed code
  // suppresses them. The action is built from the data instead: retry_after 5 becomes "wait 5s".
  json body = {{"code", "RATE_LIMITED"}, {"error", "slow"}, {"hint", "wait"}, {"data", {{"retry_after", 5}}}};
  Hints hs = em::from_response(429, body);
  ASSERT_EQ(codes(hs), Codes{"RATE_LIMITED"});
  EXPECT_EQ(hs[0].action, "wait 5s and retry");
}

TEST(ErrorMapCodes, UnlistedCode) {
  // With 401/403/429 the status hint follows; otherwise the code hint stands alone.
  EXPECT_EQ(codes(em::from_response(401, {{"code", "WHATEVER"}})), (Codes{"WHATEVER", "NOT_AUTHENTICATED"}));
  EXPECT_EQ(codes(em::from_response(403, {{"code", "WHATEVER"}})), (Codes{"WHATEVER", "FORBIDDEN"}));
  EXPECT_EQ(codes(em::from_response(404, {{"code", "WHATEVER"}, {"error", "e"}})), Codes{"WHATEVER"});

  // With no error text the message is a fixed sentence. The hint becomes the action, and since the
  // two are identical it is not added again as SERVER_HINT.
  Hints alone = em::from_response(400, {{"code", "WHATEVER"}, {"hint", "do this"}});
  ASSERT_EQ(codes(alone), Codes{"WHATEVER"});
  EXPECT_EQ(alone[0].level, HintLevel::Error);
  EXPECT_EQ(alone[0].message, "the registry rejected the request");
  EXPECT_EQ(alone[0].action, "do this");
  EXPECT_FALSE(alone[0].cmd);
  EXPECT_FALSE(alone[0].data);

  // The trimmed hint is the action; the untrimmed one differs, so SERVER_HINT follows.
  Hints limited = em::from_response(429, {{"code", "SLOW"}, {"error", "e"}, {"hint", " \u00a0later\n"}});
  ASSERT_EQ(codes(limited), (Codes{"SLOW", "RATE_LIMITED", "SERVER_HINT"}));
  EXPECT_EQ(limited[0].message, "e");
  EXPECT_EQ(limited[0].action, "later");
  EXPECT_EQ(limited[2].message, " \u00a0later\n");

  // An untouched hint that equals the action is not repeated.
  EXPECT_EQ(codes(em::from_response(401, {{"code", "X"}, {"hint", "later"}})), (Codes{"X", "NOT_AUTHENTICATED"}));
  // A hint of white space only gives no action.
  EXPECT_FALSE(em::from_response(400, {{"code", "X"}, {"hint", "  "}}).at(0).action);
}

TEST(ErrorMapCodes, UnlistedCodeActionFromData) {
  struct Case {
    json data;
    std::optional<std::string> action;
  };
  // Gives the order in which an action is chosen: a list of accepted fields, then a field with its
  // expected form, then the field alone, then the server's hint. Wrong types drop out on the way:
  // the 3 is left out of the first list, a list holding just the number 1 counts as absent, and an
  // "expected" of 5 leaves only the field to mention.
  const std::vector<Case> cases = {
      {{{"accepts", {"title", 3, "body"}}, {"field", "f"}}, "send at least one of: title, body"},
      {{{"accepts", {1}}, {"field", "f"}, {"expected", "a number"}}, "f expects a number"},
      {{{"field", "f"}, {"expected", 5}}, "check the value of f"},
      {{{"field", 1}}, "from hint"},
      {json("not an object"), "from hint"},
  };
  for (const Case& c : cases) {
    // Every row also sends a hint, so a row that expects something else proves that the data
    // outranks it.
    Hint h = em::from_response(400, {{"code", "X"}, {"data", c.data}, {"hint", "from hint"}}).at(0);
    EXPECT_EQ(h.action, c.action) << c.data.dump();
  }
}

TEST(ErrorMapReaders, ScalarAndStringList) {
  // Texts and numbers are returned as text. Other types, a missing key and a null pointer give no
  // value, so a caller needs no check of its own first.
  json details = {{"s", "text"}, {"i", 30}, {"f", 2.5}, {"b", true}, {"n", nullptr}, {"a", {1}}};
  EXPECT_EQ(em::scalar(&details, "s"), "text");
  EXPECT_EQ(em::scalar(&details, "i"), "30");
  EXPECT_EQ(em::scalar(&details, "f"), "2.5");
  EXPECT_FALSE(em::scalar(&details, "b"));
  EXPECT_FALSE(em::scalar(&details, "n"));
  EXPECT_FALSE(em::scalar(&details, "a"));
  EXPECT_FALSE(em::scalar(&details, "missing"));
  EXPECT_FALSE(em::scalar(nullptr, "s"));
  json arr = json::array({"x"});
  // The details must be an object: "0" is not treated as an index into an array.
  EXPECT_FALSE(em::scalar(&arr, "0"));

  // Joins the texts with a comma and skips the rest. When no text is left the result is absent,
  // not an empty string, and that is what lets the action choice above move on from "accepts" to
  // "field".
  json list = {"a", 1, "b", nullptr};
  EXPECT_EQ(em::string_list(&list), "a, b");
  json numbers = {1, 2};
  EXPECT_FALSE(em::string_list(&numbers));
  json empty_text = {""};
  EXPECT_FALSE(em::string_list(&empty_text));
  json text = "a";
  EXPECT_FALSE(em::string_list(&text));
  EXPECT_FALSE(em::string_list(nullptr));
}
