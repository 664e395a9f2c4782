// The installer's dealings with the local machine: its options, staging
// directories beside module directories, lifecycle scripts and the two hints
// an update attaches for packages it had to skip.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/common.hpp"
#include "commands/pkg/install.hpp"
#include "core/fsutil.hpp"
#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/json_fields.hpp"

namespace commands::pkg::install {

// Takes over what was typed and nothing else. The environment is consulted later, in
// Opts::from_args, so an InstallArgs with allow_sudo false does not yet mean that sudo is refused.
// The ids are those add_install_args declares and must stay spelled the same.
InstallArgs InstallArgs::from_matches(const cli::Matches& verb) {
  InstallArgs a;
  a.refs = verb.all("refs");
  a.org = verb.value("org");
  a.dev = verb.flag("dev");
  a.allow_unsigned = verb.flag("allow_unsigned");
  a.allow_sudo = verb.flag("allow_sudo");
  a.ignore_scripts = verb.flag("ignore_scripts");
  a.platform = verb.value("platform");
  return a;
}

namespace {

// Exact comparison: "1" turns a setting on, while an unset variable, an empty one, "true" or "01"
// leaves it off.
bool env_is_one(const char* name) {
  auto v = core::text::env_text(name);
  return v && *v == "1";
}

}  // namespace

// Settles the options an install runs with. The three permissions are the flag or the environment,
// so a variable can grant what the command line left out but cannot take back a flag. Org,
// platform and dev come from the command line alone, and refs are not carried over.
Opts Opts::from_args(const InstallArgs& args) {
  Opts o;
  o.org = args.org;
  o.platform = args.platform;
  o.dev = args.dev;
  o.allow_unsigned = args.allow_unsigned || env_is_one("ZEVEREV_ALLOW_UNSIGNED");
  o.allow_sudo = args.allow_sudo || env_is_one("ZEVEREV_ALLOW_SUDO") || env_is_one("VARU_ZIDO_ALLOW_SUDO");
  o.ignore_scripts = args.ignore_scripts || env_is_one("ZEVEREV_IGNORE_SCRIPTS");
  return o;
}

// Gives the staging path of this process without creating it. With pid 812, "m/varu/foo" yields
// "m/varu/foo.tmp-812". A path ending in a slash has no last name, so "m/varu/" yields
// "m/varu/pkg.tmp-812", inside the directory. leftover_base and kind_of take this spelling apart
// again, so the three must change together.
fs::path tmp_dir_for(const fs::path& module_dir) {
  std::string name = module_dir.filename().string();
  bool has_last = !name.empty();
  name = has_last ? core::text::lossy_utf8(name) : "pkg";
  std::string tmp = name + ".tmp-" + std::to_string(::getpid());
  if (!has_last) return module_dir / tmp;
  return module_dir.parent_path() / tmp;
}

fs::path staged_tree(const fs::path& staging_dir) { return staging_dir / "package"; }

namespace {

// Empty text is refused, so a bare "foo.tmp-" with no pid is not taken for a leftover. No number
// is built, so a long run of digits cannot overflow.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The prefix shared by the staging, backup and removal names of one module directory. It repeats
// the decoding and the "pkg" fallback of tmp_dir_for; otherwise a staging directory would not be
// recognised by a later run.
std::string leftover_base(const fs::path& module_dir) {
  const std::string last = module_dir.filename().string();
  return core::text::lossy_utf8(last.empty() ? std::string("pkg") : last) + ".tmp-";
}

}  // namespace

namespace {

// The kind of a name beside a module directory whose leftovers begin with
// `base`.
Leftover kind_of(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return Leftover::None;
  std::string_view rest = name.substr(base.size());
  // For the base "foo.tmp-": "foo.tmp-812" is Staging, "foo.tmp-rm-812" Removal, "foo.tmp-old-812"
  // and "foo.tmp-old-812-2" Backup. "foo.tmp-812x" and "foo.tmp-old-812-" are None, since each
  // number must be whole and present.
  if (all_digits(rest)) return Leftover::Staging;
  if (rest.starts_with("rm-") && all_digits(rest.substr(3))) return Leftover::Removal;
  if (rest.starts_with("old-")) {
    rest.remove_prefix(4);
    // "<pid>" or, for a package listed twice in one run, "<pid>-<n>"
    auto dash = rest.find('-');
    if (dash == std::string_view::npos ? all_digits(rest)
                                       : all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1)))
      return Leftover::Backup;
  }
  return Leftover::None;
}

}  // namespace

Leftover leftover_kind(const std::string& name, const fs::path& module_dir) {
  return kind_of(name, leftover_base(module_dir));
}

// Names the directory for this process's pid, such as "foo.tmp-old-812" for a backup. Any kind
// other than Backup or Removal gives the same path as tmp_dir_for. The "-<n>" of a package listed
// twice is not added here.
fs::path leftover_dir_for(const fs::path& module_dir, Leftover kind) {
  std::string name = leftover_base(module_dir);
  if (kind == Leftover::Backup) name += "old-";
  else if (kind == Leftover::Removal) name += "rm-";
  name += std::to_string(::getpid());
  if (module_dir.filename().empty()) return module_dir / name;
  return module_dir.parent_path() / name;
}

// Finds the leftovers of one module directory, with Leftover::None as `kind` asking for every
// kind. Each parent is listed once per LeftoverNames object, so many packages under one owner cost
// one listing, but entries created after that listing are not seen through the same object.
std::vector<fs::path> LeftoverNames::beside(const fs::path& module_dir, Leftover kind, const RecordedDirs& keep,
                                            const fs::path& skip) {
  std::vector<fs::path> found;
  const fs::path parent = module_dir.parent_path();
  // Without a last name the leftovers would lie inside the directory, not beside it, and a bare
  // relative name has no parent to list. Both give an empty result.
  if (module_dir.filename().empty() || parent.empty()) return found;
  // The map entry is made before the listing, so a parent without leftovers is remembered as well
  // and not read again.
  auto [dir, fresh] = dirs_.try_emplace(parent.string());
  if (fresh) {
    int unread = 0;
    for (const std::string& raw : core::fsutil::list_dir(parent, &unread)) {
      // The mark is plain ASCII, which decoding leaves as it is.
      if (raw.find(".tmp-") == std::string::npos) continue;
      // Filed by decoded text but stored raw, because the raw bytes are needed to reach the entry
      // on disk. A name with two marks, "a.tmp-1.tmp-2", is filed under both "a" and "a.tmp-1", as
      // either could be the module directory's name.
      const std::string name = core::text::lossy_utf8(raw);
      for (auto at = name.find(".tmp-"); at != std::string::npos; at = name.find(".tmp-", at + 1))
        dir->second[name.substr(0, at)].push_back(raw);
    }
  }
  const std::string base = leftover_base(module_dir);
  auto names = dir->second.find(base.substr(0, base.size() - std::string_view(".tmp-").size()));
  if (names == dir->second.end()) return found;
  for (const std::string& raw : names->second) {
    // The index proves only that the text before a mark fits. "foo.tmp-notes" is filed under "foo"
    // too and is dropped here.
    const Leftover k = kind_of(core::text::lossy_utf8(raw), base);
    if (k == Leftover::None || (kind != Leftover::None && k != kind)) continue;
    fs::path entry = parent / raw;
    if (entry != skip && !keep.contains(entry)) found.push_back(std::move(entry));
  }
  return found;
}

// Without `names` a throwaway index is used and the parent is read afresh. A caller going through
// many packages can pass one index to share the listings.
std::vector<fs::path> leftovers_beside(const fs::path& module_dir, Leftover kind, const RecordedDirs& keep,
                                       LeftoverNames* names) {
  LeftoverNames once;
  return (names ? *names : once).beside(module_dir, kind, keep);
}

std::vector<fs::path> stale_tmp_dirs(const fs::path& module_dir, const RecordedDirs& keep, LeftoverNames* names) {
  LeftoverNames once;
  // This process's own staging directory is no leftover of an earlier run.
  return (names ? *names : once).beside(module_dir, Leftover::None, keep, tmp_dir_for(module_dir));
}

// Passes no shared index, so what is deleted comes from a listing made now.
void sweep_stale_tmp_dirs(const fs::path& module_dir, const RecordedDirs& keep) {
  sweep(stale_tmp_dirs(module_dir, keep));
}

// Removes what it is handed without checking the names again, so callers must pass paths chosen by
// the leftover search. It works at best effort: a failed unlink is not reported and the loop goes
// on.
void sweep(const std::vector<fs::path>& stale) {
  for (const fs::path& entry : stale) {
    struct stat st {};
    // lstat looks at the entry itself, so a link is removed as a link and its target stays. An
    // entry that has vanished since the listing is skipped.
    if (::lstat(entry.c_str(), &st) != 0) continue;
    // What the journal still names for a run it could not settle yet is
    // that settling's to judge.
    if (held_by_earlier_run(entry)) continue;
    // Only staging directories (or links) are ours; a regular file of that
    // name is left in place.
    if (S_ISLNK(st.st_mode)) {
      ::unlink(entry.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      core::fsutil::remove_tree_quietly(entry);
    }
  }
}

// A slug in the record wins, and the owner is then whatever the record says, even none. With
// neither field, the key is split, "varu/foo" giving owner and slug. With an owner but no slug,
// the whole key serves as the slug.
RecordNames record_names(const std::string& name, const json& record) {
  RecordNames names{core::fields::text(&record, "owner"), {}};
  if (auto s = core::fields::text(&record, "slug")) {
    names.slug = std::move(*s);
  } else if (!names.owner) {
    auto split = common::split_ref(name);
    names.owner = split.owner;
    names.slug = split.rest;
  } else {
    names.slug = name;
  }
  return names;
}

// Names that module_dir_for refuses become "no directory", so one bad record does not stop a walk
// over all of them. Exceptions other than zido::Error still pass through.
std::optional<fs::path> module_dir_of(const RecordNames& names) {
  try {
    return core::state::module_dir_for(names.owner, names.slug);
  } catch (const zido::Error&) {
    return std::nullopt;
  }
}

std::optional<fs::path> record_module_dir(const std::string& name, const json& record) {
  return module_dir_of(record_names(name, record));
}

// The end of a path can be read two ways: ".../varu/foo" is either the package "foo" without an
// owner or "foo" of "varu". Nothing is checked here; module_dir_named decides by rebuilding the
// path.
std::array<RecordNames, 2> names_of_module_dir(const fs::path& dir) {
  const std::string slug = dir.filename().string();
  return {RecordNames{std::nullopt, slug}, RecordNames{dir.parent_path().filename().string(), slug}};
}

std::optional<fs::path> module_dir_named(const fs::path& path) {
  // The path is a module directory only when it is the one made of the
  // names it may be made of, by the rule every package's names pass.
  for (const RecordNames& names : names_of_module_dir(path)) {
    if (names.owner && names.owner->empty()) continue;
    try {
      check_dir_names(names.owner, names.slug);
    } catch (const zido::Error&) {
      continue;
    }
    auto dir = module_dir_of(names);
    // Equality is by path, so a directory with a fitting name under some other root is turned
    // down.
    if (dir && *dir == path) return dir;
  }
  return std::nullopt;
}

namespace {

bool owned(const RecordNames& names) { return names.owner && !names.owner->empty(); }

// The zero byte cannot occur in a file name, so "a" with "bc" and "ab" with "c" get different
// keys. A package without an owner has a key that begins with it.
std::string dir_key(const std::optional<std::string>& owner, const std::string& slug) {
  return (owner ? *owner : std::string()) + '\0' + slug;
}

}  // namespace

RecordIndex::RecordIndex(const json& installed) {
  if (!installed.is_object()) return;
  for (auto it = installed.begin(); it != installed.end(); ++it) update(it.key(), it.value());
}

// Adds a key or files it anew when its names changed. The position is the number of entries before
// it and is kept on a change, so near() can answer in document order.
void RecordIndex::update(const std::string& key, const json& record) {
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    RecordNames names = record_names(key, record);
    // Filed where it was: a new version of a package is not looked for
    // among all the keys of its owner.
    if (names.owner == found->second.names.owner && names.slug == found->second.names.slug) return;
    // Must run before the names are replaced: file() reads the current names to find the lists,
    // and with the new ones the key would stay in its old lists.
    file(key, false);
    found->second.names = std::move(names);
  } else {
    // A key new to the document goes at its end.
    entries_.emplace(key, Entry{entries_.size(), record_names(key, record)});
  }
  file(key, true);
}

// Adds the key to, or takes it from, the lists its names belong to.
void RecordIndex::file(const std::string& key, bool add) {
  const RecordNames& names = entries_.at(key).names;
  auto list = [&](std::vector<std::string>& keys) {
    if (add) keys.push_back(key);
    else keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  };
  list(by_dir_[dir_key(owned(names) ? names.owner : std::nullopt, names.slug)]);
  if (owned(names)) list(by_owner_[*names.owner]);
}

// Collects the keys whose directories are the same as, around or inside the one asked for. For
// "varu/foo" these are the records at varu/foo and a package without owner called "varu"; for
// "varu" alone, that package and all that "varu" owns.
std::vector<std::string> RecordIndex::near(const std::optional<std::string>& owner, const std::string& slug) const {
  std::vector<std::string> keys;
  auto take = [&](const auto& map, const std::string& k) {
    if (auto it = map.find(k); it != map.end()) keys.insert(keys.end(), it->second.begin(), it->second.end());
  };
  if (owner && !owner->empty()) {
    take(by_dir_, dir_key(owner, slug));
    take(by_dir_, dir_key(std::nullopt, *owner));  // its owner directory, installed as a package
  } else {
    take(by_dir_, dir_key(std::nullopt, slug));
    take(by_owner_, slug);  // packages inside it
  }
  // Positions are unique, so sorting by them restores document order and also puts a key found
  // twice side by side, which std::unique needs.
  std::sort(keys.begin(), keys.end(),
            [&](const std::string& a, const std::string& b) { return entries_.at(a).position < entries_.at(b).position; });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Null means no key was ever filed there. A list emptied by update() stays in the map, so callers
// must also expect an empty one. The list belongs to the index and later updates can change it.
const std::vector<std::string>* RecordIndex::made_of(const RecordNames& names) const {
  auto it = by_dir_.find(dir_key(owned(names) ? names.owner : std::nullopt, names.slug));
  return it == by_dir_.end() ? nullptr : &it->second;
}

bool RecordedDirs::contains(const fs::path& dir) const {
  if (records_) return records_->has_module_dir(dir);
  // Built on the first question and then kept, so changes made to the document afterwards do not
  // show. The set exists before the loop, so an empty document is not walked again.
  if (!dirs_) {
    dirs_.emplace();
    if (installed_ && installed_->is_object())
      for (auto it = installed_->begin(); it != installed_->end(); ++it)
        if (auto d = record_module_dir(it.key(), it.value())) dirs_->insert(std::move(*d));
  }
  return dirs_->count(dir) != 0;
}

// Runs the script through bash and returns only if it succeeded; a missing script, a failed start
// and a bad exit status all throw. Whether sudo is permitted is for the caller to settle, as Opts
// is not consulted here.
void run_script(const fs::path& script, const fs::path& cwd, bool sudo) {
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) throw zido::os_error(errno, "running " + script.string());
  ::chmod(script.c_str(), 0755);
  std::vector<std::string> argv;
  if (sudo) argv = {"sudo", "bash", script.string()};
  else argv = {"bash", script.string()};
  core::process::Options options;
  options.cwd = cwd;
  int status = 0;
  try {
    status = core::process::run(argv, options).status;
  } catch (const core::interrupt::Interrupted&) {
    // Caught ahead of zido::Error so that an interrupt leaves as it came, without the words about
    // a failed start.
    throw;
  } catch (zido::Error& e) {
    // A shell that is not there says only the system's words; what the
    // machine could not give names the program already.
    if (!e.machine()) e.context("cannot start " + argv.front() + " to run " + script.string());
    throw;
  }
  if (core::process::succeeded(status)) return;
  throw zido::Error("script exited with " + core::process::describe_status(status) + ": " + script.string());
}

hints::Hint script_failed_hint(const std::string& name, const std::string& error) {
  auto hint = hints::Hint::warn("SCRIPT_FAILED", name + ": install script failed -- skipped (" +
                                                     core::fields::first_chars(error, 120) + ")");
  // The slash is part of the test, so this holds for the CLI's package under any owner but not for
  // a bare "varu-wiki-cli".
  if (name.ends_with("/varu-wiki-cli")) {
    hint.with_action(
        "the CLI can't overwrite its own running binary via pkg update; update it with self-update (atomic "
        "rename) instead");
    hint.with_cmd("varu-wiki self-update");
  } else {
    hint.with_action("skipped; the rest of the update continued -- re-run its install or check its install.sh");
  }
  return hint;
}

hints::Hint stale_install_hint(const std::string& name) {
  std::string owner;
  std::string slug = name;
  if (auto slash = name.find('/'); slash != std::string::npos) {
    owner = name.substr(0, slash);
    slug = name.substr(slash + 1);
  }
  auto hint = hints::Hint::warn("STALE_INSTALL",
                                name + " is installed but the registry no longer resolves it -- skipped");
  // A new name is proposed only when there is an owner to put before it and the prefix is still
  // lacking: "acme/foo" suggests "acme/varu-foo", while "foo" and "acme/varu-foo" get the general
  // advice.
  if (!owner.empty() && slug.rfind("varu-", 0) != 0) {
    hint.with_action("likely renamed (June slug consolidation) -- try reinstalling as " + owner + "/varu-" + slug +
                     ", or search to confirm the current name");
  } else {
    hint.with_action("reinstall under its current name, or search to find it");
  }
  hint.with_cmd("varu-wiki discover search -q " + slug);
  return hint;
}

}  // namespace commands::pkg::install
