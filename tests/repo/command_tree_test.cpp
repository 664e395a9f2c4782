// The `repo` command line as the whole tree parses it: how the words of
// --files are gathered, and what the verbs' help shows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/command_line.hpp"

using testsupport::parse_words;

namespace {

// Tests how `repo` lines are parsed and how their help is rendered. For the push cases, the
// reference, files and message are copied from the matches into this struct, so one comparison
// covers the three and a failure prints them together. The other tests read single values from the
// verb's matches, pass bad lines to a shared checker, or search the help text for fixed phrases.
struct Push {
  std::optional<std::string> reference;
  std::vector<std::string> files;
  std::optional<std::string> message;
  bool operator==(const Push&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Push. An absent message prints as "(none)" and an empty one as nothing, which keeps the two
// apart in a failure.
void PrintTo(const Push& p, std::ostream* os) {
  *os << "ref=" << p.reference.value_or("(none)") << " files=[";
  // The closing semicolon shows where a word ends: two files print as "a.md;b.md;", one word with
  // a comma as "a.md,b.md;".
  for (const auto& f : p.files) *os << f << ";";
  *os << "] message=" << p.message.value_or("(none)");
}

}  // namespace

TEST(RepoCommandLine, PushGathersFileWords) {
  struct Case {
    std::vector<std::string> words;
    Push want;
  };
  // --files goes on taking words until an option or "--" stops it. In the second row it therefore
  // takes "owner/notes" as a third file and the reference stays empty, yet the line still parses.
  // Commas do not split a value.
  for (const Case& c : {
           Case{{"repo", "commit", "owner/notes", "--files", "a.md", "b.md", "-m", "fix"},
                {"owner/notes", {"a.md", "b.md"}, "fix"}},
           Case{{"repo", "push", "--files", "a.md", "b.md", "owner/notes"},
                {std::nullopt, {"a.md", "b.md", "owner/notes"}, std::nullopt}},
           Case{{"repo", "push", "--files", "a.md", "--", "owner/notes"}, {"owner/notes", {"a.md"}, std::nullopt}},
           Case{{"repo", "push", "owner/notes", "--files", "a.md", "--files", "b.md"},
                {"owner/notes", {"a.md", "b.md"}, std::nullopt}},
           Case{{"repo", "push", "owner/notes", "--files", "a.md,b.md"}, {"owner/notes", {"a.md,b.md"}, std::nullopt}},
           // Joined by "=", the option takes that one value; the next word is read afresh.
           Case{{"repo", "push", "--files=a.md", "owner/notes"}, {"owner/notes", {"a.md"}, std::nullopt}},
           // A lone "-" is a value, not an option.
           Case{{"repo", "push", "o/p", "--files", "-", "a.md"}, {"o/p", {"-", "a.md"}, std::nullopt}},
           Case{{"repo", "push", "o/p", "--files", "a.md", "-m", ""}, {"o/p", {"a.md"}, ""}},
       }) {
    cli::Outcome out = parse_words(c.words);
    ASSERT_EQ(out.kind, cli::Outcome::Parsed) << out.text;
    const cli::Matches& verb = out.matches.verb().verb();
    // The first row types the alias "commit", but the matches carry the verb's main name, so code
    // that picks a verb by name needs to know just "push".
    EXPECT_EQ(verb.name, "push");
    // The braces fill the fields in declaration order, so reordering Push means reordering these
    // values too.
    Push got{verb.value("reference"), verb.all("files"), verb.value("message")};
    EXPECT_EQ(got, c.want) << c.words.back();
  }
}

TEST(RepoCommandLine, UsageErrors) {
  // The larger limit is 2^64, just past the unsigned 64-bit range. Other rows repeat a flag or a
  // single-value option, leave an option without its value, or add a word the verb has no place
  // for.
  testsupport::expect_parse_refused(
      {
          {"push", "owner/notes"},
          {"push", "owner/notes", "--files"},
          {"push", "owner/notes", "--files", "a", "-m", "x", "-m", "y"},
          {"show", "owner/notes"},
          {"log", "owner/notes", "--limit", "ten"},
          {"log", "owner/notes", "--limit", "18446744073709551616"},
          {"delete", "owner/notes", "--confirm", "--confirm"},
          {"status", "owner/notes", "extra"},
          {"clone", "owner/notes", "--dir"},
          {"Clone", "owner/notes"},
      },
      {"repo"});
}

TEST(RepoCommandLine, DefaultsAndFlags) {
  cli::Outcome pull = parse_words({"repo", "pull", "owner/notes"});
  ASSERT_EQ(pull.kind, cli::Outcome::Parsed);
  EXPECT_EQ(pull.matches.verb().verb().value("dir"), ".");
  cli::Outcome clone = parse_words({"repo", "clone", "owner/notes", "--ref", ""});
  ASSERT_EQ(clone.kind, cli::Outcome::Parsed);
  // Unlike pull, clone has no default here: the absent value leaves room for the slug that its
  // help text names as the default.
  EXPECT_EQ(clone.matches.verb().verb().value("dir"), std::nullopt);
  // "--ref" is read under the id `git_ref`, and an empty argument is kept as "" rather than
  // dropped.
  EXPECT_EQ(clone.matches.verb().verb().value("git_ref"), "");
  cli::Outcome del = parse_words({"repo", "delete", "owner/notes"});
  ASSERT_EQ(del.kind, cli::Outcome::Parsed);
  EXPECT_FALSE(del.matches.verb().verb().flag("confirm"));
  EXPECT_FALSE(del.matches.verb().verb().flag("hard"));
}

TEST(RepoCommandLine, HelpShowsTheCommitAliasAndHelpTexts) {
  const cli::Command& root = testsupport::command_tree();
  // The second argument is the path of command names below the root, so {"repo"} renders the verb
  // listing and {"repo", "clone"} one verb's own help. Searching for a phrase leaves the layout
  // around it free to change.
  std::string listing = cli::render_help(root, {"repo"});
  EXPECT_NE(listing.find("Commit + push files to a page's repo [git commit/push] [aliases: commit]"), std::string::npos)
      << listing;
  EXPECT_NE(cli::render_help(root, {"repo", "clone"}).find("Target directory (default: the slug)"), std::string::npos);
  EXPECT_NE(cli::render_help(root, {"repo", "fork"}).find("Fork into an org you belong to (default: your own handle)"),
            std::string::npos);
}
