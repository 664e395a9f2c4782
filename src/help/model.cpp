// The help table: eleven pillars and the meta group, as constants. Rows are
// kept in the order the help prints them.
#include "help/model.hpp"

namespace help::model {

namespace {

// Makes a row marked Live, which the text help prints without a pending note; a Pending row has to
// be written out as a Verb. The arguments become std::string members, so none of them may be null.
Verb live(const char* name, const char* summary, const char* analog) {
  return Verb{name, summary, analog, VerbAvail::Live};
}

}  // namespace

// The order of the rows matters beyond printing: help::suggest walks the names in this order and
// keeps the first of equally near ones, so moving a row can change a suggestion. The names also
// decide what help::maybe_handle accepts as a first word. A pillar that the parser knows but this
// table lacks would be answered with the unknown-command error and status 2 before the parser
// runs.
std::vector<Pillar> pillars() {
  std::vector<Pillar> out;
  // An analog of "—" makes the text help leave out the bracket, as for undelete, while the JSON
  // keeps the dash. The renderer compares the whole string, so a plain hyphen would be printed as
  // "[-]". The README_SHADOWED hint in hints/catalog.cpp spells out `repo show`; a rename here has
  // to be carried over there.
  out.push_back(Pillar{"repo", "git-style operations on a page's repo", "git", {
      live("clone", "clone a page's repo locally", "git clone"),
      live("commit", "commit staged file changes", "git commit"),
      live("push", "push committed files to the page", "git push"),
      live("pull", "pull the latest page files", "git pull"),
      live("show", "print a file at a ref", "git show"),
      live("log", "commit history", "git log"),
      live("status", "working state of a page repo", "git status"),
      live("rename", "rename a page slug", "git mv"),
      live("rm", "remove a file from the repo", "git rm"),
      live("delete", "soft-delete a page (--hard +confirm)", "gh repo delete"),
      live("undelete", "restore a soft-deleted page", "—"),
      live("contributors", "list contributors", "git shortlog"),
      live("transfer", "transfer a page to an org/user", "gh repo transfer"),
      live("reindex", "rebuild the page index (admin)", "—"),
      live("fork", "fork a page under your own owner", "gh repo fork"),
  }});
  // Summaries are padded to 34 characters in a verb list and longer ones stay whole. The summary
  // of uninstall is exactly 34 long, so its bracket lines up; that of init has 37 and pushes its
  // bracket three columns to the right. The REPO_NOT_MATERIALIZED hint in hints/catalog.cpp names
  // `pkg publish` as its command.
  out.push_back(Pillar{"pkg", "npm-style package management", "npm", {
      live("install", "install packages with dependencies", "npm install"),
      live("add", "add a package to the local manifest", "npm install <pkg>"),
      live("uninstall", "remove a package and prune orphans", "npm uninstall"),
      live("update", "update installed packages", "npm update"),
      live("outdated", "show packages with newer versions", "npm outdated"),
      live("list", "list installed packages", "npm ls"),
      live("why", "explain why a package is installed", "npm why"),
      live("link", "point a slug at a local checkout", "npm link"),
      live("unlink", "restore a linked slug", "npm unlink"),
      live("publish", "publish the current dir to the registry", "npm publish"),
      live("init", "scaffold a new page/package directory", "npm init"),
      live("build", "show the build plan/recipe for a version", "—"),
      live("pack", "build a tarball without uploading", "npm pack"),
      live("lint", "run the pre-publish linter", "npm publish --dry-run"),
      live("version", "bump the manifest version", "npm version"),
      live("dist-tag", "manage dist-tags", "npm dist-tag"),
      live("deprecate", "deprecate a version", "npm deprecate"),
      live("notes", "set release notes for a version", "—"),
      live("audit", "deprecation report for installs", "npm audit"),
      live("ci", "clean reinstall from the lockfile", "npm ci"),
      live("bootstrap", "install the varu-core meta-package", "—"),
      live("vouch", "signal community trust for a package", "—"),
      live("verify", "verify an install's integrity + signature", "—"),
      live("info", "package metadata", "npm info"),
      live("changelog", "per-version changelog feed (--since = what you missed)", "—"),
      live("view", "full metadata for a version", "npm view"),
      live("search", "full-text search the registry", "npm search"),
      live("secrets-list", "list a package's configured secrets", "—"),
  }});
  // Verb names such as list, view and delete recur in other pillars without a clash, because help
  // looks only at the pillar name and prints that pillar's own rows. The analogs are display text
  // that goes into the help and the JSON, so one may carry flags, as "gh release edit --notes"
  // does.
  out.push_back(Pillar{"release", "releases and downloadable binary assets", "gh release", {
      live("create", "create a release for a page", "gh release create"),
      live("upload", "upload a per-platform asset", "gh release upload"),
      live("download", "download a release asset", "gh release download"),
      live("list", "list releases", "gh release list"),
      live("assets", "list a version's downloadable assets", "—"),
      live("view", "view a release", "gh release view"),
      live("notes", "set release notes", "gh release edit --notes"),
      live("edit", "edit a release's title/changelog", "gh release edit"),
      live("platform", "re-tag an asset's platform", "—"),
      live("verify", "verify an asset's integrity", "—"),
      live("delete-asset", "delete a single release asset", "gh release delete-asset"),
      live("delete", "delete a whole release (--confirm)", "gh release delete"),
  }});
  // help::maybe_handle asks for this pillar by the literal name "issue" when the first word is
  // "discussion". If the row were renamed without changing that call, pillar_text would find no
  // match and print the root help instead. The name delete-comment has 14 characters and just
  // fills the name column of a verb list.
  out.push_back(Pillar{"issue", "page issues (aka discussions)", "gh issue", {
      live("create", "open an issue", "gh issue create"),
      live("list", "list issues", "gh issue list"),
      live("view", "view an issue + replies", "gh issue view"),
      live("comment", "reply to an issue", "gh issue comment"),
      live("edit-comment", "edit one of an issue's replies", "gh issue comment --edit"),
      live("delete-comment", "delete a reply, leaving a tombstone", "gh issue comment --delete"),
      live("answer", "mark a reply as the answer", "—"),
      live("triage", "pin/lock/status/labels", "gh issue edit"),
      live("close", "close an issue (status=closed)", "gh issue close"),
      live("reopen", "reopen a closed issue", "gh issue reopen"),
      live("subscribe", "subscribe to an issue (--default to reset)", "gh issue subscribe"),
      live("mute", "mute an issue's notifications", "—"),
      live("react", "high-five an issue", "—"),
      live("edit", "edit an issue body", "gh issue edit"),
      live("delete", "delete a whole issue (--confirm)", "gh issue delete"),
  }});
  // In the root help this name is padded from 2 to 11 characters, so nine spaces and the separator
  // stand between it and its summary.
  out.push_back(Pillar{"pr", "pull requests against a page", "gh pr", {
      live("create", "propose changes", "gh pr create"),
      live("list", "list pull requests", "gh pr list"),
      live("view", "view a pull request", "gh pr view"),
      live("comment", "comment on a pull request", "gh pr comment"),
      live("merge", "merge a pull request", "gh pr merge"),
      live("close", "close a pull request", "gh pr close"),
      live("diff", "show a pull request diff", "gh pr diff"),
      live("review", "approve / request-changes", "gh pr review"),
      live("revert", "revert a merged pull request", "—"),
      live("ready", "mark a draft ready", "gh pr ready"),
      live("reopen", "reopen a closed pull request", "gh pr reopen"),
  }});
  // The verbs health and watch are also names in the meta group. The first word settles which is
  // meant: `varu-wiki page` with nothing after it prints this pillar, while `varu-wiki health`
  // matches a meta name and goes on to the parser.
  out.push_back(Pillar{"page", "page hero, visibility, stars, stats", "varu", {
      live("hero", "set the hero (or, with no flags, show its status)", "—"),
      live("visibility", "set source/releases visibility", "—"),
      live("star", "star or unstar a page", "gh repo star"),
      live("stars", "list the pages you've starred", "—"),
      live("watch", "show or set your watch state (notifications)", "gh repo subscription"),
      live("highfive", "high-five (react to) a page", "—"),
      live("stats", "page info, popularity, metadata", "—"),
      live("health", "unresolved health issues", "—"),
      live("trending", "trending pages by composite score", "—"),
      live("render", "no-chrome render URL for a page file", "—"),
  }});
  // No verb here has an analog, so the text lines end after the padded summary, with no bracket.
  out.push_back(Pillar{"discover", "search and discovery", "varu", {
      live("search", "full-text search", "—"),
      live("list", "list a section, no query needed", "—"),
      live("popular", "most popular pages", "—"),
      live("stale", "stale pages (admin)", "—"),
      live("find", "match against discovery triggers", "—"),
      live("preview", "what would surface for a query, and why", "—"),
      live("triggers", "show/manage a page's discovery triggers", "—"),
  }});
  // The verb release has the same name as a pillar. `varu-wiki shortcut release` still reaches the
  // parser, because only the first word is compared with the pillar names, and a second positional
  // rules out the pillar help.
  out.push_back(Pillar{"shortcut", "short aliases that resolve to a page", "—", {
      live("claim", "claim a shortcut for a page (first claim wins)", "—"),
      live("resolve", "show what a shortcut resolves to", "—"),
      live("list", "list every claimed shortcut", "—"),
      live("release", "release a shortcut you claimed", "—"),
  }});
  // Three names are wider than the 14-character name column: duplicate-slugs has 15,
  // materialize-repos 17 and reattribute-commits 19. Their summaries therefore start one, three
  // and five columns further right than those of the other rows.
  out.push_back(Pillar{"admin", "moderation, scoring, maintenance (superuser)", "varu", {
      live("score", "adjust a page's manual score", "—"),
      live("hard-delete", "permanently delete a page", "—"),
      live("crawl", "run the health crawler", "—"),
      live("health", "registry health metrics", "—"),
      live("duplicate-slugs", "report cross-owner slug collisions", "—"),
      live("materialize-repos", "backfill browsable repos", "—"),
      live("owners-audit", "owner attribution audit", "—"),
      live("reattribute-commits", "re-attribute publish commits", "—"),
      live("reindex", "reindex a page", "—"),
      live("lint", "lint a page for conformance", "—"),
      live("score-list", "sortable/filterable scoring dashboard", "—"),
      live("scoring", "show or set the scoring weight config", "—"),
      live("feature", "boost/suppress/clear a page's feature flag", "—"),
      live("action-log", "admin action log, optionally scoped to a page", "—"),
  }});
  // The BREADCRUMBS_AVAILABLE hint in hints/catalog.cpp builds a `breadcrumb list` command from
  // literal text, so these two names must stay in step with it. In the root help the 42-character
  // summary overruns its 38-character column and moves the bracket four columns to the right.
  out.push_back(Pillar{"breadcrumb", "third-party trail-markers on others' pages", "varu", {
      live("list", "list approved breadcrumbs on a page", "—"),
      live("post", "drop a breadcrumb (pending until approved)", "—"),
      live("approve", "approve a pending breadcrumb (owner/admin)", "—"),
      live("reject", "reject a pending breadcrumb (owner/admin)", "—"),
      live("follow", "follow a breadcrumb to boost its rank", "—"),
      live("pin", "pin a breadcrumb to the top (owner)", "—"),
  }});
  // As the last pillar, this is the last to be tried by help::suggest before the meta names, so it
  // wins a tie against any of them but loses one to the pillars above.
  out.push_back(Pillar{"family", "parent/child page families (anchor + members)", "varu", {
      live("show", "show a family's anchor and children", "—"),
      live("add-child", "add a child page to the family", "—"),
      live("remove-child", "remove a child page from the family", "—"),
      live("anchor", "set the family anchor (an existing child)", "—"),
  }});
  return out;
}

// The group has the shape of a Pillar so that the same JSON and row code can serve it, but it
// stays out of pillars() because its verbs are themselves first words, as in `varu-wiki doctor`.
// "meta" is not a command name: typed as the first word, it gets the unknown-command error.
Pillar meta() {
  // The root help pads these names to 11 characters, not 14: self-update fits exactly, while
  // notifications has 13 and shifts its summary by two columns. A name added here also becomes a
  // candidate for suggestions and is let through to the parser, so the parser has to know it.
  return Pillar{"meta", "cross-cutting verbs", "gh", {
      live("whoami", "print the current user/auth context", "gh api user"),
      live("auth", "get/set the API token", "gh auth"),
      live("config", "registry URL, token, insecure TLS", "git config"),
      live("alias", "define local command shortcuts", "gh alias"),
      live("secret", "manage a page's secrets (write-only)", "gh secret"),
      live("api", "raw authenticated API request", "gh api"),
      live("doctor", "diagnose setup + connectivity", "—"),
      live("health", "registry health", "GET /health"),
      live("skills", "install/list/remove AI agent skills", "—"),
      live("self-update", "update to the latest published binary", "gh extension upgrade"),
      live("status", "open-work rollup across the wiki", "gh status"),
      live("watch", "show/set a page's notification watch (--all/--ignore/--default)", "gh repo subscription"),
      live("notifications", "show/set your account-wide notification default (--default/--clear)", "gh api user/notifications"),
  }};
}

}  // namespace help::model

namespace help::model {

// Whatever is not Live reads as "pending", so a further enumerator would be reported that way
// until it gets its own case.
const char* avail_text(VerbAvail avail) { return avail == VerbAvail::Live ? "live" : "pending"; }

// ordered_json keeps keys in the order they are first assigned, so the order of these statements
// is the order in the output.
nlohmann::ordered_json Verb::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["summary"] = summary;
  j["analog"] = analog;
  j["avail"] = avail_text(avail);
  return j;
}

nlohmann::ordered_json Pillar::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["summary"] = summary;
  j["analog"] = analog;
  // Set before the loop so that a pillar without verbs gives an empty array; otherwise the key
  // would be missing.
  j["verbs"] = nlohmann::ordered_json::array();
  for (const Verb& v : verbs) j["verbs"].push_back(v.to_json());
  return j;
}

}  // namespace help::model
