// The `release` command line as the whole tree parses it: defaults, repeated
// values, and the command lines refused before anything runs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "commands/mod.hpp"

namespace {

cli::Outcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "varu-wiki");
  static const cli::Command root = commands::tree();
  return cli::try_parse(root, words);
}

}  // namespace

TEST(ReleaseCommandLine, ValuesAndDefaults) {
  cli::Outcome up = parse({"release", "upload", "acme/tool", "1.0", "a.bin", "b.bin", "--arch", "arm64"});
  ASSERT_EQ(up.kind, cli::Outcome::Parsed) << up.text;
  const cli::Matches& u = up.matches.verb().verb();
  EXPECT_EQ(u.all("files"), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(u.value("arch"), "arm64");
  EXPECT_EQ(u.value("platform"), std::nullopt);

  cli::Outcome dl = parse({"release", "download", "acme/tool", "1.0"});
  ASSERT_EQ(dl.kind, cli::Outcome::Parsed);
  EXPECT_EQ(dl.matches.verb().verb().value("out"), ".");
  EXPECT_EQ(dl.matches.verb().verb().value("platform"), std::nullopt);

  cli::Outcome pl = parse({"release", "platform", "acme/tool", "1.0", "linux-x64"});
  ASSERT_EQ(pl.kind, cli::Outcome::Parsed);
  EXPECT_EQ(pl.matches.verb().verb().value("platform"), "linux-x64");
  EXPECT_EQ(pl.matches.verb().verb().value("from"), "any");

  cli::Outcome notes = parse({"release", "notes", "acme/tool", "1.0", "-m", "x", "--file", "n.md"});
  ASSERT_EQ(notes.kind, cli::Outcome::Parsed);
  EXPECT_EQ(notes.matches.verb().verb().value("message"), "x");
  EXPECT_EQ(notes.matches.verb().verb().value("file"), "n.md");

  cli::Outcome del = parse({"release", "delete", "acme/tool", "1.0"});
  ASSERT_EQ(del.kind, cli::Outcome::Parsed);
  EXPECT_FALSE(del.matches.verb().verb().flag("confirm"));
  EXPECT_FALSE(del.matches.verb().verb().flag("force"));

  // A value that begins with "-" is taken only when joined by "=".
  cli::Outcome joined = parse({"release", "edit", "acme/tool", "1.0", "--title=-draft", "--title"});
  EXPECT_EQ(joined.kind, cli::Outcome::Exit) << "--title given twice";
  cli::Outcome dash = parse({"release", "edit", "acme/tool", "1.0", "--title=-draft"});
  ASSERT_EQ(dash.kind, cli::Outcome::Parsed) << dash.text;
  EXPECT_EQ(dash.matches.verb().verb().value("title"), "-draft");
}

TEST(ReleaseCommandLine, UsageErrors) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"release", "upload", "acme/tool", "1.0"},
           {"release", "list", "acme/tool", "1.0"},
           {"release", "view", "acme/tool"},
           {"release", "edit", "acme/tool", "1.0", "--changelog-file", ""},
           {"release", "edit", "acme/tool", "1.0", "--title", "-draft"},
           {"release", "create", "acme/tool", "1.0", "--title", "a", "--title", "b"},
           {"release", "Create", "acme/tool", "1.0"},
           {"release", "delete_asset", "acme/tool", "1.0", "a.bin"},
           {"release", "delete-asset", "acme/tool", "1.0"},
       }) {
    cli::Outcome out = parse(words);
    EXPECT_EQ(out.kind, cli::Outcome::Exit) << words[1] << " " << words.back();
    EXPECT_EQ(out.exit_status, 2) << words[1] << " " << words.back();
  }
}
