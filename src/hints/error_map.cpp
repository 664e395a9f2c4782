/*
 * Turns failures into hints, from either a client-side error text or the registry's HTTP status
 * and JSON body. from_error matches phrases in the text. from_response prefers the body's "code":
 * two codes have their own builders, the others go to from_server_code, and a code not known there
 * gets a general hint built from the body. The HTTP status is used when there is no code, or
 * beside an unknown code for a few statuses. The server's own "hint" and "error" texts fill what
 * is left. There is no shared state, but the order of the tests decides which hint wins.
 */
#include "hints/error_map.hpp"

#include <algorithm>
#include <cctype>

#include "core/json_fields.hpp"

namespace hints::error_map {

namespace fields = core::fields;

namespace {

using fields::get;

Hint network_hint() {
  return Hint::error("NETWORK", "could not reach the registry")
      .with_action("check connectivity and the VARU_ZIDO_REGISTRY value")
      .with_cmd("varu-wiki doctor");
}

// Treats an empty string like a missing value, so that callers fall back to their general wording
// instead of printing a pair of empty quotes.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// owner/slug when both are there, else the slug, else the fallback.
std::string target(const json* details, const std::string& fallback) {
  auto owner = scalar(details, "owner");
  auto slug = scalar(details, "slug");
  if (owner && slug) return *owner + "/" + *slug;
  if (slug) return *slug;
  return fallback;
}

// Takes both arguments by value and moves them, so a finished hint can be handed over and returned
// with its data in one expression.
Hint with_data(Hint hint, json data) {
  hint.data = std::move(data);
  return hint;
}

// Last resort of from_server_code: a code without an entry of its own still gets a useful hint
// when its details list the allowed values. Without such a list it returns nothing, which lets
// from_response treat the code as unlisted.
std::optional<Hint> other_code(const std::string& code, const json* details) {
  if (details == nullptr) return std::nullopt;
  auto allowed = string_list(get(details, "allowed"));
  if (!allowed) return std::nullopt;
  // The rfind call with position 0 is a prefix test. Example: BAD_SORT_ORDER loses "BAD_" and
  // becomes "sort order", giving "not a valid sort order"; a code without the prefix is used
  // whole.
  std::string label = code.rfind("BAD_", 0) == 0 ? code.substr(4) : code;
  for (char& c : label) {
    if (c == '_') c = ' ';
    else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return Hint::error(code, "not a valid " + label).with_action("use one of: " + *allowed);
}

Hint secret_detected(const json& body) {
  const json* hits = get(get(body, "data"), "hits");
  // A value of another type is treated as absent, so the loop below is skipped and the data
  // carries null instead of something that is not a list.
  if (hits != nullptr && !hits->is_array()) hits = nullptr;
  std::vector<std::string> texts;
  if (hits != nullptr) {
    for (const json& hit : *hits) {
      std::string name = fields::text(&hit, "name").value_or("secret");
      std::string path = fields::text(&hit, "path").value_or("?");
      std::string line;
      const json* l = get(hit, "line");
      if (auto n = fields::non_negative_integer(l)) line = std::to_string(*n);
      else if (l != nullptr && l->is_string()) line = l->get<std::string>();
      texts.push_back(line.empty() ? name + " in " + path : name + " at " + path + ":" + line);
    }
  }
  Hint h = Hint::error("SECRET_DETECTED", "publish blocked: " + std::to_string(texts.size()) +
                                              " secret(s) detected in committed files: " +
                                              fields::join(texts, "; "))
               .with_action(
                   "remove the secret(s) from the files. If it is a genuine false positive: add an "
                   "`varu-wiki-publish: allow-secret` comment in the file, or re-publish with "
                   "--allow-secret");
  // Passes the server's hits on unchanged, including fields that the message does not use.
  h.data = json{{"hits", hits != nullptr ? *hits : json(nullptr)}};
  return h;
}

// Reads "dependents" and "version" from the top level of the body, unlike secret_detected, which
// looks inside "data".
Hint has_dependents(const json& body) {
  std::vector<std::string> deps = fields::strings(get(body, "dependents"));
  auto version = fields::text(&body, "version");
  std::string version_part = version ? "@" + *version : "";
  // The 10 here must match the limit given to join below. With 13 dependents the message lists 10
  // and adds "(+3 more)". The comparison also guards the subtraction, which is unsigned and would
  // wrap for a shorter list.
  std::string more = deps.size() > 10 ? " (+" + std::to_string(deps.size() - 10) + " more)" : "";
  Hint h = Hint::error("HAS_DEPENDENTS", "cannot unpublish" + version_part + ": " +
                                             std::to_string(deps.size()) +
                                             " package(s) depend on it -- unpublishing would break them: " +
                                             fields::join(deps, ", ", 10) + more)
               .with_action(
                   "deprecate this version instead (keeps existing installs resolving), or re-run the "
                   "delete with --force to unpublish anyway and break the dependents");
  // Holds the full list, including the names the message leaves out.
  h.data = json{{"dependents", deps}};
  return h;
}

// The action comes from the most specific source available: the accepted fields, then the one
// field at fault, then the server's free text. Example: field "limit" with expected "a number"
// gives "limit expects a number".
Hint unlisted_code(const std::string& code, const json& body, const std::optional<std::string>& error_text) {
  Hint h = Hint::error(code, error_text.value_or("the registry rejected the request"));
  if (const json* data = get(body, "data")) {
    if (auto accepts = string_list(get(data, "accepts"))) {
      h.action = "send at least one of: " + *accepts;
    } else if (auto field = fields::text(data, "field")) {
      auto expected = fields::text(data, "expected");
      h.action = expected ? *field + " expects " + *expected : "check the value of " + *field;
    }
  }
  // The server's text is used only when "data" gave no action, and a text of nothing but white
  // space leaves the action unset.
  if (!h.action) {
    if (auto hint = fields::text(&body, "hint")) {
      std::string trimmed = fields::trim_unicode(*hint);
      if (!trimmed.empty()) h.action = trimmed;
    }
  }
  return h;
}

// The owners that share a bare page name, when the answer lists them.
std::optional<std::vector<std::string>> conflict_owners(const json& body) {
  // "existing_owners" is looked up only when "owners" is not found. The caller relies on the
  // difference between no list, which makes a 409 a general conflict, and a list, which makes it
  // an ambiguous name.
  const json* value = get(body, "owners");
  if (value == nullptr) value = get(body, "existing_owners");
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> owners;
  for (const json& item : *value) {
    // An owner may be a plain string or an object with an "owner" text; other items are skipped.
    if (item.is_string()) owners.push_back(item.get<std::string>());
    else if (auto owner = fields::text(&item, "owner")) owners.push_back(*owner);
  }
  return owners;
}

// Used when the body's code did not settle the matter. For 403, 404, 413 and a general 409 the
// server's error text replaces the built-in message, while 401, 429 and the 5xx range keep fixed
// wording. A status not covered here gives nothing.
std::optional<Hint> status_hint(std::uint16_t status, const json& body,
                                const std::optional<std::string>& error_text) {
  switch (status) {
    case 401:
      return Hint::error("NOT_AUTHENTICATED", "the registry rejected the request: no valid token")
          .with_action(
              "inside an Varu container the token is read from /var/run/varu/api-key automatically; "
              "otherwise set one explicitly")
          .with_cmd("varu-wiki auth token --set <TOKEN>");
    case 403:
      return Hint::error("FORBIDDEN", error_text.value_or("you do not have permission for this resource"))
          .with_action("check that your token's user owns or can manage the target, or is an org member");
    case 404:
      return Hint::warn("NOT_FOUND", error_text.value_or("the resource was not found"))
          .with_action("verify the owner/slug, or search for it")
          .with_cmd("varu-wiki discover search -q <term>");
    case 409:
      // The same status covers two situations, and only a list of owners in the body tells them
      // apart, so this test comes before the general conflict.
      if (auto owners = conflict_owners(body)) {
        Hint h = Hint::error("AMBIGUOUS_BARE_SLUG",
                             "the bare slug is owned by multiple owners: " + fields::join(*owners, ", "))
                     .with_action("re-run with the owner-qualified form <owner>/<slug>");
        h.data = json{{"owners", *owners}};
        return h;
      }
      return Hint::error("CONFLICT", error_text.value_or("the request conflicts with current state"));
    case 413:
      return Hint::error("PAYLOAD_TOO_LARGE", error_text.value_or("the upload exceeds the server size limit"))
          .with_action("image attachments cap at 10 MB; shrink or re-encode the file");
    case 429:
      return Hint::warn("RATE_LIMITED", "rate limit exceeded").with_action("slow down and retry shortly");
    default:
      break;
  }
  if (status >= 500 && status <= 599)
    return Hint::error("REGISTRY_UNAVAILABLE",
                       "registry returned " + std::to_string(status) + "; it may be down or restarting")
        .with_action("retry in a moment");
  return std::nullopt;
}

}  // namespace

// Works on the wording of the error alone, by case-sensitive substring search, so changing the
// client's messages can silently change the hints. The first match wins, and text that matches
// nothing gives an empty list.
Hints from_error(const std::string& text) {
  auto has = [&](const char* needle) { return text.find(needle) != std::string::npos; };
  if (has("returned 401"))
    return {Hint::error("NOT_AUTHENTICATED", "no valid token for the registry")
                .with_cmd("varu-wiki auth token --set <TOKEN>")};
  if (has("returned 429")) return {Hint::warn("RATE_LIMITED", "rate limit exceeded; retry shortly")};
  // The client's own words for a read given up on: the registry answered the
  // connection and took the request, so connectivity is not what to check.
  if (has("the transfer stalled:"))
    return {Hint::error("TRANSFER_STALLED", "the registry took the request, but its answer stalled")
                .with_action("retry in a moment; a registry that keeps stalling may be overloaded")
                .with_cmd("varu-wiki health")};
  // These words are broad, so this test has to stay behind the specific ones above. A text that
  // mentions both "returned 429" and "connect" must be reported as rate limiting, not as a network
  // problem.
  if (has("DNS") || has("connect") || has("timed out") || has("reach")) {
    // A skill's files come from the code-hosting service, not the registry:
    // the hint names the download that failed.
    if (text.starts_with("fetching ") && has("/SKILL.md"))
      return {Hint::error("NETWORK", "could not download the skill's files")
                  .with_action("check connectivity to the host named in the error; the registry was not asked")};
    return {network_hint()};
  }
  return {};
}

// The result can hold more than one hint, the most specific first. Example: a 404 without a code
// but with a "hint" text gives NOT_FOUND followed by SERVER_HINT.
Hints from_response(std::uint16_t http_status, const json& body) {
  std::optional<std::string> error_text = fields::text(&body, "error");
  Hints out;
  if (auto code = fields::text(&body, "code")) {
    // These two need the whole body, while from_server_code receives only its "data" part, so they
    // are handled before it.
    if (*code == "SECRET_DETECTED") return {secret_detected(body)};
    if (*code == "HAS_DEPENDENTS") return {has_dependents(body)};
    // A hint from the table stands alone: neither the HTTP status nor the server's own "hint" text
    // adds to it.
    if (auto listed = from_server_code(*code, get(body, "data"))) return {std::move(*listed)};
    out.push_back(unlisted_code(*code, body, error_text));
    // For an unknown code, only these three statuses add their own hint, because signing in,
    // permissions or waiting is advice that holds whatever the code says. With any other status, a
    // 503 for instance, the code's hint is returned by itself.
    if (http_status != 401 && http_status != 403 && http_status != 429) return out;
  }
  if (auto h = status_hint(http_status, body, error_text)) out.push_back(std::move(*h));
  if (auto hint = fields::text(&body, "hint")) {
    // unlisted_code may already have used the server's text as its action; this comparison keeps
    // the same sentence from appearing twice.
    bool already = std::any_of(out.begin(), out.end(), [&](const Hint& h) { return h.action == *hint; });
    if (!already) out.push_back(Hint::info("SERVER_HINT", *hint));
  } else if (out.empty() && error_text) {
    // The bare error text is used only when nothing else produced a hint, since the other hints
    // may already include it. Example: status 400 with just an "error" text ends here.
    out.push_back(Hint::error("REQUEST_REJECTED", *error_text));
  }
  return out;
}

std::optional<std::string> scalar(const json* details, const std::string& key) {
  return fields::scalar_text(get(details, key));
}

// An empty list gives nothing rather than an empty string, so callers can test the result once and
// never print "use one of:" with nothing after it.
std::optional<std::string> string_list(const json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::string joined = fields::join(fields::strings(value), ", ");
  if (joined.empty()) return std::nullopt;
  return joined;
}

// A chain of independent tests in which the first matching code returns. `details` is the body's
// "data" and may be null, so values are read through the small helpers below, and the wording has
// to work without them.
std::optional<Hint> from_server_code(const std::string& code, const json* details) {
  auto sc = [&](const char* key) { return scalar(details, key); };
  // Missing parts become placeholders, so a suggested command still shows where the owner and slug
  // belong.
  auto owner = [&] { return sc("owner").value_or("<owner>"); };
  auto slug = [&] { return sc("slug").value_or("<slug>"); };

  if (code == "NO_HERO")
    return Hint::warn(code, "no hero is set on this page")
        .with_action("set one: page hero <ref> --headline \"...\" --subhead \"...\" --screenshot docs/shot.png");
  if (code == "HERO_REQUIRED")
    return Hint::error(code,
                       "this package needs a hero (billboard headline + subhead + screenshot; "
                       "headline/subhead >= 4 chars)")
        .with_action("declare a hero in package.json, or set it with `varu-wiki page hero`");
  if (code == "BAD_SINCE") {
    // An empty value selects the general sentence. Example: since "1.x" gives "'1.x' is not a
    // valid semver for `since`".
    auto since = non_empty(sc("since"));
    return Hint::error(code, since ? "'" + *since + "' is not a valid semver for `since`"
                                   : "the `since` value is not a valid semver")
        .with_action("pass a valid semver (e.g. --since 1.0.14); it need not be a published version, but it must parse");
  }
  if (code == "BAD_VOUCH")
    return Hint::error(code, "the build vouch sha256 must be 64 hex characters")
        .with_action("recompute the artifact's sha256 (lowercase hex digest) and retry");
  if (code == "BAD_WEIGHT") {
    // The name of the weight is taken from "key" first and from "weight" only if that is missing;
    // emptiness is checked once, after the choice.
    auto weight = sc("key");
    if (!weight) weight = sc("weight");
    weight = non_empty(weight);
    return Hint::error(code, weight ? "scoring weight '" + *weight + "' must be a number"
                                    : "a scoring weight must be a number")
        .with_action("pass numeric weights, e.g. admin scoring --set stars=3 installs=5");
  }
  if (code == "BAD_SECRET_NAME")
    return Hint::error(code, "secret name must match [A-Za-z_][A-Za-z0-9_]* and be at most 128 chars")
        .with_action("rename it (letters/digits/underscore, not starting with a digit)");
  if (code == "SECRETS_CAP")
    return Hint::warn(code, "this page is at its secrets cap (100)")
        .with_action("remove a secret before adding another (secret rm <ref> <name>)");
  if (code == "SECRET_TOO_LARGE")
    return Hint::error(code, "the secret value exceeds the 64KB limit")
        .with_action("store a smaller value or a reference to it");
  if (code == "SECRET_NOT_FOUND") {
    auto name = non_empty(sc("name"));
    return Hint::error(code, name ? "no secret named '" + *name + "' on this page"
                                  : "no secret by that name on this page")
        .with_action("list the page's secrets: secret list <ref>");
  }
  if (code == "TRIGGERS_CAP") {
    auto max = sc("max");
    return Hint::warn(code, "this page is at its discovery-trigger cap" + (max ? " (" + *max + ")" : std::string()))
        .with_action("remove some triggers before adding more (discover triggers <ref> --remove <trigger>)");
  }
  // A 429 that carries this code ends here instead of in status_hint, so it can name the waiting
  // time: retry_after "30" becomes "wait 30s and retry".
  if (code == "RATE_LIMITED") {
    auto wait = sc("retry_after");
    return Hint::warn(code, "rate limit exceeded")
        .with_action(wait ? "wait " + *wait + "s and retry" : "slow down and retry shortly");
  }
  if (code == "NOTHING_TO_EDIT")
    return Hint::warn(code, "no changes were provided, so nothing was updated")
        .with_action("pass at least one field to change");
  if (code == "PR_IS_DRAFT")
    return Hint::warn("DRAFT_BLOCKS_MERGE", "this PR is a draft; drafts cannot be merged")
        .with_action("mark it ready, then merge")
        .with_cmd("varu-wiki pr ready " + sc("pr_id").value_or("<id>"));
  if (code == "FORK_EXISTS") {
    std::string where = owner() + "/" + slug();
    return Hint::warn(code, "you already have a fork at " + where)
        .with_action("edit it, or open it when ready: page visibility " + where + " public");
  }
  if (code == "FORK_SAME_OWNER")
    return Hint::warn(code, "you already own the source " + owner() + "/" + slug() + "; no fork needed")
        .with_action("edit it directly, or open a PR with your change");
  if (code == "RENAME_EXISTS")
    return Hint::error(code, "a page already exists at " + target(details, "that slug"))
        .with_action("choose a different target slug");
  if (code == "PAGE_NOT_FOUND")
    return Hint::error(code, "no such page " + target(details, "that page") + ", or you don't have access to it")
        .with_action("double-check the owner/slug; if it is private you may need manage access");
  if (code == "RELEASE_NOT_FOUND") {
    std::string page = target(details, "that page");
    return Hint::error(code, "no release " + sc("version").value_or("that version") + " on " + page)
        .with_action("list the existing releases")
        .with_cmd("varu-wiki release list " + page);
  }
  if (code == "VERSION_EXISTS")
    return Hint::error(code, slug() + "@" + sc("version").value_or("") + " is already published")
        .with_action("bump the version, then re-publish")
        .with_cmd("varu-wiki pkg version patch");
  if (code == "DEP_NOT_QUALIFIED") {
    // Example: ref "search" gives the action "write it as <owner>/search". The owner stays a
    // placeholder because the details are read only for the bare name.
    std::string dep = sc("ref").value_or("<dep>");
    return Hint::error(code, "dependency '" + dep + "' must be owner-qualified")
        .with_action("write it as <owner>/" + dep + " (slugs are per-owner)");
  }
  // The example in the action uses the first owner listed: slug "wiki" with owners "team-a" and
  // "team-b" suggests team-a/wiki. The emptiness test must come first, as front() on an empty
  // vector is undefined behaviour.
  if (code == "AMBIGUOUS_SLUG") {
    std::string s = slug();
    std::vector<std::string> owners = fields::strings(get(details, "owners"));
    Hint h = Hint::error(code, "'" + s + "' exists under multiple owners: " + fields::join(owners, ", "))
                 .with_action(owners.empty() ? "re-run with the owner-qualified form <owner>/<slug>"
                                             : "re-run owner-qualified, e.g. " + owners.front() + "/" + s);
    return with_data(std::move(h), json{{"slug", s}, {"owners", owners}});
  }
  if (code == "HARD_DELETE_NEEDS_CONFIRM")
    return Hint::warn(code, "hard-deleting a released page needs explicit confirmation")
        .with_cmd("varu-wiki repo delete " + owner() + "/" + slug() + " --confirm --hard");
  if (code == "BAD_FEATURE_ACTION")
    return Hint::error(code, "invalid feature action '" + sc("action").value_or("") + "'")
        .with_action("use boost, suppress, or clear");
  if (code == "DISCOVERY_REQUIRED") {
    // The missing fields are named only when the server lists them; otherwise the message stops at
    // the general statement.
    std::string missing = fields::join(fields::strings(get(details, "missing")), ", ");
    return Hint::error(code, missing.empty()
                                 ? "publishing this app/skill needs discovery metadata"
                                 : "publishing this app/skill needs discovery metadata; missing: " + missing)
        .with_action(
            "add to package.json: discovery_triggers (a few short user phrasings), discovery_pitch (one "
            "line), and sample_prompts ([{ label, prompt }]); run `varu-wiki pkg lint` to check");
  }
  // The child's name is quoted when known, but the command keeps placeholders for both names
  // because the parent is not read from the details.
  if (code == "NOT_A_FAMILY_CHILD") {
    auto child = non_empty(sc("child"));
    return Hint::error(code, child ? "'" + *child + "' is not a child of this family yet"
                                   : "the anchor must be a child of this family first")
        .with_action("add it as a child before anchoring")
        .with_cmd("varu-wiki family add-child <parent> <child>");
  }
  if (code == "BAD_ATTACHMENT_TYPE") {
    auto ext = non_empty(sc("ext"));
    const json* allowed = get(details, "allowed");
    // The server's list takes precedence, and the fixed one applies only when "allowed" is absent
    // or not an array. This entry must stay ahead of other_code, which would also accept the
    // "allowed" list but lose the file extension and the note on SVG.
    std::string kinds = allowed != nullptr && allowed->is_array() ? fields::join(fields::strings(allowed), ", ")
                                                                  : "png, jpg, jpeg, webp, gif";
    return Hint::error(code, ext ? "'." + *ext + "' is not an allowed image attachment"
                                 : "that file type is not an allowed image attachment")
        .with_action("attach one of: " + kinds + " (SVG is rejected as scriptable)");
  }
  return other_code(code, details);
}

}  // namespace hints::error_map
