// The real top-level command line: the 24 commands, the arguments defined
// with the tree itself, and the root options.

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "commands/alias.hpp"
#include "commands/mod.hpp"

namespace {

// Checks the command tree that commands::tree() builds, first as plain data (names, order,
// descriptions) and then through the parser. The helper parse() puts a program name in front of
// the arguments and hands them to cli::try_parse. A Parsed outcome carries matches, which the
// tests descend one verb() per command level; an Exit outcome carries a status, a choice of stream
// and a text. The last test covers the word splitting used for aliases and needs no tree.
cli::Outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "varu-wiki");
  // Built on the first call and kept for the whole run, so the tree outlives every outcome a test
  // holds and table rows don't rebuild it.
  static const cli::Command root = commands::tree();
  return cli::try_parse(root, args);
}

TEST(Tree, TwentyFourCommandsInOrder) {
  cli::Command root = commands::tree();
  std::vector<std::string> names;
  for (const auto& c : root.subcommands) names.push_back(c.name);
  // Comparing whole vectors pins the order as well as the set, so a new command has to be entered
  // here and at the same position in the description table below.
  EXPECT_EQ(names, (std::vector<std::string>{"whoami", "auth", "config", "api", "doctor", "status", "health", "skills",
                                             "self-update", "watch", "notifications", "alias", "secret", "repo", "pkg",
                                             "release", "issue", "pr", "page", "discover", "admin", "shortcut",
                                             "breadcrumb", "family"}));
  // The tree's own name differs from the program name parse() passes in: the expected version text
  // starts with the former, usage lines with the latter.
  EXPECT_EQ(root.name, "varu-zido");
  for (const auto& c : root.subcommands) {
    EXPECT_FALSE(c.about.empty()) << c.name;
    EXPECT_FALSE(c.hidden) << c.name;
    // A command without subcommands, such as whoami, has nothing to require. One with them must
    // not parse bare, which the "skills" row further down shows as exit status 2.
    if (!c.subcommands.empty()) {
      EXPECT_TRUE(c.subcommand_required) << c.name;
    }
  }
}

TEST(Tree, DescriptionsAsShownInHelp) {
  const std::vector<std::pair<std::string, std::string>> want{
      {"whoami", "Print the current user and auth context"},
      {"auth", "Get or set the API token"},
      {"config", "Manage CLI configuration (registry URL, token, insecure TLS)"},
      {"api", "Make a raw authenticated API request (like `gh api`)"},
      {"doctor", "Diagnose CLI setup (token, registry, connectivity)"},
      {"status", "Show an open-work rollup across the wiki (server endpoint pending)"},
      {"health", "Check registry health"},
      {"skills", "Install / list / remove the bundled AI agent skills"},
      {"self-update", "Update the CLI to the latest published binary for this platform"},
      {"watch", "Show or set your watch state for a page's notifications"},
      {"notifications", "Show or set your account-wide notification default"},
      {"alias", "Define local command shortcuts (gh-style)"},
      {"secret", "Manage a page's secrets (gh-style; write-only)"},
      {"repo", "Git-style operations on a page's repo"},
      {"pkg", "npm-style package management"},
      {"release", "Releases and downloadable assets"},
      {"issue", "Issues on a page [gh issue]"},
      {"pr", "Pull requests"},
      {"page", "Page hero, visibility, stars, stats"},
      {"discover", "Search and discovery"},
      {"admin", "Moderation, scoring, maintenance (superuser)"},
      {"shortcut", "Short aliases that resolve to a page"},
      {"breadcrumb", "Third-party trail-markers on others' pages"},
      {"family", "Parent/child page families (anchor + member pages)"}};
  cli::Command root = commands::tree();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : root.subcommands) got.emplace_back(c.name, c.about);
  EXPECT_EQ(got, want);
  EXPECT_EQ(root.about, "varu-wiki — the Varu Zido CLI (pages, packages, releases, PRs, issues, discovery, admin)");
}

TEST(Tree, Values) {
  auto api = parse({"api", "/api/me"});
  // ASSERT rather than EXPECT, since the matches read next mean something only after a successful
  // parse; the parser's text explains a failure.
  ASSERT_EQ(api.kind, cli::Outcome::Parsed) << api.text;
  EXPECT_EQ(api.matches.verb().value("method"), "GET");
  EXPECT_EQ(api.matches.verb().value("path"), "/api/me");
  // An option without a default is absent, not an empty string, unlike method, which falls back to
  // GET.
  EXPECT_FALSE(api.matches.verb().value("body"));

  api = parse({"api", "-X", "post", "/x", "--body", "{}"});
  ASSERT_EQ(api.kind, cli::Outcome::Parsed) << api.text;
  // The parser keeps the method as typed and doesn't change its case.
  EXPECT_EQ(api.matches.verb().value("method"), "post");
  EXPECT_EQ(api.matches.verb().value("body"), "{}");

  auto watch = parse({"watch", "owner/slug"});
  ASSERT_EQ(watch.kind, cli::Outcome::Parsed);
  EXPECT_FALSE(watch.matches.verb().flag("all") || watch.matches.verb().flag("ignore") ||
               watch.matches.verb().flag("default"));

  auto notif = parse({"notifications", "--default", "sometimes"});
  ASSERT_EQ(notif.kind, cli::Outcome::Parsed);
  // The parser takes any word here; it holds no list of allowed values.
  EXPECT_EQ(notif.matches.verb().value("default"), "sometimes");
  notif = parse({"notifications"});
  ASSERT_EQ(notif.kind, cli::Outcome::Parsed);
  EXPECT_FALSE(notif.matches.verb().value("default"));
  EXPECT_FALSE(notif.matches.verb().flag("clear"));

  auto skills = parse({"skills", "install"});
  ASSERT_EQ(skills.kind, cli::Outcome::Parsed);
  // The first verb() reaches skills, the second install. Giving no names is valid and yields an
  // empty list.
  EXPECT_TRUE(skills.matches.verb().verb().all("names").empty());
  skills = parse({"skills", "install", "a", "b"});
  EXPECT_EQ(skills.matches.verb().verb().all("names"), (std::vector<std::string>{"a", "b"}));

  auto secret = parse({"secret", "set", "o/s", "NAME"});
  ASSERT_EQ(secret.kind, cli::Outcome::Parsed);
  // Leaving the value out is no usage error; the absence is passed on in the matches.
  EXPECT_FALSE(secret.matches.verb().verb().value("value"));

  // "discussion" is a second word for issue: it is not among the 24 names, and the match carries
  // the name "issue".
  auto discussion = parse({"discussion", "list", "owner/slug"});
  auto issue = parse({"issue", "list", "owner/slug"});
  ASSERT_EQ(issue.kind, discussion.kind);
  if (issue.kind == cli::Outcome::Parsed) {
    EXPECT_EQ(discussion.matches.verb().name, "issue");
  }

  // The root flag may stand before or after the command; both ways it is read from the root
  // matches.
  for (auto line : {std::vector<std::string>{"whoami", "--json"}, std::vector<std::string>{"--json", "whoami"}}) {
    auto w = parse(line);
    ASSERT_EQ(w.kind, cli::Outcome::Parsed);
    EXPECT_TRUE(w.matches.flag("json"));
    EXPECT_EQ(w.matches.verb().name, "whoami");
  }

  // Once the alias name is read, the remaining words belong to the expansion, even those that look
  // like options. So --json becomes its third word and the root flag stays unset.
  auto alias = parse({"alias", "set", "j", "pkg", "list", "--json"});
  ASSERT_EQ(alias.kind, cli::Outcome::Parsed);
  EXPECT_FALSE(alias.matches.flag("json"));
  EXPECT_EQ(alias.matches.verb().verb().all("expansion"), (std::vector<std::string>{"pkg", "list", "--json"}));
}

TEST(Tree, ExitsAndUsageErrors) {
  // The args leave out the program name, and text is a fragment to be found in the output, not the
  // whole of it.
  struct Row {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string text;
  };
  // Requested output (version, help) exits 0 on stdout; usage errors exit 2 on stderr. A bare
  // command group counts as an error, yet its text still lists its subcommands.
  std::vector<Row> rows{
      {{"--version"}, 0, false, "varu-zido 1.0.48\n"},
      {{"-V"}, 0, false, "varu-zido 1.0.48\n"},
      {{"-v"}, 0, false, "varu-zido 1.0.48\n"},
      {{"whoami", "--version"}, 2, true, "unexpected argument '--version' found"},
      {{"--json"}, 2, true, "a subcommand is required"},
      {{"--json=1", "whoami"}, 2, true, "unexpected value '1' for '--json'"},
      {{"api"}, 2, true, "<PATH>"},
      {{"watch", "owner/slug", "--all", "--ignore"}, 2, true, "cannot be used with"},
      {{"notifications", "--default", "all", "--clear"}, 2, true, "cannot be used with"},
      {{"secret", "rm", "owner/slug"}, 2, true, "<NAME>"},
      {{"self-update", "extra"}, 2, true, "unexpected argument 'extra' found"},
      {{"skills"}, 2, true, "Usage: varu-wiki skills [OPTIONS] <COMMAND>"},
      {{"secret"}, 2, true, "Commands:\n  set "},
      {{"alias"}, 2, true, "Define local command shortcuts (gh-style)"},
      {{"alias", "set", "-x", "whoami"}, 2, true, "unexpected argument '-x' found"},
      {{"alias", "set", "ll"}, 2, true, "<EXPANSION>..."},
      {{"api", "--help"}, 0, false, "Request path, e.g. /api/search?q=foo"},
      {{"alias", "help", "set"}, 0, false, "Define an alias: `alias set <name> <expansion...>`"},
  };
  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += " " + a;
    // Names the failing row as a typed command line, e.g. "varu-wiki whoami --version"; each
    // argument brings its own leading space.
    SCOPED_TRACE("varu-wiki" + line);
    auto out = parse(r.args);
    // A failure here ends the test, so later rows are not tried.
    ASSERT_EQ(out.kind, cli::Outcome::Exit);
    EXPECT_EQ(out.exit_status, r.status);
    EXPECT_EQ(out.to_stderr, r.to_stderr);
    EXPECT_NE(out.text.find(r.text), std::string::npos) << out.text;
  }
}

TEST(Tree, RootHelp) {
  std::string help = cli::render_help(commands::tree(), {});
  EXPECT_NE(help.find("varu-wiki — the Varu Zido CLI (pages, packages, releases, PRs, issues, discovery, admin)"),
            std::string::npos);
  EXPECT_NE(help.find("-v, --version"), std::string::npos);
  EXPECT_NE(help.find("Print version and exit (also -V)"), std::string::npos);
  // The run of spaces is part of the expectation, so a change in column width fails this too.
  EXPECT_NE(help.find("  --json     Emit a machine-readable JSON envelope { status, data, hints[] }"),
            std::string::npos);
  // The second word for issue stays out of the root help. The search covers the whole text, so a
  // description using the word would fail as well.
  EXPECT_EQ(help.find("discussion"), std::string::npos);
}

TEST(Alias, SplitWords) {
  using commands::alias::split_words;
  EXPECT_EQ(split_words("pkg search two words"), (std::vector<std::string>{"pkg", "search", "two", "words"}));
  // A run of mixed whitespace is one separator, and blanks at either end produce no empty words.
  EXPECT_EQ(split_words("  a\t\nb  "), (std::vector<std::string>{"a", "b"}));
  // These separators take several bytes each in UTF-8, so splitting has to go by code point; a
  // test of single bytes would miss them.
  EXPECT_EQ(split_words("a\u00A0b\u2003c\u3000d\u0085e"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(split_words("é\u200Bx"), (std::vector<std::string>{"é\u200Bx"}));  // a zero-width space is no White_Space
  EXPECT_TRUE(split_words("").empty());
  EXPECT_TRUE(split_words(" \t ").empty());
}

}  // namespace
