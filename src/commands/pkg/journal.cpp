// The installer's journal, <prefix>/.install-journal.json: what a run is
// about to do that its records will only show once it saves them, for the
// next run to read should this one be killed in between. Its place in the
// crash-safety protocol is described at the top of install.cpp.
#include <set>

#include "commands/pkg/install.hpp"
#include "commands/pkg/lockfile.hpp"
#include "core/fsutil.hpp"
#include "core/state.hpp"
#include "core/json_fields.hpp"
#include "core/json_write.hpp"

namespace commands::pkg::install {

namespace {

fs::path journal_path() { return core::state::prefix() / ".install-journal.json"; }

// A journal that cannot be read only loses what it claimed; it is never a
// reason to refuse an install.
json load_journal() {
  try {
    std::optional<json> doc = core::state::load_document(journal_path());
    if (doc && doc->is_object()) return *doc;
  } catch (const zido::Error&) {
  }
  return json::object();
}

json& array_at(json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_array()) doc[key] = json::array();
  return doc[key];
}

bool empty_journal(const json& doc) {
  for (const char* key : {"skills", "removals"})
    if (doc.contains(key) && doc[key].is_array() && !doc[key].empty()) return false;
  return true;
}

void save_journal(const json& doc) {
  if (empty_journal(doc)) {
    std::error_code ec;
    fs::remove(journal_path(), ec);
    return;
  }
  core::state::ensure_prefix();
  core::fsutil::rewrite_file(journal_path(),
                             zido::with_context("writing " + journal_path().string(),
                                                [&] { return core::json_write::document(doc); }),
                             core::fsutil::AtPath::Replace);
}

json removal_json(const Removal& r) {
  json item = json::object();
  item["name"] = r.name;
  item["dir"] = r.dir ? json(r.dir->string()) : json(nullptr);
  item["aside"] = r.aside ? json(r.aside->string()) : json(nullptr);
  item["skills"] = r.skills;
  return item;
}

Removal removal_of(const json& item) {
  Removal r;
  r.name = core::fields::text(&item, "name").value_or("");
  if (auto d = core::fields::text(&item, "dir")) r.dir = fs::path(*d);
  if (auto a = core::fields::text(&item, "aside")) r.aside = fs::path(*a);
  r.skills = core::fields::strings(core::fields::get(item, "skills"));
  return r;
}

// An aside path from the journal is only acted on when it is what an
// uninstall of that directory names it.
bool aside_matches(const Removal& r) {
  return r.dir && r.aside && r.aside->parent_path() == r.dir->parent_path() &&
         leftover_kind(r.aside->filename().string(), *r.dir) == Leftover::Removal;
}

// The journal's entries of these removals go.
void drop_removals(const std::vector<Removal>& removals) {
  std::set<std::string> names;
  for (const auto& r : removals) names.insert(r.name);
  json doc = load_journal();
  json& list = array_at(doc, "removals");
  json kept = json::array();
  for (const auto& item : list)
    if (!names.count(core::fields::text(&item, "name").value_or(""))) kept.push_back(item);
  list = std::move(kept);
  save_journal(doc);
}

std::vector<std::string> recovered_removals;
bool recovered = false;

}  // namespace

std::vector<std::string> journal_skills_of(const std::string& package) {
  std::vector<std::string> names;
  const json doc = load_journal();
  auto it = doc.find("skills");
  if (it == doc.end() || !it->is_array()) return names;
  for (const auto& item : *it)
    if (core::fields::text(&item, "package").value_or("") == package)
      names.push_back(core::fields::text(&item, "skill").value_or(""));
  return names;
}

void journal_skills(const std::string& package, const std::vector<std::string>& names) {
  if (names.empty()) return;
  json doc = load_journal();
  json& skills = array_at(doc, "skills");
  const std::vector<std::string> known = journal_skills_of(package);
  bool changed = false;
  for (const auto& name : names) {
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    json item = json::object();
    item["package"] = package;
    item["skill"] = name;
    skills.push_back(std::move(item));
    changed = true;
  }
  if (changed) save_journal(doc);
}

void prune_journal(const json& installed) noexcept {
  try {
    if (!fs::exists(journal_path())) return;
    json doc = load_journal();
    json& skills = array_at(doc, "skills");
    const fs::path root = user_skills_root();
    json kept = json::array();
    for (const auto& item : skills) {
      const std::string package = core::fields::text(&item, "package").value_or("");
      const std::string skill = core::fields::text(&item, "skill").value_or("");
      if (package.empty() || skill.empty() || !core::fsutil::exists_nofollow(root / skill)) continue;
      const json record = installed.is_object() && installed.contains(package) ? installed[package] : json(nullptr);
      const auto delivered = delivered_skills_of(record);
      if (std::find(delivered.begin(), delivered.end(), skill) != delivered.end()) continue;
      kept.push_back(item);
    }
    skills = std::move(kept);
    save_journal(doc);
  } catch (...) {
  }
}

void journal_removals(const std::vector<Removal>& removals) {
  json doc = load_journal();
  json& list = array_at(doc, "removals");
  for (const auto& r : removals) list.push_back(removal_json(r));
  save_journal(doc);
}

void finish_removals(const std::vector<Removal>& removals, bool forget) {
  if (removals.empty()) return;
  std::set<std::string> names;
  for (const auto& r : removals) names.insert(r.name);
  // The lockfile forgets the packages too, so `ci` does not bring them back.
  Lockfile::forget(names);
  const fs::path skills_root = user_skills_root();
  for (const auto& r : removals) {
    if (aside_matches(r)) core::fsutil::remove_tree_quietly(*r.aside);
    remove_delivered_skills(skills_root, r.skills);
  }
  if (forget) forget_removals(removals);
}

void forget_removals(const std::vector<Removal>& removals) {
  if (removals.empty()) return;
  drop_removals(removals);
}

void put_back_removals(const std::vector<Removal>& removals) noexcept {
  try {
    for (const auto& r : removals)
      if (aside_matches(r) && core::fsutil::exists_nofollow(*r.aside) && !core::fsutil::exists_nofollow(*r.dir))
        ::rename(r.aside->c_str(), r.dir->c_str());
    drop_removals(removals);
  } catch (...) {
  }
}

const std::vector<std::string>& take_install_lock() {
  core::state::acquire_install_lock();
  if (recovered) return recovered_removals;
  recovered = true;
  const json doc = load_journal();
  auto it = doc.find("removals");
  if (it == doc.end() || !it->is_array() || it->empty()) return recovered_removals;
  // An uninstall was cut short: whose records were saved is finished, whose
  // were not is put back as it was.
  const json installed = core::state::load_installed();
  std::vector<Removal> finish;
  std::vector<Removal> undo;
  for (const auto& item : *it) {
    Removal r = removal_of(item);
    if (installed.is_object() && installed.contains(r.name)) undo.push_back(std::move(r));
    else finish.push_back(std::move(r));
  }
  put_back_removals(undo);
  finish_removals(finish);
  for (const auto& r : finish) recovered_removals.push_back(r.name);
  return recovered_removals;
}

}  // namespace commands::pkg::install
