// The vocabulary of the `pkg` pillar: its verbs in their fixed order, their
// descriptions and every argument, with the pass-through of unknown verbs.
#include "commands/pkg/pkg.hpp"

namespace commands::pkg {

namespace {


// The last argument of cli::positional makes the value mandatory, so a verb using this can rely on
// it once parsing has succeeded.
cli::Arg required_positional(std::string id, std::string value_name) {
  return cli::positional(std::move(id), std::move(value_name), {}, true);
}

// Leaving the value out is no parse error; the verb's own code has to cope with its absence.
cli::Arg optional_positional(std::string id, std::string value_name) {
  return cli::positional(std::move(id), std::move(value_name), {}, false);
}

// Takes any number of words, none included. A verb for which an empty list makes no sense must
// refuse it itself.
cli::Arg many_positional(std::string id, std::string value_name, std::string help = {}) {
  cli::Arg a = cli::positional(std::move(id), std::move(value_name), std::move(help), false);
  a.many = true;
  return a;
}

// The id is the name the running code asks Matches for, and the long name is what the user types.
// They may differ, as with "type_filter" for --type, so changing one does not call for changing
// the other.
cli::Arg opt(std::string id, std::string long_name, std::string value_name, std::string help = {}) {
  return cli::option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
}

// Attaches the number check to the option, so verbs sharing it judge the value alike. No default
// is set here, which leaves the case of no limit to the verb.
cli::Arg limit() {
  cli::Arg a = cli::option("limit", "limit", "LIMIT");
  a.check = cli::unsigned_number;
  return a;
}

cli::Arg flg(std::string id, std::string long_name, std::string help = {}) {
  return cli::flag(std::move(id), std::move(long_name), std::move(help));
}

// The option group shared by `install` and `add`.
void add_install_args(cli::Command& c) {
  // The ids in this group are the ones InstallArgs::from_matches reads, so renaming one must be
  // done in both places. It would otherwise go wrong for `install` and `add` alike.
  c.arg(many_positional("refs", "REFS",
                        "Packages to install (owner/slug[@spec]); empty reinstalls from .installed.json"));
  c.arg(opt("org", "org", "ORG"));
  // Held in a variable because flg() has no parameter for a short name; -D is set before the
  // argument is handed to the command.
  cli::Arg dev = flg("dev", "dev", "Include root packages' devDependencies");
  dev.short_name = 'D';
  c.arg(dev);
  c.arg(flg("allow_unsigned", "allow-unsigned", "Install even when integrity/signature can't be verified"));
  c.arg(flg("allow_sudo", "allow-sudo", "Permit a package's install script to run as root"));
  c.arg(flg("ignore_scripts", "ignore-scripts", "Skip running install/postinstall scripts"));
  // The platforms stand in the help text alone. No choices and no check are set, so other words
  // get past the parser and must be judged later.
  c.arg(opt("platform", "platform", "PLATFORM", "Resolve for a specific platform (windows|macos|linux|any)"));
}

}  // namespace

// Describes the verbs and runs nothing. Each id given here is a contract with the code that reads
// the matches, and the order of the arg() calls decides which word goes to which positional.
// Adding a verb here gives it a syntax but no action.
cli::Command command() {
  cli::Command pkg;
  pkg.name = "pkg";
  pkg.about = "npm-style package management";
  // A bare `pkg` names no work to do, so it is an error at parsing.
  pkg.subcommand_required = true;
  // Lets a verb not listed below through to the dispatching code. A mistyped verb is therefore
  // that code's to report; the `pr` tree does not set this.
  pkg.external_subcommands = true;

  {
    // A named variable, since add_install_args fills the command through a reference. It is moved
    // into the tree after its last use.
    cli::Command c = cli::verb("install", "Install packages with their dependencies [npm install]");
    add_install_args(c);
    pkg.sub(std::move(c));
  }
  {
    // Same arguments as `install`, so the two can share the code that reads them and differ by
    // verb name alone.
    cli::Command c = cli::verb("add", "Add a package to the local manifest and install it [npm install <pkg>]");
    add_install_args(c);
    pkg.sub(std::move(c));
  }
  // The list may be empty as far as the parser is concerned, so `uninstall` without a package has
  // to be dealt with by the verb.
  pkg.sub(cli::verb("uninstall", "Remove a package (and refuse if others depend on it) [npm uninstall]")
              .arg(many_positional("refs", "REFS"))
              .arg(flg("force", "force", "Remove even if other installed packages depend on it")));
  pkg.sub(cli::verb("update", "Update installed packages to latest [npm update]").arg(many_positional("refs", "REFS")));
  pkg.sub(cli::verb("outdated", "Show installed packages with newer versions available [npm outdated]")
              .arg(flg("quiet", "quiet",
                       "Print nothing; exit non-zero when an installed package is behind the registry (for "
                       "hooks/scripts: a cheap staleness probe)")));
  pkg.sub(cli::verb("list", "List installed packages [npm ls]"));
  pkg.sub(cli::verb("why", "Explain why a package is installed [npm why]").arg(required_positional("reference", "REFERENCE")));
  // The default for --path is stated in the help but not set here; the verb sees no value and has
  // to fill in the current directory.
  pkg.sub(cli::verb("link", "Point a slug at a local checkout [npm link]")
              .arg(required_positional("reference", "REFERENCE"))
              .arg(opt("path", "path", "PATH", "Local checkout directory (default: current dir)")));
  pkg.sub(cli::verb("unlink", "Restore a linked slug (remove the local-checkout link) [npm unlink]")
              .arg(required_positional("reference", "REFERENCE")));
  pkg.sub(cli::verb("audit", "Deprecation report over installed packages [npm audit]"));
  // One verb for both directions: without --remove it vouches, with it the vouch is retracted.
  pkg.sub(cli::verb("vouch", "Signal community trust for a package (--remove to retract)")
              .arg(required_positional("reference", "REFERENCE"))
              .arg(flg("remove", "remove")));
  pkg.sub(cli::verb("secrets-list", "List a page's configured secret names (no values)")
              .arg(required_positional("reference", "REFERENCE")));
  pkg.sub(cli::verb("ci", "Clean reinstall from the lockfile [npm ci]"));
  pkg.sub(cli::verb("bootstrap", "Install the varu-core meta-package (or a given bootstrap slug)")
              .arg(optional_positional("slug", "SLUG")));
  // The id "type_filter" stands for --type. The sort orders are listed in the help and not
  // enforced by choices, whereas --limit does carry a check.
  pkg.sub(cli::verb("search", "Full-text search the registry [npm search]")
              .arg(required_positional("query", "QUERY"))
              .arg(opt("type_filter", "type", "TYPE_FILTER"))
              .arg(opt("sort", "sort", "SORT",
                       "Order: relevance (default) | installs (30-day, desc) | recent (last updated, desc)"))
              .arg(limit()));
  pkg.sub(cli::verb("info", "Package version history + dist-tags [npm info]").arg(required_positional("reference", "REFERENCE")));
  // --since is plain text to the parser, so a malformed version is found, if at all, by the code
  // that compares it.
  pkg.sub(cli::verb("changelog", "Changelog feed: each version's changelog, newest-first [npm changelog-ish]")
              .arg(required_positional("reference", "REFERENCE"))
              .arg(opt("since", "since", "SINCE", "Only versions strictly newer than this semver (\"what you missed\")"))
              .arg(limit()));
  pkg.sub(cli::verb("view", "The published manifest for a version [npm view]").arg(required_positional("reference", "REFERENCE")));
  // Here --type has the id "type_", unlike in `search`, so code shared between the two verbs
  // cannot ask for it by one name. Type and archetype are independent and may both be given.
  pkg.sub(cli::verb("init", "Scaffold a new page/package directory [npm init]")
              .arg(required_positional("slug", "SLUG"))
              .arg(opt("type_", "type", "TYPE", "Manifest type: app | skill | component | bootstrap (default: app)"))
              .arg(opt("archetype", "archetype", "ARCHETYPE", "Higher-level template: page | skillpack | family"))
              .arg(opt("title", "title", "TITLE", "Display title (default: humanized from the slug)"))
              .arg(flg("force", "force", "Scaffold into the directory even if it already exists")));
  // The plan is shown unless --run is given, which is the user's consent to execute the package's
  // build commands. Code reading these matches must keep that flag as the condition.
  pkg.sub(cli::verb("build", "Show the build plan / recipe for a version on this platform (build-back)")
              .arg(required_positional("reference", "REFERENCE"))
              .arg(opt("platform", "platform", "PLATFORM", "Target platform (default: this host's platform)"))
              .arg(flg("run", "run",
                       "Fetch the source, run the recipe locally, and vouch the artifact (executes the package's "
                       "build commands on your machine)")));
  pkg.sub(cli::verb("pack", "Build a tarball locally without uploading [npm pack]")
              .arg(opt("out", "out", "OUT"))
              .arg(flg("include_media", "include-media",
                       "Ship page-asset media (hero, screenshots/, videos) in the tarball")));
  pkg.sub(cli::verb("lint", "Run the pre-publish linter (dry run) [npm publish --dry-run]")
              .arg(flg("fix", "fix",
                       "Auto-fix recoverable SKILL.md frontmatter (rewrite unquoted fields as `>-` block scalars, "
                       "preserving the text)")));
  // The kind is mandatory but has no list of choices, so the verb has to reject words it does not
  // know.
  pkg.sub(cli::verb("version", "Bump the manifest version [npm version]").arg(required_positional("kind", "KIND")));
  {
    cli::Command c = cli::verb("publish", "Publish the current directory to the registry [npm publish]");
    c.arg(opt("version", "version", "VERSION", "Override the manifest version for this publish"));
    c.arg(opt("org", "org", "ORG", "Publish under an org (owner)"));
    c.arg(opt("tag", "tag", "TAG", "Apply a dist-tag (e.g. beta)"));
    c.arg(flg("skip_lint", "skip-lint", "Downgrade lint errors to warnings (server still enforces hard rules)"));
    c.arg(flg("allow_fork", "allow-fork", "Allow creating a separate package under your namespace on a slug collision"));
    c.arg(flg("allow_secret", "allow-secret",
              "Publish even if the server's secret scan flags a committed value (false positive)"));
    // Two flags in place of one value, so that giving neither remains a third case: the user has
    // not said which visibility is wanted.
    c.arg(flg("private", "private", "Set the page private on first publish"));
    c.arg(flg("public", "public", "Set the page public on first publish"));
    cli::Arg yes = flg("yes", "yes", "Non-interactive (accepted; this build never prompts)");
    yes.short_name = 'y';
    c.arg(yes);
    c.arg(flg("include_media", "include-media",
              "Ship page-asset media (hero, screenshots/, videos) in the tarball. Off by default -- those are page "
              "assets, not install payload. Use for the rare package that needs a media file at runtime"));
    pkg.sub(std::move(c));
  }
  pkg.sub(cli::verb("verify", "Verify a published package's integrity + signature")
              .arg(required_positional("reference", "REFERENCE")));
  {
    // A second level of verbs. A word after `dist-tag` is required, and unlike on `pkg` itself no
    // pass-through of unknown words is switched on.
    cli::Command c = cli::verb("dist-tag", "Manage dist-tags [npm dist-tag]");
    c.subcommand_required = true;
    c.sub(cli::verb("add", "Tag a version: <owner>/<slug>@<version> <tag>")
              .arg(required_positional("reference", "REFERENCE"))
              .arg(required_positional("tag", "TAG")));
    c.sub(cli::verb("rm", "Remove a tag: <owner>/<slug> <tag>")
              .arg(required_positional("reference", "REFERENCE"))
              .arg(required_positional("tag", "TAG")));
    c.sub(cli::verb("ls", "List dist-tags: <owner>/<slug>").arg(required_positional("reference", "REFERENCE")));
    pkg.sub(std::move(c));
  }
  {
    // Every word after the first message word belongs to the message, even
    // words that look like options.
    cli::Arg message = cli::positional("message", "MESSAGE", {}, false);
    // With `many` on an optional argument the message may have no words at all, which is how a
    // deprecation is lifted.
    message.many = true;
    message.trailing = true;
    message.allow_hyphen_values = true;
    // The reference has to come before the message, because the message takes every word that
    // follows it.
    pkg.sub(cli::verb("deprecate", "Deprecate (or, with an empty message, un-deprecate) a version [npm deprecate]")
                .arg(required_positional("reference", "REFERENCE"))
                .arg(message));
  }
  {
    // An option here, not the open-ended positional of `deprecate`, so a text with spaces must be
    // quoted. Neither the message nor --file is required or excludes the other at this level; the
    // verb has to settle which of them it uses.
    cli::Arg message = opt("message", "message", "MESSAGE");
    message.short_name = 'm';
    pkg.sub(cli::verb("notes", "Set release notes (markdown) for a version")
                .arg(required_positional("reference", "REFERENCE"))
                .arg(message)
                .arg(opt("file", "file", "FILE")));
  }
  return pkg;
}

}  // namespace commands::pkg
