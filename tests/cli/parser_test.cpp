// The command-line parser, as a table of command lines and what each gives:
// the parsed tree, or the status, stream and text the parser ends with.

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace {

// Builds the command tree that the tests below share. Its commands are small and each brings in
// different parser rules, so a change here can alter the expected pictures, help texts and usage
// lines in several tests.
cli::Command tool() {
  cli::Command root;
  root.name = "tool";
  root.about = "A tool for tests";
  root.version = "9.9";
  root.version_help = "Print version and exit (also -V)";
  root.subcommand_required = true;
  cli::Arg json = cli::flag("json", "json", "JSON envelope");
  // A global flag is accepted before or after the verb and is recorded on the root either way:
  // "api /x --json" gives "tool(+json) api(...)".
  json.global = true;
  root.arg(json);

  cli::Command api;
  api.name = "api";
  api.about = "Raw request";
  cli::Arg method = cli::option("method", "method", "METHOD", "HTTP method");
  method.short_name = 'X';
  // With a default, the option has a value even when it was not typed, so GET shows up in the
  // pictures of plain "api" lines.
  method.default_value = "GET";
  api.arg(method).arg(cli::positional("path", "PATH")).arg(cli::option("body", "body", "BODY"));
  root.sub(api);

  cli::Command watch;
  watch.name = "watch";
  watch.arg(cli::positional("reference", "REFERENCE"));
  cli::Arg all = cli::flag("all", "all");
  // The conflict is declared from both sides, here and on "ignore" below.
  all.conflicts_with = {"ignore"};
  cli::Arg ignore = cli::flag("ignore", "ignore");
  ignore.conflicts_with = {"all"};
  watch.arg(all).arg(ignore);
  root.sub(watch);

  cli::Command alias;
  alias.name = "alias";
  alias.about = "Shortcuts";
  alias.subcommand_required = true;
  cli::Command set;
  set.name = "set";
  set.arg(cli::positional("name", "NAME"));
  cli::Arg expansion = cli::positional("expansion", "EXPANSION");
  // `many` lets the last positional take several words, and `trailing` makes it keep everything
  // after its first word, options included. Aliases need this: in "alias set ll pkg list --json"
  // the flag belongs to the stored expansion, not to this call.
  expansion.many = true;
  expansion.trailing = true;
  set.arg(expansion);
  cli::Command list;
  list.name = "list";
  list.about = "List them";
  // A visible alias is printed in the help as "[aliases: ls]", unlike the plain `aliases` used for
  // "issue" below, which work but are not shown.
  list.visible_aliases = {"ls"};
  alias.sub(set).sub(list);
  root.sub(alias);

  cli::Command pkg;
  pkg.name = "pkg";
  pkg.subcommand_required = true;
  // An unknown verb is not an error here. It and all the words after it, "-h" included, are
  // collected untouched in `external`.
  pkg.external_subcommands = true;
  cli::Command install;
  install.name = "install";
  // The final false makes the positional optional, so "pkg install" without references parses.
  cli::Arg refs = cli::positional("refs", "REFS", {}, false);
  refs.many = true;
  install.arg(refs).arg(cli::flag("force", "force"));
  cli::Command search;
  search.name = "search";
  cli::Arg limit = cli::option("limit", "limit", "LIMIT");
  // The check gets the raw text and returns an empty string when it is acceptable, or the reason
  // to print when it is not.
  limit.check = cli::unsigned_number;
  search.arg(cli::positional("query", "QUERY")).arg(limit);
  pkg.sub(install).sub(search);
  root.sub(pkg);

  cli::Command issue;
  issue.name = "issue";
  // Both names parse to the same command, and the result carries the main one: "discussion list
  // o/s" gives issue() list(...).
  issue.aliases = {"discussion"};
  issue.subcommand_required = true;
  cli::Command ilist;
  ilist.name = "list";
  ilist.arg(cli::positional("reference", "REFERENCE"));
  issue.sub(ilist);
  root.sub(issue);

  cli::Command post;
  post.name = "post";
  cli::Arg label = cli::option("label", "label", "LABEL");
  label.required = true;
  cli::Arg category = cli::option("category", "category", "CATEGORY", "How it relates");
  category.choices = {"related", "fork"};
  cli::Arg files = cli::option("files", "files", "FILES");
  // Takes words up to the next option, and further uses append: "--files a b --label l --files c"
  // gives a, b and c.
  files.many = true;
  cli::Arg delta = cli::option("delta", "delta", "DELTA");
  // Lets the value begin with "-", so "--delta -5" works. The --limit of "pkg search" lacks this,
  // and "--limit -1" is therefore reported as a missing value, not as a bad number.
  delta.allow_hyphen_values = true;
  cli::Arg hidden = cli::flag("secret", "secret");
  // Left out of the help but still accepted on the command line.
  hidden.hidden = true;
  cli::Arg renamed = cli::flag("remove", "remove");
  renamed.aliases = {"unset"};
  post.arg(label).arg(category).arg(files).arg(delta).arg(hidden).arg(renamed);
  root.sub(post);

  // Has neither arguments nor verbs, so a further word such as "extra" is an unexpected argument
  // and not an unknown verb.
  cli::Command bare;
  bare.name = "bare";
  root.sub(bare);
  return root;
}

// A readable, stable picture of a parse result.
std::string picture(const cli::Matches& m) {
  // Levels are written from the root down, each as name(...), with values first, then flags, then
  // external words. Options appear by id and not in typing order: "api -X post /x --body {}"
  // becomes "tool() api(body={} method=post path=/x)".
  std::string s = m.name + "(";
  bool first = true;
  // Puts a blank before every item but the first, across the three groups that share `first`.
  auto sep = [&] {
    if (!first) s += " ";
    first = false;
  };
  for (const auto& [id, vs] : m.values) {
    sep();
    s += id + "=";
    for (size_t i = 0; i < vs.size(); ++i) s += (i ? "|" : "") + vs[i];
  }
  // A flag may be present with the value false, so those that are off are left out.
  for (const auto& [id, on] : m.flags)
    if (on) {
      sep();
      s += "+" + id;
    }
  if (!m.external.empty()) {
    sep();
    s += "ext=";
    for (size_t i = 0; i < m.external.size(); ++i) s += (i ? "|" : "") + m.external[i];
  }
  s += ")";
  // The chosen verb follows its parent's closing bracket, so nested verbs read as a flat chain.
  if (m.sub) s += " " + picture(*m.sub);
  return s;
}

struct Case {
  std::vector<std::string> args;  // after the program name
  std::string parsed;             // the picture, when the line parses
  // The default -1 marks a line that must parse. A row for help or an error gives 0 or 2 instead
  // and leaves `parsed` empty.
  int status = -1;                // otherwise the exit status
  std::string text = {};          // ... and a piece of what is printed
  bool to_stderr = true;
};

// Rows often come in pairs that differ in one point. "alias" alone prints its help, while "alias
// --json" is an error because something was typed. "--body" with an empty word is a given value,
// while "--body" at the end lacks one. 18446744073709551615 is 2^64-1, the highest limit accepted,
// and the number one above it is too large. In "api -h --bogus" the help is given before the
// unknown option can be refused.
std::vector<Case> cases() {
  return {
      // Values, defaults and the global flag anywhere.
      {{"api", "/api/me"}, "tool() api(method=GET path=/api/me)"},
      {{"api", "-X", "post", "/x", "--body", "{}"}, "tool() api(body={} method=post path=/x)"},
      {{"api", "--method=PUT", "/x"}, "tool() api(method=PUT path=/x)"},
      {{"api", "-Xdelete", "/x"}, "tool() api(method=delete path=/x)"},
      {{"--json", "api", "/x"}, "tool(+json) api(method=GET path=/x)"},
      {{"api", "/x", "--json"}, "tool(+json) api(method=GET path=/x)"},
      {{"api", "--body", "", "/x"}, "tool() api(body= method=GET path=/x)"},
      {{"api", "-"}, "tool() api(method=GET path=-)"},
      {{"watch", "o/s", "--all"}, "tool() watch(reference=o/s +all)"},
      {{"watch", "--all", "o/s"}, "tool() watch(reference=o/s +all)"},
      // Hidden aliases of commands and of long options.
      {{"discussion", "list", "o/s"}, "tool() issue() list(reference=o/s)"},
      {{"alias", "ls"}, "tool() alias() list()"},
      {{"post", "--label", "x", "--unset"}, "tool() post(label=x +remove)"},
      {{"post", "--label", "x", "--secret"}, "tool() post(label=x +secret)"},
      // Options with several values run up to the next option.
      {{"post", "--files", "a", "b", "--label", "l", "--files", "c"}, "tool() post(files=a|b|c label=l)"},
      // A value that may begin with "-".
      {{"post", "--label", "x", "--delta", "-5"}, "tool() post(delta=-5 label=x)"},
      {{"post", "--label", "x", "--category", "fork"}, "tool() post(category=fork label=x)"},
      // Trailing values keep everything after the first, "-" prefixes included.
      {{"alias", "set", "ll", "pkg", "list", "--json", "-h", "--x"},
       "tool() alias() set(expansion=pkg|list|--json|-h|--x name=ll)"},
      {{"alias", "set", "j", "--unknown", "a"}, "tool() alias() set(expansion=--unknown|a name=j)"},
      {{"alias", "--json", "set", "j", "x"}, "tool(+json) alias() set(expansion=x name=j)"},
      {{"alias", "set", "--", "-x", "whoami"}, "tool() alias() set(expansion=whoami name=-x)"},
      {{"alias", "set", "-", "whoami"}, "tool() alias() set(expansion=whoami name=-)"},
      {{"alias", "set", "e", ""}, "tool() alias() set(expansion= name=e)"},
      {{"alias", "set", "", "x"}, "tool() alias() set(expansion=x name=)"},
      // Zero or more positionals.
      {{"pkg", "install"}, "tool() pkg() install()"},
      {{"pkg", "install", "a", "b", "--force"}, "tool() pkg() install(refs=a|b +force)"},
      // Unknown verbs pass through verbatim where the command allows it.
      {{"pkg", "frobnicate", "--x", "y", "-h"}, "tool() pkg(ext=frobnicate|--x|y|-h)"},
      {{"pkg", "search", "q", "--limit", "18446744073709551615"}, "tool() pkg() search(limit=18446744073709551615 query=q)"},
      // A command whose verbs are not defined yet takes the bare name.
      {{"bare"}, "tool() bare()"},

      // Help and version: stdout, status 0.
      {{"-V"}, "", 0, "tool 9.9\n", false},
      {{"-v"}, "", 0, "tool 9.9\n", false},
      {{"--version"}, "", 0, "tool 9.9\n", false},
      {{"api", "--help"}, "", 0, "Usage: tool api [OPTIONS] <PATH>", false},
      {{"api", "-h", "--bogus"}, "", 0, "-X, --method <METHOD>  HTTP method [default: GET]", false},
      {{"alias", "help"}, "", 0, "Usage: tool alias [OPTIONS] <COMMAND>", false},
      {{"alias", "--help"}, "", 0, "  list  List them [aliases: ls]\n", false},
      {{"alias", "help", "set"}, "", 0, "Usage: tool alias set [OPTIONS] <NAME> <EXPANSION>...", false},
      {{"post", "--help"}, "", 0, "[possible values: related, fork]", false},
      // A command with verbs given without one: its help on stderr, status 2.
      {{"alias"}, "", 2, "Usage: tool alias [OPTIONS] <COMMAND>"},
      {{"pkg"}, "", 2, "Usage: tool pkg"},

      // Usage errors: stderr, status 2.
      {{"alias", "--json"}, "", 2, "error: a subcommand is required but one was not provided"},
      {{"--json"}, "", 2, "error: a subcommand is required but one was not provided"},
      {{"alias", "frob"}, "", 2, "error: the subcommand 'frob' wasn't recognized"},
      {{"alias", "help", "frob"}, "", 2, "error: the subcommand 'frob' wasn't recognized"},
      {{"api"}, "", 2, "the following required arguments were not provided:\n  <PATH>"},
      {{"post"}, "", 2, "the following required arguments were not provided:\n  --label <LABEL>"},
      {{"api", "/x", "--body"}, "", 2, "a value is required for '--body <BODY>' but none was supplied"},
      {{"api", "/x", "--body", "--json"}, "", 2, "a value is required for '--body <BODY>'"},
      {{"api", "/x", "--body", "a", "--body", "b"}, "", 2, "the argument '--body <BODY>' cannot be used multiple times"},
      {{"watch", "o/s", "--all", "--all"}, "", 2, "the argument '--all' cannot be used multiple times"},
      {{"--json", "api", "/x", "--json"}, "", 2, "the argument '--json' cannot be used multiple times"},
      {{"watch", "o/s", "--all=yes"}, "", 2, "unexpected value 'yes' for '--all' found; no more were expected"},
      {{"--json=1", "api", "/x"}, "", 2, "unexpected value '1' for '--json' found"},
      {{"watch", "o/s", "--all", "--ignore"}, "", 2, "the argument '--all' cannot be used with '--ignore'"},
      {{"watch", "o/s", "extra"}, "", 2, "unexpected argument 'extra' found"},
      {{"watch", "o/s", "--nope"}, "", 2, "unexpected argument '--nope' found"},
      {{"bare", "extra"}, "", 2, "unexpected argument 'extra' found"},
      {{"api", "/x", "--version"}, "", 2, "unexpected argument '--version' found"},
      {{"api", "/x", "-V"}, "", 2, "unexpected argument '-V' found"},
      {{"alias", "set", "-x", "whoami"}, "", 2, "unexpected argument '-x' found"},
      {{"alias", "set", "ll"}, "", 2, "the following required arguments were not provided:\n  <EXPANSION>..."},
      {{"post", "--label", "x", "--category", "Fork"}, "", 2,
       "invalid value 'Fork' for '--category <CATEGORY>'\n  [possible values: related, fork]"},
      {{"post", "--label", "x", "--delta"}, "", 2, "a value is required for '--delta <DELTA>'"},
      {{"post", "--label", "x", "--files"}, "", 2, "a value is required for '--files <FILES>...'"},
      {{"pkg", "search", "q", "--limit", "ten"}, "", 2, "invalid value 'ten' for '--limit <LIMIT>': invalid digit"},
      {{"pkg", "search", "q", "--limit", "18446744073709551616"}, "", 2, "number too large"},
      {{"pkg", "search", "q", "--limit", "-1"}, "", 2, "a value is required for '--limit <LIMIT>'"},
      {{"nosuch"}, "", 2, "error: the subcommand 'nosuch' wasn't recognized"},
  };
}

TEST(Parser, TableOfCommandLines) {
  const cli::Command root = tool();
  for (const Case& c : cases()) {
    // The first word is the program's path and is not parsed as an argument. The expected texts
    // still say "tool", so the printed name comes from the command tree and not from here.
    std::vector<std::string> argv{"/usr/bin/tool"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    // The brackets keep an empty argument visible in the failure trace.
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE("tool" + line);
    cli::Outcome out = cli::try_parse(root, argv);
    if (c.status < 0) {
      // A wrong kind ends the whole test, since the rest of the outcome would mean nothing; a
      // wrong picture or status lets the table go on.
      ASSERT_EQ(out.kind, cli::Outcome::Parsed) << out.text;
      EXPECT_EQ(picture(out.matches), c.parsed);
    } else {
      ASSERT_EQ(out.kind, cli::Outcome::Exit) << picture(out.matches);
      EXPECT_EQ(out.exit_status, c.status);
      // Help that was asked for belongs on standard output with status 0. The same kind of text
      // printed because a verb is missing goes to standard error with status 2.
      EXPECT_EQ(out.to_stderr, c.to_stderr);
      // A piece of the text is enough here; the full layout of an error is compared in the next
      // test.
      EXPECT_NE(out.text.find(c.text), std::string::npos) << out.text;
    }
  }
}

TEST(Parser, UsageErrorsCarryUsageAndPointer) {
  // Compared in full, so the blank lines, the tip and the usage line of the verb in question are
  // fixed as well. The tip works because words after "--" are taken as values.
  cli::Outcome out = cli::try_parse(tool(), {"tool", "watch", "o/s", "--nope"});
  EXPECT_EQ(out.text,
            "error: unexpected argument '--nope' found\n\n"
            "  tip: to pass '--nope' as a value, use '-- --nope'\n\n"
            "Usage: tool watch [OPTIONS] <REFERENCE>\n\n"
            "For more information, try '--help'.\n");
}

TEST(Parser, GeneratedHelpListsVerbsAndHidesHiddenNames) {
  const cli::Command root = tool();
  std::string help = cli::render_help(root, {});
  EXPECT_NE(help.find("  issue"), std::string::npos);
  // The alias "discussion" parses but must not appear in the help, where the command is listed as
  // "issue".
  EXPECT_EQ(help.find("discussion"), std::string::npos);
  EXPECT_NE(help.find("-v, --version  Print version and exit (also -V)"), std::string::npos);
  // "(also " is 6 characters long, so this says that the first "-V" in the help is the one inside
  // that phrase. The option column shows "-v", although both letters are accepted.
  EXPECT_EQ(help.find("-V"), help.find("(also -V)") + 6);  // only inside the help text
  EXPECT_NE(help.find("help   Print this message or the help of the given subcommand(s)"), std::string::npos);

  // The required --label is missing here, but a request for help is answered before that is
  // checked.
  std::string post = cli::try_parse(root, {"tool", "post", "-h"}).text;
  EXPECT_EQ(post.find("--secret"), std::string::npos);
  EXPECT_EQ(post.find("--unset"), std::string::npos);
  EXPECT_NE(post.find("--json"), std::string::npos);  // the global flag is offered everywhere
}

TEST(Matches, Accessors) {
  cli::Outcome out = cli::try_parse(tool(), {"tool", "api", "/x"});
  ASSERT_EQ(out.kind, cli::Outcome::Parsed);
  // A reference into `out`, which must therefore stay alive and unchanged while `api` is used.
  const cli::Matches& api = out.matches.verb();
  EXPECT_EQ(out.matches.verb().name, "api");
  EXPECT_EQ(api.required("path"), "/x");
  // The fallback is returned because --body was not given and has no default; it is not stored, as
  // the next check shows.
  EXPECT_EQ(api.value_or("body", "none"), "none");
  EXPECT_FALSE(api.value("body"));
  // has() counts a default as a value, while given_explicitly() does not. Code that must know
  // whether the user chose the method has to ask the second.
  EXPECT_TRUE(api.has("method"));
  EXPECT_FALSE(api.given_explicitly("method"));  // a default is not typed
  EXPECT_TRUE(api.given_explicitly("path"));
  EXPECT_TRUE(api.all("body").empty());
  // Asking for a value or a verb that is not there throws, whereas value() and all() answer the
  // same absence with an empty result.
  EXPECT_THROW(api.required("body"), std::exception);
  EXPECT_THROW(api.verb(), std::exception);
}

TEST(Parser, UnsignedNumberCheck) {
  // An empty answer means accepted, so the first two checks expect "" and the others expect a
  // reason.
  EXPECT_EQ(cli::unsigned_number("0"), "");
  EXPECT_EQ(cli::unsigned_number("18446744073709551615"), "");
  EXPECT_NE(cli::unsigned_number(""), "");
  // A plus sign is refused although strtoull would take it: digits alone are allowed, and at least
  // one is needed.
  EXPECT_NE(cli::unsigned_number("+1"), "");
  EXPECT_NE(cli::unsigned_number("1.5"), "");
}

}  // namespace
