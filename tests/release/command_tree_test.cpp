// The `release` command line as the whole tree parses it: defaults, repeated
// values, and the command lines refused before anything runs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/command_line.hpp"

using testsupport::parse_words;

// Parses complete `release` command lines and reads the values back by argument id, then hands a
// table of bad lines to a shared checker. The two verb() calls step from the root to `release` and
// on to its verb, which is valid once the kind is known to be Parsed. Options left out show up in
// one of two ways: as a default text or as nullopt.
TEST(ReleaseCommandLine, ValuesAndDefaults) {
  cli::Outcome up = parse_words({"release", "upload", "acme/tool", "1.0", "a.bin", "b.bin", "--arch", "arm64"});
  ASSERT_EQ(up.kind, cli::Outcome::Parsed) << up.text;
  const cli::Matches& u = up.matches.verb().verb();
  EXPECT_EQ(u.all("files"), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(u.value("arch"), "arm64");
  EXPECT_EQ(u.value("platform"), std::nullopt);

  cli::Outcome dl = parse_words({"release", "download", "acme/tool", "1.0"});
  ASSERT_EQ(dl.kind, cli::Outcome::Parsed);
  // `out` has a default, so a value is present although the line gives none; `platform` has none
  // and stays nullopt, which lets a reader tell "not given" from a real choice.
  EXPECT_EQ(dl.matches.verb().verb().value("out"), ".");
  EXPECT_EQ(dl.matches.verb().verb().value("platform"), std::nullopt);

  cli::Outcome pl = parse_words({"release", "platform", "acme/tool", "1.0", "linux-x64"});
  ASSERT_EQ(pl.kind, cli::Outcome::Parsed);
  EXPECT_EQ(pl.matches.verb().verb().value("platform"), "linux-x64");
  EXPECT_EQ(pl.matches.verb().verb().value("from"), "any");

  // A message and a file may be given together; the parser keeps both and prefers neither.
  cli::Outcome notes = parse_words({"release", "notes", "acme/tool", "1.0", "-m", "x", "--file", "n.md"});
  ASSERT_EQ(notes.kind, cli::Outcome::Parsed);
  EXPECT_EQ(notes.matches.verb().verb().value("message"), "x");
  EXPECT_EQ(notes.matches.verb().verb().value("file"), "n.md");

  cli::Outcome del = parse_words({"release", "delete", "acme/tool", "1.0"});
  ASSERT_EQ(del.kind, cli::Outcome::Parsed);
  EXPECT_FALSE(del.matches.verb().verb().flag("confirm"));
  EXPECT_FALSE(del.matches.verb().verb().flag("force"));

  // A value that begins with "-" is taken only when joined by "=".
  cli::Outcome joined = parse_words({"release", "edit", "acme/tool", "1.0", "--title=-draft", "--title"});
  EXPECT_EQ(joined.kind, cli::Outcome::Exit) << "--title given twice";
  cli::Outcome dash = parse_words({"release", "edit", "acme/tool", "1.0", "--title=-draft"});
  ASSERT_EQ(dash.kind, cli::Outcome::Parsed) << dash.text;
  EXPECT_EQ(dash.matches.verb().verb().value("title"), "-draft");
}

TEST(ReleaseCommandLine, UsageErrors) {
  // The rows leave out "release", which is passed once as the second argument. Verb names must
  // match exactly: "Create" differs by case and "delete_asset" by its underscore. "-draft" as a
  // separate word is refused, although the joined form above is accepted.
  testsupport::expect_parse_refused(
      {
          {"upload", "acme/tool", "1.0"},
          {"list", "acme/tool", "1.0"},
          {"view", "acme/tool"},
          {"edit", "acme/tool", "1.0", "--changelog-file", ""},
          {"edit", "acme/tool", "1.0", "--title", "-draft"},
          {"create", "acme/tool", "1.0", "--title", "a", "--title", "b"},
          {"Create", "acme/tool", "1.0"},
          {"delete_asset", "acme/tool", "1.0", "a.bin"},
          {"delete-asset", "acme/tool", "1.0"},
      },
      {"release"});
}
