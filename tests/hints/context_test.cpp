/*
 * Checks hints that are built from what a command already knows, such as a file count, a manifest,
 * skill counts or a response body, and not from a code sent by the server. Most builders return an
 * optional that is empty when the advice does not apply, so the tests pair an exact text with the
 * nearest case that must stay silent. The user context is the exception and always yields a hint.
 * Builders that read a body try several keys and pass over values of the wrong type.
 */
#include <gtest/gtest.h>

#include "hints/context.hpp"

using hints::Hint;
using hints::HintLevel;
using hints::json;
namespace cat = hints::catalog;

TEST(ContextHints, EmptyRepo) {
  // The second argument is the number of files. Zero triggers the hint and a single file is enough
  // to silence it.
  Hint h = *cat::empty_repo("me/app", 0);
  EXPECT_EQ(h.code, "NEXT_STEP");
  EXPECT_EQ(h.level, HintLevel::Info);
  EXPECT_EQ(h.message, "me/app has no files yet (empty repo)");
  EXPECT_EQ(h.action, "add your first file and push it");
  EXPECT_EQ(h.cmd, "varu-wiki repo push me/app --files README.md -m \"initial commit\"");
  EXPECT_FALSE(cat::empty_repo("me/app", 1));
}

TEST(ContextHints, DeclareDeps) {
  // An empty object, a missing key and a value that is not an object all count as having no
  // dependencies, and they produce the same text.
  for (const json& manifest : {json{{"dependencies", json::object()}}, json::object(), json{{"dependencies", "x"}}}) {
    auto h = cat::declare_deps(manifest, "app");
    ASSERT_TRUE(h) << manifest.dump();
    EXPECT_EQ(h->code, "DECLARE_DEPS");
    EXPECT_EQ(h->message,
              "dependencies is empty {}. If this package needs other wiki packages, declare each as an "
              "owner-qualified \"<owner>/<slug>\": \"<version>\" -- the deps linter only catches code imports (not "
              "tool/runtime or wiki-package deps), and this is the field AIs forget most. If it is genuinely "
              "standalone, {} is correct.");
    EXPECT_EQ(h->action, "fill in dependencies in package.json (owner-qualified), or confirm it's standalone");
    EXPECT_FALSE(h->cmd);
  }
  // Two package types get this hint, "app" and "bootstrap". The comparison is exact, so "App" and
  // an empty type stay silent, and one declared dependency is enough to drop the hint.
  EXPECT_TRUE(cat::declare_deps(json::object(), "bootstrap"));
  EXPECT_FALSE(cat::declare_deps({{"dependencies", {{"a/b", "1"}}}}, "app"));
  for (const char* type : {"skill", "", "App", "library"}) EXPECT_FALSE(cat::declare_deps(json::object(), type)) << type;
}

TEST(ContextHints, SkillLayout) {
  // The three counts are user, dev and publish skills, in that order, as the data object confirms.
  Hint publish_only = *cat::skill_layout(2, 0, 1);
  EXPECT_EQ(publish_only.code, "SKILL_LAYOUT");
  EXPECT_EQ(publish_only.message,
            "shipped 2 user skill(s); kept 0 dev + 1 publish skill(s) out of the install tarball (source-only)");
  EXPECT_EQ(publish_only.action,
            "dev-skills/ + publish-skills/ are SOURCE: they reach the wiki only via a source push (the git repo / "
            "Files tab), never the tarball, and publish does not push them. Push them so the page's Skills tab "
            "shows them:");
  // The command lists just the directories that have skills in them: with 0 dev and 1 publish,
  // dev-skills is left out. Without a page reference the placeholder remains.
  EXPECT_EQ(publish_only.cmd,
            "varu-wiki repo push <owner>/<slug> --files publish-skills -m \"add dev/publish skills\"");
  EXPECT_EQ(publish_only.to_json()["data"].dump(), R"({"user":2,"dev":0,"publish":1})");

  EXPECT_EQ(cat::skill_layout(2, 1, 1, "me/app")->cmd,
            "varu-wiki repo push me/app --files dev-skills publish-skills -m \"add dev/publish skills\"");

  // With user skills alone there is nothing left to push, so the message is shorter, the action
  // explains where the other kinds belong, and no command is given. The data still reports the two
  // zero counts.
  Hint user_only = *cat::skill_layout(3, 0, 0, "me/app");
  EXPECT_EQ(user_only.message, "shipped 3 user skill(s) in the install tarball");
  EXPECT_EQ(user_only.action,
            "build/debug/test skills go in dev-skills/, app->wiki publish skills in publish-skills/ -- both are "
            "auto-excluded from the tarball and belong in the source repo (repo push), so you don't ship them to "
            "every install");
  EXPECT_FALSE(user_only.cmd);
  EXPECT_EQ(user_only.to_json()["data"].dump(), R"({"user":3,"dev":0,"publish":0})");

  EXPECT_FALSE(cat::skill_layout(0, 0, 0));
}

// A hint appears when the list in the body is shorter than the total reported beside it. A total
// must be a whole number from zero up: text "57", -1 and 2.5 are skipped in turn until "matched"
// supplies 30.
TEST(ContextHints, TruncatedList) {
  json results = json::array();
  for (int i = 0; i < 20; ++i) results.push_back(i);
  Hint h = *cat::truncated_list({{"results", results}, {"total", 57}}, "varu-wiki discover list");
  EXPECT_EQ(h.code, "TRUNCATED_LIST");
  EXPECT_EQ(h.message, "showing 20 of 57");
  EXPECT_EQ(h.action, "re-run with a higher --limit and --json to get the full set");
  // The suggested limit is the total itself, 57, so that one more run can return the whole set.
  EXPECT_EQ(h.cmd, "varu-wiki discover list --limit 57 --json");
  EXPECT_EQ(h.to_json()["data"].dump(), R"({"shown":20,"total":57})");

  // Mistyped totals are passed over in key order.
  EXPECT_EQ(cat::truncated_list({{"prs", results}, {"total", "57"}, {"total_count", -1}, {"count", 2.5}, {"matched", 30}},
                                "c")
                ->message,
            "showing 20 of 30");
  // No hint when the list is already complete, when no total is given, or when no key holds an
  // array to count.
  EXPECT_FALSE(cat::truncated_list({{"results", results}, {"total", 20}}, "c"));
  EXPECT_FALSE(cat::truncated_list({{"results", results}}, "c"));
  EXPECT_FALSE(cat::truncated_list({{"results", "x"}, {"total", 5}}, "c"));
  // A body that is itself the list has no total to compare with.
  EXPECT_FALSE(cat::truncated_list(results, "c"));
  // "results" that is not an array lets a later key supply the list.
  EXPECT_EQ(cat::truncated_list({{"results", 3}, {"versions", {1}}, {"total", 2}}, "c")->message, "showing 1 of 2");
}

TEST(ContextHints, WhoamiContext) {
  // A name may be a plain string or sit in an object under a key such as "handle". The empty
  // "name" in the third entry drops that entry instead of falling through to its handle, and the
  // two numeric values are dropped as well. That leaves acme and team, so the count is 2 and not
  // 5.
  json orgs = {"acme", {{"handle", "team"}}, {{"name", ""}, {"handle", "skipped"}}, 5, {{"slug", 1}}};
  Hint h = cat::whoami_context("ann", orgs);
  EXPECT_EQ(h.code, "WHOAMI_CONTEXT");
  EXPECT_EQ(h.message, "authenticated as ann; member of 2 org(s): acme, team");
  EXPECT_EQ(h.action, "publish or own pages under one with --org <name>");
  EXPECT_FALSE(h.cmd);
  EXPECT_EQ(h.to_json()["data"].dump(), R"({"orgs":["acme","team"]})");

  // A missing user becomes "you" and a JSON null counts as no memberships. The data still carries
  // an empty list, so readers of the JSON output find the key either way.
  Hint alone = cat::whoami_context(std::nullopt, json());
  EXPECT_EQ(alone.message, "authenticated as you; no org memberships");
  EXPECT_FALSE(alone.action);
  EXPECT_EQ(alone.to_json()["data"].dump(), R"({"orgs":[]})");
}

TEST(ContextHints, DiscussionImage) {
  // Reduces the result to present or absent, because these cases are about when the hint shows;
  // its text is checked once at the end.
  auto shown = [](const json& body) { return cat::discussion_image(body).has_value(); };
  // The hint is meant for a first discussion: number 1 shows it and number 2 hides it. When no
  // usable number is found, it is shown.
  EXPECT_TRUE(shown({{"discussion", {{"number", 1}}}}));
  EXPECT_FALSE(shown({{"discussion", {{"number", 2}}}}));
  EXPECT_TRUE(shown(json::object()));
  EXPECT_TRUE(shown({{"number", 0}}));
  // A text number is passed over; a later key decides.
  EXPECT_FALSE(shown({{"number", "1"}, {"seq", 5}}));
  // The subject's keys come before the body's counts.
  EXPECT_TRUE(shown({{"discussion", {{"index", 1}}}, {"count", 9}}));
  // A null "discussion" offers no number of its own, so the body's "count" decides, and 9 hides
  // the hint.
  EXPECT_FALSE(shown({{"discussion", nullptr}, {"count", 9}}));
  // When "discussion" is present, the body's own "number" is not the subject's.
  EXPECT_TRUE(shown({{"discussion", json::object()}, {"number", 9}}));

  Hint h = *cat::discussion_image(json::object());
  EXPECT_EQ(h.code, "AFFORDANCE_REVEAL");
  EXPECT_EQ(h.message, "you can attach a screenshot to an issue or reply with --image");
  EXPECT_EQ(h.action, "screenshots make a report land; add one when it helps");
  EXPECT_EQ(h.cmd, "varu-wiki issue comment <id> -b \"...\" --image <path>");
}

TEST(ContextHints, PublishHints) {
  // The hint needs the first flag set and the second clear; the two checks below flip one flag at
  // a time. Owner and slug are joined as ann/app in the transfer command.
  Hint own = *cat::ownership_context("ann", "app", true, false);
  EXPECT_EQ(own.code, "OWNERSHIP_CONTEXT");
  EXPECT_EQ(own.message, "created under ann/ (personal): only you can edit it");
  EXPECT_EQ(own.action, "if others will collaborate, create or transfer it under an org");
  EXPECT_EQ(own.cmd, "varu-wiki repo transfer ann/app --to-org <org>");
  EXPECT_FALSE(cat::ownership_context("ann", "app", false, false));
  EXPECT_FALSE(cat::ownership_context("ann", "app", true, true));

  // Appears for the exact type "skill" with the flag set. Another spelling, a cleared flag or an
  // absent type gives nothing. The slug goes into the message twice, once quoted and once inside
  // the suggested path.
  Hint skill = *cat::app_skill_location("search", "skill", true);
  EXPECT_EQ(skill.code, "APP_SKILL_LOCATION");
  EXPECT_EQ(skill.message,
            "published a STANDALONE skill package. If 'search' is a skill FOR a specific app you're building, it "
            "belongs in that app's repo as skills/search/SKILL.md (it ships with the app) -- not as its own "
            "package. Standalone skill packages are only for reusable, cross-app skills (e.g. team/search).");
  EXPECT_EQ(skill.action,
            "app skill -> add it to <app>/skills/<name>/SKILL.md and remove this package; reusable cross-app skill "
            "-> keep this");
  EXPECT_FALSE(skill.cmd);
  EXPECT_FALSE(cat::app_skill_location("s", "Skill", true));
  EXPECT_FALSE(cat::app_skill_location("s", "skill", false));
  EXPECT_FALSE(cat::app_skill_location("s", std::nullopt, true));
}

TEST(ContextHints, SortOptions) {
  // Three results are the smallest list that triggers this hint; two are too few to be worth
  // sorting. Passing true suppresses it whatever the length.
  json three = {{"results", {1, 2, 3}}};
  Hint h = *cat::search_sort_reveal(three, false);
  EXPECT_EQ(h.code, "SORT_OPTIONS");
  EXPECT_EQ(h.message, "ranked by relevance (best text match); you can re-order the results");
  EXPECT_EQ(h.action,
            "--sort installs = most-adopted first (popularity/trust; rows show installs_30d); --sort recent = newest "
            "/ last-updated first. Compose with --limit for a top-N.");
  EXPECT_EQ(h.cmd, "varu-wiki discover search -q <q> --sort installs");
  EXPECT_FALSE(cat::search_sort_reveal(three, true));
  EXPECT_FALSE(cat::search_sort_reveal({{"results", {1, 2}}}, false));
  // A body that is itself the list is accepted here, since just the number of results matters. In
  // the next check the text under "pages" is passed over and "items" supplies the list.
  EXPECT_TRUE(cat::search_sort_reveal(json::array({1, 2, 3}), false));
  EXPECT_TRUE(cat::search_sort_reveal({{"pages", "x"}, {"items", {1, 2, 3}}}, false));
  // "versions" is not a result list for this hint.
  EXPECT_FALSE(cat::search_sort_reveal({{"versions", {1, 2, 3}}}, false));
}

TEST(ContextHints, DeprecatedInSearchResults) {
  // Ten deprecated results: the message gives the full count of 10 but names the first eight, s0
  // to s7.
  json results = json::array();
  for (int i = 0; i < 10; ++i)
    results.push_back({{"owner", "o"}, {"slug", "s" + std::to_string(i)}, {"latest_deprecated", "old"}});
  Hint h = *cat::search_deprecated_reveal({{"results", results}});
  EXPECT_EQ(h.code, "DEPRECATED_IN_RESULTS");
  EXPECT_EQ(h.level, HintLevel::Warn);
  EXPECT_EQ(h.message,
            "10 result(s) have a DEPRECATED latest release: o/s0 (old); o/s1 (old); o/s2 (old); o/s3 (old); o/s4 "
            "(old); o/s5 (old); o/s6 (old); o/s7 (old)");
  EXPECT_EQ(h.action, "prefer a maintained alternative; `varu-wiki pkg info <ref>` shows the deprecation + version history");
  EXPECT_FALSE(h.cmd);

  // Mixes one-byte and two-byte characters so that a cut by bytes and a cut by characters give
  // different results.
  std::string long_reason;
  for (int i = 0; i < 100; ++i) long_reason += (i % 2 ? "é" : "a");  // 100 characters, 150 bytes
  // Three of the five entries count. A reason made of white space, including the wide U+3000, is
  // dropped, and so is the boolean. The others show how names are built: an owner without a slug
  // gives "o/?", a numeric slug gives "?" without trying "name", and a numeric owner is left off,
  // giving "n".
  json mixed = {{"pages",
                 {{{"slug", "blank"}, {"latest_deprecated", " \t\u3000"}},
                  {{"owner", "o"}, {"latest_deprecated", " use x "}},
                  {{"slug", 5}, {"name", "n"}, {"latest_deprecated", long_reason}},
                  {{"name", "n"}, {"owner", 3}, {"latest_deprecated", "r"}},
                  {{"slug", "kept"}, {"latest_deprecated", true}}}}};
  Hint m = *cat::search_deprecated_reveal(mixed);
  // The reason is cut to 60 characters, which here take 90 bytes. A cut at 60 bytes would keep
  // only 40 of them. Short reasons are quoted untrimmed, as " use x " shows.
  std::string first60;
  for (int i = 0; i < 60; ++i) first60 += (i % 2 ? "é" : "a");
  EXPECT_EQ(m.message, "3 result(s) have a DEPRECATED latest release: o/? ( use x ); ? (" + first60 + "); n (r)");

  EXPECT_FALSE(cat::search_deprecated_reveal({{"results", json::array()}}));
  EXPECT_FALSE(cat::search_deprecated_reveal({{"results", {{{"slug", "a"}}}}}));
  EXPECT_FALSE(cat::search_deprecated_reveal(json::object()));
}

TEST(ContextHints, DeprecatedInChangelog) {
  // Follows the search rules: the blank reason and the entry without one are skipped, and the
  // numeric version is shown as "?". Two of the four entries remain.
  json body = {{"versions",
                {{{"version", "1.0.0"}, {"deprecated", "broken build"}},
                 {{"version", "1.1.0"}, {"deprecated", "  "}},
                 {{"version", 2}, {"deprecated", "bad"}},
                 {{"version", "1.2.0"}}}}};
  Hint h = *cat::changelog_deprecated_reveal(body);
  EXPECT_EQ(h.level, HintLevel::Warn);
  // Shares its code with the search hint, so a reader that tells the two apart has to look at the
  // message.
  EXPECT_EQ(h.code, "DEPRECATED_IN_RESULTS");
  EXPECT_EQ(h.message, "2 listed version(s) are DEPRECATED: 1.0.0 (broken build); ? (bad)");
  EXPECT_FALSE(h.action);
  EXPECT_FALSE(h.cmd);
  EXPECT_FALSE(h.data);
  EXPECT_FALSE(cat::changelog_deprecated_reveal({{"versions", {{"version", "1"}}}}));
  EXPECT_FALSE(cat::changelog_deprecated_reveal(json::array()));
}
