// The `pr` command line as the real top-level tree declares it.

#include <gtest/gtest.h>

#include "support/command_line.hpp"

namespace {

using testsupport::parse_words;

// Pins the `pr` command from two sides: the declared tree, with its verbs, about texts and
// argument help, and the outcome of parsing whole command lines. The declaration test walks the
// command returned here, while the parsing tests send full word lists, "pr" included, through
// parse_words. In a parsed outcome the first verb() reaches `pr` and the second reaches the verb
// below it, so the kind is asserted before either is followed.
const cli::Command& pr() { return testsupport::top_command("pr"); }

TEST(PrCli, VerbsAndAboutTextsInOrder) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : pr().subcommands) got.emplace_back(v.name, v.about);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"create", "Propose changes (uploads new file contents; the server builds the diff) [gh pr create]"},
      {"list", "List pull requests [gh pr list]"},
      {"view", "View a pull request [gh pr view]"},
      {"comment", "Comment on a pull request [gh pr comment]"},
      {"merge", "Merge a pull request [gh pr merge]"},
      {"close", "Close a pull request [gh pr close]"},
      {"diff", "Show a pull request diff (server endpoint pending)"},
      {"review", "Approve / request changes (server endpoint pending)"},
      {"revert", "Revert a merged pull request (server endpoint pending)"},
      {"ready", "Mark a draft ready (server endpoint pending)"},
      {"reopen", "Reopen a closed pull request (server endpoint pending)"},
  };
  // Vectors compare element by element, so a moved, added or reworded verb fails as surely as a
  // missing one.
  EXPECT_EQ(got, want);
  EXPECT_EQ(pr().about, "Pull requests");
  EXPECT_TRUE(pr().aliases.empty());

  // Help texts of the arguments that have one.
  std::map<std::string, std::string> help;
  // Keys join verb and argument id, as in "create draft". Arguments without help are skipped, so
  // giving one a help text also changes the map and must be matched in the expected one below.
  for (const auto& v : pr().subcommands)
    for (const auto& a : v.args)
      if (!a.help.empty()) help[v.name + " " + a.id] = a.help;
  EXPECT_EQ(help, (std::map<std::string, std::string>{
                      {"create draft", "Open as a draft (merge is blocked until `pr ready`)"},
                      {"create files", "Local files whose contents become the proposed change"},
                      {"list status", "Filter by state (a typo'd filter used to return the wrong rows)"},
                      {"comment image", "Attach an image: uploads it and embeds the URL in the comment body"},
                      {"comment page",
                       "Override the page <owner>/<slug> for the attachment (auto-resolved from the PR otherwise)"},
                  }));
}

TEST(PrCli, WhatCommandLinesParseInto) {
  cli::Outcome o = parse_words({"pr", "create", "o/s", "--title", "T", "--files", "a.md", "b.md", "--files", "c.md"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  const cli::Matches& create = o.matches.verb().verb();
  // One --files takes several words and a repeat appends to the list: a.md and b.md come from the
  // first, c.md from the second.
  EXPECT_EQ(create.all("files"), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  EXPECT_FALSE(create.value("body"));
  EXPECT_FALSE(create.flag("draft"));

  o = parse_words({"pr", "list", "o/s", "--status", "merged"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  // An optional equals a plain string only when it holds a value, so this also proves that the
  // option was seen.
  EXPECT_EQ(o.matches.verb().verb().value("status"), "merged");

  o = parse_words({"pr", "review", "12"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  // Neither decision flag is required at parse time; giving both is what gets refused in the table
  // below.
  EXPECT_FALSE(o.matches.verb().verb().flag("approve") || o.matches.verb().verb().flag("request_changes"));

  o = parse_words({"pr", "view", "abc/def"});
  ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
  // The id is kept as text and need not be a number.
  EXPECT_EQ(o.matches.verb().verb().value("id"), "abc/def");
}

TEST(PrCli, RefusedCommandLines) {
  // In the first row "o/s" follows --files and is gathered as another file, which leaves the page
  // reference missing. Status words are matched by case, so "Open" is refused.
  const std::vector<std::vector<std::string>> bad = {
      {"pr", "create", "--title", "T", "--files", "a.md", "o/s"},
      {"pr", "create", "o/s", "--title", "T"},
      {"pr", "create", "o/s", "--files", "a.md"},
      {"pr", "create", "o/s", "--title", "T", "--title", "U", "--files", "a.md"},
      {"pr", "list", "o/s", "--status", "Open"},
      {"pr", "list", "o/s", "--status", "draft"},
      {"pr", "review", "12", "--approve", "--request-changes"},
      {"pr", "comment", "12"},
      {"pr", "view"},
      {"pr", "view", "12", "13"},
      {"pr", "diff", "12", "-b", "x"},
  };
  testsupport::expect_parse_refused(bad);
}

}  // namespace
