// The `issue` command line as the real top-level tree declares it: verbs and
// texts in order, what each command line parses into, and what is refused.

#include <gtest/gtest.h>

#include "support/command_line.hpp"

namespace {

using testsupport::parse_words;

// Returning a reference matters: the argument test keeps a pointer into this tree after its search
// loop has ended.
const cli::Command& issue() { return testsupport::top_command("issue"); }

TEST(IssueCli, VerbsAndAboutTextsInOrder) {
  std::vector<std::pair<std::string, std::string>> got;
  // Name and text are collected as pairs, so a text that moved to another verb fails just as a
  // changed one does.
  for (const auto& v : issue().subcommands) got.emplace_back(v.name, v.about);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"create", "Open an issue on a page [gh issue create]"},
      {"list", "List a page's issues [gh issue list]"},
      {"view", "View an issue + replies [gh issue view]"},
      {"comment", "Reply to an issue [gh issue comment]"},
      {"answer", "Mark a reply as the answer"},
      {"triage", "Pin / lock / set status / set labels (triage)"},
      {"subscribe", "Subscribe to an issue's notifications [gh issue subscribe]"},
      {"mute", "Mute an issue's notifications"},
      {"close", "Close an issue (triage status=closed) [gh issue close]"},
      {"reopen", "Reopen a closed issue (triage status=open) [gh issue reopen]"},
      {"react", "React (high-five) to an issue"},
      {"edit", "Edit an issue body [gh issue edit]"},
      {"edit-comment", "Edit one of an issue's replies [gh issue comment --edit]"},
      {"delete-comment", "Delete one of an issue's replies, leaving a tombstone [gh issue comment --delete]"},
      {"delete", "Delete a whole issue (--confirm) [gh issue delete]"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(issue().about, "Issues on a page [gh issue]");
  // The alias belongs to the top command alone. The loop below holds the verbs to having none, so
  // another word such as "show" is refused rather than mapped to view.
  EXPECT_EQ(issue().aliases, std::vector<std::string>{"discussion"});
  for (const auto& v : issue().subcommands) EXPECT_TRUE(v.aliases.empty() && v.visible_aliases.empty()) << v.name;
}

TEST(IssueCli, ArgumentsWithTheirNamesAndTexts) {
  // One expected argument. An empty long_name stands for a positional argument, as with
  // "reference" and "reply_id", and an empty help means that the declared help must be empty too.
  // An empty value_name is different: it leaves the value name unchecked.
  struct Want {
    std::string verb, id, long_name, value_name, help;
    bool required;
  };
  // A selection of the arguments, looked up by verb and id, so the order of the rows does not
  // matter. When an argument's id, flag or text is changed on purpose, its row here has to change
  // with it. The id can differ from the flag: "parent_reply_id" is given as --parent and "labels"
  // as --label.
  const std::vector<Want> wants = {
      {"create", "reference", "", "REFERENCE", "", true},
      {"create", "title", "title", "TITLE", "", true},
      {"create", "body", "body", "BODY", "", false},
      {"create", "category", "category", "CATEGORY", "Omit to let the server default it to general", false},
      {"create", "image", "image", "IMAGE", "Attach an image: uploads it and embeds the URL in the body as markdown", false},
      {"list", "status", "status", "STATUS", "Filter by status (a typo'd filter used to return the wrong rows)", false},
      {"list", "category", "category", "CATEGORY", "Filter by category (a typo'd filter would silently match nothing)",
       false},
      {"comment", "body", "body", "BODY", "", true},
      {"comment", "parent_reply_id", "parent", "PARENT_REPLY_ID", "", false},
      {"comment", "image", "image", "IMAGE", "Attach an image: uploads it and embeds the URL in the reply body", false},
      {"comment", "page", "page", "PAGE",
       "Override the page <owner>/<slug> for the attachment (auto-resolved from the discussion otherwise)", false},
      {"answer", "reply_id", "", "REPLY_ID", "", true},
      {"triage", "labels", "label", "LABELS", "", false},
      {"subscribe", "default", "default", "",
       "Reset to the default instead (participating if you've participated, else none)", false},
      {"close", "comment", "comment", "COMMENT", "Post a closing comment first, then close (like `gh issue close`)",
       false},
      {"edit", "body", "body", "BODY", "", true},
      {"edit-comment", "reply_id", "", "REPLY_ID", "Reply id (from `issue view <id>`)", true},
      {"delete-comment", "reply_id", "", "REPLY_ID", "Reply id (from `issue view <id>`)", true},
      {"delete", "confirm", "confirm", "", "Deleting an issue removes it and every reply for everyone", false},
  };
  for (const Want& w : wants) {
    // Stays null when no verb and id match, which the assertion after the loops turns into a
    // failure naming the row.
    const cli::Arg* found = nullptr;
    for (const auto& v : issue().subcommands)
      if (v.name == w.verb)
        for (const auto& a : v.args)
          if (a.id == w.id) found = &a;
    // This has to be the fatal form, since the lines after it read through the pointer.
    ASSERT_NE(found, nullptr) << w.verb << " " << w.id;
    EXPECT_EQ(found->long_name, w.long_name) << w.verb << " " << w.id;
    // Flags that take no value, --default of subscribe and --confirm of delete, have an empty name
    // in the table and are skipped here.
    if (!w.value_name.empty()) {
      EXPECT_EQ(found->value_name, w.value_name) << w.verb << " " << w.id;
    }
    EXPECT_EQ(found->help, w.help) << w.verb << " " << w.id;
    EXPECT_EQ(found->required, w.required) << w.verb << " " << w.id;
  }
  // Short forms: -b for --body, -c for --comment of close, nothing else.
  for (const auto& v : issue().subcommands)
    for (const auto& a : v.args) {
      // Zero marks an argument without a short form.
      if (a.short_name == 0) continue;
      EXPECT_TRUE((a.short_name == 'b' && a.id == "body") || (v.name == "close" && a.short_name == 'c'))
          << v.name << " " << a.id;
    }
}

TEST(IssueCli, WhatCommandLinesParseInto) {
  // Parses and hands back the outcome for closer checks. The check inside is EXPECT because the
  // fatal ASSERT form needs a function returning void, and a lambda that returns the outcome is
  // not one.
  auto ok = [](std::vector<std::string> args) {
    cli::Outcome o = parse_words(args);
    EXPECT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    return o;
  };
  cli::Outcome o = ok({"issue", "create", "team/notes", "--title", "T"});
  // A reference into `o`, so it may be read only until `o` is assigned again for the next command
  // line. The first verb() is issue, the second create.
  const cli::Matches& create = o.matches.verb().verb();
  EXPECT_EQ(create.name, "create");
  EXPECT_EQ(create.value("reference"), "team/notes");
  // None of the three gets a default on the client side. For the category this is what lets the
  // server choose it.
  EXPECT_FALSE(create.value("body") || create.value("category") || create.value("image"));

  o = ok({"issue", "triage", "12", "--label", "a", "--label", "b,c", "--pin", "--lock"});
  const cli::Matches& triage = o.matches.verb().verb();
  // Values are kept as typed: "b,c" stays one label and is not split at the comma, so two --label
  // options give two entries.
  EXPECT_EQ(triage.all("labels"), (std::vector<std::string>{"a", "b,c"}));
  EXPECT_TRUE(triage.flag("pin") && triage.flag("lock"));
  // Giving --pin and --lock leaves the opposite flags false; they are flags of their own, not one
  // setting with two states.
  EXPECT_FALSE(triage.flag("unpin") || triage.flag("unlock"));
  o = ok({"issue", "triage", "12"});
  // Without --label the list is empty, so callers can go through it without first asking whether
  // the option was given.
  EXPECT_TRUE(o.matches.verb().verb().all("labels").empty());
  // One label per --label: the word after it is the issue id again.
  o = ok({"issue", "triage", "--label", "bug", "12"});
  EXPECT_EQ(o.matches.verb().verb().value("id"), "12");
  EXPECT_EQ(o.matches.verb().verb().all("labels"), (std::vector<std::string>{"bug"}));

  // The alias parses into the main name, so code that looks at the name has to know "issue" alone.
  // Leaving out --confirm is no parse error: the flag just reads false.
  o = ok({"discussion", "delete", "12"});
  EXPECT_EQ(o.matches.verb().name, "issue");
  EXPECT_FALSE(o.matches.verb().verb().flag("confirm"));

  // A flag may stand between the issue id and -b, and the short form fills the same "body" value
  // as --body.
  o = ok({"issue", "comment", "12", "--json", "-b", "x"});
  EXPECT_EQ(o.matches.verb().verb().value("body"), "x");
  // These are the accepted spellings. The refused rows below hold their near misses, "Closed" and
  // "question".
  o = ok({"issue", "list", "o/s", "--category", "q-and-a", "--status", "closed"});
  EXPECT_EQ(o.matches.verb().verb().value("category"), "q-and-a");
}

TEST(IssueCli, RefusedCommandLines) {
  // Complete command lines, with "issue" as the first word. Opposite flags are refused in either
  // order, as the two rows with --pin, --unpin and --unlock, --lock show. The -b and --body row
  // proves that both spellings count as the same option, so giving one of each is already a
  // repeat.
  const std::vector<std::vector<std::string>> bad = {
      {"issue", "create", "team/notes"},                             // no --title
      {"issue", "comment", "12"},                                    // no body
      {"issue", "list", "o/s", "--status", "Closed"},                // case matters
      {"issue", "list", "o/s", "--category", "question"},            // only the display name
      {"issue", "triage", "12", "--pin", "--unpin"},                 // opposite flags
      {"issue", "triage", "12", "--unlock", "--lock"},
      {"issue", "edit", "12", "-b", "x", "--body", "y"},             // once only
      {"issue", "close", "12", "-c", "a", "-c", "b"},
      {"issue", "show", "12"},                                       // no such verb
      {"issue", "answer", "12"},                                     // no reply id
      {"issue", "delete", "12", "--confirm", "--confirm"},
      {"issue", "triage", "12", "--label", "a", "b"},                // one label per --label
  };
  testsupport::expect_parse_refused(bad);
}

}  // namespace
