/*
 * Builds hints from counts, flags and JSON that the caller passes in. The functions share no state
 * and can be called in any order. Apart from whoami_context, which always produces a hint, they
 * return nothing when their condition does not hold. The helpers first_array and first_count look
 * under several key names, so answers of different shapes can go through the same function. The
 * results are plain values: a message, in many cases an action and a command to run, and sometimes
 * a data object holding the raw numbers or names behind the message.
 */
#include "hints/context.hpp"

#include <vector>

#include "core/json_fields.hpp"

namespace hints::catalog {

namespace fields = core::fields;

namespace {

using fields::get;

// Fills the place of the page reference in a suggested command when the caller has none, so the
// command keeps its shape and the user can see what to replace.
const char* const PLACEHOLDER = "<owner>/<slug>";
// Limit on the entries spelled out in a deprecation message. The count at the start of that
// message comes from the full list, so ten deprecated results are still announced as 10 when only
// eight are listed.
constexpr std::size_t SHOWN_LINES = 8;
constexpr std::size_t REASON_CHARS = 60;

// The order of the keys is their priority, and a key whose value is not an array is passed over
// rather than ending the search. A body that is itself an array is the last resort. The result
// points into the body, so it must not outlive it.
const json* first_array(const json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const json* v = get(body, key);
    if (v != nullptr && v->is_array()) return v;
  }
  return body.is_array() ? &body : nullptr;
}

// Search answers only. truncated_list uses a longer set of keys because it also covers
// discussions, pull requests and versions.
const json* result_list(const json& body) { return first_array(body, {"results", "pages", "items"}); }

// Takes the first key that holds a non-negative integer, so a negative or non-numeric value under
// an earlier key does not hide a good one further on. Zero counts as found and stops the search.
std::optional<std::uint64_t> first_count(const json& value, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto n = fields::non_negative_integer(get(value, key))) return n;
  return std::nullopt;
}

// A deprecation text counts only when it holds something besides white space.
std::optional<std::string> deprecation(const json& entry, const char* key) {
  auto reason = fields::text(&entry, key);
  if (!reason || !fields::has_non_space(*reason)) return std::nullopt;
  return fields::first_chars(*reason, REASON_CHARS);
}

// Keeps an entry in the list under "?" when its name is not a string, since get<std::string>()
// throws on any other JSON type.
std::string text_or_unknown(const json& value) { return value.is_string() ? value.get<std::string>() : "?"; }

}  // namespace

std::optional<Hint> empty_repo(const std::string& reference, std::uint64_t file_count) {
  if (file_count != 0) return std::nullopt;
  return Hint::info("NEXT_STEP", reference + " has no files yet (empty repo)")
      .with_action("add your first file and push it")
      .with_cmd("varu-wiki repo push " + reference + " --files README.md -m \"initial commit\"");
}

// A missing field, a value that is not an object and an empty object all count as "no
// dependencies". One declared entry is enough to silence the hint; its name and version are not
// checked here.
std::optional<Hint> declare_deps(const json& manifest, const std::string& package_type) {
  if (package_type != "app" && package_type != "bootstrap") return std::nullopt;
  const json* deps = get(manifest, "dependencies");
  if (deps != nullptr && deps->is_object() && !deps->empty()) return std::nullopt;
  return Hint::info("DECLARE_DEPS",
                    "dependencies is empty {}. If this package needs other wiki packages, declare each as an "
                    "owner-qualified \"<owner>/<slug>\": \"<version>\" -- the deps linter only catches code "
                    "imports (not tool/runtime or wiki-package deps), and this is the field AIs forget most. "
                    "If it is genuinely standalone, {} is correct.")
      .with_action("fill in dependencies in package.json (owner-qualified), or confirm it's standalone");
}

std::optional<Hint> skill_layout(std::uint64_t user, std::uint64_t dev, std::uint64_t publish,
                                 const std::optional<std::string>& reference) {
  // With no skills of any kind there is no layout to describe.
  if (user == 0 && dev == 0 && publish == 0) return std::nullopt;
  Hint h;
  // Example: user 2, dev 1, publish 0 reports 2 shipped and 1 dev + 0 publish kept out, and the
  // command pushes only "dev-skills". A directory is named only when its count is above zero, so
  // the command does not ask for one without skills.
  if (dev > 0 || publish > 0) {
    std::vector<std::string> dirs;
    if (dev > 0) dirs.push_back("dev-skills");
    if (publish > 0) dirs.push_back("publish-skills");
    h = Hint::info("SKILL_LAYOUT", "shipped " + std::to_string(user) + " user skill(s); kept " +
                                       std::to_string(dev) + " dev + " + std::to_string(publish) +
                                       " publish skill(s) out of the install tarball (source-only)")
            .with_action(
                "dev-skills/ + publish-skills/ are SOURCE: they reach the wiki only via a source push (the git "
                "repo / Files tab), never the tarball, and publish does not push them. Push them so the page's "
                "Skills tab shows them:")
            .with_cmd("varu-wiki repo push " + reference.value_or(PLACEHOLDER) + " --files " +
                      fields::join(dirs, " ") + " -m \"add dev/publish skills\"");
  } else {
    // Reached only with at least one user skill, because the case of three zeros has already
    // returned.
    h = Hint::info("SKILL_LAYOUT", "shipped " + std::to_string(user) + " user skill(s) in the install tarball")
            .with_action(
                "build/debug/test skills go in dev-skills/, app->wiki publish skills in publish-skills/ -- both "
                "are auto-excluded from the tarball and belong in the source repo (repo push), so you don't "
                "ship them to every install");
  }
  // Set after both branches, since each of them assigns a whole new Hint to h and would wipe data
  // stored earlier.
  h.data = json{{"user", user}, {"dev", dev}, {"publish", publish}};
  return h;
}

// The flags are appended to command_line as it stands, so the caller must pass a command that can
// take more options at its end. Example: 20 results with a total of 57 give "showing 20 of 57" and
// a command ending in "--limit 57 --json".
std::optional<Hint> truncated_list(const json& body, const std::string& command_line) {
  const json* list = first_array(body, {"results", "pages", "items", "discussions", "prs", "versions"});
  if (list == nullptr) return std::nullopt;
  std::uint64_t shown = list->size();
  auto total = first_count(body, {"total", "total_count", "count", "matched"});
  // Without a total there is no way to tell that the list was cut. A total equal to or below the
  // number shown means nothing is left to fetch.
  if (!total || shown >= *total) return std::nullopt;
  Hint h = Hint::info("TRUNCATED_LIST", "showing " + std::to_string(shown) + " of " + std::to_string(*total))
               .with_action("re-run with a higher --limit and --json to get the full set")
               .with_cmd(command_line + " --limit " + std::to_string(*total) + " --json");
  h.data = json{{"shown", shown}, {"total", *total}};
  return h;
}

// Accepts organisations as plain strings or as objects, even mixed in one array. Items that yield
// no name are dropped, so the number in the message counts the usable names and not the items
// received.
Hint whoami_context(const std::optional<std::string>& login, const json& orgs) {
  std::vector<std::string> names;
  if (orgs.is_array()) {
    for (const json& item : orgs) {
      std::optional<std::string> name;
      if (item.is_string()) {
        name = item.get<std::string>();
      } else if (item.is_object()) {
        // The keys are tried in order of preference, and the assignment inside the condition keeps
        // the first text found.
        for (const char* key : {"name", "handle", "slug"})
          if ((name = fields::text(&item, key))) break;
      }
      if (name && !name->empty()) names.push_back(*name);
    }
  }
  std::string user = login.value_or("you");
  Hint h;
  if (!names.empty()) {
    h = Hint::info("WHOAMI_CONTEXT", "authenticated as " + user + "; member of " + std::to_string(names.size()) +
                                         " org(s): " + fields::join(names, ", "))
            .with_action("publish or own pages under one with --org <name>");
  } else {
    h = Hint::info("WHOAMI_CONTEXT", "authenticated as " + user + "; no org memberships");
  }
  // Present in both branches: "orgs" is an empty array when there are no memberships, so a reader
  // of the data need not handle a missing key.
  h.data = json{{"orgs", names}};
  return h;
}

// Meant for the start of a page's discussions: a number of 0 or 1 lets the hint through, 2 or more
// suppresses it. When no number can be found at all, the hint is shown.
std::optional<Hint> discussion_image(const json& body) {
  const json* subject = get(body, "discussion");
  if (subject == nullptr) subject = &body;
  auto number = first_count(*subject, {"number", "discussion_number", "seq", "index"});
  // The counts on the body are consulted only when the discussion itself carries no number. If
  // they came first, a total could override the discussion's own position.
  if (!number) number = first_count(body, {"page_discussion_count", "discussion_count", "count", "total"});
  if (number && *number > 1) return std::nullopt;
  return Hint::info("AFFORDANCE_REVEAL", "you can attach a screenshot to an issue or reply with --image")
      .with_action("screenshots make a report land; add one when it helps")
      .with_cmd("varu-wiki issue comment <id> -b \"...\" --image <path>");
}

// Both tests are needed: a later publish creates nothing new, and when an org was given the page
// is not a personal one.
std::optional<Hint> ownership_context(const std::string& owner, const std::string& slug, bool first_publish,
                                      bool org_given) {
  if (!first_publish || org_given) return std::nullopt;
  return Hint::info("OWNERSHIP_CONTEXT", "created under " + owner + "/ (personal): only you can edit it")
      .with_action("if others will collaborate, create or transfer it under an org")
      .with_cmd("varu-wiki repo transfer " + owner + "/" + slug + " --to-org <org>");
}

std::optional<Hint> app_skill_location(const std::string& slug, const std::optional<std::string>& package_type,
                                       bool first_publish) {
  // An absent package type compares unequal to "skill", so an unknown type also gives no hint.
  if (package_type != "skill" || !first_publish) return std::nullopt;
  return Hint::info("APP_SKILL_LOCATION",
                    "published a STANDALONE skill package. If '" + slug +
                        "' is a skill FOR a specific app you're building, it belongs in that app's repo as skills/" +
                        slug +
                        "/SKILL.md (it ships with the app) -- not as its own package. Standalone skill packages "
                        "are only for reusable, cross-app skills (e.g. team/search).")
      .with_action(
          "app skill -> add it to <app>/skills/<name>/SKILL.md and remove this package; reusable cross-app skill "
          "-> keep this");
}

std::optional<Hint> search_sort_reveal(const json& body, bool had_sort) {
  if (had_sort) return std::nullopt;
  const json* list = result_list(body);
  // With fewer than three results, a different order would tell the user little.
  if (list == nullptr || list->size() < 3) return std::nullopt;
  return Hint::info("SORT_OPTIONS", "ranked by relevance (best text match); you can re-order the results")
      .with_action(
          "--sort installs = most-adopted first (popularity/trust; rows show installs_30d); --sort recent = "
          "newest / last-updated first. Compose with --limit for a top-N.")
      .with_cmd("varu-wiki discover search -q <q> --sort installs");
}

// Goes over the whole list before building anything, so one hint covers all deprecated results
// instead of one hint each.
std::optional<Hint> search_deprecated_reveal(const json& body) {
  const json* list = result_list(body);
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  for (const json& entry : *list) {
    auto reason = deprecation(entry, "latest_deprecated");
    if (!reason) continue;
    std::string name = "?";
    // "name" is tried only when the entry has no "slug"; a slug that is not a string shows as "?".
    // With owner "team", slug "search" and reason "use find", the line reads "team/search (use
    // find)".
    if (const json* slug = get(entry, "slug")) name = text_or_unknown(*slug);
    else if (const json* n = get(entry, "name")) name = text_or_unknown(*n);
    auto owner = fields::text(&entry, "owner");
    std::string label = owner ? *owner + "/" + name : name;
    lines.push_back(label + " (" + *reason + ")");
  }
  if (lines.empty()) return std::nullopt;
  return Hint::warn("DEPRECATED_IN_RESULTS", std::to_string(lines.size()) +
                                                 " result(s) have a DEPRECATED latest release: " +
                                                 fields::join(lines, "; ", SHOWN_LINES))
      .with_action("prefer a maintained alternative; `varu-wiki pkg info <ref>` shows the deprecation + version history");
}

// Reads only the "versions" array, with no fallback to a bare array, and looks for the reason
// under "deprecated", where search results use "latest_deprecated".
std::optional<Hint> changelog_deprecated_reveal(const json& body) {
  const json* versions = get(body, "versions");
  if (versions == nullptr || !versions->is_array()) return std::nullopt;
  std::vector<std::string> lines;
  for (const json& entry : *versions) {
    auto reason = deprecation(entry, "deprecated");
    if (!reason) continue;
    lines.push_back(fields::text(&entry, "version").value_or("?") + " (" + *reason + ")");
  }
  if (lines.empty()) return std::nullopt;
  return Hint::warn("DEPRECATED_IN_RESULTS", std::to_string(lines.size()) + " listed version(s) are DEPRECATED: " +
                                                 fields::join(lines, "; ", SHOWN_LINES));
}

}  // namespace hints::catalog
