// The installer's journal, <prefix>/.install-journal.json: what a run is
// about to do that its records will only show once it saves them, for the
// next run to read should this one be killed in between. Its place in the
// crash-safety protocol is described at the top of install.cpp.
//
// The journal is read as the disk gives it, which may be damaged or edited:
// every path an entry names must be one this prefix's own rules make (a
// module directory, a staging or set-aside name beside one, an owner
// directory, a skill folder's plain name); an entry that names anything
// else is not acted on, reported once, and left out when the journal is
// next written.
#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <unistd.h>

#include "commands/pkg/install.hpp"
#include "commands/pkg/lockfile.hpp"
#include "core/fsutil.hpp"
#include "core/json_fields.hpp"
#include "core/json_write.hpp"
#include "core/process.hpp"
#include "core/state.hpp"

namespace commands::pkg::install {

namespace {

fs::path journal_path() { return core::state::prefix() / ".install-journal.json"; }

long own_pid() { return static_cast<long>(::getpid()); }

// A process id an entry names: a whole number that can be one.
std::optional<long> pid_of(const json* value) {
  auto n = core::fields::non_negative_integer(value);
  if (!n || *n == 0 || *n > 0x3fffffff) return std::nullopt;
  return static_cast<long>(*n);
}

// Skill folders a package is placing or has placed: `digests`, the contents
// it placed there (a claim that the records do not hold yet); `pid`, the
// process that is placing them, whose staging folders in the skills root
// a later run removes once it has died.
struct SkillClaim {
  std::string package;
  std::string skill;
  std::vector<std::string> digests;
  std::optional<long> pid;
};

// The staging directories a process is making, with the owner directories
// that were not there when it recorded them.
struct Staging {
  long pid = 0;
  std::vector<fs::path> dirs;
  std::vector<fs::path> made;
};

struct Journal {
  std::vector<SkillClaim> skills;
  std::vector<Removal> removals;
  std::vector<Staging> staging;

  bool empty() const { return skills.empty() && removals.empty() && staging.empty(); }
};

// ---- reading, each entry checked ----

std::optional<SkillClaim> claim_of(const json& item) {
  SkillClaim c;
  auto package = core::fields::text(&item, "package");
  auto skill = core::fields::text(&item, "skill");
  if (!package || package->empty() || !skill || !plain_component(*skill)) return std::nullopt;
  c.package = *package;
  c.skill = *skill;
  if (const json* digests = core::fields::get(item, "digests")) {
    if (!digests->is_array()) return std::nullopt;
    for (const auto& d : *digests) {
      if (!d.is_string()) return std::nullopt;
      c.digests.push_back(d.get<std::string>());
    }
  }
  if (const json* pid = core::fields::get(item, "pid"); pid && !pid->is_null()) {
    c.pid = pid_of(pid);
    if (!c.pid) return std::nullopt;
  }
  return c;
}

// A set-aside or staging name the journal gives for `module_dir`: only one
// of that kind, beside it.
std::optional<fs::path> beside(const fs::path& module_dir, const std::string& text, Leftover kind) {
  const fs::path p(text);
  const std::string name = p.filename().string();
  if (p.parent_path() != module_dir.parent_path() || leftover_kind(name, module_dir) != kind) return std::nullopt;
  return module_dir.parent_path() / name;
}

std::optional<Removal> removal_of(const json& item) {
  Removal r;
  auto name = core::fields::text(&item, "name");
  if (!name) return std::nullopt;
  r.name = *name;
  const json* dir = core::fields::get(item, "dir");
  const json* aside = core::fields::get(item, "aside");
  const bool has_dir = dir && !dir->is_null();
  if (has_dir != (aside && !aside->is_null())) return std::nullopt;
  if (has_dir) {
    if (!dir->is_string() || !aside->is_string()) return std::nullopt;
    r.dir = module_dir_named(fs::path(dir->get<std::string>()));
    if (!r.dir) return std::nullopt;
    r.aside = beside(*r.dir, aside->get<std::string>(), Leftover::Removal);
    if (!r.aside) return std::nullopt;
  }
  if (const json* skills = core::fields::get(item, "skills")) {
    // Each folder with what it held: one named without it could be any
    // folder of the user's.
    if (!skills->is_array()) return std::nullopt;
    for (const auto& s : *skills) {
      auto skill = s.is_object() ? core::fields::text(&s, "name") : std::nullopt;
      auto digest = s.is_object() ? core::fields::text(&s, "digest") : std::nullopt;
      if (!skill || !plain_component(*skill) || !digest || digest->empty()) return std::nullopt;
      r.skills.emplace_back(*skill, *digest);
    }
  }
  return r;
}

std::optional<Staging> staging_of(const json& item) {
  Staging s;
  auto pid = pid_of(core::fields::get(item, "pid"));
  const json* dirs = core::fields::get(item, "dirs");
  const json* made = core::fields::get(item, "made");
  if (!pid || !dirs || !dirs->is_array() || (made && !made->is_array())) return std::nullopt;
  s.pid = *pid;
  const std::string suffix = ".tmp-" + std::to_string(s.pid);
  std::set<fs::path> owners;
  for (const auto& d : *dirs) {
    if (!d.is_string()) return std::nullopt;
    // "<name>.tmp-<pid>" beside the module directory "<name>".
    const fs::path p(d.get<std::string>());
    const std::string name = p.filename().string();
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    auto module = module_dir_named(p.parent_path() / name.substr(0, name.size() - suffix.size()));
    if (!module) return std::nullopt;
    auto staged = beside(*module, p.string(), Leftover::Staging);
    if (!staged) return std::nullopt;
    s.dirs.push_back(*staged);
    if (module->parent_path() != core::state::prefix()) owners.insert(module->parent_path());
  }
  if (made) {
    for (const auto& m : *made) {
      // Only an owner directory of one of the staging directories.
      if (!m.is_string() || !owners.count(fs::path(m.get<std::string>()))) return std::nullopt;
      s.made.push_back(*owners.find(fs::path(m.get<std::string>())));
    }
  }
  return s;
}

// Said once per process; what it is about goes when the journal is next
// written.
void report_once(const std::string& what) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  std::fprintf(stderr, "warning: %s\n", what.c_str());
  std::fflush(stderr);
}

void report_ignored(std::size_t count, const json& example) {
  if (count == 0) return;
  const std::string shown = core::fields::first_chars(core::json_write::text(example), 200);
  report_once("ignored " + std::to_string(count) + (count == 1 ? " entry of " : " entries of ") +
              journal_path().string() + " that name" + (count == 1 ? "s" : "") +
              " a path this install prefix does not make, such as " + shown);
}

// Reads one list of entries, keeping those that pass.
template <typename T, typename Check>
void read_list(const json& doc, const char* key, Check check, std::vector<T>& out, std::size_t& ignored,
               json& example) {
  const json* list = core::fields::get(doc, key);
  if (!list) return;
  if (!list->is_array()) {
    ++ignored;
    if (example.is_null()) example = *list;
    return;
  }
  for (const auto& item : *list) {
    std::optional<T> entry = item.is_object() ? check(item) : std::nullopt;
    if (entry) {
      out.push_back(std::move(*entry));
    } else {
      ++ignored;
      if (example.is_null()) example = item;
    }
  }
}

// The journal, its entries checked. One that cannot be read only loses what
// it claimed; it is never a reason to refuse an install. `ignored` counts
// what was left out (a journal that cannot be read counts once).
Journal load(std::size_t* ignored_out = nullptr) {
  Journal j;
  std::optional<json> doc;
  try {
    doc = core::state::load_document(journal_path());
    if (doc && !doc->is_object()) throw zido::Error("it is not a JSON object").context(journal_path().string());
  } catch (const zido::Error& e) {
    report_once("the install journal cannot be used (" + e.display() + "); nothing it records is acted on");
    if (ignored_out) *ignored_out = 1;
    return j;
  }
  if (!doc) return j;
  std::size_t ignored = 0;
  json example;
  read_list(*doc, "skills", claim_of, j.skills, ignored, example);
  read_list(*doc, "removals", removal_of, j.removals, ignored, example);
  read_list(*doc, "staging", staging_of, j.staging, ignored, example);
  report_ignored(ignored, example);
  if (ignored_out) *ignored_out = ignored;
  return j;
}

json paths_json(const std::vector<fs::path>& paths) {
  json list = json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return list;
}

void save(const Journal& j) {
  if (j.empty()) {
    std::error_code ec;
    fs::remove(journal_path(), ec);
    return;
  }
  json doc = json::object();
  json& skills = doc["skills"] = json::array();
  for (const auto& c : j.skills) {
    json item = json::object();
    item["package"] = c.package;
    item["skill"] = c.skill;
    item["digests"] = c.digests;
    item["pid"] = c.pid ? json(*c.pid) : json(nullptr);
    skills.push_back(std::move(item));
  }
  json& removals = doc["removals"] = json::array();
  for (const auto& r : j.removals) {
    json item = json::object();
    item["name"] = r.name;
    item["dir"] = r.dir ? json(r.dir->string()) : json(nullptr);
    item["aside"] = r.aside ? json(r.aside->string()) : json(nullptr);
    json& skills_of = item["skills"] = json::array();
    for (const auto& [skill, digest] : r.skills) skills_of.push_back(json{{"name", skill}, {"digest", digest}});
    removals.push_back(std::move(item));
  }
  json& staging = doc["staging"] = json::array();
  for (const auto& s : j.staging) {
    json item = json::object();
    item["pid"] = s.pid;
    item["dirs"] = paths_json(s.dirs);
    item["made"] = paths_json(s.made);
    staging.push_back(std::move(item));
  }
  core::state::ensure_prefix();
  core::fsutil::rewrite_file(journal_path(),
                             zido::with_context("writing " + journal_path().string(),
                                                [&] { return core::json_write::document(doc); }),
                             core::fsutil::AtPath::Replace);
}

SkillClaim* find_claim(Journal& j, const std::string& package, const std::string& skill) {
  for (auto& c : j.skills)
    if (c.package == package && c.skill == skill) return &c;
  return nullptr;
}

// ---- what a dead process left ----

// A process that no longer runs (or whose id this process has taken).
bool dead(long pid) { return pid == own_pid() || core::process::gone(pid); }

// Its staging directories (never a recorded package's directory that
// looks like one) and the owner directories it made, when empty.
void remove_staging(const Staging& s, const RecordedDirs& recorded) {
  std::vector<fs::path> stale;
  for (const auto& d : s.dirs)
    if (!recorded.contains(d)) stale.push_back(d);
  sweep(stale);
  for (auto it = s.made.rbegin(); it != s.made.rend(); ++it) ::rmdir(it->c_str());
}

// The staging and set-aside folders of a dead process in the skills root
// go; a claim it never got to make (no digest) goes with them.
bool clear_dead_skill_staging(Journal& j) {
  bool changed = false;
  const fs::path root = user_skills_root();
  std::vector<SkillClaim> kept;
  for (auto& c : j.skills) {
    if (c.pid && dead(*c.pid)) {
      for (bool aside : {false, true}) core::fsutil::remove_tree_quietly(skill_staging_dir(root, c.skill, *c.pid, aside));
      c.pid.reset();
      changed = true;
    }
    if (c.digests.empty() && !c.pid) {
      changed = true;
      continue;
    }
    kept.push_back(std::move(c));
  }
  j.skills = std::move(kept);
  return changed;
}

bool clear_dead_staging(Journal& j) {
  if (std::none_of(j.staging.begin(), j.staging.end(), [](const Staging& s) { return dead(s.pid); })) return false;
  json installed;
  try {
    installed = core::state::load_installed();
  } catch (const zido::Error&) {
    // Records that cannot be read cannot tell a package from a leftover:
    // nothing is removed, and the entries stay for a run that can read
    // them.
    return false;
  }
  const RecordedDirs recorded(installed);
  std::erase_if(j.staging, [&](const Staging& s) {
    if (!dead(s.pid)) return false;
    remove_staging(s, recorded);
    return true;
  });
  return true;
}

// ---- removals ----

// The journal's entries of these removals go.
void drop_removals(const std::vector<Removal>& removals) {
  std::set<std::string> names;
  for (const auto& r : removals) names.insert(r.name);
  Journal j = load();
  std::erase_if(j.removals, [&](const Removal& r) { return names.count(r.name) != 0; });
  save(j);
}

std::vector<std::string> recovered_removals;
bool recovered = false;

}  // namespace

// ---- skill claims ----

void journal_skill_staging(const std::string& package, const std::vector<std::string>& names) {
  if (names.empty()) return;
  Journal j = load();
  for (const auto& name : names) {
    if (SkillClaim* c = find_claim(j, package, name)) c->pid = own_pid();
    else j.skills.push_back({package, name, {}, own_pid()});
  }
  save(j);
}

void journal_skill_claims(const std::string& package, const std::vector<std::pair<std::string, std::string>>& placed) {
  if (placed.empty()) return;
  Journal j = load();
  for (const auto& [name, digest] : placed) {
    SkillClaim* c = find_claim(j, package, name);
    if (!c) {
      j.skills.push_back({package, name, {}, own_pid()});
      c = &j.skills.back();
    }
    if (std::find(c->digests.begin(), c->digests.end(), digest) == c->digests.end()) c->digests.push_back(digest);
  }
  save(j);
}

std::vector<std::string> claimed_skills(const std::string& package, const std::vector<std::string>& shipped,
                                        const fs::path& skills_root) {
  std::vector<std::string> names;
  for (const auto& c : load().skills) {
    // A claim on a folder the package does not ship would have its
    // delivery remove it as one that this version dropped.
    if (c.package != package || c.digests.empty()) continue;
    if (std::find(shipped.begin(), shipped.end(), c.skill) == shipped.end()) continue;
    const fs::path folder = skills_root / c.skill;
    if (!core::fsutil::exists_nofollow(folder)) continue;
    // Only a folder that holds exactly what the package placed: one the
    // user made or filled since is theirs.
    const std::optional<std::string> now = skill_digest(folder);
    if (now && std::find(c.digests.begin(), c.digests.end(), *now) != c.digests.end()) names.push_back(c.skill);
  }
  return names;
}

void withdraw_skills(const std::string& package, const std::vector<std::string>& names,
                     const fs::path& skills_root) noexcept {
  remove_delivered_skills(skills_root, names);
  if (names.empty()) return;
  try {
    Journal j = load();
    const auto before = j.skills.size();
    std::erase_if(j.skills, [&](const SkillClaim& c) {
      return c.package == package && std::find(names.begin(), names.end(), c.skill) != names.end();
    });
    if (j.skills.size() != before) save(j);
  } catch (...) {
  }
}

void prune_journal(const json& installed) noexcept {
  try {
    if (!fs::exists(journal_path())) return;
    Journal j = load();
    const fs::path root = user_skills_root();
    std::erase_if(j.skills, [&](const SkillClaim& c) {
      if (!core::fsutil::exists_nofollow(root / c.skill)) return true;
      const json* record = installed.is_object() ? core::fields::get(installed, c.package) : nullptr;
      const auto delivered = record ? delivered_skills_of(*record) : std::vector<std::string>();
      return std::find(delivered.begin(), delivered.end(), c.skill) != delivered.end();
    });
    save(j);
  } catch (...) {
  }
}

// ---- staging directories ----

void StagingJournal::add(const fs::path& dir) {
  if (listed_[dir.string()]++ == 0) dirs_.push_back(dir);
  pending_ = true;
  const fs::path owner = dir.parent_path();
  std::error_code ec;
  // An owner directory is looked at once: what the run finds there it did
  // not make.
  if (owner != core::state::prefix() && owners_.insert(owner.string()).second && !fs::exists(owner, ec))
    made_.push_back({owner, dir});
}

void StagingJournal::drop(const fs::path& dir) {
  auto it = listed_.find(dir.string());
  if (it != listed_.end() && --it->second == 0) listed_.erase(it);
}

void StagingJournal::write() {
  if (!pending_) return;
  std::unordered_set<std::string> kept;
  std::erase_if(dirs_, [&](const fs::path& d) {
    const std::string key = d.string();
    return !listed_.count(key) || !kept.insert(key).second;
  });
  Staging mine{own_pid(), dirs_, {}};
  // Each owner directory the run made stays in the entry, to go should the
  // run die, with the first staging directory it was made for: an entry
  // names only owner directories of its staging directories.
  for (const auto& [owner, first] : made_) {
    mine.made.push_back(owner);
    if (kept.insert(first.string()).second) mine.dirs.push_back(first);
  }
  Journal j = load();
  std::erase_if(j.staging, [](const Staging& s) { return s.pid == own_pid(); });
  j.staging.push_back(std::move(mine));
  save(j);
  pending_ = false;
}

namespace {

void settle_staging() noexcept {
  try {
    Journal j = load();
    auto it = std::find_if(j.staging.begin(), j.staging.end(), [](const Staging& s) { return s.pid == own_pid(); });
    if (it == j.staging.end()) return;
    // What it names is placed or removed by now; one whose removal failed
    // stays named, for the next locked run to remove. What it made is left
    // only if something is in it.
    std::erase_if(it->dirs, [](const fs::path& d) { return !core::fsutil::exists_nofollow(d); });
    for (auto m = it->made.rbegin(); m != it->made.rend(); ++m) ::rmdir(m->c_str());
    std::erase_if(it->made, [](const fs::path& m) { return !core::fsutil::exists_nofollow(m); });
    if (it->dirs.empty()) j.staging.erase(it);
    save(j);
  } catch (...) {
  }
}

}  // namespace

void settle_journal(const json* records) noexcept {
  json on_disk;
  if (!records) {
    try {
      on_disk = core::state::load_installed();
    } catch (const zido::Error&) {
      // Without records, only claims whose folders are gone are forgotten.
      on_disk = json::object();
    }
    records = &on_disk;
  }
  settle_staging();
  prune_journal(*records);
}

// ---- removals ----

void journal_removals(const std::vector<Removal>& removals) {
  Journal j = load();
  for (const auto& r : removals) j.removals.push_back(r);
  save(j);
}

std::vector<std::string> finish_removals(const std::vector<Removal>& removals, bool forget) {
  std::vector<std::string> finished;
  if (removals.empty()) return finished;
  std::set<std::string> names;
  for (const auto& r : removals) names.insert(r.name);
  // The lockfile forgets the packages too, so `ci` does not bring them back.
  Lockfile::forget(names);
  const fs::path skills_root = user_skills_root();
  for (const auto& r : removals) {
    bool any = false;
    for (const auto& [skill, digest] : r.skills) any = remove_skill_if_unchanged(skills_root, skill, digest) || any;
    if (r.aside && core::fsutil::exists_nofollow(*r.aside)) {
      core::fsutil::remove_tree_quietly(*r.aside);
      any = true;
    }
    // A removal that set its module directory aside was begun by an
    // uninstall of this prefix, even when a kill came after everything of
    // it was gone: its re-run reports it removed, as the run itself would
    // have. One that names no directory is believed only for what it found.
    if (any || r.aside) finished.push_back(r.name);
  }
  if (forget) forget_removals(removals);
  return finished;
}

void forget_removals(const std::vector<Removal>& removals) {
  if (removals.empty()) return;
  drop_removals(removals);
}

void put_back_removals(const std::vector<Removal>& removals) noexcept {
  try {
    for (const auto& r : removals)
      if (r.dir && r.aside && core::fsutil::exists_nofollow(*r.aside) && !core::fsutil::exists_nofollow(*r.dir))
        ::rename(r.aside->c_str(), r.dir->c_str());
    drop_removals(removals);
  } catch (...) {
  }
}

// ---- taking the lock ----

const std::vector<std::string>& take_install_lock() {
  core::state::acquire_install_lock();
  if (recovered) return recovered_removals;
  recovered = true;
  std::size_t ignored = 0;
  Journal j = load(&ignored);
  // What dead processes were making goes; entries that named what this
  // prefix never makes are written out of the journal, so they are
  // reported only once.
  bool cleared = clear_dead_staging(j);
  cleared = clear_dead_skill_staging(j) || cleared;
  if (cleared || ignored > 0) {
    try {
      save(j);
    } catch (const zido::Error&) {
    }
  }
  if (j.removals.empty()) return recovered_removals;
  // An uninstall was cut short: whose records were saved is finished, whose
  // were not is put back as it was.
  const json installed = core::state::load_installed();
  std::unordered_set<std::string> recorded;
  if (installed.is_object())
    for (auto it = installed.begin(); it != installed.end(); ++it) recorded.insert(it.key());
  std::vector<Removal> finish;
  std::vector<Removal> undo;
  for (auto& r : j.removals) {
    if (recorded.count(r.name)) undo.push_back(std::move(r));
    else finish.push_back(std::move(r));
  }
  put_back_removals(undo);
  // Reported as removed only when the entry shows the removal was begun (see
  // finish_removals): a name alone is no proof that it was ever installed.
  recovered_removals = finish_removals(finish);
  return recovered_removals;
}

}  // namespace commands::pkg::install
