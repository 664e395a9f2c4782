/*
 * Checks how an error code sent by the server, with optional JSON details, becomes a hint with a
 * level, message, action and command. Two tables drive most of the checks: one gives full rows
 * with usable details, the other the wording left when details are absent or of the wrong kind.
 * Both go through the code_hint helpers, which unwrap the result of from_server_code. Separate
 * tests cover the structured data of ambiguous slugs, codes whose wording is derived from an
 * allowed list, and the path through a whole HTTP answer.
 */
#include <gtest/gtest.h>

#include "hints/error_map.hpp"

using hints::Hint;
using hints::HintLevel;
using hints::json;
namespace em = hints::error_map;

namespace {

// Unwraps the result for codes that must give a hint. An empty result throws with the code in the
// text, so the test fails with a readable reason instead of dereferencing nothing. Because it
// throws, the remaining rows of a table are not run. Codes expected to give no hint have to call
// from_server_code directly.
Hint code_hint(const std::string& code, const json& details) {
  auto h = em::from_server_code(code, &details);
  if (!h) throw std::runtime_error("no hint for " + code);
  return *h;
}

// Passes a null pointer, which is a different input from the other overload's pointer to a JSON
// value that is itself null. Both forms are exercised by the tables below.
Hint code_hint(const std::string& code) {
  auto h = em::from_server_code(code, nullptr);
  if (!h) throw std::runtime_error("no hint for " + code);
  return *h;
}

}  // namespace

// The whole row for every listed code with its details filled in.
TEST(ServerCodes, EveryListedCodeWithDetails) {
  // The incoming code and the hint's code are separate columns because they can differ:
  // PR_IS_DRAFT comes back as DRAFT_BLOCKS_MERGE.
  struct Case {
    std::string code;
    // Empty braces make a JSON null here, not an empty object. The loop still passes its address,
    // so these rows test a valid pointer to a null value.
    json details;
    std::string hint_code;
    HintLevel level;
    std::string message;
    // In this table nullopt is a claim: the hint must have no action, and likewise no cmd. Leaving
    // out a value the hint does carry makes the row fail.
    std::optional<std::string> action;
    std::optional<std::string> cmd;
  };
  using L = HintLevel;
  using std::nullopt;
  // Some rows show which detail wins. BAD_WEIGHT has both a key and a weight, and the message
  // names the key, 'stars'. AMBIGUOUS_SLUG has the owners "ann", 1 and "bob": the number is
  // skipped, the message lists "ann, bob", and the suggested form takes the first owner, giving
  // ann/app.
  const std::vector<Case> cases = {
      {"NO_HERO", {}, "NO_HERO", L::Warn, "no hero is set on this page",
       "set one: page hero <ref> --headline \"...\" --subhead \"...\" --screenshot docs/shot.png", nullopt},
      {"HERO_REQUIRED", {}, "HERO_REQUIRED", L::Error,
       "this package needs a hero (billboard headline + subhead + screenshot; headline/subhead >= 4 chars)",
       "declare a hero in package.json, or set it with `varu-wiki page hero`", nullopt},
      {"BAD_SINCE", {{"since", "1.x"}}, "BAD_SINCE", L::Error, "'1.x' is not a valid semver for `since`",
       "pass a valid semver (e.g. --since 1.0.14); it need not be a published version, but it must parse", nullopt},
      {"BAD_VOUCH", {}, "BAD_VOUCH", L::Error, "the build vouch sha256 must be 64 hex characters",
       "recompute the artifact's sha256 (lowercase hex digest) and retry", nullopt},
      {"BAD_WEIGHT", {{"key", "stars"}, {"weight", "w"}}, "BAD_WEIGHT", L::Error,
       "scoring weight 'stars' must be a number", "pass numeric weights, e.g. admin scoring --set stars=3 installs=5",
       nullopt},
      {"BAD_SECRET_NAME", {}, "BAD_SECRET_NAME", L::Error,
       "secret name must match [A-Za-z_][A-Za-z0-9_]* and be at most 128 chars",
       "rename it (letters/digits/underscore, not starting with a digit)", nullopt},
      {"SECRETS_CAP", {}, "SECRETS_CAP", L::Warn, "this page is at its secrets cap (100)",
       "remove a secret before adding another (secret rm <ref> <name>)", nullopt},
      {"SECRET_TOO_LARGE", {}, "SECRET_TOO_LARGE", L::Error, "the secret value exceeds the 64KB limit",
       "store a smaller value or a reference to it", nullopt},
      {"SECRET_NOT_FOUND", {{"name", "TOKEN"}}, "SECRET_NOT_FOUND", L::Error, "no secret named 'TOKEN' on this page",
       "list the page's secrets: secret list <ref>", nullopt},
      {"TRIGGERS_CAP", {{"max", 20}}, "TRIGGERS_CAP", L::Warn, "this page is at its discovery-trigger cap (20)",
       "remove some triggers before adding more (discover triggers <ref> --remove <trigger>)", nullopt},
      {"RATE_LIMITED", {{"retry_after", 30}}, "RATE_LIMITED", L::Warn, "rate limit exceeded", "wait 30s and retry",
       nullopt},
      {"NOTHING_TO_EDIT", {}, "NOTHING_TO_EDIT", L::Warn, "no changes were provided, so nothing was updated",
       "pass at least one field to change", nullopt},
      {"PR_IS_DRAFT", {{"pr_id", 42}}, "DRAFT_BLOCKS_MERGE", L::Warn, "this PR is a draft; drafts cannot be merged",
       "mark it ready, then merge", "varu-wiki pr ready 42"},
      {"FORK_EXISTS", {{"owner", "me"}, {"slug", "app"}}, "FORK_EXISTS", L::Warn, "you already have a fork at me/app",
       "edit it, or open it when ready: page visibility me/app public", nullopt},
      {"FORK_SAME_OWNER", {{"owner", "me"}, {"slug", "app"}}, "FORK_SAME_OWNER", L::Warn,
       "you already own the source me/app; no fork needed", "edit it directly, or open a PR with your change",
       nullopt},
      {"RENAME_EXISTS", {{"owner", "me"}, {"slug", "new"}}, "RENAME_EXISTS", L::Error,
       "a page already exists at me/new", "choose a different target slug", nullopt},
      {"PAGE_NOT_FOUND", {{"owner", "me"}, {"slug", "app"}}, "PAGE_NOT_FOUND", L::Error,
       "no such page me/app, or you don't have access to it",
       "double-check the owner/slug; if it is private you may need manage access", nullopt},
      {"RELEASE_NOT_FOUND", {{"owner", "me"}, {"slug", "app"}, {"version", "2.0.0"}}, "RELEASE_NOT_FOUND", L::Error,
       "no release 2.0.0 on me/app", "list the existing releases", "varu-wiki release list me/app"},
      {"VERSION_EXISTS", {{"slug", "app"}, {"version", "1.0.0"}}, "VERSION_EXISTS", L::Error,
       "app@1.0.0 is already published", "bump the version, then re-publish", "varu-wiki pkg version patch"},
      {"DEP_NOT_QUALIFIED", {{"ref", "left-pad"}}, "DEP_NOT_QUALIFIED", L::Error,
       "dependency 'left-pad' must be owner-qualified", "write it as <owner>/left-pad (slugs are per-owner)",
       nullopt},
      {"AMBIGUOUS_SLUG", {{"slug", "app"}, {"owners", {"ann", 1, "bob"}}}, "AMBIGUOUS_SLUG", L::Error,
       "'app' exists under multiple owners: ann, bob", "re-run owner-qualified, e.g. ann/app", nullopt},
      {"HARD_DELETE_NEEDS_CONFIRM", {{"owner", "me"}, {"slug", "app"}}, "HARD_DELETE_NEEDS_CONFIRM", L::Warn,
       "hard-deleting a released page needs explicit confirmation", nullopt,
       "varu-wiki repo delete me/app --confirm --hard"},
      {"BAD_FEATURE_ACTION", {{"action", "promote"}}, "BAD_FEATURE_ACTION", L::Error,
       "invalid feature action 'promote'", "use boost, suppress, or clear", nullopt},
      {"DISCOVERY_REQUIRED", {{"missing", {"discovery_pitch", "sample_prompts"}}}, "DISCOVERY_REQUIRED", L::Error,
       "publishing this app/skill needs discovery metadata; missing: discovery_pitch, sample_prompts",
       "add to package.json: discovery_triggers (a few short user phrasings), discovery_pitch (one line), and "
       "sample_prompts ([{ label, prompt }]); run `varu-wiki pkg lint` to check",
       nullopt},
      {"NOT_A_FAMILY_CHILD", {{"child", "me/kid"}}, "NOT_A_FAMILY_CHILD", L::Error,
       "'me/kid' is not a child of this family yet", "add it as a child before anchoring",
       "varu-wiki family add-child <parent> <child>"},
      {"BAD_ATTACHMENT_TYPE", {{"ext", "svg"}, {"allowed", {"png", "gif"}}}, "BAD_ATTACHMENT_TYPE", L::Error,
       "'.svg' is not an allowed image attachment", "attach one of: png, gif (SVG is rejected as scriptable)",
       nullopt},
  };
  // Guards against a row being lost or added unnoticed; change the number together with the table.
  // The assertion stops the test before the loop if they disagree.
  ASSERT_EQ(cases.size(), 26u);
  for (const Case& c : cases) {
    // The checks below use EXPECT and print the code, so a single run reports each wrong column
    // with the row it belongs to.
    Hint h = code_hint(c.code, c.details);
    EXPECT_EQ(h.code, c.hint_code) << c.code;
    EXPECT_EQ(h.level, c.level) << c.code;
    EXPECT_EQ(h.message, c.message) << c.code;
    EXPECT_EQ(h.action, c.action) << c.code;
    EXPECT_EQ(h.cmd, c.cmd) << c.code;
    // AMBIGUOUS_SLUG is the one row here whose hint carries data; AmbiguousSlugData checks its
    // content. The others must leave it unset.
    if (c.code != "AMBIGUOUS_SLUG") {
      EXPECT_FALSE(h.data) << c.code;
    }
  }
}

// The fallbacks when the details are missing, empty or mistyped.
TEST(ServerCodes, DefaultsWithoutDetails) {
  struct Case {
    std::string code;
    json details;  // null here means "no details at all"
    // The message is compared in each row, whereas the two optional columns after it are compared
    // only when filled in.
    std::string message;
    // Empty braces mean "not checked here", unlike nullopt in the table above, which demands
    // absence. A hint may therefore have an action or cmd that its row does not mention.
    std::optional<std::string> action;
    std::optional<std::string> cmd;
  };
  // Rows using this value are sent through the overload without details, so the null pointer path
  // is tested here.
  const json none = nullptr;
  // The rows differ in how a detail is unusable. An empty string counts as missing, as with
  // `since`. A boolean name is ignored, but the number 3 is accepted as a version and printed as
  // "3". A retry_after of "30" reads the same as the number 30 and gives "wait 30s and retry".
  // With no key, the weight 2.5 is named instead, while an empty key beside the text weight "w"
  // falls back to the general sentence.
  const std::vector<Case> cases = {
      {"BAD_SINCE", {{"since", ""}}, "the `since` value is not a valid semver", {}, {}},
      {"BAD_WEIGHT", {{"weight", 2.5}}, "scoring weight '2.5' must be a number", {}, {}},
      {"BAD_WEIGHT", {{"key", ""}, {"weight", "w"}}, "a scoring weight must be a number", {}, {}},
      {"BAD_WEIGHT", none, "a scoring weight must be a number", {}, {}},
      {"SECRET_NOT_FOUND", {{"name", true}}, "no secret by that name on this page", {}, {}},
      {"TRIGGERS_CAP", none, "this page is at its discovery-trigger cap", {}, {}},
      {"RATE_LIMITED", {{"retry_after", "30"}}, "rate limit exceeded", "wait 30s and retry", {}},
      {"RATE_LIMITED", none, "rate limit exceeded", "slow down and retry shortly", {}},
      {"PR_IS_DRAFT", none, "this PR is a draft; drafts cannot be merged", {}, "varu-wiki pr ready <id>"},
      {"FORK_EXISTS", none, "you already have a fork at <owner>/<slug>",
       "edit it, or open it when ready: page visibility <owner>/<slug> public", {}},
      {"RENAME_EXISTS", {{"owner", "me"}}, "a page already exists at that slug", {}, {}},
      {"PAGE_NOT_FOUND", {{"slug", "app"}}, "no such page app, or you don't have access to it", {}, {}},
      {"RELEASE_NOT_FOUND", {{"owner", "me"}}, "no release that version on that page", {},
       "varu-wiki release list that page"},
      {"RELEASE_NOT_FOUND", {{"slug", "app"}, {"version", 3}}, "no release 3 on app", {}, "varu-wiki release list app"},
      {"VERSION_EXISTS", none, "<slug>@ is already published", {}, {}},
      {"DEP_NOT_QUALIFIED", none, "dependency '<dep>' must be owner-qualified",
       "write it as <owner>/<dep> (slugs are per-owner)", {}},
      {"HARD_DELETE_NEEDS_CONFIRM", {{"slug", "app"}}, "hard-deleting a released page needs explicit confirmation", {},
       "varu-wiki repo delete <owner>/app --confirm --hard"},
      {"BAD_FEATURE_ACTION", none, "invalid feature action ''", {}, {}},
      {"DISCOVERY_REQUIRED", {{"missing", {1, 2}}}, "publishing this app/skill needs discovery metadata", {}, {}},
      {"DISCOVERY_REQUIRED", {{"missing", "x"}}, "publishing this app/skill needs discovery metadata", {}, {}},
      {"NOT_A_FAMILY_CHILD", {{"child", ""}}, "the anchor must be a child of this family first", {}, {}},
      {"BAD_ATTACHMENT_TYPE", none, "that file type is not an allowed image attachment",
       "attach one of: png, jpg, jpeg, webp, gif (SVG is rejected as scriptable)", {}},
  };
  for (const Case& c : cases) {
    // Null details select the overload that passes no pointer; other values are passed by address.
    Hint h = c.details.is_null() ? code_hint(c.code) : code_hint(c.code, c.details);
    // Codes repeat in this table, so the details are printed too, to tell for instance the three
    // BAD_WEIGHT rows apart.
    EXPECT_EQ(h.message, c.message) << c.code << " " << c.details.dump();
    if (c.action) {
      EXPECT_EQ(h.action, c.action) << c.code;
    }
    if (c.cmd) {
      EXPECT_EQ(h.cmd, c.cmd) << c.code;
    }
  }
}

TEST(ServerCodes, AmbiguousSlugData) {
  // Without details the data is still present, with the placeholder slug and an empty owners
  // array, so a consumer finds both members. There is no first owner to build an example from, so
  // the action keeps the <owner>/<slug> form.
  Hint bare = code_hint("AMBIGUOUS_SLUG");
  EXPECT_EQ(bare.message, "'<slug>' exists under multiple owners: ");
  EXPECT_EQ(bare.action, "re-run with the owner-qualified form <owner>/<slug>");
  EXPECT_EQ(bare.to_json()["data"].dump(), R"({"slug":"<slug>","owners":[]})");

  // The object between the two names is dropped from the data, just as the number is dropped from
  // the message in the full table.
  Hint full = code_hint("AMBIGUOUS_SLUG", {{"slug", "app"}, {"owners", {"ann", {{"x", 1}}, "bob"}}});
  EXPECT_EQ(full.to_json()["data"].dump(), R"({"slug":"app","owners":["ann","bob"]})");
}

TEST(ServerCodes, OtherCodesNeedAnAllowedList) {
  // This code is in neither table, so its wording is derived: BAD_VISIBILITY loses its BAD_
  // prefix, is lower-cased and becomes "not a valid visibility". The strings under allowed are
  // joined into the action.
  Hint vis = code_hint("BAD_VISIBILITY", {{"allowed", {"public", "private"}}});
  EXPECT_EQ(vis.code, "BAD_VISIBILITY");
  EXPECT_EQ(vis.level, HintLevel::Error);
  EXPECT_EQ(vis.message, "not a valid visibility");
  EXPECT_EQ(vis.action, "use one of: public, private");
  EXPECT_FALSE(vis.cmd);
  EXPECT_FALSE(vis.data);

  // A code without the prefix is used whole, with its underscore turned into a space.
  EXPECT_EQ(code_hint("SORT_ORDER", {{"allowed", {"a"}}}).message, "not a valid sort order");
  // Only one leading BAD_ is removed: BAD_BAD_X leaves BAD_X, which reads "bad x".
  EXPECT_EQ(code_hint("BAD_BAD_X", {{"allowed", {"a"}}}).message, "not a valid bad x");

  // With no choices to offer there is no hint at all. That holds for missing details, an array
  // without strings and an allowed value that is not an array.
  EXPECT_FALSE(em::from_server_code("SORT_ORDER", nullptr));
  json numbers = {{"allowed", {1, 2}}};
  EXPECT_FALSE(em::from_server_code("SORT_ORDER", &numbers));
  json not_array = {{"allowed", "a"}};
  EXPECT_FALSE(em::from_server_code("SORT_ORDER", &not_array));
  // Codes are case-sensitive: a lower-case listed code is an other code.
  EXPECT_FALSE(em::from_server_code("rate_limited", nullptr));
}

// A listed code replaces the status and server hints of the answer.
TEST(ServerCodes, ThroughFromResponse) {
  // The allowed list sits under the answer's data member, which is where the details are taken
  // from. The body also has its own error and hint texts, and the status is 403, so a hint made
  // from those would show up as an extra entry or a different message.
  hints::Hints hs = em::from_response(
      403, {{"code", "BAD_VISIBILITY"}, {"error", "no"}, {"hint", "h"}, {"data", {{"allowed", {"public"}}}}});
  // This must be an assertion that stops the test, because the next line reads the first element
  // and an empty list has none.
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].message, "not a valid visibility");
}
