// The `pkg` command line as the top-level tree parses it.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "commands/mod.hpp"

using V = std::vector<std::string>;

namespace {

// Checks how the `pkg` level of the command tree turns words into matches, without running a verb.
// The helper parses the given words against a tree that is built on the first call and shared by
// later ones. A test then looks at the outcome's kind: a parsed one is read through pkg_level()
// and verb(), while a refusal or a help request is judged by its exit status and text. The kind
// has to be asserted before the matches are read, because pkg_level() dereferences without a
// check.
cli::Outcome parse(V words) {
  static const cli::Command root = commands::tree();
  // `words` is a by-value copy, so the callers' table rows stay as written: {"why"} is parsed as
  // `varu-wiki pkg why`.
  words.insert(words.begin(), {"varu-wiki", "pkg"});
  return cli::try_parse(root, words);
}

// The result refers to what o.matches.sub holds, so keep the outcome in a named variable while
// using it.
const cli::Matches& pkg_level(const cli::Outcome& o) { return *o.matches.sub; }

}  // namespace

TEST(PkgTree, TheVerbsInTheirFixedOrder) {
  const cli::Command root = commands::tree();
  const cli::Command* pkg = nullptr;
  for (const auto& c : root.subcommands)
    if (c.name == "pkg") pkg = &c;
  // Ends the test here if no subcommand is named pkg, since the loop below would dereference a
  // null pointer.
  ASSERT_NE(pkg, nullptr);
  V names;
  for (const auto& v : pkg->subcommands) names.push_back(v.name);
  EXPECT_EQ(names, (V{"install", "add", "uninstall", "update", "outdated", "list", "why", "link", "unlink", "audit",
                      "vouch", "secrets-list", "ci", "bootstrap", "search", "info", "changelog", "view", "init",
                      "build", "pack", "lint", "version", "publish", "verify", "dist-tag", "deprecate", "notes"}));
}

TEST(PkgTree, UnknownVerbsPassThroughWithEveryWordAfterThem) {
  struct Case {
    V words;
    V external;
  };
  const Case cases[] = {
      {{"frobnicate", "a", "--b"}, {"frobnicate", "a", "--b"}},
      {{"frobnicate", "--help"}, {"frobnicate", "--help"}},
      {{"Install"}, {"Install"}},
  };
  for (const auto& c : cases) {
    auto o = parse(c.words);
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    // A word that matches no verb leaves `sub` empty and leads `external` instead. Matching is
    // case-sensitive, so "Install" ends up here too, and "--help" after an unknown verb is kept as
    // data.
    EXPECT_FALSE(pkg_level(o).sub);
    EXPECT_EQ(pkg_level(o).external, c.external);
  }
}

TEST(PkgTree, ArgumentsReachTheVerbsAsTyped) {
  {
    auto o = parse({"install", "acme/a@1.2.0", "acme/b", "-D", "--platform", "plan9", "--org", "acme"});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    const auto& v = pkg_level(o).verb();
    EXPECT_EQ(v.all("refs"), (V{"acme/a@1.2.0", "acme/b"}));
    EXPECT_TRUE(v.flag("dev"));
    EXPECT_EQ(v.value("platform"), std::optional<std::string>("plan9"));
    EXPECT_EQ(v.value("org"), std::optional<std::string>("acme"));
  }
  {
    auto o = parse({"uninstall", "a/x", "b/y", "--force"});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    EXPECT_EQ(pkg_level(o).verb().all("refs"), (V{"a/x", "b/y"}));
    EXPECT_TRUE(pkg_level(o).verb().flag("force"));
  }
  {
    // Once the message has begun, "--json" is just one more of its words.
    auto o = parse({"deprecate", "owner/pkg@1.0.0", "use", "the", "next", "major", "--json", "now"});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    EXPECT_EQ(pkg_level(o).verb().all("message"), (V{"use", "the", "next", "major", "--json", "now"}));
  }
  {
    auto o = parse({"deprecate", "owner/pkg@1.0.0", "-x"});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    EXPECT_EQ(pkg_level(o).verb().all("message"), (V{"-x"}));
  }
  {
    auto o = parse({"search", "sensor", "--limit", "0", "--type", "component", "--sort", ""});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    const auto& v = pkg_level(o).verb();
    EXPECT_EQ(v.value("limit"), std::optional<std::string>("0"));
    EXPECT_EQ(v.value("type_filter"), std::optional<std::string>("component"));
    // An empty argument still counts as given: the optional holds "" and is not nullopt.
    EXPECT_EQ(v.value("sort"), std::optional<std::string>(""));
  }
  {
    auto o = parse({"notes", "owner/pkg@1.0.0", "-mtext", "--file", "notes.md"});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    EXPECT_EQ(pkg_level(o).verb().value("message"), std::optional<std::string>("text"));
  }
  {
    auto o = parse({"dist-tag", "add", "owner/pkg@1.2.0", "beta"});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    const auto& sub = pkg_level(o).verb().verb();
    EXPECT_EQ(sub.name, "add");
    EXPECT_EQ(sub.value("tag"), std::optional<std::string>("beta"));
  }
  {
    auto o = parse({"publish", "--private", "--public", "-y", "--version", "2.0.0"});
    ASSERT_EQ(o.kind, cli::Outcome::Parsed) << o.text;
    const auto& v = pkg_level(o).verb();
    // The parser accepts the opposing pair and records both flags, so code reading the matches can
    // find both true.
    EXPECT_TRUE(v.flag("private") && v.flag("public") && v.flag("yes"));
    EXPECT_EQ(v.value("version"), std::optional<std::string>("2.0.0"));
  }
}

TEST(PkgTree, UsageErrorsEndWithStatusTwo) {
  // The limit 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds; the
  // value one lower is parsed successfully below.
  const std::vector<V> cases = {
      {"version"},
      {"why"},
      {"why", "a/x", "b/y"},
      {"search", "q", "--limit", "ten"},
      {"search", "q", "--limit", "-1"},
      {"search", "q", "--limit", "18446744073709551616"},
      {"dist-tag"},
      {"dist-tag", "rm", "owner/pkg"},
      {"dist-tag", "list", "owner/pkg"},
      {"outdated", "--quiet", "--quiet"},
      {"--bogus"},
  };
  for (const auto& words : cases) {
    auto o = parse(words);
    EXPECT_EQ(o.kind, cli::Outcome::Exit) << words.front();
    // The second word is read only when there is one, as {"version"} has no words[1].
    EXPECT_EQ(o.exit_status, 2) << words.front() << (words.size() > 1 ? " " + words[1] : "");
  }
  auto max = parse({"search", "q", "--limit", "18446744073709551615"});
  EXPECT_EQ(max.kind, cli::Outcome::Parsed) << max.text;
}

TEST(PkgTree, HelpVerbPrintsThePillarsHelp) {
  auto o = parse({"help"});
  EXPECT_EQ(o.kind, cli::Outcome::Exit);
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_NE(o.text.find("Install packages with their dependencies [npm install]"), std::string::npos);
}
