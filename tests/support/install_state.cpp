/*
 * Captures an install prefix and a skills folder as plain values, then judges one such state
 * against two others. capture_install drops what varies from run to run, so that equality alone
 * can decide a match. unsettled takes its packages from the before and after states, cuts all
 * three states into the same named parts for each package plus a remainder, and compares those.
 * The cache is judged apart by cache_whole, and no comparison here looks at `left`, so a caller
 * has to inspect it.
 */
#include "support/install_state.hpp"

#include <algorithm>
#include <set>

#include "core/fsutil.hpp"
#include "support/page_tree.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The prefix's own files beside the module folders.
const std::set<std::string> kPrefixOwn = {".cache", ".install.lock", ".installed.json", ".lock.json"};

// Absence and damage come back as JSON strings, which equal neither an object nor each other;
// later code tells them from real content with is_object().
json document(const fs::path& p, const char* stamp, bool per_record) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link goes on to be read instead of
  // counting as "(none)".
  if (!fs::exists(fs::symlink_status(p, ec))) return json("(none)");
  json doc;
  try {
    doc = json::parse(core::fsutil::read_file(p));
  } catch (...) {
    return json("(damaged)");
  }
  if (!doc.is_object()) return doc;
  if (!per_record) doc.erase(stamp);
  else
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.value().is_object()) it.value().erase(stamp);
  return doc;
}

// The slash test keeps siblings apart: "a/b/c" is under "a/b", "a/bc" is not. The length test
// comes first so that rel[top.size()] is a character of rel.
bool under(const std::string& rel, const std::string& top) {
  return rel == top || (rel.size() > top.size() && rel.compare(0, top.size(), top) == 0 && rel[top.size()] == '/');
}

// A package's module folder relative to the prefix, and the skill folders
// its records (in either state) say it delivered.
struct Owned {
  std::string module;
  std::set<std::string> skills;
  std::set<std::string> dropped;  // delivered before, not after
};

// A missing record or list gives an empty set. Each contains() comes before its [], which on a
// const json needs the key to exist.
std::set<std::string> delivered(const json& records, const std::string& key) {
  std::set<std::string> names;
  if (!records.is_object() || !records.contains(key) || !records[key].is_object()) return names;
  const json& r = records[key];
  if (r.contains("delivered_skills") && r["delivered_skills"].is_array())
    for (const json& s : r["delivered_skills"])
      if (s.is_string()) names.insert(s.get<std::string>());
  return names;
}

// Walks before and then after, so a package found in only one state still gets an entry, and
// `skills` is the union of both.
std::map<std::string, Owned> owners(const InstallState& before, const InstallState& after) {
  std::map<std::string, Owned> out;
  for (const json* records : {&before.records, &after.records}) {
    if (!records->is_object()) continue;
    for (auto it = records->begin(); it != records->end(); ++it) {
      Owned& o = out[it.key()];
      const json& r = it.value();
      // value() throws on anything but an object, hence the type test first. The later state's
      // owner and slug win; the key serves only while no module folder is known.
      if (r.is_object() && r.value("owner", json()).is_string() && r.value("slug", json()).is_string())
        o.module = r["owner"].get<std::string>() + "/" + r["slug"].get<std::string>();
      else if (o.module.empty())
        o.module = it.key();
      for (const std::string& name : delivered(*records, it.key())) o.skills.insert(name);
    }
  }
  // With a and b delivered before and only b after, `dropped` is {a}. An uninstalled package has
  // no after record, so all it delivered is dropped.
  for (auto& [key, o] : out) {
    const std::set<std::string> kept = delivered(after.records, key);
    for (const std::string& name : delivered(before.records, key))
      if (!kept.count(name)) o.dropped.insert(name);
  }
  return out;
}

// `got`'s parts without the skill folders the run dropped that stand as
// they stood before it.
json without_dropped_in_place(json got, const json& before, const Owned& o) {
  // A name is taken out only when three checks hold: something stands under it, each path there
  // has its value from before, and no path from before is gone. A half-removed folder stays in and
  // still counts in the comparison with after.
  for (const std::string& name : o.dropped) {
    json& folders = got["skill folders"];
    bool as_before = false;
    for (auto it = folders.begin(); it != folders.end(); ++it)
      if (under(it.key(), name)) as_before = true;
    for (auto it = folders.begin(); as_before && it != folders.end(); ++it)
      if (under(it.key(), name)) as_before = before["skill folders"].contains(it.key()) && before["skill folders"][it.key()] == it.value();
    for (auto it = before["skill folders"].begin(); as_before && it != before["skill folders"].end(); ++it)
      if (under(it.key(), name)) as_before = folders.contains(it.key());
    if (!as_before) continue;
    // ordered_json compares objects in insertion order, so the remaining entries are copied in the
    // order they had.
    json kept = json::object();
    for (auto it = folders.begin(); it != folders.end(); ++it)
      if (!under(it.key(), name)) kept[it.key()] = it.value();
    folders = kept;
  }
  return got;
}

// One package's parts in a state, by name.
json parts_of(const InstallState& s, const std::string& key, const Owned& o) {
  // An absent piece becomes null or an empty container, so each state yields the same five names
  // and absence on both sides compares equal.
  json p = json::object();
  p["record"] = s.records.is_object() && s.records.contains(key) ? s.records[key] : json();
  const json* packages = s.lockfile.is_object() && s.lockfile.contains("packages") ? &s.lockfile["packages"] : nullptr;
  p["lockfile entry"] = packages && packages->is_object() && packages->contains(key) ? (*packages)[key] : json();
  json resolved = json::array();
  if (s.lockfile.is_object() && s.lockfile.contains("resolved") && s.lockfile["resolved"].is_array())
    for (const json& e : s.lockfile["resolved"])
      if (e.is_object() && e.value("name", json()) == key) resolved.push_back(e);
  p["lockfile resolution"] = resolved;
  json files = json::object();
  for (const auto& [rel, what] : s.prefix)
    if (under(rel, o.module)) files[rel] = what;
  p["module folder"] = files;
  json skills = json::object();
  for (const auto& [rel, what] : s.skills)
    for (const std::string& name : o.skills)
      if (under(rel, name)) skills[rel] = what;
  p["skill folders"] = skills;
  return p;
}

// What no package owns.
json rest_of(const InstallState& s, const std::map<std::string, Owned>& owned) {
  json p = json::object();
  json lock = s.lockfile;
  if (lock.is_object()) {
    lock.erase("packages");
    if (lock.contains("resolved") && lock["resolved"].is_array()) {
      json kept = json::array();
      // Only entries naming a package in `owned` are taken out; a malformed entry or an unknown
      // name stays and has to match.
      for (const json& e : lock["resolved"])
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !owned.count(e["name"].get<std::string>()))
          kept.push_back(e);
      lock["resolved"] = kept;
    }
  }
  p["lockfile"] = lock;
  if (!s.records.is_object()) p["records"] = s.records;
  json files = json::object();
  // An owner folder is not under its module: with module "a/x", the path "a" lands here, so one
  // left behind empty shows as a difference.
  for (const auto& [rel, what] : s.prefix) {
    bool theirs = false;
    for (const auto& [key, o] : owned) theirs = theirs || under(rel, o.module);
    if (!theirs) files[rel] = what;
  }
  p["prefix"] = files;
  json skills = json::object();
  for (const auto& [rel, what] : s.skills) {
    bool theirs = false;
    for (const auto& [key, o] : owned)
      for (const std::string& name : o.skills) theirs = theirs || under(rel, name);
    if (!theirs) skills[rel] = what;
  }
  p["skills"] = skills;
  return p;
}

std::string differing(const json& got, const json& want) {
  std::string d;
  for (auto it = got.begin(); it != got.end(); ++it)
    if (it.value() != want[it.key()]) d += (d.empty() ? "" : ", ") + it.key();
  return d;
}

}  // namespace

bool in_progress_name(const std::string& name) {
  return name.find(".tmp-") != std::string::npos || name.find(".varu-") != std::string::npos ||
         name == ".install-journal.json";
}

bool InstallState::same_install(const InstallState& o) const {
  return records == o.records && lockfile == o.lockfile && prefix == o.prefix && skills == o.skills;
}

namespace {

// The first path where two trees differ.
std::string first_difference(const Tree& a, const Tree& b) {
  // Both maps are sorted, so at the first unequal pair the smaller path is the one the other tree
  // lacks, or the shared path whose content differs. For {p, r} against {q, r} the result is p.
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j)
    if (*i != *j) return i->first < j->first || (i->first == j->first) ? i->first : j->first;
  return i != a.end() ? i->first : j != b.end() ? j->first : "";
}

}  // namespace

std::string InstallState::differences(const InstallState& o) const {
  std::string d;
  auto add = [&](const std::string& what) { d += (d.empty() ? "" : ", ") + what; };
  if (records != o.records) add("records");
  if (lockfile != o.lockfile) add("lockfile");
  if (prefix != o.prefix) add("module folders (" + first_difference(prefix, o.prefix) + ")");
  if (skills != o.skills) add("skills (" + first_difference(skills, o.skills) + ")");
  return d;
}

InstallState capture_install(const fs::path& prefix, const fs::path& skills) {
  InstallState s;
  s.records = document(prefix / ".installed.json", "installedAt", true);
  s.lockfile = document(prefix / ".lock.json", "generatedAt", false);
  const auto skipped = [](const std::string& rel) { return in_progress_name(fs::path(rel).filename().string()); };
  // rfind with position 0 looks at the first character only, so names hidden at the top are
  // skipped while "a/b/.x" still counts.
  s.prefix = snapshot(prefix, {.skip = [&](const std::string& rel) { return rel.rfind('.', 0) == 0 || skipped(rel); },
                               .modes = true});
  // A package's scripts are made executable as they are run, through bash,
  // which needs no such bit: a mode that could not be set changes nothing,
  // and an uninstall that fails after its script ran cannot undo that run.
  for (auto& [rel, what] : s.prefix) {
    const std::string name = fs::path(rel).filename().string();
    // Two slashes mean owner/slug/script, so a script of the same name deeper in a package keeps
    // its mode. Index 5 is just past "file ", and only the four characters there are replaced; the
    // rest still counts.
    if (std::count(rel.begin(), rel.end(), '/') == 2 && (name == "install.sh" || name == "uninstall.sh") &&
        what.rfind("file ", 0) == 0)
      what.replace(5, 4, "(script)");
  }
  s.skills = snapshot(skills, {.skip = skipped, .modes = true});
  s.cache = snapshot(prefix / ".cache", {.skip = skipped, .modes = true});
  for (const auto& [root, label] : {std::pair{prefix, "prefix/"}, std::pair{skills, "skills/"}}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const bool stray_top = root == prefix && it.depth() == 0 && name.rfind('.', 0) == 0 && !kPrefixOwn.count(name);
      if (!in_progress_name(name) && !stray_top) continue;
      s.left.push_back(label + it->path().lexically_relative(root).string());
      // A leftover folder is listed once, by its own name; without this, in-progress names inside
      // it would be listed too.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
    }
  }
  return s;
}

std::vector<std::string> unsettled(const InstallState& got, const InstallState& before, const InstallState& after,
                                   Settled how, bool dropped_may_stay) {
  const std::map<std::string, Owned> owned = owners(before, after);
  std::vector<std::string> wrong;
  bool all_before = true, all_after = true;
  // `g_for_after` differs from `g` only where dropped skill folders may stay. The two flags record
  // whether a single side has fitted every part so far, which Settled::Whole needs.
  auto judge = [&](const std::string& what, const json& g, const json& b, const json& a, const json& g_for_after) {
    const bool as_before = g == b, as_after = g_for_after == a;
    all_before = all_before && as_before;
    all_after = all_after && as_after;
    if (how == Settled::AsAfter && !as_after)
      wrong.push_back(what + ": not as after (" + differing(g_for_after, a) + " differ)");
    else if (!as_before && !as_after)
      wrong.push_back(what + ": neither as before (" + differing(g, b) + " differ) nor as after (" +
                      differing(g_for_after, a) + " differ)");
  };
  for (const auto& [key, o] : owned) {
    const json g = parts_of(got, key, o), b = parts_of(before, key, o);
    judge(key, g, b, parts_of(after, key, o), dropped_may_stay ? without_dropped_in_place(g, b, o) : g);
  }
  const json rest = rest_of(got, owned);
  judge("everything else", rest, rest_of(before, owned), rest_of(after, owned), rest);
  // A package alike in both states fits either side and decides nothing. With one package only as
  // before and another only as after, both flags are false although no part was wrong by itself.
  if (wrong.empty() && how == Settled::Whole && !all_before && !all_after)
    wrong.push_back("some packages as before, others as after, where the run stands or falls whole");
  return wrong;
}

// Walks `got` alone, so an entry missing from its cache is accepted, while a file cut short
// matches neither state and is returned.
std::string cache_whole(const InstallState& got, const InstallState& before, const InstallState& after) {
  for (const auto& [rel, what] : got.cache) {
    const auto b = before.cache.find(rel), a = after.cache.find(rel);
    if ((b == before.cache.end() || b->second != what) && (a == after.cache.end() || a->second != what))
      return rel;
  }
  return {};
}

}  // namespace testsupport
