// Titles, license, the external UI linter, discovery keys and the wording of
// skills that ship to every user.

#include <algorithm>

#include "core/json_read.hpp"
#include "core/lint/chosen.hpp"
#include "core/lint/detail.hpp"
#include "core/process.hpp"
#include "util/error.hpp"

namespace core::lint {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// An absent key (null), a value of another type and a string that trims to nothing all count as
// blank.
bool non_blank_string(const json* v) {
  return v && v->is_string() && !core::text::trim(v->get_ref<const std::string&>()).empty();
}

}  // namespace

// The word is lowercased before the lookup, so "USB", "Usb" and "usb" all give "USB". A key added
// to the table must therefore be lower case, or it can never match.
std::string humanize_token(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> initialisms[] = {
      {"ui", "UI"},   {"ai", "AI"},   {"3d", "3D"},   {"io", "IO"},   {"usb", "USB"},       {"eda", "EDA"},
      {"pcb", "PCB"}, {"lbr", "Library"}, {"cli", "CLI"}, {"api", "API"}, {"hmi", "HMI"}, {"varu", "Varu"},
      {"kicad", "KiCad"},
  };
  std::string w = lower(word);
  for (const auto& [k, v] : initialisms)
    if (w == k) return std::string(v);
  return upper_first(w);
}

std::string humanize_title(std::string_view slug) {
  std::string out;
  size_t start = 0;
  // The index runs one past the end so that the last word is flushed without a separator after it;
  // the size test must come first to keep slug[i] in range. For "usb--3d", the word "usb" is
  // flushed at 3, the second dash at 4 finds i equal to start and adds nothing, and "3d" is
  // flushed at 7, giving "USB 3D".
  for (size_t i = 0; i <= slug.size(); ++i) {
    if (i < slug.size() && slug[i] != '-' && slug[i] != '_' && slug[i] != ' ') continue;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += humanize_token(slug.substr(start, i - start));
    }
    start = i + 1;
  }
  return out;
}

// Tags are compared trimmed and in lower case, and entries that are not strings are passed over.
// No tags, or none that speaks of licensing, gives nullopt, which keeps both license rules silent.
std::optional<LicenseTag> license_tag(const core::manifest::Manifest& manifest) {
  const json* tags = get(manifest.value, "tags");
  if (!tags || !tags->is_array() || tags->empty()) return std::nullopt;
  bool open = false, closed = false;
  for (const auto& t : *tags) {
    if (!t.is_string()) continue;
    std::string w = lower(core::text::trim(t.get_ref<const std::string&>()));
    if (w == "oss" || w == "opensource" || w == "open-source") open = true;
    if (w == "proprietary" || w == "closedsource" || w == "closed-source") closed = true;
  }
  // Closed wins when both kinds of tag are present, so such a package is never told to publish its
  // source or to add a LICENSE file.
  if (closed) return LicenseTag::Closed;
  if (open) return LicenseTag::Open;
  return std::nullopt;
}

std::vector<Finding> license_visibility_finding(const core::manifest::Manifest& manifest, const json& page) {
  auto tag = license_tag(manifest);
  if (!tag) return {};
  const json* nested = get(page, "page");
  // The top level of the page is tried before its nested "page" object. A key found at the top
  // hides the nested one even when its value is not a string.
  auto lookup = [&](std::string_view k) -> const json* {
    if (const json* v = get(page, k)) return v;
    return nested ? get(*nested, k) : nullptr;
  };
  std::optional<std::string> visibility;
  // "source_visibility" takes precedence; "visibility" is read when the first is absent or not a
  // string.
  if (const json* v = lookup("source_visibility"); v && v->is_string()) {
    visibility = v->get<std::string>();
  } else if (const json* v2 = lookup("visibility"); v2 && v2->is_string()) {
    visibility = v2->get<std::string>();
  }
  // Unknown visibility counts as not public: an open tag then draws the warning, while a closed
  // tag draws none. The comparison is exact, so "Public" is not public either.
  bool is_public = visibility && *visibility == "public";
  if (*tag == LicenseTag::Closed && is_public)
    return {warning("LICENSE_VISIBILITY_MISMATCH: tagged \"closed-source\" but the source axis is PUBLIC (the repo is "
                    "world-browsable). Make the source private: `varu-wiki page visibility <ref> --hide-source`.")};
  if (*tag == LicenseTag::Open && !is_public)
    return {warning("LICENSE_VISIBILITY_MISMATCH: tagged \"open-source\" but the source axis is private. Publish the "
                    "source so it matches the tag: `varu-wiki page visibility <ref> --show-source`.")};
  return {};
}

namespace detail {

void license_file_rule(const Ctx& c, const core::manifest::Manifest& m, Findings& out) {
  if (license_tag(m) != LicenseTag::Open) return;
  // A root that cannot be listed is treated as an empty one, so the warning is given then too.
  for (const auto& name : list_names(c.root).value_or(std::vector<std::string>{})) {
    std::string n = lower(name);
    // Case is ignored, and an extension is accepted after "license" and "licence" but not after
    // "copying": "LICENSE.md" passes, "LICENSE-MIT" does not.
    if (n == "license" || n == "licence" || n == "copying" || starts_with(n, "license.") || starts_with(n, "licence."))
      return;
  }
  out.push_back(warning(
      "LICENSE_VISIBILITY_MISMATCH: tagged \"open-source\" but there is no LICENSE file in the package. Add a LICENSE "
      "so the terms are explicit, or drop the open-source tag."));
}

namespace {

// Runs the program found on PATH with no input; its standard error is
// discarded. Nothing when it cannot be started.
std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  try {
    return process::run(argv, process::quiet_capture()).out;
  } catch (const zido::Error&) {
    return std::nullopt;
  }
}

}  // namespace

// The external linter is optional: if it cannot be started, or prints something other than a JSON
// object with a list of findings, the rule adds nothing and reports no failure of its own.
void ui_linter_rule(const Ctx& c, Findings& out) {
  auto output = run_capture({"zazo-du-zerore", "lint", c.root.string(), "--category", "cli-compliance", "--json"});
  if (!output) return;
  std::optional<json> parsed = core::json_read::try_parse(*output);
  if (!parsed || !parsed->is_object()) return;
  const json& doc = *parsed;
  const json* items = get(doc, "findings");
  // "issues" is consulted when "findings" is absent, not when it is present with the wrong type.
  if (!items) items = get(doc, "issues");
  if (!items || !items->is_array()) return;
  for (const auto& item : *items) {
    const json* code = get(item, "code");
    if (!code || !code->is_string()) continue;
    const std::string& cs = code->get_ref<const std::string&>();
    if (!starts_with(cs, "CLI-")) continue;
    const json* msg = get(item, "message");
    std::string m = msg && msg->is_string() ? msg->get<std::string>() : "CLI-compliance issue";
    // Each item becomes a warning, whatever severity the tool gave it. An item with the code
    // "CLI-7" and no message reads "CLI-7: CLI-compliance issue".
    out.push_back(warning(fmt("{}: {}", {cs, m})));
  }
}

// The three checks are independent, so one manifest can draw a finding from each. Missing
// discovery data is a warning; malformed prompt entries are an error.
void discovery_rules(const Ctx& c, Findings& out) {
  const json* triggers = get(c.manifest, "discovery_triggers");
  if (!(triggers && triggers->is_array() && !triggers->empty()))
    out.push_back(warning(
        "no discovery_triggers: add a few short everyday phrasings a user would actually say (e.g. \"connect via "
        "rustdesk\", \"remote into my machine\") to page.json -- without them this app/skill is unfindable in "
        "discovery search."));
  if (!non_blank_string(get(c.manifest, "discovery_pitch")))
    out.push_back(warning("no discovery_pitch: add a one-line \"when to use this\" to page.json."));
  const json* prompts = get(c.manifest, "sample_prompts");
  if (!prompts || !prompts->is_array()) {
    out.push_back(warning(
        "no sample_prompts: add a few { label, prompt } objects to page.json (label = short button text, prompt = a "
        "real user utterance)."));
  } else if (prompts->empty()) {
    out.push_back(warning("sample_prompts is empty: add a few { label, prompt } objects."));
  } else {
    // Bad entries are gathered into one finding by zero-based index. With a bare string, a full
    // object and an object lacking "prompt", the list reads "0, 2".
    std::string bad;
    for (size_t i = 0; i < prompts->size(); ++i) {
      const json& p = (*prompts)[i];
      if (p.is_object() && non_blank_string(get(p, "label")) && non_blank_string(get(p, "prompt"))) continue;
      if (!bad.empty()) bad += ", ";
      bad += std::to_string(i);
    }
    if (!bad.empty())
      out.push_back(error(fmt("sample_prompts entries must be { label, prompt } objects, not bare strings or partial "
                              "objects (a string renders as [object Object] on the page). Fix entries at index: {}.",
                              {bad})));
  }
}

// Each skill directory gets at most one finding, based on the name and description in its front
// matter; the markdown body is not searched.
void skill_wording_rules(const Ctx& c, Findings& out) {
  static const std::string_view dev_phrases[] = {
      "test suite", "run the test", "run tests", "unit test", "integration test", "end-to-end test", "e2e test",
      "cross-compile", "recompile", "rebuild the", "debug the", "regenerate", "fixture", "benchmark",
      kBuilderTestPhrase, "npm test", "pytest", "code coverage", "run the build", "compile the", "local dev"};
  static constexpr std::string_view publish_phrases[] = {
      "cut a release", "cut the release", "publish this app", "publish the app", "publish this package",
      "bump the version", "version bump", "republish", "release process", "update the hero", "dist-tag",
      "gh release", "git tag", "changelog", "upload the binary", "upload binaries"};

  fs::path skills = c.root / "skills";
  std::error_code ec;
  fs::directory_iterator it(skills, ec);
  // A package without a readable skills directory has nothing to check here.
  if (ec) return;
  const std::vector<std::string> confirmed = strings(get(c.manifest, "confirmed_user_skills"));

  std::vector<fs::path> dirs;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps a failed check on one entry apart from the state of the walk:
    // that entry is skipped and the listing goes on.
    std::error_code ec2;
    if (fs::is_directory(it->path(), ec2)) dirs.push_back(it->path());
  }
  // Directory iteration has no guaranteed order; sorting by name keeps the findings in the same
  // order from run to run.
  std::sort(dirs.begin(), dirs.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const auto& d : dirs) {
    std::string name = core::text::lossy_utf8(d.filename().native());
    if (std::find(confirmed.begin(), confirmed.end(), name) != confirmed.end()) continue;
    const std::string* text = c.sources.text(d / "SKILL.md");
    if (!text) continue;
    auto fm = analyze_frontmatter(*text);
    // Front matter that is absent or not closed is reported by skill_md_rules, so it is passed
    // over here.
    if (!fm) continue;
    // The text is lowercased, so phrases in both lists must be lower case. The joining space lets
    // a phrase span the two fields: the name "git" with a description starting "tag" matches "git
    // tag".
    std::string wording = lower(fm->name.value_or("") + " " + fm->description.value_or(""));
    // The match returned is the earliest in the list, not in the text: wording with "pytest"
    // before "fixture" is reported for "fixture". The view stays valid because it refers to the
    // static phrase lists.
    auto first = [&](const auto& list) -> std::optional<std::string_view> {
      for (std::string_view p : list)
        if (contains(wording, p)) return p;
      return std::nullopt;
    };
    auto dev = first(dev_phrases);
    auto pub = first(publish_phrases);
    std::string confirm = fmt(
        "If it really is a user skill, confirm it by adding \"{}\" to `confirmed_user_skills` in package.json (or "
        "publish with --skip-lint).",
        {name});
    // Publishing is tested first, so a skill that matches both lists, such as "run tests, then
    // bump the version", is directed to publish-skills/ and gets no second finding.
    if (pub)
      out.push_back(error(fmt("skills/{} reads like a PUBLISH skill (its description mentions \"{}\"), but skills/ "
                              "SHIPS in the install tarball to every user. Move it to publish-skills/ (it stays on "
                              "the page as source but never installs). {}",
                              {name, *pub, confirm})));
    else if (dev)
      out.push_back(error(fmt("skills/{} reads like a DEV skill (its description mentions \"{}\"), but skills/ SHIPS "
                              "in the install tarball to every user. Move it to dev-skills/ (it stays on the page as "
                              "source but never installs). {}",
                              {name, *dev, confirm})));
  }
}

}  // namespace detail
}  // namespace core::lint
