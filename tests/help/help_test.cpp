// The help table, its text and JSON forms, and the early help decisions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "help/help.hpp"
#include "help/model.hpp"
#include "help/render.hpp"

namespace {

using json = nlohmann::ordered_json;

// Whole lists are compared, so adding, renaming or moving an entry fails here. Other tests in this
// file rely on the order when they pick pillars by index: 0 is repo, 1 pkg, 5 page and 7 shortcut.
TEST(HelpModel, NamesInTableOrder) {
  EXPECT_EQ(help::pillar_names(), (std::vector<std::string>{"repo", "pkg", "release", "issue", "pr", "page",
                                                            "discover", "shortcut", "admin", "breadcrumb", "family"}));
  EXPECT_EQ(help::meta_names(),
            (std::vector<std::string>{"whoami", "auth", "config", "alias", "secret", "api", "doctor", "health", "skills",
                                      "self-update", "status", "watch", "notifications"}));
}

// The total covers the eleven pillars and leaves out the meta verbs. Adding or removing a pillar
// verb means changing the total, and for pkg its own count as well.
TEST(HelpModel, VerbCountsAndNotableRows) {
  size_t total = 0;
  for (const auto& p : help::model::pillars()) total += p.verbs.size();
  EXPECT_EQ(total, 126u);
  auto pillars = help::model::pillars();
  EXPECT_EQ(pillars[0].verbs[1].name, "commit");
  EXPECT_EQ(pillars[5].verbs[4].name, "watch");
  EXPECT_EQ(pillars[1].verbs.size(), 28u);
  help::model::Pillar meta = help::model::meta();
  EXPECT_EQ(meta.name, "meta");
  EXPECT_EQ(meta.summary, "cross-cutting verbs");
  EXPECT_EQ(meta.analog, "gh");
}

// The json alias keeps keys in insertion order, so comparing the dumped text pins the order of the
// keys as well as their values.
TEST(HelpModel, JsonForm) {
  json shortcut = help::model::pillars()[7].to_json();
  // The raw strings need the j delimiter because the summary "(first claim wins)" is followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(shortcut.dump(), R"j({"name":"shortcut","summary":"short aliases that resolve to a page","analog":"—","verbs":[)j"
                             R"j({"name":"claim","summary":"claim a shortcut for a page (first claim wins)","analog":"—","avail":"live"},)j"
                             R"j({"name":"resolve","summary":"show what a shortcut resolves to","analog":"—","avail":"live"},)j"
                             R"j({"name":"list","summary":"list every claimed shortcut","analog":"—","avail":"live"},)j"
                             R"j({"name":"release","summary":"release a shortcut you claimed","analog":"—","avail":"live"}]})j");
  for (const auto& p : help::model::pillars())
    for (const auto& v : p.verbs) EXPECT_EQ(v.to_json()["avail"], "live");
}

TEST(HelpRender, RootText) {
  std::string text = help::render::root_text(false, false);
  const std::string head =
      "varu-wiki — the Varu Zido CLI\n"
      "one wiki: pages, packages, releases, PRs, issues, discovery, admin\n"
      "\n"
      "USAGE\n"
      "  varu-wiki <pillar> <verb> [args]     run a command\n"
      "  varu-wiki <pillar> --help            list a pillar's verbs\n"
      "  varu-wiki <pillar> <verb> --help     one verb: flags + example\n"
      "  varu-wiki --help --all               the full command tree\n"
      "  varu-wiki --help --json              machine-readable tree\n"
      "\n"
      "PILLARS\n"
      "  repo        git-style operations on a page's repo  [git]\n"
      "  pkg         npm-style package management           [npm]\n";
  // Only the opening is compared, down to the pkg row; later rows are sampled one by one below.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\n  shortcut    short aliases that resolve to a page   [—]\n"), std::string::npos);
  // Summaries are padded to 38 characters and followed by a space. This one has 44, so just that
  // single space stands before the bracket.
  EXPECT_NE(text.find("\n  admin       moderation, scoring, maintenance (superuser) [varu]\n"), std::string::npos);
  EXPECT_NE(text.find("\n\nMETA\n  whoami      print the current user/auth context    [gh api user]\n"), std::string::npos);
  // Analogue "—" leaves nothing after the summary's padding space.
  EXPECT_NE(text.find("\n  doctor      diagnose setup + connectivity          \n"), std::string::npos);
  EXPECT_NE(text.find("\n  skills      install/list/remove AI agent skills    \n"), std::string::npos);
  // A name longer than its column pushes the line on.
  EXPECT_NE(text.find("\n  notifications show/set your account-wide notification default (--default/--clear) "
                      "[gh api user/notifications]\n"),
            std::string::npos);
  const std::string tail = "\n\nRun `varu-wiki <pillar> --help` to go a level deeper.\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Verb rows are indented by six spaces, so this shows that the short form leaves them out.
  EXPECT_EQ(text.find("      clone"), std::string::npos);
}

TEST(HelpRender, RootAllListsVerbs) {
  std::string text = help::render::root_text(true, false);
  // One unbroken string proves that the verbs come directly under their pillar. Verb names are
  // padded to 14 characters and summaries to 34, each followed by a space.
  EXPECT_NE(text.find("  repo        git-style operations on a page's repo  [git]\n"
                      "      clone          clone a page's repo locally        [git clone]\n"
                      "      commit         commit staged file changes         [git commit]\n"),
            std::string::npos);
  // This name has 19 characters, more than its column, so one space follows it; the 28-character
  // summary is still padded to 34.
  EXPECT_NE(text.find("      reattribute-commits re-attribute publish commits       \n"), std::string::npos);
}

TEST(HelpRender, RootJsonIgnoresAll) {
  std::string text = help::render::root_text(true, true);
  EXPECT_EQ(text, help::render::root_text(false, true));
  json j = json::parse(text);
  EXPECT_EQ(j["name"], "varu-wiki");
  EXPECT_EQ(j["pillars"].size(), 11u);
  EXPECT_EQ(j["meta"]["verbs"].size(), 13u);
  // Parsing and dumping again must give the same text, which pins the two-space indent and the
  // single closing newline. It works because the json type keeps the key order it read.
  EXPECT_EQ(text, j.dump(2) + "\n");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "pillars", "meta"}));
}

TEST(HelpRender, PillarText) {
  // The summary of resolve has 32 characters, so three spaces follow it: two of padding and the
  // separator. An analogue of "—" prints no bracket on a verb row, though the title line still
  // shows it.
  EXPECT_EQ(help::render::pillar_text("shortcut", false),
            "varu-wiki shortcut — short aliases that resolve to a page  [—]\n"
            "\n"
            "  claim          claim a shortcut for a page (first claim wins) \n"
            "  resolve        show what a shortcut resolves to   \n"
            "  list           list every claimed shortcut        \n"
            "  release        release a shortcut you claimed     \n"
            "\n"
            "Run `varu-wiki shortcut <verb> --help` for a verb's flags.\n");
  // An unknown pillar name gives the root page, not an error.
  EXPECT_EQ(help::render::pillar_text("nosuch", false), help::render::root_text(false, false));
  EXPECT_EQ(json::parse(help::render::pillar_text("pr", true))["verbs"].size(), 11u);
}

// The pillars hold only live verbs, so a pending one is built by hand to reach the mark after the
// analogue.
TEST(HelpRender, PendingMark) {
  std::vector<help::model::Verb> verbs{{"x", "s", "a", help::model::VerbAvail::Pending}};
  EXPECT_EQ(help::render::verbs_text(verbs, "  "),
            "  x              s                                  [a]  (server pending)\n");
}

TEST(HelpRender, UnknownCommand) {
  // The suggestion is passed in by the caller, so this checks wording only; without one, the
  // middle line disappears.
  EXPECT_EQ(help::render::unknown_command_text("isue", std::string("issue"), false),
            "error: 'isue' is not an varu-wiki command\n"
            "  did you mean `issue`?  (try `varu-wiki issue --help`)\n"
            "  run `varu-wiki --help` for the command tree\n");
  EXPECT_EQ(help::render::unknown_command_text("xyzzy", std::nullopt, false),
            "error: 'xyzzy' is not an varu-wiki command\n"
            "  run `varu-wiki --help` for the command tree\n");
  EXPECT_EQ(help::render::unknown_command_text("xyzzy", std::nullopt, true),
            "{\n"
            "  \"status\": \"error\",\n"
            "  \"data\": {\n"
            "    \"error\": \"unknown command 'xyzzy'\"\n"
            "  },\n"
            "  \"hints\": [\n"
            "    {\n"
            "      \"level\": \"error\",\n"
            "      \"code\": \"UNKNOWN_COMMAND\",\n"
            "      \"message\": \"'xyzzy' is not an varu-wiki command\",\n"
            "      \"action\": \"run `varu-wiki --help` for the command tree\",\n"
            "      \"cmd\": null\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // With a suggestion, cmd holds a command ready to run; without one it is null, as in the text
  // above.
  json j = json::parse(help::render::unknown_command_text("relase", std::string("release"), true));
  EXPECT_EQ(j["hints"][0]["cmd"], "varu-wiki release --help");
}

TEST(HelpSuggest, NearMisses) {
  struct Row {
    std::string word;
    std::optional<std::string> suggestion;
  };
  // "pag" is one edit from both page and pkg, and pkg, earlier in the table, is expected.
  // "configure" is three edits from config and is accepted, while "meta" is three from repo and
  // gets nothing, so one fixed cut-off would not satisfy both rows. "q" and the empty word are
  // each two edits from pr.
  std::vector<Row> rows{
      {"isue", "issue"},   {"relase", "release"}, {"pag", "pkg"},       {"xyzzy", std::nullopt},
      {"meta", std::nullopt}, {"login", std::nullopt}, {"configure", "config"}, {"q", "pr"},
      {"", "pr"},          {"whoam", "whoami"},   {"notificatons", "notifications"},
  };
  for (const auto& r : rows) EXPECT_EQ(help::suggest(r.word), r.suggestion) << "word: " << r.word;
}

// "é" takes two bytes in UTF-8, so counting bytes would give 2 instead of 1. The last pair needs
// two substitutions and one added letter.
TEST(HelpSuggest, DistanceCountsCharacters) {
  EXPECT_EQ(help::edit_distance("é", "e"), 1u);
  EXPECT_EQ(help::edit_distance("", "abc"), 3u);
  EXPECT_EQ(help::edit_distance("kitten", "sitting"), 3u);
}

// maybe_handle prints; capture what it writes on each stream.
struct Answer {
  // No value means that the arguments were not answered as help and are left to the caller;
  // otherwise it is the exit status.
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Both captures start before the call and are collected after it. GoogleTest allows one capture
// per stream at a time, so calls to this helper cannot be nested.
Answer handle(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Answer a;
  a.status = help::maybe_handle(args);
  a.out = testing::internal::GetCapturedStdout();
  a.err = testing::internal::GetCapturedStderr();
  return a;
}

TEST(HelpHandle, Decisions) {
  using help::render::pillar_text;
  using help::render::root_text;
  struct Row {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out;
  };
  // Expected texts come from the renderers, so these rows test which page is chosen, not its
  // wording. No arguments at all gives the root page, but --json or --all alone is not answered. A
  // pillar alone gets its page, while a pillar with a verb is passed on, even with --help.
  // "discussion" alone shows the issue page. A meta verb is passed on, yet "help whoami" gives the
  // root page.
  std::vector<Row> rows{
      {{}, 0, root_text(false, false)},
      {{"-h", "--all"}, 0, root_text(true, false)},
      {{"--help", "--json"}, 0, root_text(false, true)},
      {{"--json"}, std::nullopt, ""},
      {{"--all"}, std::nullopt, ""},
      {{"--version"}, std::nullopt, ""},
      {{"help"}, 0, root_text(false, false)},
      {{"help", "--all"}, 0, root_text(true, false)},
      {{"help", "repo"}, 0, pillar_text("repo", false)},
      {{"help", "repo", "extra"}, 0, pillar_text("repo", false)},
      {{"help", "whoami"}, 0, root_text(false, false)},
      {{"help", "nosuch"}, 0, root_text(false, false)},
      {{"repo"}, 0, pillar_text("repo", false)},
      {{"repo", "--help"}, 0, pillar_text("repo", false)},
      {{"--json", "repo"}, 0, pillar_text("repo", true)},
      {{"repo", "clone"}, std::nullopt, ""},
      {{"repo", "clone", "--help"}, std::nullopt, ""},
      {{"discussion"}, 0, pillar_text("issue", false)},
      {{"discussion", "list"}, std::nullopt, ""},
      {{"whoami"}, std::nullopt, ""},
      {{"whoami", "--help"}, std::nullopt, ""},
      {{"alias", "set", "x", "y"}, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += " " + a;
    SCOPED_TRACE("args:" + line);
    Answer a = handle(r.args);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.out, r.out);
    // Holds for declined rows too: nothing may be printed when the arguments are passed on.
    EXPECT_EQ(a.err, "");
  }
}

TEST(HelpHandle, UnrecognisedCommandGoesToStderrWithStatus2) {
  Answer a = handle({"isue", "list"});
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, help::render::unknown_command_text("isue", std::string("issue"), false));

  // The flag before the word is not taken for the command; it only turns the error into JSON,
  // still on stderr. "xyzzy" resembles no name, so cmd is null.
  a = handle({"--json", "xyzzy"});
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(json::parse(a.err)["hints"][0]["cmd"], nullptr);

  // Unlike an empty argument list, which shows the root page with status 0, this is an unknown
  // command.
  a = handle({"", "x"});  // an empty first word is a word too
  EXPECT_EQ(a.status, 2);
  EXPECT_NE(a.err.find("did you mean `pr`?"), std::string::npos);
}

}  // namespace
