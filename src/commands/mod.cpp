/*
 * Builds the root command with its verbs and sends a parsed command line to the code that does the
 * work. The two halves are joined only by command names: tree() declares a name, the parser
 * produces matches, and run() compares the chosen name with its own list of strings. Small
 * commands are described by helpers here, while larger ones come from their modules and are
 * renamed by with_verbs(). Commands that need no client are dispatched first; the rest share one
 * client built by make_client() for that single run.
 */
#include "commands/mod.hpp"

#include "commands/admin/admin.hpp"
#include "commands/alias.hpp"
#include "commands/builtins.hpp"
#include "commands/discover/discover.hpp"
#include "commands/discussion/discussion.hpp"
#include "commands/page/page.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pr/pr.hpp"
#include "commands/release/release.hpp"
#include "commands/repo/repo.hpp"
#include "config/config.hpp"
#include "constants.hpp"
#include "util/error.hpp"

namespace commands {

namespace {

// Leaves the other fields of the command at their defaults, so callers add arguments, verbs or
// subcommand_required afterwards.
cli::Command leaf(const char* name, const char* about) {
  cli::Command c;
  c.name = name;
  c.about = about;
  return c;
}

// A command whose verbs another module defines: the name and description
// are fixed here; a command with verbs requires one.
cli::Command with_verbs(cli::Command c, const char* name, const char* about) {
  c.name = name;
  c.about = about;
  // Drops any longer description the module set, so that it cannot stand beside the short text
  // given here.
  c.long_about.clear();
  // Replaces whatever the module chose. Accepting external subcommands counts as having verbs, so
  // a command with an empty subcommand list but external_subcommands set still requires one.
  c.subcommand_required = !c.subcommands.empty() || c.external_subcommands;
  return c;
}

cli::Command api_command() {
  cli::Command c = leaf("api", "Make a raw authenticated API request (like `gh api`)");
  cli::Arg method = cli::option("method", "method", "METHOD", "HTTP method");
  method.short_name = 'X';
  // With this default, a plain `api /api/search?q=foo` is a GET; another method has to be named
  // with --method or -X.
  method.default_value = "GET";
  c.arg(method);
  c.arg(cli::positional("path", "PATH", "Request path, e.g. /api/search?q=foo"));
  c.arg(cli::option("body", "body", "BODY", "JSON request body"));
  return c;
}

cli::Command watch_command() {
  cli::Command c = leaf("watch", "Show or set your watch state for a page's notifications");
  c.arg(cli::positional("reference", "REFERENCE"));
  cli::Arg all = cli::flag("all", "all", "Watch everything (issues, comments, closes)");
  // Conflicts are listed by argument id. Each of the three flags names the other two, so at most
  // one watch level can be chosen; a fourth level would have to be added to all of these lists.
  all.conflicts_with = {"ignore", "default"};
  cli::Arg ignore = cli::flag("ignore", "ignore", "Never notify for this page");
  ignore.conflicts_with = {"all", "default"};
  cli::Arg dflt =
      cli::flag("default", "default", "Reset to the default level (participating: @mentions + threads you're in)");
  dflt.conflicts_with = {"all", "ignore"};
  c.arg(all).arg(ignore).arg(dflt);
  return c;
}

cli::Command notifications_command() {
  cli::Command c = leaf("notifications", "Show or set your account-wide notification default");
  cli::Arg dflt = cli::option("default", "default", "all|participating|ignore",
                              "Set the default watch level for pages you haven't set explicitly");
  // Setting a default and clearing it contradict each other, so both arguments name the other as a
  // conflict.
  dflt.conflicts_with = {"clear"};
  cli::Arg clear = cli::flag("clear", "clear", "Clear your default (fall back to the system default)");
  clear.conflicts_with = {"default"};
  c.arg(dflt).arg(clear);
  return c;
}

cli::Command skills_command() {
  // The same optional, repeatable argument is given to install and remove below. It is not
  // required because an empty list has a meaning: all skills.
  cli::Arg names = cli::positional("names", "NAMES", {}, false);
  names.many = true;
  cli::Command c = leaf("skills", "Install / list / remove the bundled AI agent skills");
  c.subcommand_required = true;
  c.sub(leaf("install", "Install skills (all, or specific names)").arg(names));
  c.sub(leaf("remove", "Remove installed skills (all, or specific names)").arg(names));
  c.sub(leaf("list", "List available + installed skills"));
  return c;
}

cli::Command secret_command() {
  cli::Command c = leaf("secret", "Manage a page's secrets (gh-style; write-only)");
  c.subcommand_required = true;
  // The value is the one optional argument here, and it comes last so that leaving it out cannot
  // shift the reference or the name. `secret set REFERENCE NAME` therefore parses, and the value
  // is then expected on stdin.
  c.sub(leaf("set", "Set or update a page secret (value from the arg, or stdin if omitted)")
            .arg(cli::positional("reference", "REFERENCE"))
            .arg(cli::positional("name", "NAME"))
            .arg(cli::positional("value", "VALUE",
                                 "The secret value; omit to read from stdin (keeps it out of shell history)", false)));
  c.sub(leaf("list", "List a page's secret names + metadata (never values)")
            .arg(cli::positional("reference", "REFERENCE")));
  c.sub(leaf("rm", "Remove a page secret")
            .arg(cli::positional("reference", "REFERENCE"))
            .arg(cli::positional("name", "NAME")));
  return c;
}

}  // namespace

// A command added here also needs a branch in run() under exactly the same name, otherwise it
// parses and then ends as an unrecognized subcommand.
cli::Command tree() {
  cli::Command root;
  root.name = "varu-zido";
  root.about = "varu-wiki — the Varu Zido CLI (pages, packages, releases, PRs, issues, discovery, admin)";
  root.version = constants::VERSION;
  root.version_help = "Print version and exit (also -V)";
  root.subcommand_required = true;
  cli::Arg json = cli::flag("json", "json", "Emit a machine-readable JSON envelope { status, data, hints[] }");
  json.global = true;
  root.arg(json);

  // Built apart from the chain below because its aliases may still need filling in; it is moved
  // into the tree afterwards and must not be used after that.
  cli::Command issue = with_verbs(discussion::command(), "issue", "Issues on a page [gh issue]");
  // Aliases chosen by the discussion module win; the fallback applies only when it set none. run()
  // has a branch for "issue" but none for "discussion", so dispatch relies on the match carrying
  // the main name.
  if (issue.aliases.empty()) issue.aliases = {"discussion"};

  root.sub(leaf("whoami", "Print the current user and auth context"))
      .sub(with_verbs(auth::command(), "auth", "Get or set the API token"))
      .sub(with_verbs(config_cmd::command(), "config", "Manage CLI configuration (registry URL, token, insecure TLS)"))
      .sub(api_command())
      .sub(leaf("doctor", "Diagnose CLI setup (token, registry, connectivity)"))
      .sub(leaf("status", "Show an open-work rollup across the wiki (server endpoint pending)"))
      .sub(leaf("health", "Check registry health"))
      .sub(skills_command())
      .sub(leaf("self-update", "Update the CLI to the latest published binary for this platform"))
      .sub(watch_command())
      .sub(notifications_command())
      .sub(with_verbs(alias::command(), "alias", "Define local command shortcuts (gh-style)"))
      .sub(secret_command())
      .sub(with_verbs(repo::command(), "repo", "Git-style operations on a page's repo"))
      .sub(with_verbs(pkg::command(), "pkg", "npm-style package management"))
      .sub(with_verbs(release::command(), "release", "Releases and downloadable assets"))
      .sub(std::move(issue))
      .sub(with_verbs(pr::command(), "pr", "Pull requests"))
      .sub(with_verbs(page::command(), "page", "Page hero, visibility, stars, stats"))
      .sub(with_verbs(discover::command(), "discover", "Search and discovery"))
      .sub(with_verbs(admin::command(), "admin", "Moderation, scoring, maintenance (superuser)"))
      .sub(with_verbs(shortcut::command(), "shortcut", "Short aliases that resolve to a page"))
      .sub(with_verbs(breadcrumb::command(), "breadcrumb", "Third-party trail-markers on others' pages"))
      .sub(with_verbs(family::command(), "family", "Parent/child page families (anchor + member pages)"));
  return root;
}

bool takes_any_bytes(const std::vector<std::string>& args, std::size_t i) {
  // The release module's rule is the only one consulted. A verb elsewhere that takes file names
  // which may not be UTF-8 has to be added to this answer, or the entry point will refuse them.
  return release::is_file_name_value(args, i);
}

client::ZidoClient make_client() {
  // The configuration is loaded anew on every call and nothing is kept here between calls.
  config::Config cfg = config::Config::load();
  return client::ZidoClient::from_config(cfg);
}

void run(const cli::Matches& cli) {
  // Both references point into `cli`, which therefore has to outlive the dispatch.
  const cli::Matches& cmd = cli.verb();
  const std::string& name = cmd.name;

  // Commands that need no client from here.
  if (name == "auth") return auth::run(cmd);
  if (name == "config") return config_cmd::run(cmd);
  if (name == "doctor") return system::doctor();
  if (name == "skills") return skills::run(cmd);
  if (name == "alias") return alias::run(cmd);

  // An error in loading the configuration or building the client leaves run() at this point,
  // before any command below starts. The five commands above have already returned, so such an
  // error does not stop them here. Moving a branch across this line changes that.
  client::ZidoClient client = make_client();
  if (name == "whoami") return system::whoami(client);
  if (name == "api") return api::run(cmd, client);
  if (name == "status") return system::status(client);
  if (name == "health") return system::health(client);
  if (name == "self-update") return self_update::run(client);
  // A root command of its own, although its runner lives in the page namespace; it does not pass
  // through page::run().
  if (name == "watch") return page::watch(cmd, client);
  if (name == "notifications") return system::notify_prefs(cmd, client);
  if (name == "secret") return secret::run(cmd, client);
  if (name == "repo") return repo::run(cmd, client);
  if (name == "pkg") return pkg::run(cmd, client);
  if (name == "release") return release::run(cmd, client);
  if (name == "issue") return discussion::run(cmd, client);
  if (name == "pr") return pr::run(cmd, client);
  if (name == "page") return page::run(cmd, client);
  if (name == "discover") return discover::run(cmd, client);
  if (name == "admin") return admin::run(cmd, client);
  if (name == "shortcut") return shortcut::run(cmd, client);
  if (name == "breadcrumb") return breadcrumb::run(cmd, client);
  if (name == "family") return family::run(cmd, client);
  // Reached only when the parser accepted a name that has no branch above, which means tree() and
  // this list have drifted apart.
  cli::unrecognized_subcommand(name);
}

}  // namespace commands
