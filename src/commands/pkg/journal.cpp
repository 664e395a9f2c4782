// The installer's journal, <prefix>/.install-journal.json: what a run is
// about to do that its records will only show once it saves them, for the
// next run to read should this one be killed in between. Its place in the
// crash-safety protocol is described at the top of install.cpp.
//
// The file is a log: one JSON object per line, each written whole (with
// its line break) before what it announces is done. The first line is what
// the journal held when it was last written whole; each later one adds to
// it or, for "withdrawn", takes claims out of it. A run appends a few lines
// per package, each as long as what that package does, whatever the run did
// before; the file is written whole only when a run settles, when the next
// locked run has finished what a dead one left, and when the file was not
// one to append to (the single pretty document of earlier versions, or a
// last line cut short). A last line without its line break was never
// complete, so nothing it announced was begun: it is passed over.
//
// The journal is read as the disk gives it, which may be damaged or edited:
// every path an entry names must be one this prefix's own rules make (a
// module directory, a staging or set-aside name beside one, an owner
// directory, a skill folder's plain name), in real directories of the
// prefix (reached one at a time without following a link); an entry that
// names anything else is not acted on, reported once, and left out when the
// journal is next written. A file of which only a first document can be
// read is reported as one that cannot be read whole, and what it names is
// still settled. Reading costs what the file is long, whatever its shape. A process holds the journal in memory from its first look
// on (it holds the install lock meanwhile, so nobody else writes it), and
// reads it again only when the file is no longer the one it last wrote.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "commands/pkg/install.hpp"
#include "commands/pkg/lockfile.hpp"
#include "core/fsutil.hpp"
#include "core/json_fields.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/process.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace commands::pkg::install {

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
  // The staging folder that process made for it, by its identity.
  std::optional<core::fsutil::FileId> staged;
  // The record the placing run files for the package: once the process is
  // gone, a folder it placed stays only when the records hold it.
  std::optional<RecordStamp> stamp;
  std::unordered_set<std::string> known;  // what `digests` holds
};

// A skill folder that process `pid` set aside (or is about to) under its
// hidden set-aside name, while a delivery for `package` replaced or dropped
// it; `stamp` is the record the run files for the package, by which the
// next run tells whether the records were saved.
struct SkillAside {
  std::string package;
  std::string skill;
  long pid = 0;
  RecordStamp stamp;
  // What the folder held as it went aside: only a folder that still holds
  // it is taken as the one set aside. One whose contents could not be read
  // is told by its identity instead.
  std::string digest;
  std::optional<core::fsutil::FileId> id;
};

// A module directory's step (DirStep) by the process taking it.
struct DirEntry {
  long pid = 0;
  DirStep step;
};

// The staging directories a process is making, with the owner directories
// that were not there when it recorded them.
struct Staging {
  long pid = 0;
  std::vector<fs::path> dirs;
  std::vector<fs::path> made;
  // What `dirs` and `made` hold, for adding to them in time that does not
  // grow with them.
  std::unordered_set<std::string> named;
};

using ClaimKey = std::pair<std::string, std::string>;  // package, skill
using AsideKey = std::pair<std::string, long>;         // skill, pid

struct Journal {
  std::map<ClaimKey, SkillClaim> skills;
  std::map<AsideKey, SkillAside> asides;
  std::vector<Removal> removals;
  std::map<long, Staging> staging;  // by process
  std::vector<DirEntry> dirs;       // in the order they were taken

  bool empty() const {
    return skills.empty() && asides.empty() && removals.empty() && staging.empty() && dirs.empty();
  }
};

// ---- what each line does ----

// Each merge costs what it adds, however much the journal holds.
void merge_claim(Journal& j, SkillClaim c) {
  auto [it, fresh] = j.skills.try_emplace({c.package, c.skill});
  SkillClaim& held = it->second;
  if (fresh) {
    held.package = std::move(c.package);
    held.skill = std::move(c.skill);
  }
  if (c.pid) held.pid = c.pid;
  if (c.staged) held.staged = c.staged;
  if (c.stamp) held.stamp = std::move(c.stamp);
  for (auto& d : c.digests)
    if (held.known.insert(d).second) held.digests.push_back(std::move(d));
}

// A folder is set aside once per process: a later delivery of the same run
// that replaces it again files its own package and record in its place,
// and the folder still holds what it held when it went aside.
void merge_aside(Journal& j, SkillAside a) {
  SkillAside& held = j.asides[{a.skill, a.pid}];
  if (a.digest.empty() && !a.id) {
    a.digest = std::move(held.digest);
    a.id = held.id;
  }
  held = std::move(a);
}

void merge_staging(Journal& j, const Staging& s) {
  auto [it, fresh] = j.staging.try_emplace(s.pid);
  Staging& held = it->second;
  if (fresh) held.pid = s.pid;
  // A directory is named as one or the other: an owner directory is never
  // a staging name.
  auto add = [&](std::vector<fs::path>& to, const std::vector<fs::path>& from) {
    for (const auto& p : from)
      if (held.named.insert(p.string()).second) to.push_back(p);
  };
  add(held.dirs, s.dirs);
  add(held.made, s.made);
}

// ---- reading, each entry checked ----

// A file identity as the journal writes it: [dev, ino].
std::optional<core::fsutil::FileId> id_of(const json* value) {
  if (!value || !value->is_array() || value->size() != 2) return std::nullopt;
  auto dev = core::fields::non_negative_integer(&(*value)[0]);
  auto ino = core::fields::non_negative_integer(&(*value)[1]);
  if (!dev || !ino) return std::nullopt;
  return core::fsutil::FileId{static_cast<std::uint64_t>(*dev), static_cast<std::uint64_t>(*ino)};
}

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
  auto integrity = core::fields::text(&item, "integrity");
  auto installed_at = core::fields::text(&item, "installedAt");
  if (integrity && installed_at) c.stamp = RecordStamp{*integrity, *installed_at};
  if (const json* staged = core::fields::get(item, "staged"); staged && !staged->is_null()) {
    c.staged = id_of(staged);
    if (!c.staged) return std::nullopt;
  }
  return c;
}

std::optional<SkillAside> aside_of(const json& item) {
  SkillAside a;
  auto package = core::fields::text(&item, "package");
  auto skill = core::fields::text(&item, "skill");
  auto pid = pid_of(core::fields::get(item, "pid"));
  auto integrity = core::fields::text(&item, "integrity");
  auto installed_at = core::fields::text(&item, "installedAt");
  auto digest = core::fields::text(&item, "digest");
  const json* id = core::fields::get(item, "id");
  const std::optional<core::fsutil::FileId> identity = id_of(id);
  if (!package || package->empty() || !skill || !plain_component(*skill) || !pid || !integrity || !installed_at ||
      (id && !identity) || (!identity && (!digest || digest->empty())))
    return std::nullopt;
  return SkillAside{*package, *skill, *pid, {*integrity, *installed_at}, digest.value_or(""), identity};
}

// A claim to forget: the package and the skill.
std::optional<ClaimKey> withdrawn_of(const json& item) {
  auto package = core::fields::text(&item, "package");
  auto skill = core::fields::text(&item, "skill");
  if (!package || package->empty() || !skill || !plain_component(*skill)) return std::nullopt;
  return ClaimKey{*package, *skill};
}

// Whether the directory an entry names its path in is reached from the
// prefix through real directories (or is not there yet): one behind a link,
// or not inside the prefix, makes the entry one to drop. Each directory is
// walked once per reading.
std::unordered_map<std::string, core::fsutil::Reach>& reach_seen() {
  static std::unordered_map<std::string, core::fsutil::Reach> seen;
  return seen;
}

bool reachable(const fs::path& dir) {
  auto [it, fresh] = reach_seen().try_emplace(dir.string());
  if (fresh) it->second = core::fsutil::reach_beneath(core::state::prefix(), dir);
  return it->second != core::fsutil::Reach::Refused;
}

// Where a step acts: only in a real directory of the prefix, walked afresh.
bool real_dir(const fs::path& dir) {
  return core::fsutil::reach_beneath(core::state::prefix(), dir) == core::fsutil::Reach::Real;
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
    if (!r.dir || !reachable(r.dir->parent_path())) return std::nullopt;
    r.aside = beside(*r.dir, aside->get<std::string>(), Leftover::Removal);
    if (!r.aside) return std::nullopt;
  }
  if (const json* pid = core::fields::get(item, "pid"); pid && !pid->is_null()) {
    auto p = pid_of(pid);
    if (!p) return std::nullopt;
    r.pid = *p;
  }
  if (const json* replaced = core::fields::get(item, "replaced"); replaced && !replaced->is_null()) {
    r.replaced = id_of(replaced);
    if (!r.replaced) return std::nullopt;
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

std::optional<DirEntry> dir_of(const json& item) {
  DirEntry e;
  auto pid = pid_of(core::fields::get(item, "pid"));
  auto package = core::fields::text(&item, "package");
  auto dir = core::fields::text(&item, "dir");
  auto integrity = core::fields::text(&item, "integrity");
  auto installed_at = core::fields::text(&item, "installedAt");
  auto placed = id_of(core::fields::get(item, "placed"));
  if (!pid || !package || package->empty() || !dir || !integrity || !installed_at || !placed) return std::nullopt;
  e.pid = *pid;
  auto module = module_dir_named(fs::path(*dir));
  if (!module || !reachable(module->parent_path())) return std::nullopt;
  e.step = DirStep{*package, *module, std::nullopt, {*integrity, *installed_at}, *placed, std::nullopt};
  const json* aside = core::fields::get(item, "aside");
  if (aside && !aside->is_null()) {
    // The set-aside name of that process, beside the directory.
    const std::string prefix = module->filename().string() + ".tmp-old-" + std::to_string(e.pid);
    const fs::path p(aside->is_string() ? aside->get<std::string>() : std::string());
    const std::string name = p.filename().string();
    if (!name.starts_with(prefix) || !(name.size() == prefix.size() || name[prefix.size()] == '-')) return std::nullopt;
    e.step.aside = beside(*module, p.string(), Leftover::Backup);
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
    if (!module || !reachable(module->parent_path())) return std::nullopt;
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
  read_list(doc, "removals", removal_of, [&](Removal r) { j.removals.push_back(std::move(r)); }, ignored);
  read_list(doc, "staging", staging_of, [&](const Staging& s) { merge_staging(j, s); }, ignored);
  read_list(doc, "dirs", dir_of, [&](DirEntry e) { j.dirs.push_back(std::move(e)); }, ignored);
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

// Reads the file. One that cannot be read only loses what it claimed; it is
// never a reason to refuse an install. Gives what was left out (a journal
// that cannot be read counts once).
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
    text = zido::with_context("reading " + h.path.string(),
                              [&] { return core::fsutil::read_file_if_exists(h.path); });
  } catch (const zido::Error& e) {
    return unusable(e.display());
  }
  if (!text) return 0;
  h.bytes = text->size();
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
  for (const auto& p : paths) held.value.push_back(p.string());
  return held.take();
}

json id_json(const core::fsutil::FileId& id) {
  Line held(list_with_room(2));
  held.value.push_back(id.dev);
  held.value.push_back(id.ino);
  return held.take();
}

json claim_json(const SkillClaim& c) {
  Line held(core::json_read::object_with_room(7));
  json& item = held.value;
  item["package"] = c.package;
  item["skill"] = c.skill;
  item["digests"] = c.digests;
  item["pid"] = c.pid ? json(*c.pid) : json(nullptr);
  if (c.stamp) {
    item["integrity"] = c.stamp->integrity;
    item["installedAt"] = c.stamp->installed_at;
  }
  if (c.staged) item["staged"] = id_json(*c.staged);
  return held.take();
}

json aside_json(const SkillAside& a) {
  Line held(core::json_read::object_with_room(7));
  json& item = held.value;
  item["package"] = a.package;
  item["skill"] = a.skill;
  item["pid"] = a.pid;
  item["integrity"] = a.stamp.integrity;
  item["installedAt"] = a.stamp.installed_at;
  item["digest"] = a.digest;
  if (a.id) item["id"] = id_json(*a.id);
  return held.take();
}

json removal_json(const Removal& r) {
  Line held(core::json_read::object_with_room(6));
  json& item = held.value;
  item["name"] = r.name;
  item["dir"] = r.dir ? json(r.dir->string()) : json(nullptr);
  item["aside"] = r.aside ? json(r.aside->string()) : json(nullptr);
  json& skills_of = item["skills"] = list_with_room(r.skills.size());
  for (const auto& [skill, digest] : r.skills) {
    Line one(core::json_read::object_with_room(2));
    one.value["name"] = skill;
    one.value["digest"] = digest;
    skills_of.push_back(one.take());
  }
  item["pid"] = r.pid;
  item["replaced"] = r.replaced ? id_json(*r.replaced) : json(nullptr);
  return held.take();
}

json staging_json(const Staging& s) {
  Line held(core::json_read::object_with_room(3));
  json& item = held.value;
  item["pid"] = s.pid;
  item["dirs"] = paths_json(s.dirs);
  item["made"] = paths_json(s.made);
  return held.take();
}

json dir_json(const DirEntry& e) {
  Line held(core::json_read::object_with_room(8));
  json& item = held.value;
  item["pid"] = e.pid;
  item["package"] = e.step.package;
  item["dir"] = e.step.dir.string();
  item["aside"] = e.step.aside ? json(e.step.aside->string()) : json(nullptr);
  item["integrity"] = e.step.stamp.integrity;
  item["installedAt"] = e.step.stamp.installed_at;
  item["placed"] = id_json(e.step.placed);
  item["replaced"] = e.step.replaced ? id_json(*e.step.replaced) : json(nullptr);
  return held.take();
}

json document_of(const Journal& j) {
  Line held(core::json_read::object_with_room(5));
  json& doc = held.value;
  json& skills = doc["skills"] = list_with_room(j.skills.size());
  for (const auto& [key, c] : j.skills) skills.push_back(claim_json(c));
  json& asides = doc["asides"] = list_with_room(j.asides.size());
  for (const auto& [key, a] : j.asides) asides.push_back(aside_json(a));
  json& removals = doc["removals"] = list_with_room(j.removals.size());
  for (const auto& r : j.removals) removals.push_back(removal_json(r));
  json& staging = doc["staging"] = list_with_room(j.staging.size());
  for (const auto& [pid, s] : j.staging) staging.push_back(staging_json(s));
  json& dirs = doc["dirs"] = list_with_room(j.dirs.size());
  for (const auto& e : j.dirs) dirs.push_back(dir_json(e));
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

void sync_prefix() {
  core::fsutil::Fd dir(::open(journal_path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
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
  zido::with_context(writing_context(), [&] {
    core::state::ensure_prefix();
    const bool fresh = h.ino == 0;
    core::fsutil::Fd fd(::open(h.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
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
  h.appendable = true;
  h.bytes += text.size();
  note_file(h);
}

// ---- settling: the one routine for what any run left ----
//
// Whatever ended a run, what it did is settled by the records: the next run
// that takes the lock settles every dead process's steps, and a run that
// ends settles its own (after its in-memory roll back or keep, which ask for
// no memory and leave nothing to do when they ran whole). Every action
// checks what is on disk first, so settling again, or after a run that died
// while settling, comes to the same end. Nothing is acted on but what the
// step's own process made: names carrying its id, in real directories of the
// prefix, and the very directory (by file identity) or contents (by digest)
// the step recorded.

// A process that no longer runs (or whose id this process has taken).
bool dead(long pid) { return pid == own_pid() || core::process::gone(pid); }

// Whether the records hold the record a run was filing for the package:
// then that run saved them, and what it placed stands.
bool holds_stamp(const json& installed, const std::string& package, const RecordStamp& stamp) {
  const json* record = installed.is_object() ? core::fields::get(installed, package) : nullptr;
  if (!record || !record->is_object()) return false;
  return core::fields::text(record, "integrity").value_or("") == stamp.integrity &&
         core::fields::text(record, "installedAt").value_or("") == stamp.installed_at;
}

// Its staging directories (never a recorded package's directory that
// looks like one) and the owner directories it made, when empty. `real`:
// real_dir, each directory walked once for all the dead processes.
void remove_staging(const Staging& s, const RecordedDirs& recorded, const std::function<bool(const fs::path&)>& real) {
  std::vector<fs::path> stale;
  for (const auto& d : s.dirs)
    if (!recorded.contains(d) && real(d.parent_path())) stale.push_back(d);
  sweep(stale);
  for (auto it = s.made.rbegin(); it != s.made.rend(); ++it)
    if (real(it->parent_path())) ::rmdir(it->c_str());
}

// The module directory steps of the processes `whose` picks, the latest
// first: a package whose record the process saved keeps what it placed (the
// copies it set aside go); any other gets back the copy it had, and a
// package new in the run goes. Gives whether anything was settled.
bool settle_dirs(Journal& j, const json& installed, const std::function<bool(long)>& whose) {
  std::set<std::pair<long, std::string>> committed;
  bool any = false;
  for (const DirEntry& e : j.dirs) {
    if (!whose(e.pid)) continue;
    any = true;
    if (holds_stamp(installed, e.step.package, e.step.stamp)) committed.insert({e.pid, e.step.package});
  }
  if (!any) return false;
  std::vector<char> settled(j.dirs.size(), 0);
  for (std::size_t i = j.dirs.size(); i-- > 0;) {
    const DirEntry& e = j.dirs[i];
    if (!whose(e.pid)) continue;
    const DirStep& st = e.step;
    auto aside_is_ours = [&] {
      return st.aside && st.replaced && core::fsutil::file_id(*st.aside) == st.replaced;
    };
    auto placed_is_there = [&] { return core::fsutil::file_id(st.dir) == st.placed; };
    if (!real_dir(st.dir.parent_path())) {
      // Nothing of it is there to act on (or it lies behind a link now).
      settled[i] = 1;
      continue;
    }
    if (committed.count({e.pid, st.package})) {
      if (aside_is_ours()) core::fsutil::remove_tree_quietly(*st.aside);
      settled[i] = !aside_is_ours();
      continue;
    }
    if (placed_is_there()) core::fsutil::remove_tree_quietly(st.dir);
    if (aside_is_ours() && !core::fsutil::exists_nofollow(st.dir)) ::rename(st.aside->c_str(), st.dir.c_str());
    // What stands in the directory's place now is not the run's: a copy
    // still aside then stays for the sweep beside it.
    settled[i] = !placed_is_there() && !(aside_is_ours() && !core::fsutil::exists_nofollow(st.dir));
  }
  std::size_t k = 0;
  std::erase_if(j.dirs, [&](const DirEntry&) { return settled[k++] != 0; });
  return true;
}

// The skill folders of dead processes: a staging folder goes (only the one
// the process made, by its identity, or an empty one), and a folder a
// process placed goes while it is that folder and holds what that process
// placed, unless the records hold the record the process was filing. The
// claim then tells nothing more than the records, and goes.
bool clear_dead_skill_staging(Journal& j, const json& records) {
  const json* installed = &records;
  bool changed = false;
  const fs::path root = user_skills_root();
  for (auto it = j.skills.begin(); it != j.skills.end();) {
    SkillClaim& c = it->second;
    if (c.pid && dead(*c.pid)) {
      const fs::path staged = skill_staging_dir(root, c.skill, *c.pid, false);
      if (c.staged && core::fsutil::file_id(staged) == c.staged) core::fsutil::remove_tree_quietly(staged);
      else ::rmdir(staged.c_str());
      // The placed folder is the staging folder renamed into place: the
      // same directory, holding what the claim says.
      if (installed && c.stamp && c.staged && !holds_stamp(*installed, c.package, *c.stamp)) {
        const fs::path placed = root / c.skill;
        if (core::fsutil::file_id(placed) == c.staged) {
          const std::optional<std::string> now = skill_digest(placed);
          if (now && c.known.count(*now)) core::fsutil::remove_tree_quietly(placed);
        }
      }
    }
    // Settled: what the records hold stands, and nothing else of that run
    // is left. (A claim that names no process, of an earlier version,
    // tells nothing the records do not.)
    if (!c.pid || dead(*c.pid)) {
      it = j.skills.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

// The saved records, or nothing when they cannot be read (memory running
// out still ends the run).
std::optional<json> readable_records() {
  try {
    return core::state::load_installed();
  } catch (const zido::Error&) {
    return std::nullopt;
  }
}

// Skill folders a dead process set aside, each only while it holds what it
// held as it went aside: when its run saved its records they are what the
// run replaced, and go; otherwise each goes back in place of what the run
// put there (unless the user has put something else there since, which
// stays). An entry goes once its folder is dealt with, or when what its
// name holds is not that folder.
bool recover_skill_asides(Journal& j, const json& installed) {
  if (std::none_of(j.asides.begin(), j.asides.end(), [](const auto& e) { return dead(e.second.pid); })) return false;
  const fs::path root = user_skills_root();
  for (auto it = j.asides.begin(); it != j.asides.end();) {
    const SkillAside& a = it->second;
    if (!dead(a.pid)) {
      ++it;
      continue;
    }
    const fs::path aside = skill_staging_dir(root, a.skill, a.pid, true);
    const bool ours = core::fsutil::exists_nofollow(aside) &&
                      (a.id ? core::fsutil::file_id(aside) == a.id : skill_digest(aside) == a.digest);
    if (ours) {
      if (holds_stamp(installed, a.package, a.stamp)) {
        core::fsutil::remove_tree_quietly(aside);
      } else {
        std::vector<std::string> placed;
        if (auto c = j.skills.find({a.package, a.skill}); c != j.skills.end()) placed = c->second.digests;
        const fs::path dest = root / a.skill;
        const std::optional<std::string> now =
            core::fsutil::exists_nofollow(dest) ? skill_digest(dest) : std::optional<std::string>();
        const bool theirs = core::fsutil::exists_nofollow(dest) &&
                            (!now || std::find(placed.begin(), placed.end(), *now) == placed.end());
        if (theirs) core::fsutil::remove_tree_quietly(aside);
        else put_skill_back(root, a.skill, a.pid);
      }
    }
    if (ours && core::fsutil::exists_nofollow(aside)) ++it;
    else it = j.asides.erase(it);
  }
  return true;
}

bool clear_dead_staging(Journal& j, const json& installed) {
  if (std::none_of(j.staging.begin(), j.staging.end(), [](const auto& e) { return dead(e.first); })) return false;
  const RecordedDirs recorded(installed);
  std::unordered_map<std::string, bool> walked;
  const auto real = [&](const fs::path& dir) {
    auto [it, fresh] = walked.try_emplace(dir.string());
    if (fresh) it->second = real_dir(dir);
    return it->second;
  };
  std::erase_if(j.staging, [&](const auto& e) {
    if (!dead(e.first)) return false;
    remove_staging(e.second, recorded, real);
    return true;
  });
  return true;
}

// A claim the records now hold, or on a folder that is gone, tells nothing
// the records do not.
bool claim_settled(const SkillClaim& c, const json& installed, const fs::path& root) {
  if (!core::fsutil::exists_nofollow(root / c.skill)) return true;
  const json* record = installed.is_object() ? core::fields::get(installed, c.package) : nullptr;
  const auto delivered = record ? delivered_skills_of(*record) : std::vector<std::string>();
  return std::find(delivered.begin(), delivered.end(), c.skill) != delivered.end();
}

// ---- removals ----

// The journal's entries of these removals go.
void drop_removals(const std::vector<Removal>& removals) {
  std::set<std::string> names;
  for (const auto& r : removals) names.insert(r.name);
  Journal& j = journal();
  std::erase_if(j.removals, [&](const Removal& r) { return names.count(r.name) != 0; });
  save();
}

std::vector<std::string> recovered_removals;
bool recovered = false;

}  // namespace

// ---- skill claims ----

void journal_skill_staging(const std::string& package, const std::vector<std::string>& names,
                           const std::vector<SkillSetAside>& setting_aside, const RecordStamp& stamp) {
  if (names.empty() && setting_aside.empty()) return;
  Journal& j = journal();
  Line built(core::json_read::object_with_room(2));
  json& line = built.value;
  json& skills = line["skills"] = list_with_room(names.size());
  for (const auto& name : names) {
    SkillClaim c{package, name, {}, own_pid(), std::nullopt, stamp, {}};
    skills.push_back(claim_json(c));
    merge_claim(j, std::move(c));
  }
  json& asides = line["asides"] = list_with_room(setting_aside.size());
  for (const auto& [name, digest, id] : setting_aside) {
    merge_aside(j, SkillAside{package, name, own_pid(), stamp, digest, id});
    // Set aside again: what it held is what the first setting aside found.
    asides.push_back(aside_json(j.asides[{name, own_pid()}]));
  }
  append(line);
}

void journal_skill_staged(const std::string& package,
                          const std::vector<std::pair<std::string, core::fsutil::FileId>>& staged) {
  if (staged.empty()) return;
  Journal& j = journal();
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  json& skills = line["skills"] = list_with_room(staged.size());
  for (const auto& [name, id] : staged) {
    SkillClaim c{package, name, {}, own_pid(), id, std::nullopt, {}};
    skills.push_back(claim_json(c));
    merge_claim(j, std::move(c));
  }
  append(line);
}

void journal_skill_claims(const std::string& package, const std::vector<std::pair<std::string, std::string>>& placed) {
  if (placed.empty()) return;
  Journal& j = journal();
  Line built(core::json_read::object_with_room(2));
  json& line = built.value;
  json& skills = line["skills"] = json::array();
  for (const auto& [name, digest] : placed) {
    SkillClaim c{package, name, {digest}, own_pid(), std::nullopt, std::nullopt, {}};
    skills.push_back(claim_json(c));
    merge_claim(j, std::move(c));
  }
  append(line);
}

std::vector<std::string> claimed_skills(const std::string& package, const std::vector<std::string>& shipped,
                                        const fs::path& skills_root) {
  std::vector<std::string> names;
  const Journal& j = journal();
  // A claim on a folder the package does not ship would have its delivery
  // remove it as one that this version dropped.
  for (const auto& skill : shipped) {
    auto it = j.skills.find({package, skill});
    if (it == j.skills.end() || it->second.digests.empty()) continue;
    const fs::path folder = skills_root / skill;
    if (!core::fsutil::exists_nofollow(folder)) continue;
    // Only a folder that holds exactly what the package placed: one the
    // user made or filled since is theirs.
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
    Line built(core::json_read::object_with_room(2));
    json& line = built.value;
    json& list = line["withdrawn"] = json::array();
    for (const auto& [package, skill] : claims) {
      if (!j.skills.erase({package, skill})) continue;
      list.push_back(json{{"package", package}, {"skill", skill}});
    }
    if (!list.empty()) append(line);
  } catch (...) {
    // A claim left on a folder that is gone is forgotten when the run
    // settles; one on a folder put back holds what the package placed.
  }
}

void prune_journal(const json& installed) {
  Journal& j = journal();
  const fs::path root = user_skills_root();
  std::erase_if(j.skills, [&](const auto& e) { return claim_settled(e.second, installed, root); });
  if (held().ino != 0 || !j.empty()) save();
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
  Staging added{own_pid(), {}, {}, {}};
  std::unordered_set<std::string> kept;
  for (const auto& d : pending_)
    if (listed_.count(d.string()) && kept.insert(d.string()).second) added.dirs.push_back(d);
  // Each owner directory the run made goes in with the first staging
  // directory it was made for: an entry names only owner directories of
  // its staging directories.
  for (const auto& [owner, first] : made_) {
    added.made.push_back(owner);
    if (kept.insert(first.string()).second) added.dirs.push_back(first);
  }
  Line built(core::json_read::object_with_room(2));
  json& line = built.value;
  line["staging"] = json::array({staging_json(added)});
  merge_staging(journal(), added);
  append(line);
  pending_.clear();
  made_.clear();
}

namespace {

void settle_staging(Journal& j) {
  auto found = j.staging.find(own_pid());
  if (found == j.staging.end()) return;
  Staging& own = found->second;
  // What it names is placed or removed by now; one whose removal failed
  // stays named, for the next locked run to remove. What it made is left
  // only if something is in it.
  auto gone = [&](const fs::path& p) {
    if (core::fsutil::exists_nofollow(p)) return false;
    own.named.erase(p.string());
    return true;
  };
  std::erase_if(own.dirs, gone);
  for (auto m = own.made.rbegin(); m != own.made.rend(); ++m) ::rmdir(m->c_str());
  std::erase_if(own.made, gone);
  if (own.dirs.empty()) j.staging.erase(found);
}

// The folders this process set aside are put back or gone by now; one
// still there stays named, for the next locked run.
void settle_asides(Journal& j) {
  const fs::path root = user_skills_root();
  for (auto it = j.asides.begin(); it != j.asides.end();) {
    const SkillAside& a = it->second;
    if (a.pid == own_pid() && !core::fsutil::exists_nofollow(skill_staging_dir(root, a.skill, a.pid, true)))
      it = j.asides.erase(it);
    else
      ++it;
  }
}

}  // namespace

void settle_journal(const json* records) {
  core::json_read::Owned on_disk;
  bool readable = true;
  if (!records) {
    try {
      on_disk.value = core::state::load_installed();
    } catch (const zido::Error&) {
      // Without records, only claims whose folders are gone are forgotten,
      // and the module directories' steps wait for a run that can read them.
      on_disk.value = json::object();
      readable = false;
    }
    records = &on_disk.value;
  }
  Journal& j = journal();
  settle_staging(j);
  settle_asides(j);
  if (readable) settle_dirs(j, *records, [](long pid) { return pid == own_pid(); });
  prune_journal(*records);
}

void journal_dir_step(const DirStep& step) {
  Journal& j = journal();
  Line built(core::json_read::object_with_room(1));
  json& line = built.value;
  j.dirs.push_back({own_pid(), step});
  try {
    json& list = line["dirs"] = list_with_room(1);
    list.push_back(dir_json(j.dirs.back()));
    append(line);
  } catch (...) {
    // Not announced, so not to be taken: the caller takes it back.
    j.dirs.pop_back();
    throw;
  }
}

// ---- removals ----

void journal_removals(const std::vector<Removal>& removals) {
  Journal& j = journal();
  Line built(core::json_read::object_with_room(2));
  json& line = built.value;
  json& list = line["removals"] = json::array();
  for (const auto& r : removals) {
    list.push_back(removal_json(r));
    j.removals.push_back(r);
  }
  append(line);
}

namespace {

// A removal's set-aside module directory, while it is the one that removal
// set aside, in a real directory of the prefix.
bool own_aside(const Removal& r) {
  return r.aside && real_dir(r.aside->parent_path()) && core::fsutil::exists_nofollow(*r.aside) &&
         (!r.replaced || core::fsutil::file_id(*r.aside) == r.replaced);
}

// A skill folder the removal set aside, while it holds what it held.
std::optional<fs::path> own_skill_aside(const fs::path& root, const Removal& r, const std::string& skill,
                                        const std::string& digest) {
  if (r.pid == 0 || !plain_component(skill)) return std::nullopt;
  const fs::path aside = skill_removal_dir(root, skill, r.pid);
  if (!core::fsutil::exists_nofollow(aside) || skill_digest(aside) != digest) return std::nullopt;
  return aside;
}

}  // namespace

void set_removed_skills_aside(const std::vector<Removal>& removals) {
  const fs::path root = user_skills_root();
  for (const auto& r : removals) {
    for (const auto& [skill, digest] : r.skills) {
      if (!plain_component(skill)) continue;
      const fs::path folder = root / skill;
      // One the user changed since is theirs, and stays.
      if (skill_digest(folder) != digest) continue;
      const fs::path aside = skill_removal_dir(root, skill, r.pid);
      core::fsutil::remove_tree(aside);
      if (::rename(folder.c_str(), aside.c_str()) != 0)
        throw zido::os_error(errno, "moving " + folder.string() + " aside");
    }
  }
}

std::vector<std::string> finish_removals(const std::vector<Removal>& removals, bool forget, bool until_signal,
                                         bool* stopped) {
  std::vector<std::string> finished;
  if (removals.empty()) return finished;
  std::set<std::string> names;
  for (const auto& r : removals) names.insert(r.name);
  // The lockfile forgets the packages too, so `ci` does not bring them back.
  Lockfile::forget(names);
  const fs::path skills_root = user_skills_root();
  auto remove = [&](const fs::path& p) {
    if (!until_signal) {
      core::fsutil::remove_tree_quietly(p);
      return true;
    }
    return core::fsutil::remove_tree_until_signal(p);
  };
  bool whole = true;
  for (const auto& r : removals) {
    bool any = false;
    for (const auto& [skill, digest] : r.skills) {
      if (auto aside = own_skill_aside(skills_root, r, skill, digest)) {
        whole = remove(*aside) && whole;
        any = true;
      }
    }
    if (own_aside(r)) {
      whole = remove(*r.aside) && whole;
      any = true;
    }
    // A removal that set its module directory aside was begun by an
    // uninstall of this prefix, even when a kill came after everything of
    // it was gone: its re-run reports it removed, as the run itself would
    // have. One that names no directory is believed only for what it found.
    if (any || r.aside) finished.push_back(r.name);
    if (!whole) break;
  }
  if (stopped) *stopped = !whole;
  if (forget && whole) forget_removals(removals);
  return finished;
}

void forget_removals(const std::vector<Removal>& removals) {
  if (removals.empty()) return;
  drop_removals(removals);
}

void put_back_removals(const std::vector<Removal>& removals) noexcept {
  try {
    const fs::path skills_root = user_skills_root();
    for (const auto& r : removals) {
      if (r.dir && own_aside(r) && !core::fsutil::exists_nofollow(*r.dir)) ::rename(r.aside->c_str(), r.dir->c_str());
      for (const auto& [skill, digest] : r.skills) {
        const auto aside = own_skill_aside(skills_root, r, skill, digest);
        const fs::path folder = skills_root / skill;
        if (aside && !core::fsutil::exists_nofollow(folder)) ::rename(aside->c_str(), folder.c_str());
      }
    }
    drop_removals(removals);
  } catch (...) {
  }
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
  // Every dead process's steps are settled by the records: what it was
  // making goes, what it placed stays only where its record was saved, and
  // what it set aside comes back or goes; entries that named what this
  // prefix never makes are written out of the journal, so they are
  // reported only once. Records that cannot be read cannot tell a package
  // from a leftover, nor a saved run from one that was not: the entries
  // that need them stay for a run that can read them.
  bool cleared = false;
  if (const std::optional<json> records = readable_records()) {
    const json& installed = *records;
    // The module directories first: an owner directory a dead run made goes
    // with its staging only once nothing of the run is left in it.
    cleared = settle_dirs(j, installed, dead);
    cleared = clear_dead_staging(j, installed) || cleared;
    cleared = clear_dead_skill_staging(j, installed) || cleared;
    cleared = recover_skill_asides(j, installed) || cleared;
  }
  if (cleared || ignored > 0) {
    try {
      save();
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
  for (const auto& r : j.removals) {
    if (recorded.count(r.name)) undo.push_back(r);
    else finish.push_back(r);
  }
  put_back_removals(undo);
  // Reported as removed only when the entry shows the removal was begun (see
  // finish_removals): a name alone is no proof that it was ever installed.
  recovered_removals = finish_removals(finish);
  return recovered_removals;
}

}  // namespace commands::pkg::install
