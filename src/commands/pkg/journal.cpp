// The installer's journal, <prefix>/.install-journal.json: what a run is
// about to do that its records will only show once it saves them, for the
// next run to read should this one die in between. Its place in the
// crash-safety protocol is described at the top of install.cpp.
//
// Whose a step is. Every writer of the journal holds the install lock until
// it ends, so whoever takes the lock knows every step the journal then
// names to be a dead run's, and settles it before anything else; the steps
// it journals afterwards carry its own mark (`run`, random per process) and
// are its own until it ends. A process id in a step is only a name (of the
// staging and set-aside names it made): ids are reused, and in a container
// the installer is process 2 run after run.
//
// Where a step is. Paths are written relative to the prefix, and skill
// folders by their name in the skills folder, so that a prefix moved,
// copied or reached through a link carries a journal that still settles
// it. Directories are known by their identity (device, inode and what a
// new folder given the inode cannot share: core::fsutil::FileId); each step
// records the identity of the prefix or skills folder it was taken in. A
// prefix copied elsewhere has other identities than its journal recorded:
// its module directory steps are then judged by their names alone. Skill
// steps of another skills folder (another user's) are left for a run of
// that folder.
//
// When a step leaves. Only once the disk shows it settled: the folder gone,
// or back in place with the identity recorded. A step that could not be
// settled (a failing disk, a folder made read-only) stays for the next
// locked run, which settles it by the same routine; settling checks the
// disk before each action and acts through the directories it checked
// (relative to their descriptors, following no link), so it is idempotent
// and safe to die in.
//
// The file is a log: one JSON object per line, each written whole (with
// its line break) and synced before what it announces is done. The first
// line is what the journal held when it was last written whole; each later
// one adds to it. A run appends a few lines per package, each as long as
// what that package does; the file is written whole when a run settles and
// when it was not one to append to (the single pretty document of earlier
// versions, or a last line cut short). A last line without its line break
// was never complete, so nothing it announced was begun: it is passed over.
// A file that holds nothing (a run that could not write its first line) is
// read as no steps.
//
// The journal is read as the disk gives it, which may be damaged or edited:
// every path an entry names must be one this prefix's own rules make (a
// module directory, a staging or set-aside name beside one, an owner
// directory, a skill folder's plain name), in real directories of the
// prefix; an entry that names anything else is not acted on, reported once,
// and left out when the journal is next written. Paths that earlier versions
// wrote whole are read relative to this prefix when they lie in it. A file
// of which only a first document can be read is reported as one that
// cannot be read whole, and what it names is still settled. Reading costs
// what the file is long, whatever its shape.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "commands/pkg/install.hpp"
#include "commands/pkg/lockfile.hpp"
#include "core/fsutil.hpp"
#include "core/interrupt.hpp"
#include "core/json_fields.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/text_hash.hpp"

namespace commands::pkg::install {

using core::fsutil::Fd;
using core::fsutil::FileId;

namespace {

constexpr const char* kJournalName = ".install-journal.json";

fs::path journal_path() { return core::state::prefix() / kJournalName; }

// How every failure to write the journal begins, as the records' writes
// name their file.
const std::string& writing_context() {
  static const std::string text = std::string("writing ") + kJournalName;
  return text;
}

long own_pid() { return static_cast<long>(::getpid()); }

// This process's mark on the steps it journals, made once from the
// process's random key: 16 hexadecimal digits, held without asking for
// memory.
const std::string& own_run() {
  static const std::string run = [] {
    const std::uint64_t mark = core::text_hash::of(0, "install journal run");
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = digits[(mark >> (60 - 4 * i)) & 15];
    return text;
  }();
  return run;
}

// A process id an entry names: a whole number that can be one.
std::optional<long> pid_of(const json* value) {
  auto n = core::fields::non_negative_integer(value);
  if (!n || *n == 0 || *n > 0x3fffffff) return std::nullopt;
  return static_cast<long>(*n);
}

// ---- the steps ----

// Skill folders a package's delivery is placing: the staging folders the
// run made (`staged`, by identity: the folder placed is one of them,
// renamed) and what each held once filled (`digests`).
struct SkillClaim {
  std::string run;
  std::string package;
  std::string skill;
  std::optional<long> pid;
  std::vector<FileId> staged;
  std::vector<std::string> digests;
  // The record the placing run files for the package: a folder it placed
  // stays only when the records hold it.
  std::optional<RecordStamp> stamp;
  std::optional<FileId> root;  // the skills folder's identity
};

// A skill folder a delivery for `package` set aside under its hidden
// set-aside name (or, `in_place`, dropped and left at its name until the
// records are saved); `stamp` is the record the run files for the package.
struct SkillAside {
  std::string run;
  std::string package;
  std::string skill;
  long pid = 0;
  RecordStamp stamp;
  std::optional<FileId> id;
  // What the folder held: earlier versions told a folder set aside by it;
  // of a folder dropped in place, a second test after its identity.
  std::string digest;
  bool in_place = false;
  std::optional<FileId> root;
};

// A module directory's step (DirStep), with the identity of the prefix it
// was taken in.
struct DirEntry {
  std::string run;
  long pid = 0;
  DirStep step;
  std::optional<FileId> base;
};

// The staging directories a process is making, with the owner directories
// that were not there when it recorded them.
struct Staging {
  std::string run;
  long pid = 0;
  std::vector<fs::path> dirs;
  std::vector<fs::path> made;
  std::set<std::string> named;  // what `dirs` and `made` hold
};

// An uninstall's removal. Earlier versions set skill folders aside too
// (".<skill>.tmp-rm-<pid>"), each told by what it held: `old_skills`.
struct RemovalEntry {
  std::string run;
  Removal r;
  std::vector<std::pair<std::string, std::string>> old_skills;
  std::optional<FileId> base;
  std::optional<FileId> root;
};

// The lockfile waiting to take its place once the records' file has.
struct Commit {
  std::string run;
  long pid = 0;
  FileId records;
  std::string lockfile;  // its name in the prefix
  FileId lockfile_id;
};

using ClaimKey = std::tuple<std::string, std::string, std::string>;     // run, package, skill
using AsideKey = std::tuple<std::string, std::string, long, bool>;      // run, skill, pid, in place
using StagingKey = std::pair<std::string, long>;                        // run, pid

struct Journal {
  std::map<ClaimKey, SkillClaim> skills;
  std::map<AsideKey, SkillAside> asides;
  std::vector<RemovalEntry> removals;
  std::map<StagingKey, Staging> staging;
  std::vector<DirEntry> dirs;  // in the order they were taken
  std::vector<Commit> commits;

  bool empty() const {
    return skills.empty() && asides.empty() && removals.empty() && staging.empty() && dirs.empty() &&
           commits.empty();
  }
};

// ---- what each line does ----

// Each merge costs what it adds, however much the journal holds.
void merge_claim(Journal& j, SkillClaim c) {
  auto [it, fresh] = j.skills.try_emplace({c.run, c.package, c.skill});
  SkillClaim& held = it->second;
  if (fresh) {
    held.run = std::move(c.run);
    held.package = std::move(c.package);
    held.skill = std::move(c.skill);
  }
  if (c.pid) held.pid = c.pid;
  if (c.stamp) held.stamp = std::move(c.stamp);
  if (c.root) held.root = c.root;
  for (const FileId& id : c.staged)
    if (std::find(held.staged.begin(), held.staged.end(), id) == held.staged.end()) held.staged.push_back(id);
  for (auto& d : c.digests)
    if (std::find(held.digests.begin(), held.digests.end(), d) == held.digests.end())
      held.digests.push_back(std::move(d));
}

// A folder is set aside once per run: a later delivery of the same run that
// replaces it again files its own package and record in its place, and the
// folder is still the one that went aside.
void merge_aside(Journal& j, SkillAside a) {
  SkillAside& held = j.asides[{a.run, a.skill, a.pid, a.in_place}];
  if (!a.id && a.digest.empty()) {
    a.id = held.id;
    a.digest = std::move(held.digest);
  }
  if (!a.root) a.root = held.root;
  held = std::move(a);
}

void merge_staging(Journal& j, const Staging& s) {
  auto [it, fresh] = j.staging.try_emplace({s.run, s.pid});
  Staging& held = it->second;
  if (fresh) {
    held.run = s.run;
    held.pid = s.pid;
  }
  // A directory is named as one or the other: an owner directory is never
  // a staging name.
  auto add = [&](std::vector<fs::path>& to, const std::vector<fs::path>& from) {
    for (const auto& p : from)
      if (held.named.insert(p.string()).second) to.push_back(p);
  };
  add(held.dirs, s.dirs);
  add(held.made, s.made);
}

// ---- paths, as written and as read ----

// The prefix as this process names it, without a trailing separator.
std::string prefix_text() {
  std::string p = core::state::prefix().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The path relative to the prefix ("." for the prefix itself); nothing for
// a path outside it.
std::optional<std::string> prefix_relative(const std::string& path) {
  const std::string base = prefix_text();
  if (path == base) return std::string(".");
  if (base == "/") return path.size() > 1 && path[0] == '/' ? std::optional<std::string>(path.substr(1)) : std::nullopt;
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/')
    return std::nullopt;
  return path.substr(base.size() + 1);
}

// How a path of the prefix is written into the journal.
std::string relative_text(const fs::path& path) { return prefix_relative(path.string()).value_or(path.string()); }

// A path the journal gives: relative to the prefix, or (as earlier versions
// wrote it) whole and inside it. Nothing for any other path, nor for one
// with an empty, "." or ".." step.
std::optional<fs::path> in_prefix(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::optional<std::string> rel = text.front() == '/' ? prefix_relative(text) : std::optional<std::string>(text);
  if (!rel || *rel == ".") return std::nullopt;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rel->find('/', start);
    const std::string_view step(rel->data() + start, (end == std::string::npos ? rel->size() : end) - start);
    if (step.empty() || step == "." || step == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return core::state::prefix() / *rel;
}

// ---- reading, each entry checked ----

// A file identity as the journal writes it: [dev, ino, born, handle], each
// mark null where it is not known; [dev, ino] as earlier versions wrote it,
// which names the folder by its inode alone (core::fsutil::FileId).
std::optional<FileId> id_of(const json* value) {
  if (!value || !value->is_array() || (value->size() != 2 && value->size() != 4)) return std::nullopt;
  auto dev = core::fields::non_negative_integer(&(*value)[0]);
  auto ino = core::fields::non_negative_integer(&(*value)[1]);
  if (!dev || !ino) return std::nullopt;
  FileId id{*dev, *ino, std::nullopt, std::nullopt};
  for (auto [at, mark] : {std::pair{2, &id.born}, std::pair{3, &id.handle}}) {
    if (value->size() <= static_cast<std::size_t>(at) || (*value)[at].is_null()) continue;
    *mark = core::fields::non_negative_integer(&(*value)[at]);
    if (!*mark) return std::nullopt;
  }
  return id;
}

// An identity that may be absent (null, or no member); false when it is
// there but not one.
bool optional_id(const json& item, const char* key, std::optional<FileId>& out) {
  const json* value = core::fields::get(item, key);
  if (!value || value->is_null()) return true;
  out = id_of(value);
  return out.has_value();
}

std::string run_of(const json& item) { return core::fields::text(&item, "run").value_or(""); }

std::optional<RecordStamp> stamp_of(const json& item) {
  auto integrity = core::fields::text(&item, "integrity");
  auto installed_at = core::fields::text(&item, "installedAt");
  if (!integrity || !installed_at) return std::nullopt;
  return RecordStamp{*integrity, *installed_at};
}

std::optional<SkillClaim> claim_of(const json& item) {
  SkillClaim c;
  auto package = core::fields::text(&item, "package");
  auto skill = core::fields::text(&item, "skill");
  if (!package || package->empty() || !skill || !plain_component(*skill)) return std::nullopt;
  c.run = run_of(item);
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
  c.stamp = stamp_of(item);
  if (const json* staged = core::fields::get(item, "staged"); staged && !staged->is_null()) {
    // One identity (earlier versions) or a list of them.
    if (auto one = id_of(staged)) {
      c.staged.push_back(*one);
    } else {
      if (!staged->is_array()) return std::nullopt;
      for (const auto& s : *staged) {
        auto id = id_of(&s);
        if (!id) return std::nullopt;
        c.staged.push_back(*id);
      }
    }
  }
  if (!optional_id(item, "root", c.root)) return std::nullopt;
  return c;
}

std::optional<SkillAside> aside_of(const json& item) {
  SkillAside a;
  auto package = core::fields::text(&item, "package");
  auto skill = core::fields::text(&item, "skill");
  auto pid = pid_of(core::fields::get(item, "pid"));
  auto stamp = stamp_of(item);
  auto digest = core::fields::text(&item, "digest");
  if (!package || package->empty() || !skill || !plain_component(*skill) || !pid || !stamp) return std::nullopt;
  a.run = run_of(item);
  a.package = *package;
  a.skill = *skill;
  a.pid = *pid;
  a.stamp = *stamp;
  a.digest = digest.value_or("");
  a.in_place = core::fields::is_true(&item, "in_place");
  if (!optional_id(item, "id", a.id) || !optional_id(item, "root", a.root)) return std::nullopt;
  // A folder told by nothing could be any folder of the user's.
  if (!a.id && a.digest.empty()) return std::nullopt;
  if (a.in_place && !a.id) return std::nullopt;
  return a;
}

// Whether the directory an entry names its path in is reached from the
// prefix through real directories (or is not there, or could not be looked
// at now): one behind a link, or not inside the prefix, makes the entry one
// to drop. Each directory is walked once per reading.
std::map<std::string, core::fsutil::Reach>& reach_seen() {
  static std::map<std::string, core::fsutil::Reach> seen;
  return seen;
}

bool reachable(const fs::path& dir) {
  auto [it, fresh] = reach_seen().try_emplace(dir.string());
  if (fresh) it->second = core::fsutil::reach_beneath(core::state::prefix(), dir);
  return it->second != core::fsutil::Reach::Refused;
}

// A set-aside or staging name the journal gives for `module_dir`: only one
// of that kind, beside it.
std::optional<fs::path> beside(const fs::path& module_dir, const std::string& text, Leftover kind) {
  const std::optional<fs::path> p = in_prefix(text);
  if (!p) return std::nullopt;
  const std::string name = p->filename().string();
  if (p->parent_path() != module_dir.parent_path() || leftover_kind(name, module_dir) != kind) return std::nullopt;
  return module_dir.parent_path() / name;
}

std::optional<fs::path> module_dir_of_text(const std::string& text) {
  const std::optional<fs::path> p = in_prefix(text);
  if (!p) return std::nullopt;
  auto dir = module_dir_named(*p);
  if (!dir || !reachable(dir->parent_path())) return std::nullopt;
  return dir;
}

std::optional<RemovalEntry> removal_of(const json& item) {
  RemovalEntry e;
  Removal& r = e.r;
  auto name = core::fields::text(&item, "name");
  if (!name) return std::nullopt;
  e.run = run_of(item);
  r.name = *name;
  const json* dir = core::fields::get(item, "dir");
  const json* aside = core::fields::get(item, "aside");
  const bool has_dir = dir && !dir->is_null();
  if (has_dir != (aside && !aside->is_null())) return std::nullopt;
  if (has_dir) {
    if (!dir->is_string() || !aside->is_string()) return std::nullopt;
    r.dir = module_dir_of_text(dir->get<std::string>());
    if (!r.dir) return std::nullopt;
    r.aside = beside(*r.dir, aside->get<std::string>(), Leftover::Removal);
    if (!r.aside) return std::nullopt;
  }
  if (const json* pid = core::fields::get(item, "pid"); pid && !pid->is_null()) {
    auto p = pid_of(pid);
    if (!p) return std::nullopt;
    r.pid = *p;
  }
  if (!optional_id(item, "replaced", r.replaced) || !optional_id(item, "base", e.base) ||
      !optional_id(item, "root", e.root))
    return std::nullopt;
  if (const json* skills = core::fields::get(item, "skills")) {
    // Each folder with its identity, or (earlier versions) with what it
    // held: one named without either could be any folder of the user's.
    if (!skills->is_array()) return std::nullopt;
    for (const auto& s : *skills) {
      auto skill = s.is_object() ? core::fields::text(&s, "name") : std::nullopt;
      if (!skill || !plain_component(*skill)) return std::nullopt;
      std::optional<FileId> id;
      if (!optional_id(s, "id", id)) return std::nullopt;
      auto digest = core::fields::text(&s, "digest");
      if (id) {
        r.skills.push_back({*skill, id, digest.value_or("")});
        continue;
      }
      if (!digest || digest->empty()) return std::nullopt;
      e.old_skills.emplace_back(*skill, *digest);
    }
  }
  return e;
}

std::optional<DirEntry> dir_of(const json& item) {
  DirEntry e;
  auto pid = pid_of(core::fields::get(item, "pid"));
  auto package = core::fields::text(&item, "package");
  auto dir = core::fields::text(&item, "dir");
  auto stamp = stamp_of(item);
  auto placed = id_of(core::fields::get(item, "placed"));
  if (!pid || !package || package->empty() || !dir || !stamp || !placed) return std::nullopt;
  e.run = run_of(item);
  e.pid = *pid;
  auto module = module_dir_of_text(*dir);
  if (!module) return std::nullopt;
  e.step = DirStep{*package, *module, std::nullopt, *stamp, *placed, std::nullopt};
  if (!optional_id(item, "base", e.base)) return std::nullopt;
  const json* aside = core::fields::get(item, "aside");
  if (aside && !aside->is_null()) {
    // The set-aside name of that process, beside the directory.
    if (!aside->is_string()) return std::nullopt;
    const std::string prefix = module->filename().string() + ".tmp-old-" + std::to_string(e.pid);
    const std::string name = fs::path(aside->get<std::string>()).filename().string();
    if (!name.starts_with(prefix) || !(name.size() == prefix.size() || name[prefix.size()] == '-')) return std::nullopt;
    e.step.aside = beside(*module, aside->get<std::string>(), Leftover::Backup);
    e.step.replaced = id_of(core::fields::get(item, "replaced"));
    if (!e.step.aside || !e.step.replaced) return std::nullopt;
  }
  return e;
}

std::optional<Staging> staging_of(const json& item) {
  Staging s;
  auto pid = pid_of(core::fields::get(item, "pid"));
  const json* dirs = core::fields::get(item, "dirs");
  const json* made = core::fields::get(item, "made");
  if (!pid || !dirs || !dirs->is_array() || (made && !made->is_array())) return std::nullopt;
  s.run = run_of(item);
  s.pid = *pid;
  const std::string suffix = ".tmp-" + std::to_string(s.pid);
  std::set<fs::path> owners;
  for (const auto& d : *dirs) {
    if (!d.is_string()) return std::nullopt;
    // "<name>.tmp-<pid>" beside the module directory "<name>".
    const std::optional<fs::path> p = in_prefix(d.get<std::string>());
    if (!p) return std::nullopt;
    const std::string name = p->filename().string();
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    auto module = module_dir_named(p->parent_path() / name.substr(0, name.size() - suffix.size()));
    if (!module || !reachable(module->parent_path())) return std::nullopt;
    auto staged = beside(*module, relative_text(*p), Leftover::Staging);
    if (!staged) return std::nullopt;
    s.dirs.push_back(*staged);
    if (module->parent_path() != core::state::prefix()) owners.insert(module->parent_path());
  }
  if (made) {
    for (const auto& m : *made) {
      // Only an owner directory of one of the staging directories.
      const std::optional<fs::path> p = m.is_string() ? in_prefix(m.get<std::string>()) : std::nullopt;
      if (!p || !owners.count(*p)) return std::nullopt;
      s.made.push_back(*owners.find(*p));
    }
  }
  return s;
}

std::optional<Commit> commit_of(const json& item) {
  Commit c;
  auto pid = pid_of(core::fields::get(item, "pid"));
  auto records = id_of(core::fields::get(item, "records"));
  auto lockfile = core::fields::text(&item, "lockfile");
  auto lockfile_id = id_of(core::fields::get(item, "lockfile_id"));
  // Only a temporary name of the lockfile's own, in the prefix.
  if (!pid || !records || !lockfile || !lockfile_id || lockfile->find('/') != std::string::npos ||
      !lockfile->starts_with("..lock.json.") || !core::fsutil::temp_owner(*lockfile))
    return std::nullopt;
  c.run = run_of(item);
  c.pid = *pid;
  c.records = *records;
  c.lockfile = *lockfile;
  c.lockfile_id = *lockfile_id;
  return c;
}

// A claim to forget: the run, the package and the skill.
std::optional<ClaimKey> withdrawn_of(const json& item) {
  auto package = core::fields::text(&item, "package");
  auto skill = core::fields::text(&item, "skill");
  if (!package || package->empty() || !skill || !plain_component(*skill)) return std::nullopt;
  return ClaimKey{run_of(item), *package, *skill};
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

// What a reading found wrong: how many entries were left out, and the
// first of them.
struct Ignored {
  std::size_t count = 0;
  json example;

  void add(const json& what) {
    ++count;
    if (example.is_null()) example = what;
  }
};

// Applies one list of a line, each entry that passes.
template <typename Check, typename Apply>
void read_list(const json& doc, const char* key, Check check, Apply apply, Ignored& ignored) {
  const json* list = core::fields::get(doc, key);
  if (!list) return;
  if (!list->is_array()) {
    ignored.add(*list);
    return;
  }
  for (const auto& item : *list) {
    auto entry = item.is_object() ? check(item) : std::nullopt;
    if (entry) apply(std::move(*entry));
    else ignored.add(item);
  }
}

void apply_line(Journal& j, const json& doc, Ignored& ignored) {
  read_list(doc, "skills", claim_of, [&](SkillClaim c) { merge_claim(j, std::move(c)); }, ignored);
  read_list(doc, "asides", aside_of, [&](SkillAside a) { merge_aside(j, std::move(a)); }, ignored);
  read_list(doc, "removals", removal_of, [&](RemovalEntry r) { j.removals.push_back(std::move(r)); }, ignored);
  read_list(doc, "staging", staging_of, [&](const Staging& s) { merge_staging(j, s); }, ignored);
  read_list(doc, "dirs", dir_of, [&](DirEntry e) { j.dirs.push_back(std::move(e)); }, ignored);
  read_list(doc, "commits", commit_of, [&](Commit c) { j.commits.push_back(std::move(c)); }, ignored);
  read_list(doc, "withdrawn", withdrawn_of, [&](const ClaimKey& k) { j.skills.erase(k); }, ignored);
}

// The journal as this process knows it, with what tells whether the file
// is still the one it read or last wrote.
struct Held {
  fs::path path;
  bool loaded = false;
  Journal j;
  // Lines may be added to the file: it is absent, or every line it holds
  // ends with its line break. Otherwise the next write writes it whole.
  bool appendable = true;
  std::uint64_t bytes = 0;
  // The file as last seen (absent: ino 0), and whether it was a regular
  // file (a link or anything else in its place is replaced, never written
  // through).
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
};

Held& held() {
  static Held h;
  return h;
}

void note_file(Held& h) {
  struct stat st {};
  if (::lstat(h.path.c_str(), &st) != 0) {
    h.regular = false;
    h.dev = 0;
    h.ino = 0;
    h.size = 0;
    h.mtime = {};
    return;
  }
  h.regular = S_ISREG(st.st_mode);
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.size = st.st_size;
  h.mtime = st.st_mtim;
}

bool file_changed(const Held& h) {
  struct stat st {};
  if (::lstat(h.path.c_str(), &st) != 0) return h.ino != 0;
  return st.st_dev != h.dev || st.st_ino != h.ino || st.st_size != h.size || st.st_mtim.tv_sec != h.mtime.tv_sec ||
         st.st_mtim.tv_nsec != h.mtime.tv_nsec;
}

// Reads the file. One whose content is not a journal's (too large, not its
// form) only loses what it claimed: it is reported, and the next write
// replaces it; so is anything but a file in its place (a pipe, which the
// write replaces; a directory, which the write then fails on, naming it).
// One the system could not read (a permission, an I/O error, no descriptor
// left) may still hold a dead run's steps: that is thrown, naming the file,
// and the locked run ends before it touches anything. Gives what was left
// out (a journal that cannot be used counts once).
std::size_t read_journal(Held& h) {
  h.path = journal_path();
  h.loaded = true;
  h.j = Journal();
  h.appendable = true;
  h.bytes = 0;
  reach_seen().clear();
  note_file(h);
  auto unusable = [&](const std::string& why) {
    report_once("the install journal cannot be used (" + why + "); nothing it records is acted on");
    h.j = Journal();
    h.appendable = false;
    return std::size_t{1};
  };
  std::optional<std::string> text;
  try {
    text = core::fsutil::read_file_if_exists(h.path);
  } catch (zido::Error& e) {
    if (e.os_errno() != 0 && e.os_errno() != EISDIR) {
      // Read afresh should it be used again: nothing of it is known.
      h.loaded = false;
      e.context(h.path.string()).context("the install journal cannot be read");
      throw;
    }
    return unusable("reading " + h.path.string() + ": " + e.display());
  }
  if (!text) return 0;
  h.bytes = text->size();
  // Nothing written (a run that could not write its first line): no steps.
  if (core::text::trim(*text).empty()) {
    h.appendable = text->empty();
    return 0;
  }
  const std::string failed = "failed to parse " + h.path.string();
  if (!core::text::is_valid_utf8(*text)) return unusable(failed + ": the file is not valid UTF-8");
  Ignored ignored;
  // Written whole: one document (the pretty one of earlier versions too).
  if (auto whole = core::json_read::try_parse(*text)) {
    if (!whole->is_object()) return unusable(h.path.string() + ": it is not a JSON object");
    apply_line(h.j, *whole, ignored);
    h.appendable = text->back() == '\n' && text->find('\n') == text->size() - 1;
  } else if (text->find('\n') == std::string::npos) {
    try {
      core::json_read::parse(*text);
    } catch (const zido::Error& e) {
      return unusable(failed + ": " + e.display());
    }
  } else if (core::text::trim(std::string_view(*text).substr(0, text->find('\n'))) == "{") {
    // The pretty document of earlier versions, something after it: what it
    // holds up to its closing brace is read and settled, and the file is
    // reported as one that could not be read.
    std::string why;
    try {
      core::json_read::parse(*text);
    } catch (const zido::Error& e) {
      why = e.display();
    }
    const std::size_t close = text->find("\n}");
    std::optional<json> doc;
    if (close != std::string::npos) doc = core::json_read::try_parse(std::string_view(*text).substr(0, close + 2));
    if (!doc || !doc->is_object()) return unusable(failed + ": " + why);
    apply_line(h.j, *doc, ignored);
    h.appendable = false;
    report_once("the install journal cannot be read whole (" + failed + ": " + why +
                "); what could be read of it is acted on");
    return ignored.count + 1;
  } else {
    std::size_t start = 0;
    while (start < text->size()) {
      const std::size_t end = text->find('\n', start);
      if (end == std::string::npos) {
        // Cut short while it was written: nothing it announced was begun.
        h.appendable = false;
        break;
      }
      const std::string_view line(text->data() + start, end - start);
      start = end + 1;
      if (core::text::trim(line).empty()) continue;
      auto doc = core::json_read::try_parse(line);
      if (doc && doc->is_object()) apply_line(h.j, *doc, ignored);
      else ignored.add(json(std::string(line)));
    }
  }
  report_ignored(ignored.count, ignored.example);
  return ignored.count;
}

// The journal this process holds, read first if the file is not the one
// it last read or wrote.
Journal& journal() {
  Held& h = held();
  if (!h.loaded || h.path != journal_path() || file_changed(h)) read_journal(h);
  return h.j;
}

// ---- writing ----

// A line (or the whole document) being written, and each item of one, is
// held by json_read::Owned: it goes without asking for memory however its
// scope ends.
using Line = core::json_read::Owned;

// An array with room for `n` items: pushing one then asks for no memory
// that a failure could leave a filled item to let go of.
json list_with_room(std::size_t n) {
  json list = json::array();
  list.get_ref<json::array_t&>().reserve(n);
  return list;
}

json paths_json(const std::vector<fs::path>& paths) {
  Line held(list_with_room(paths.size()));
  for (const auto& p : paths) held.value.push_back(relative_text(p));
  return held.take();
}

json id_json(const FileId& id) {
  Line held(list_with_room(4));
  held.value.push_back(id.dev);
  held.value.push_back(id.ino);
  held.value.push_back(id.born ? json(*id.born) : json(nullptr));
  held.value.push_back(id.handle ? json(*id.handle) : json(nullptr));
  return held.take();
}

json optional_id_json(const std::optional<FileId>& id) { return id ? id_json(*id) : json(nullptr); }

json claim_json(const SkillClaim& c) {
  Line held(core::json_read::object_with_room(9));
  json& item = held.value;
  item["run"] = c.run;
  item["package"] = c.package;
  item["skill"] = c.skill;
  item["digests"] = c.digests;
  item["pid"] = c.pid ? json(*c.pid) : json(nullptr);
  if (c.stamp) {
    item["integrity"] = c.stamp->integrity;
    item["installedAt"] = c.stamp->installed_at;
  }
  json& staged = item["staged"] = list_with_room(c.staged.size());
  for (const FileId& id : c.staged) staged.push_back(id_json(id));
  item["root"] = optional_id_json(c.root);
  return held.take();
}

json aside_json(const SkillAside& a) {
  Line held(core::json_read::object_with_room(10));
  json& item = held.value;
  item["run"] = a.run;
  item["package"] = a.package;
  item["skill"] = a.skill;
  item["pid"] = a.pid;
  item["integrity"] = a.stamp.integrity;
  item["installedAt"] = a.stamp.installed_at;
  item["id"] = optional_id_json(a.id);
  if (!a.digest.empty()) item["digest"] = a.digest;
  if (a.in_place) item["in_place"] = true;
  item["root"] = optional_id_json(a.root);
  return held.take();
}

json removal_json(const RemovalEntry& e) {
  const Removal& r = e.r;
  Line held(core::json_read::object_with_room(9));
  json& item = held.value;
  item["run"] = e.run;
  item["name"] = r.name;
  item["dir"] = r.dir ? json(relative_text(*r.dir)) : json(nullptr);
  item["aside"] = r.aside ? json(relative_text(*r.aside)) : json(nullptr);
  json& skills_of = item["skills"] = list_with_room(r.skills.size() + e.old_skills.size());
  for (const SkillStep& s : r.skills) {
    Line one(core::json_read::object_with_room(3));
    one.value["name"] = s.name;
    one.value["id"] = optional_id_json(s.id);
    if (!s.digest.empty()) one.value["digest"] = s.digest;
    skills_of.push_back(one.take());
  }
  for (const auto& [skill, digest] : e.old_skills) {
    Line one(core::json_read::object_with_room(2));
    one.value["name"] = skill;
    one.value["digest"] = digest;
    skills_of.push_back(one.take());
  }
  item["pid"] = r.pid;
  item["replaced"] = optional_id_json(r.replaced);
  item["base"] = optional_id_json(e.base);
  item["root"] = optional_id_json(e.root);
  return held.take();
}

json staging_json(const Staging& s) {
  Line held(core::json_read::object_with_room(4));
  json& item = held.value;
  item["run"] = s.run;
  item["pid"] = s.pid;
  item["dirs"] = paths_json(s.dirs);
  item["made"] = paths_json(s.made);
  return held.take();
}

json dir_json(const DirEntry& e) {
  Line held(core::json_read::object_with_room(10));
  json& item = held.value;
  item["run"] = e.run;
  item["pid"] = e.pid;
  item["package"] = e.step.package;
  item["dir"] = relative_text(e.step.dir);
  item["aside"] = e.step.aside ? json(relative_text(*e.step.aside)) : json(nullptr);
  item["integrity"] = e.step.stamp.integrity;
  item["installedAt"] = e.step.stamp.installed_at;
  item["placed"] = id_json(e.step.placed);
  item["replaced"] = optional_id_json(e.step.replaced);
  item["base"] = optional_id_json(e.base);
  return held.take();
}

json commit_json(const Commit& c) {
  Line held(core::json_read::object_with_room(5));
  json& item = held.value;
  item["run"] = c.run;
  item["pid"] = c.pid;
  item["records"] = id_json(c.records);
  item["lockfile"] = c.lockfile;
  item["lockfile_id"] = id_json(c.lockfile_id);
  return held.take();
}

json document_of(const Journal& j) {
  Line held(core::json_read::object_with_room(6));
  json& doc = held.value;
  json& skills = doc["skills"] = list_with_room(j.skills.size());
  for (const auto& [key, c] : j.skills) skills.push_back(claim_json(c));
  json& asides = doc["asides"] = list_with_room(j.asides.size());
  for (const auto& [key, a] : j.asides) asides.push_back(aside_json(a));
  json& removals = doc["removals"] = list_with_room(j.removals.size());
  for (const auto& r : j.removals) removals.push_back(removal_json(r));
  json& staging = doc["staging"] = list_with_room(j.staging.size());
  for (const auto& [key, s] : j.staging) staging.push_back(staging_json(s));
  json& dirs = doc["dirs"] = list_with_room(j.dirs.size());
  for (const auto& e : j.dirs) dirs.push_back(dir_json(e));
  json& commits = doc["commits"] = list_with_room(j.commits.size());
  for (const auto& c : j.commits) commits.push_back(commit_json(c));
  return held.take();
}

// Writes the journal whole, as this process holds it; an empty one goes.
void save() {
  Held& h = held();
  if (!h.loaded) journal();
  zido::with_context(writing_context(), [&] {
    if (h.j.empty()) {
      // Only the file: whatever else took its name is no journal of ours.
      if (::unlink(h.path.c_str()) != 0 && errno != ENOENT) throw zido::os_error(errno);
    } else {
      core::state::ensure_prefix();
      const Line doc(document_of(h.j));
      const std::string text = core::json_write::document(doc.value, "\n", core::json_write::COMPACT);
      core::fsutil::rewrite_file(h.path, text, core::fsutil::AtPath::Replace);
      h.bytes = text.size();
    }
  });
  h.appendable = true;
  note_file(h);
}

// Makes a new journal's name durable in its directory: until then its
// first line is not on the disk either, and the step it announces is not
// taken.
void sync_prefix() {
  Fd dir(core::fsutil::open_dir(journal_path().parent_path()));
  if (!dir) throw zido::os_error(errno);
  // A file system that keeps no directory to sync (EINVAL) has nothing to
  // make durable there.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw zido::os_error(errno);
}

// Adds one line, already applied to the journal this process holds, to the
// file: on the disk before the caller goes on to do what it says.
void append(const json& line) {
  Held& h = held();
  const std::string text = zido::with_context(
      writing_context(), [&] { return core::json_write::document(line, "\n", core::json_write::COMPACT); });
  // A file that is not one to append to, or one that would grow past what
  // the reader takes in, is written whole instead.
  if (!h.appendable || (h.ino != 0 && !h.regular) || h.bytes + text.size() > core::json_read::MAX_BYTES) {
    save();
    return;
  }
  const bool fresh = h.ino == 0;
  try {
    zido::with_context(writing_context(), [&] {
      core::state::ensure_prefix();
      Fd fd(::open(h.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd.get() < 0) throw zido::os_error(errno);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw zido::os_error(errno);
      if (!S_ISREG(st.st_mode)) throw zido::Error("not a regular file");
      // Whatever happens from here, the file may hold part of the line: the
      // next write writes it whole.
      h.appendable = false;
      core::fsutil::write_all(fd.get(), text);
      if (::fdatasync(fd.get()) != 0) throw zido::os_error(errno);
      if (fresh) sync_prefix();
    });
  } catch (...) {
    // A file this write made holds nothing announced: it goes.
    if (fresh && ::unlink(h.path.c_str()) == 0) h.appendable = true;
    note_file(h);
    throw;
  }
  h.appendable = true;
  h.bytes += text.size();
  note_file(h);
}

// Adds an entry to the journal this process holds and writes it as a line;
// should the line not be written, the entry is taken out again (the step
// it announces is not taken).
template <typename Apply, typename Undo>
void add_line(const json& line, Apply apply, Undo undo) {
  apply();
  try {
    append(line);
  } catch (...) {
    undo();
    throw;
  }
}

// ---- settling: the one routine for what any run left ----
//
// Whatever ended a run, what it did is settled by the records: the run
// that takes the lock settles every step the journal names, and a run that
// ends settles its own (after its in-memory roll back or keep, which ask
// for no memory and leave nothing to do when they ran whole). Every action
// checks what is on disk first and acts through the directory it checked,
// so settling again, or after a run that died while settling, comes to the
// same end. Nothing is acted on but what the step's own run made: names
// carrying its process id, in real directories of the prefix, and the very
// directory (by file identity) it recorded.

// Whose steps a settling takes: every one the journal names when the lock
// is taken, this run's own when it ends.
enum class Whose { All, Own };

bool taken_by(Whose whose, const std::string& run) { return whose == Whose::All || run == own_run(); }

// What one step's settling came to.
enum class Settled {
  Yes,     // the disk shows it settled: it leaves the journal
  Failed,  // something could not be done: it stays for the next locked run
};

// The identity of a place the user chose (the prefix, the skills folder):
// of the directory open_dir opens, a link followed, as a dotfile manager
// links a skills folder. The one form in which the journal records them and
// settling compares them.
std::optional<FileId> place_id(const Fd& dir) { return dir ? std::optional(core::fsutil::file_id_of(dir.get())) : std::nullopt; }
std::optional<FileId> place_id(const fs::path& dir) { return place_id(core::fsutil::open_dir(dir)); }

// Where settling acts: the prefix and the skills folder, each open (taken
// as they are, a link followed) with its identity.
struct Places {
  fs::path prefix = core::state::prefix();
  Fd prefix_fd = core::fsutil::open_dir(prefix);
  std::optional<FileId> prefix_id = place_id(prefix_fd);
  fs::path skills = user_skills_root();
  Fd skills_fd = core::fsutil::open_dir(skills);
  // A skills folder that is not there holds nothing of any step; one that
  // cannot be opened now says nothing.
  bool skills_gone = !skills_fd && (errno == ENOENT || errno == ENOTDIR);
  std::optional<FileId> skills_id = place_id(skills_fd);

  // What a skill step comes to when the skills folder is not open.
  Settled without_skills() const { return skills_gone ? Settled::Yes : Settled::Failed; }

  // The directory holding `path`, a path of the prefix, reached without
  // following a link.
  Fd owner_of(const fs::path& path, core::fsutil::Reach& reach) const {
    if (!prefix_fd) {
      reach = core::fsutil::Reach::Failed;
      return Fd();
    }
    const std::optional<std::string> rel = prefix_relative(path.parent_path().string());
    if (!rel) {
      reach = core::fsutil::Reach::Refused;
      return Fd();
    }
    return core::fsutil::open_beneath(prefix_fd.get(), *rel, &reach);
  }

  // Whether steps taken in the prefix of identity `base` are known here by
  // their identities: not when the prefix was copied elsewhere since (or
  // its disk renumbered), its journal with it.
  bool carried(const std::optional<FileId>& base) const { return base && prefix_id && *base != *prefix_id; }

  // Whether skill steps taken in the skills folder of identity `root` were
  // taken in another (this one copied or restored since).
  bool other_skills(const std::optional<FileId>& root) const { return root && skills_id && *root != *skills_id; }
};

// What a reach that could not open the directory means for the step: a
// directory that is not there holds nothing of it; one behind a link is
// not acted on (it is dropped); one that could not be opened now says
// nothing.
Settled unreached(core::fsutil::Reach reach) {
  return reach == core::fsutil::Reach::Failed ? Settled::Failed : Settled::Yes;
}

bool has(const std::vector<FileId>& ids, const std::optional<FileId>& id) {
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// Whether the records hold the record a run was filing for the package:
// then that run saved them, and what it placed stands.
bool holds_stamp(const json& installed, const std::string& package, const RecordStamp& stamp) {
  const json* record = installed.is_object() ? core::fields::get(installed, package) : nullptr;
  if (!record || !record->is_object()) return false;
  return core::fields::text(record, "integrity").value_or("") == stamp.integrity &&
         core::fields::text(record, "installedAt").value_or("") == stamp.installed_at;
}

bool records_name(const json& installed, const std::string& name) {
  return installed.is_object() && installed.contains(name);
}

std::string skill_name(const std::string& skill, long pid, const char* kind) {
  return "." + skill + kind + std::to_string(pid);
}

// Runs a step's settling with `where` (the path it is about) named above
// any error: a look that failed says nothing of what is there, and ends the
// settling with the step still in the journal.
template <typename F>
auto within(const fs::path& where, F&& f) -> decltype(f()) {
  return zido::with_context("settling " + where.string(), std::forward<F>(f));
}

// Takes out of `entries` each that `settled` says is settled; should it
// throw, none of them is taken out and each is left whole (std::erase_if
// leaves an unspecified list when its test throws).
template <typename T, typename Settles>
void erase_settled(std::vector<T>& entries, Settles settled) {
  std::vector<char> gone(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) gone[i] = settled(entries[i]) ? 1 : 0;
  std::size_t k = 0;
  std::erase_if(entries, [&](const T&) { return gone[k++] != 0; });
}

// The lockfile a run left waiting: in place when the records are the file
// the run committed, gone otherwise.
Settled settle_commit(const Places& at, const Commit& c) {
  if (!at.prefix_fd) return Settled::Failed;
  const int dir = at.prefix_fd.get();
  auto waiting = [&] { return core::fsutil::file_id_at(dir, c.lockfile) == c.lockfile_id; };
  if (!waiting()) return Settled::Yes;
  if (core::fsutil::file_id_at(dir, ".installed.json") == c.records) {
    if (core::fsutil::rename_at(dir, c.lockfile.c_str(), ".lock.json") == 0) ::fsync(dir);
  } else {
    ::unlinkat(dir, c.lockfile.c_str(), 0);
  }
  return waiting() ? Settled::Failed : Settled::Yes;
}

// A module directory step: a package whose record the run saved keeps
// what it placed (the copy set aside goes); any other gets back the copy it
// had, and a package new in the run goes.
Settled settle_dir(const Places& at, const DirEntry& e, bool committed) {
  const DirStep& st = e.step;
  core::fsutil::Reach reach{};
  const Fd owner = at.owner_of(st.dir, reach);
  if (!owner) return unreached(reach);
  const int fd = owner.get();
  const std::string name = st.dir.filename().string();
  const std::string aside = st.aside ? st.aside->filename().string() : std::string();
  const bool carried = at.carried(e.base);
  auto aside_ours = [&] {
    if (aside.empty()) return false;
    const auto id = core::fsutil::file_id_at(fd, aside);
    return id && (carried || id == st.replaced);
  };
  if (committed) {
    if (aside_ours()) core::fsutil::remove_tree_at_quietly(fd, aside.c_str());
    return aside_ours() ? Settled::Failed : Settled::Yes;
  }
  // Whether the directory holds the tree the run placed. In a carried
  // prefix identities tell nothing: the tree is in place once the copy went
  // aside (or, for a package new in the run, once it left its staging
  // directory).
  auto placed_there = [&] {
    const auto id = core::fsutil::file_id_at(fd, name);
    if (!id) return false;
    if (!carried) return *id == st.placed;
    if (!aside.empty()) return core::fsutil::file_id_at(fd, aside).has_value();
    const std::string staged = name + ".tmp-" + std::to_string(e.pid) + "/package";
    return !core::fsutil::file_id_at(fd, staged).has_value();
  };
  if (placed_there()) core::fsutil::remove_tree_at_quietly(fd, name.c_str());
  if (aside_ours() && !core::fsutil::file_id_at(fd, name)) core::fsutil::rename_at(fd, aside.c_str(), name.c_str());
  if (placed_there()) return Settled::Failed;
  // What stands in the directory's place now is not the run's: a copy
  // still aside then stays where it is, and the step tells nothing more.
  if (aside_ours() && !core::fsutil::file_id_at(fd, name)) return Settled::Failed;
  return Settled::Yes;
}

// Staging directories (never a recorded package's directory that looks
// like one) and the owner directories the run made for them, once empty.
Settled settle_staging(const Places& at, const Staging& s, const RecordedDirs& recorded) {
  Settled out = Settled::Yes;
  for (const auto& d : s.dirs) {
    if (recorded.contains(d)) continue;
    core::fsutil::Reach reach{};
    const Fd owner = at.owner_of(d, reach);
    if (!owner) {
      if (unreached(reach) == Settled::Failed) out = Settled::Failed;
      continue;
    }
    const std::string name = d.filename().string();
    const std::optional<struct stat> st = within(d, [&] { return core::fsutil::stat_at(owner.get(), name); });
    if (!st) continue;
    // Only staging directories (or links) are a run's; anything else of
    // such a name stays.
    if (!S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) continue;
    if (!core::fsutil::remove_tree_at_quietly(owner.get(), name.c_str())) out = Settled::Failed;
  }
  for (auto it = s.made.rbegin(); it != s.made.rend(); ++it) {
    core::fsutil::Reach reach{};
    const Fd owner = at.owner_of(*it, reach);
    if (!owner) {
      if (unreached(reach) == Settled::Failed) out = Settled::Failed;
      continue;
    }
    const std::string name = it->filename().string();
    // One that holds anything is no longer the run's alone.
    const bool there = within(*it, [&] { return core::fsutil::file_id_at(owner.get(), name).has_value(); });
    if (there && ::unlinkat(owner.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
        errno != EEXIST && errno != ENOTDIR)
      out = Settled::Failed;
  }
  return out;
}

// How a skill step's folders are told. In the skills folder the step was
// taken in, by their identity (the digest of a folder at its public name a
// second test); in another (the folder copied or restored elsewhere since,
// its identities gone), hidden names that carry the run's id by the name,
// and a folder at its public name only by what it holds.
struct Telling {
  const Places& at;
  bool carried;

  Telling(const Places& places, const std::optional<FileId>& root) : at(places), carried(places.other_skills(root)) {}
  int fd() const { return at.skills_fd.get(); }
  // A hidden name of the run's, while it is the folder recorded.
  bool hidden(const std::string& name, const std::vector<FileId>& ids) const {
    const auto id = core::fsutil::file_id_at(fd(), name);
    return id && (carried || has(ids, id));
  }
  // The folder at `name`, while it is one recorded and holds what was
  // recorded (`digests`; none recorded: the identity alone tells).
  bool public_name(const std::string& name, const std::vector<FileId>& ids,
                   const std::vector<std::string>& digests) const {
    const auto id = core::fsutil::file_id_at(fd(), name);
    if (!id || (!carried && !has(ids, id)) || (carried && digests.empty())) return false;
    if (digests.empty()) return true;
    const std::optional<std::string> now = skill_digest(at.skills / name);
    return now && std::find(digests.begin(), digests.end(), *now) != digests.end();
  }
};

std::vector<std::string> one_digest(const std::string& digest) {
  return digest.empty() ? std::vector<std::string>() : std::vector<std::string>{digest};
}

// Whether the skill folder is one the claim's run placed and still holds
// what it placed.
bool placed_unchanged(const Places& at, const SkillClaim& c) {
  return Telling(at, c.root).public_name(c.skill, c.staged, c.digests);
}

// A delivery's claim: its staging folder goes (whatever it holds), and the
// folder it placed goes too unless the records hold its record: back
// under its staging name first, so that a run killed in between finds it
// there. A folder the user has changed since is theirs, and stays.
Settled settle_claim(const Places& at, const SkillClaim& c, const json& records) {
  // A claim of earlier versions that names no process tells nothing the
  // records do not.
  if (!c.pid) return Settled::Yes;
  if (!at.skills_fd) return at.without_skills();
  const Telling tell(at, c.root);
  const int fd = tell.fd();
  const std::string staging = skill_name(c.skill, *c.pid, ".tmp-");
  // A staging folder whose identity the run had not written yet was made
  // empty and not yet filled: only an empty one goes.
  const bool named = !c.staged.empty();
  auto staging_ours = [&] { return named && tell.hidden(staging, c.staged); };
  if (staging_ours()) core::fsutil::remove_tree_at_quietly(fd, staging.c_str());
  if (staging_ours()) return Settled::Failed;
  if (!named && core::fsutil::file_id_at(fd, staging) && ::unlinkat(fd, staging.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR)
    return Settled::Failed;
  if (!c.stamp || holds_stamp(records, c.package, *c.stamp)) return Settled::Yes;
  if (!placed_unchanged(at, c)) return Settled::Yes;
  if (!core::fsutil::file_id_at(fd, staging) && core::fsutil::rename_at(fd, c.skill.c_str(), staging.c_str()) == 0)
    core::fsutil::remove_tree_at_quietly(fd, staging.c_str());
  return placed_unchanged(at, c) || staging_ours() ? Settled::Failed : Settled::Yes;
}

// A skill folder on its way out (one an uninstall removes, or a version
// dropped) once the records no longer name it: at its name, while it is the
// folder recorded and holds what it held, it takes its hidden removal name;
// under that name it goes, whatever it still holds. `found`: something of
// it was there.
Settled remove_skill_folder(const Telling& tell, const std::string& skill, long pid, const FileId& id,
                            const std::string& digest, bool until_signal, bool& found) {
  const int fd = tell.fd();
  const std::string hidden = skill_name(skill, pid, ".tmp-rm-");
  const std::vector<FileId> ids = {id};
  const std::vector<std::string> digests = one_digest(digest);
  auto at_name = [&] { return tell.public_name(skill, ids, digests); };
  auto hidden_ours = [&] { return tell.hidden(hidden, ids); };
  if (!hidden_ours() && at_name() && !core::fsutil::file_id_at(fd, hidden))
    core::fsutil::rename_at(fd, skill.c_str(), hidden.c_str());
  if (hidden_ours()) {
    found = true;
    if (until_signal) core::fsutil::remove_tree_at_until_signal(fd, hidden.c_str());
    else core::fsutil::remove_tree_at_quietly(fd, hidden.c_str());
  }
  return hidden_ours() || at_name() ? Settled::Failed : Settled::Yes;
}

// A skill folder a run set aside, while it is that folder (by identity;
// earlier versions: by what it held): when the run's records were saved it
// is what the run replaced, and goes; otherwise it goes back in place of
// what the run put there (a folder the user has put there since stays, and
// the set-aside one goes). A folder dropped in place goes once the records
// are saved.
Settled settle_aside(const Places& at, const SkillAside& a, const Journal& j, const json& records) {
  if (!at.skills_fd) return at.without_skills();
  const Telling tell(at, a.root);
  const int fd = tell.fd();
  const bool committed = holds_stamp(records, a.package, a.stamp);
  if (a.in_place) {
    bool found = false;
    return committed ? remove_skill_folder(tell, a.skill, a.pid, *a.id, a.digest, false, found) : Settled::Yes;
  }
  const std::string aside = skill_name(a.skill, a.pid, ".tmp-old-");
  auto ours = [&] {
    if (a.id) return tell.hidden(aside, {*a.id});
    return core::fsutil::file_id_at(fd, aside) && skill_digest(at.skills / aside) == a.digest;
  };
  if (!ours()) return Settled::Yes;
  if (!committed && core::fsutil::file_id_at(fd, a.skill)) {
    // The folder the run placed there: its claim withdraws it; one that is
    // still there could not be withdrawn.
    auto claim = j.skills.find({a.run, a.package, a.skill});
    if (claim != j.skills.end() && claim->second.pid && placed_unchanged(at, claim->second)) return Settled::Failed;
  }
  if (committed || core::fsutil::file_id_at(fd, a.skill)) core::fsutil::remove_tree_at_quietly(fd, aside.c_str());
  else core::fsutil::rename_at(fd, aside.c_str(), a.skill.c_str());
  return ours() ? Settled::Failed : Settled::Yes;
}

// An uninstall's removal: while the records still name the package its
// module directory comes back; once they do not, its skill folders go (as
// remove_skill_folder says) and then the copy of its module directory set
// aside, the very one recorded, whatever it holds. `found`: something of it
// was there to finish.
Settled settle_removal(const Places& at, const RemovalEntry& e, bool recorded, bool until_signal, bool& found) {
  const Removal& r = e.r;
  Settled out = Settled::Yes;
  auto remove = [&](int dir, const std::string& name) {
    found = true;
    if (until_signal) core::fsutil::remove_tree_at_until_signal(dir, name.c_str());
    else core::fsutil::remove_tree_at_quietly(dir, name.c_str());
  };
  if (!at.skills_fd && (!r.skills.empty() || !e.old_skills.empty())) out = at.without_skills();
  if (at.skills_fd && r.pid != 0) {
    const Telling tell(at, e.root);
    const int fd = tell.fd();
    for (const SkillStep& s : r.skills) {
      if (!s.id) continue;
      if (!recorded) {
        if (remove_skill_folder(tell, s.name, r.pid, *s.id, s.digest, until_signal, found) == Settled::Failed)
          out = Settled::Failed;
        continue;
      }
      // Still recorded: a folder already on its way out comes back.
      const std::string hidden = skill_name(s.name, r.pid, ".tmp-rm-");
      if (tell.hidden(hidden, {*s.id}) && !core::fsutil::file_id_at(fd, s.name))
        core::fsutil::rename_at(fd, hidden.c_str(), s.name.c_str());
      if (tell.hidden(hidden, {*s.id})) out = Settled::Failed;
    }
    // Earlier versions set the folders aside before the records were saved,
    // each told by what it held.
    for (const auto& [skill, digest] : e.old_skills) {
      const std::string aside = skill_name(skill, r.pid, ".tmp-rm-");
      auto ours = [&] { return core::fsutil::file_id_at(fd, aside) && skill_digest(at.skills / aside) == digest; };
      if (!ours()) continue;
      if (!recorded) remove(fd, aside);
      else if (!core::fsutil::file_id_at(fd, skill)) core::fsutil::rename_at(fd, aside.c_str(), skill.c_str());
      if (ours()) out = Settled::Failed;
    }
  }
  if (r.dir && r.aside && !(until_signal && core::interrupt::taken())) {
    core::fsutil::Reach reach{};
    const Fd owner = at.owner_of(*r.dir, reach);
    if (!owner) {
      if (unreached(reach) == Settled::Failed) out = Settled::Failed;
      return out;
    }
    const int fd = owner.get();
    const std::string name = r.dir->filename().string();
    const std::string aside = r.aside->filename().string();
    const bool carried = at.carried(e.base);
    auto ours = [&] {
      const auto id = core::fsutil::file_id_at(fd, aside);
      return id && (carried || !r.replaced || id == r.replaced);
    };
    if (ours()) {
      if (!recorded) remove(fd, aside);
      else if (!core::fsutil::file_id_at(fd, name)) core::fsutil::rename_at(fd, aside.c_str(), name.c_str());
    }
    if (ours()) out = Settled::Failed;
  } else if (r.dir && r.aside) {
    out = Settled::Failed;
  }
  return out;
}

// What one settling did.
struct Outcome {
  bool whole = true;     // every step it took is settled
  bool changed = false;  // something left the journal
  std::vector<std::string> finished;  // removals it completed
};

// Settles the steps `whose` picks by `records` (nothing: they cannot be
// read, and only what needs no records is settled), each leaving the
// journal once the disk shows it settled.
Outcome settle(Journal& j, const json* records, Whose whose, bool until_signal = false) {
  Outcome out;
  const Places at;
  auto keep = [&](Settled s) {
    if (s == Settled::Failed) out.whole = false;
    if (s == Settled::Yes) out.changed = true;
    return s != Settled::Yes;
  };
  erase_settled(j.commits, [&](const Commit& c) {
    return taken_by(whose, c.run) && !keep(within(at.prefix / c.lockfile, [&] { return settle_commit(at, c); }));
  });
  if (!records) {
    // Without records nothing else can be told: a package from a leftover,
    // a saved run from one that was not.
    auto any = [&](const auto& entries, auto run_of_entry) {
      return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return taken_by(whose, run_of_entry(e)); });
    };
    const auto run_of_value = [](const auto& e) -> const std::string& { return e.second.run; };
    const auto run_of_item = [](const auto& e) -> const std::string& { return e.run; };
    if (any(j.dirs, run_of_item) || any(j.removals, run_of_item) || any(j.skills, run_of_value) ||
        any(j.asides, run_of_value) || any(j.staging, run_of_value))
      out.whole = false;
    return out;
  }
  // The module directories first, the latest first: an owner directory a
  // run made goes with its staging only once nothing of the run is left in
  // it.
  {
    std::set<std::pair<std::string, std::string>> committed;  // run, package
    for (const DirEntry& e : j.dirs)
      if (taken_by(whose, e.run) && holds_stamp(*records, e.step.package, e.step.stamp))
        committed.insert({e.run, e.step.package});
    std::vector<char> gone(j.dirs.size(), 0);
    for (std::size_t i = j.dirs.size(); i-- > 0;) {
      const DirEntry& e = j.dirs[i];
      if (!taken_by(whose, e.run)) continue;
      const bool saved = committed.count({e.run, e.step.package}) != 0;
      gone[i] = !keep(within(e.step.dir, [&] { return settle_dir(at, e, saved); }));
    }
    std::size_t k = 0;
    std::erase_if(j.dirs, [&](const DirEntry&) { return gone[k++] != 0; });
  }
  {
    const RecordedDirs recorded(*records);
    for (auto it = j.staging.begin(); it != j.staging.end();) {
      if (taken_by(whose, it->second.run) && !keep(settle_staging(at, it->second, recorded))) it = j.staging.erase(it);
      else ++it;
    }
  }
  // Claims withdraw the folders their runs placed before the folders set
  // aside come back in their place.
  std::set<ClaimKey> claims_settled;
  for (auto& [key, c] : j.skills)
    if (taken_by(whose, c.run) && !keep(within(at.skills / c.skill, [&] { return settle_claim(at, c, *records); })))
      claims_settled.insert(key);
  for (auto it = j.asides.begin(); it != j.asides.end();) {
    const SkillAside& a = it->second;
    if (taken_by(whose, a.run) && !keep(within(at.skills / a.skill, [&] { return settle_aside(at, a, j, *records); })))
      it = j.asides.erase(it);
    else ++it;
  }
  for (const ClaimKey& key : claims_settled) j.skills.erase(key);
  // Uninstalls: the lockfile forgets the packages whose records went
  // before their files go, so that `ci` does not bring them back.
  std::set<std::string> forgotten;
  for (const RemovalEntry& e : j.removals)
    if (taken_by(whose, e.run) && !records_name(*records, e.r.name)) forgotten.insert(e.r.name);
  try {
    if (!forgotten.empty()) Lockfile::forget(forgotten);
  } catch (const zido::Error&) {
    // Kept for the next locked run, which forgets them first.
    out.whole = false;
    return out;
  }
  erase_settled(j.removals, [&](const RemovalEntry& e) {
    if (!taken_by(whose, e.run)) return false;
    const bool recorded = records_name(*records, e.r.name);
    bool found = false;
    const Settled s = within(e.r.dir.value_or(at.prefix / e.r.name),
                             [&] { return settle_removal(at, e, recorded, until_signal, found); });
    // A removal that set its module directory aside was begun by an
    // uninstall of this prefix, even when everything of it was gone by
    // then: its re-run reports it removed, as the run itself would have.
    // One that names no directory is believed only for what it found.
    if (!recorded && s != Settled::Failed && (found || e.r.aside)) out.finished.push_back(e.r.name);
    return !keep(s);
  });
  return out;
}

std::vector<std::string> recovered_removals;
bool recovered = false;

// The saved records, or nothing when they cannot be read (memory running
// out still ends the run).
std::optional<json> readable_records() {
  try {
    return core::state::load_installed();
  } catch (const zido::Error&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- skill folders ----

void journal_skill_staging(const std::string& package, const std::vector<std::string>& names,
                           const std::vector<SkillStep>& setting_aside, const std::vector<SkillStep>& dropping,
                           const RecordStamp& stamp, const std::optional<FileId>& root) {
  if (names.empty() && setting_aside.empty() && dropping.empty()) return;
  Journal& j = journal();
  Line built(core::json_read::object_with_room(2));
  json& line = built.value;
  json& skills = line["skills"] = list_with_room(names.size());
  std::vector<ClaimKey> added;
  std::vector<SkillAside> before;
  std::vector<AsideKey> fresh;
  for (const auto& name : names) {
    SkillClaim c{own_run(), package, name, own_pid(), {}, {}, stamp, root};
    skills.push_back(claim_json(c));
  }
  json& asides = line["asides"] = list_with_room(setting_aside.size() + dropping.size());
  for (const auto* steps : {&setting_aside, &dropping}) {
    for (const auto& [name, id, digest] : *steps) {
      const bool in_place = steps == &dropping;
      SkillAside a{own_run(), package, name, own_pid(), stamp, id, in_place ? digest : std::string(), in_place, root};
      // Set aside again: the folder is still the one the first setting
      // aside took.
      const AsideKey key{own_run(), name, own_pid(), in_place};
      if (auto it = j.asides.find(key); it != j.asides.end() && !a.id) a.id = it->second.id;
      asides.push_back(aside_json(a));
    }
  }
  add_line(
      line,
      [&] {
        for (const auto& name : names) {
          merge_claim(j, SkillClaim{own_run(), package, name, own_pid(), {}, {}, stamp, root});
          added.push_back({own_run(), package, name});
        }
        for (const auto* steps : {&setting_aside, &dropping})
          for (const auto& [name, id, digest] : *steps) {
            const bool in_place = steps == &dropping;
            const AsideKey key{own_run(), name, own_pid(), in_place};
            auto it = j.asides.find(key);
            if (it != j.asides.end()) before.push_back(it->second);
            else fresh.push_back(key);
            merge_aside(j, SkillAside{own_run(), package, name, own_pid(), stamp, id,
                                      in_place ? digest : std::string(), in_place, root});
          }
      },
      [&] {
        // Claims stay named only where the run staged something already.
        for (const auto& key : added) {
          auto it = j.skills.find(key);
          if (it != j.skills.end() && it->second.staged.empty()) j.skills.erase(it);
        }
        for (const auto& key : fresh) j.asides.erase(key);
        for (auto& a : before) j.asides[{a.run, a.skill, a.pid, a.in_place}] = std::move(a);
      });
}

void journal_skill_staged(const std::string& package, const std::vector<std::pair<std::string, FileId>>& staged) {
  if (staged.empty()) return;
  Journal& j = journal();
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  json& skills = line["skills"] = list_with_room(staged.size());
  for (const auto& [name, id] : staged)
    skills.push_back(claim_json(SkillClaim{own_run(), package, name, own_pid(), {id}, {}, std::nullopt, std::nullopt}));
  // Kept in memory even should the line not be written: what it names was
  // made, and the run's settling must still find it.
  for (const auto& [name, id] : staged)
    merge_claim(j, SkillClaim{own_run(), package, name, own_pid(), {id}, {}, std::nullopt, std::nullopt});
  append(line);
}

void journal_skill_claims(const std::string& package, const std::vector<std::pair<std::string, std::string>>& placed) {
  if (placed.empty()) return;
  Journal& j = journal();
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  json& skills = line["skills"] = list_with_room(placed.size());
  for (const auto& [name, digest] : placed)
    skills.push_back(
        claim_json(SkillClaim{own_run(), package, name, own_pid(), {}, {digest}, std::nullopt, std::nullopt}));
  for (const auto& [name, digest] : placed)
    merge_claim(j, SkillClaim{own_run(), package, name, own_pid(), {}, {digest}, std::nullopt, std::nullopt});
  append(line);
}

std::vector<std::string> claimed_skills(const std::string& package, const std::vector<std::string>& shipped,
                                        const fs::path& skills_root) {
  std::vector<std::string> names;
  const Journal& j = journal();
  // A claim on a folder the package does not ship would have its delivery
  // remove it as one that this version dropped.
  for (const auto& skill : shipped) {
    auto it = j.skills.find({own_run(), package, skill});
    if (it == j.skills.end() || it->second.digests.empty()) continue;
    const fs::path folder = skills_root / skill;
    // Only a folder this run placed, holding exactly what the package
    // placed: one the user made or filled since is theirs.
    if (!has(it->second.staged, core::fsutil::file_id(folder))) continue;
    const std::vector<std::string>& digests = it->second.digests;
    const std::optional<std::string> now = skill_digest(folder);
    if (now && std::find(digests.begin(), digests.end(), *now) != digests.end()) names.push_back(skill);
  }
  return names;
}

void journal_withdrawn(const std::vector<std::pair<std::string, std::string>>& claims) noexcept {
  if (claims.empty()) return;
  try {
    Journal& j = journal();
    Line built(core::json_read::object_with_room(1));
    json& line = built.value;
    json& list = line["withdrawn"] = list_with_room(claims.size());
    for (const auto& [package, skill] : claims) {
      if (!j.skills.erase({own_run(), package, skill})) continue;
      Line one(core::json_read::object_with_room(3));
      one.value["run"] = own_run();
      one.value["package"] = package;
      one.value["skill"] = skill;
      list.push_back(one.take());
    }
    if (!list.empty()) append(line);
  } catch (...) {
    // The file still names the claims: the run's settling finds them
    // settled.
  }
}

void clear_for_run(const fs::path& path) {
  if (!core::fsutil::exists_nofollow(path)) return;
  if (held_by_earlier_run(path))
    throw zido::Error(path.string() + " is left by an earlier run that could not be settled yet");
  core::fsutil::remove_tree(path);
}

bool held_by_earlier_run(const fs::path& path) {
  const Journal& j = journal();
  const fs::path root = user_skills_root();
  const std::string name = path.filename().string();
  const bool in_skills = path.parent_path() == root;
  for (const auto& [key, a] : j.asides)
    if (a.run != own_run() && in_skills && name == skill_name(a.skill, a.pid, a.in_place ? ".tmp-rm-" : ".tmp-old-"))
      return true;
  for (const auto& [key, c] : j.skills)
    if (c.run != own_run() && c.pid && in_skills && name == skill_name(c.skill, *c.pid, ".tmp-")) return true;
  for (const auto& e : j.dirs)
    if (e.run != own_run() && e.step.aside == path) return true;
  for (const auto& e : j.removals) {
    if (e.run == own_run()) continue;
    if (e.r.aside == path) return true;
    for (const SkillStep& s : e.r.skills)
      if (in_skills && name == skill_name(s.name, e.r.pid, ".tmp-rm-")) return true;
    for (const auto& [skill, digest] : e.old_skills)
      if (in_skills && name == skill_name(skill, e.r.pid, ".tmp-rm-")) return true;
  }
  for (const auto& [key, s] : j.staging)
    if (s.run != own_run() && std::find(s.dirs.begin(), s.dirs.end(), path) != s.dirs.end()) return true;
  return false;
}

// ---- staging directories ----

void StagingJournal::add(const fs::path& dir) {
  if (listed_[dir.string()]++ == 0) pending_.push_back(dir);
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
  if (pending_.empty() && made_.empty()) return;
  Staging added{own_run(), own_pid(), {}, {}, {}};
  std::set<std::string> kept;
  for (const auto& d : pending_)
    if (listed_.count(d.string()) && kept.insert(d.string()).second) added.dirs.push_back(d);
  // Each owner directory the run made goes in with the first staging
  // directory it was made for: an entry names only owner directories of
  // its staging directories.
  for (const auto& [owner, first] : made_) {
    added.made.push_back(owner);
    if (kept.insert(first.string()).second) added.dirs.push_back(first);
  }
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  line["staging"] = json::array({staging_json(added)});
  // Named in memory even should the line not be written: the run's own
  // settling then still removes whatever of them it made.
  merge_staging(journal(), added);
  append(line);
  pending_.clear();
  made_.clear();
}

// ---- module directories, the commit ----

void journal_dir_step(const DirStep& step) {
  Journal& j = journal();
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  const DirEntry entry{own_run(), own_pid(), step, place_id(core::state::prefix())};
  json& list = line["dirs"] = list_with_room(1);
  list.push_back(dir_json(entry));
  // Not announced, so not to be taken: the caller takes it back.
  add_line(line, [&] { j.dirs.push_back(entry); }, [&] { j.dirs.pop_back(); });
}

void journal_commit(const FileId& records_id, const fs::path& lockfile, const FileId& lockfile_id) {
  Journal& j = journal();
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  const Commit commit{own_run(), own_pid(), records_id, lockfile.filename().string(), lockfile_id};
  json& list = line["commits"] = list_with_room(1);
  list.push_back(commit_json(commit));
  add_line(line, [&] { j.commits.push_back(commit); }, [&] { j.commits.pop_back(); });
}

bool settle_journal(const json* records, bool until_signal) {
  core::json_read::Owned on_disk;
  if (!records) {
    if (std::optional<json> read = readable_records()) {
      on_disk.value = std::move(*read);
      records = &on_disk.value;
    }
  }
  Journal& j = journal();
  const Outcome out = settle(j, records, Whose::Own, until_signal);
  try {
    if (out.changed || (j.empty() && held().ino != 0)) save();
  } catch (const zido::Error&) {
    // The file keeps steps the disk shows settled: settling them again
    // finds nothing left to do.
  }
  return out.whole;
}

// ---- removals ----

std::vector<SkillStep> removable_skills(const fs::path& skills_root, const std::vector<std::string>& names) {
  std::vector<SkillStep> out;
  const Fd root = core::fsutil::open_dir(skills_root);
  if (!root) {
    try {
      core::fsutil::refused(errno);
    } catch (zido::Error& e) {
      e.context("opening " + skills_root.string());
      throw;
    }
    return out;
  }
  for (const auto& name : names) {
    if (!plain_component(name)) continue;
    std::optional<FileId> id;
    try {
      if (!core::fsutil::removable_at(root.get(), name)) continue;
      id = core::fsutil::file_id_at(root.get(), name);
    } catch (zido::Error& e) {
      e.context("looking through " + (skills_root / name).string());
      throw;
    }
    if (id) out.push_back({name, id, skill_digest(skills_root / name).value_or("")});
  }
  return out;
}

void journal_removals(const std::vector<Removal>& removals) {
  if (removals.empty()) return;
  Journal& j = journal();
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  const std::optional<FileId> base = place_id(core::state::prefix());
  const std::optional<FileId> root = place_id(user_skills_root());
  std::vector<RemovalEntry> entries;
  for (const auto& r : removals) entries.push_back(RemovalEntry{own_run(), r, {}, base, root});
  json& list = line["removals"] = list_with_room(entries.size());
  for (const auto& e : entries) list.push_back(removal_json(e));
  const std::size_t before = j.removals.size();
  add_line(
      line, [&] { j.removals.insert(j.removals.end(), entries.begin(), entries.end()); },
      [&] { j.removals.resize(before); });
}

// ---- taking the lock ----

const std::vector<std::string>& take_install_lock() {
  core::state::acquire_install_lock();
  if (recovered) return recovered_removals;
  recovered = true;
  // Read afresh: whatever this process held was read before the lock.
  Held& h = held();
  const std::size_t ignored = read_journal(h);
  Journal& j = h.j;
  // Every step the journal names is a dead run's: its writer held the lock
  // until it ended. Each is settled by the records: what the run was making
  // goes, what it placed stays only where its record was saved, and what it
  // set aside comes back or goes; entries that named what this prefix never
  // makes are written out of the journal, so they are reported only once.
  // Records that cannot be read cannot tell a package from a leftover, nor
  // a saved run from one that was not: the entries that need them stay for
  // a run that can read them.
  const std::optional<json> records = readable_records();
  Outcome out;
  try {
    out = settle(j, records ? &*records : nullptr, Whose::All);
  } catch (...) {
    // A look that failed ends the run before the journal is written: the
    // file still names every step, and is read afresh should it be used.
    h.loaded = false;
    throw;
  }
  // A file that names nothing (one a run could not write its first line
  // into) goes too.
  if (out.changed || ignored > 0 || (j.empty() && h.ino != 0)) {
    try {
      save();
    } catch (const zido::Error&) {
    }
  }
  // What a dead run was writing when it died goes too, but for the lockfile
  // a step still waits to put in place.
  std::set<std::string> waiting;
  for (const Commit& c : j.commits) waiting.insert(c.lockfile);
  core::state::sweep_stale_temp_files(waiting);
  recovered_removals = out.finished;
  return recovered_removals;
}

}  // namespace commands::pkg::install
