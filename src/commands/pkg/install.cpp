// Install runs: ask the registry's resolver for the packages in install
// order, pin the registry key, install each package and record the outcome
// in .installed.json and the lockfile.
//
// How the prefix survives whatever ends a run. The records (.installed.json,
// written whole through a temporary file renamed into place) say what is
// installed: they are the commit point, and the disk is brought to match
// them, never the other way round. Every change a run makes to the prefix
// and the skills folder is written to the journal (journal.cpp), and synced,
// before it is made. Every writer of the journal holds the install lock
// (.install.lock) until it ends, so the run that takes it knows every step
// the journal names to be a dead run's, whatever process now has that run's
// id, and settles them by the records before anything else, whatever it was
// asked to do (take_install_lock). A run killed, aborted or out of memory
// in a destructor is then one case, and so is a run that ends by its own
// failure: it takes itself back in memory, asking for none, and settles its
// own steps by the same routine.
//
// The steps, each journalled before it is taken, paths relative to the
// prefix and skill folders by name, directories by their identity:
// - Staging: each package is unpacked inside "<name>.tmp-<pid>", a
//   directory beside its module directory that only the installer may
//   enter, and checked there (the look-ahead journals a stretch of them at
//   once, with the owner directories it makes for them: StagingJournal).
//   A dead run's staging goes, and the owner directories it made once empty.
// - The swap (DirStep): the installed copy is renamed aside to
//   "<name>.tmp-old-<pid>" (a name already taken, "...-<n>") and the staged
//   tree renamed into place, with the record the run files for the
//   package. Settling: when the records hold that record, the copy aside
//   goes; otherwise the placed tree goes and the copy comes back (a package
//   new in the run just goes).
// - Skill folders (skills.cpp): a component's folders are copied into
//   hidden staging folders (".<skill>.tmp-<pid>"), what each holds is
//   journalled, and only then are they renamed into place, a folder they
//   replace renamed aside to ".<skill>.tmp-old-<pid>"; a folder a version
//   drops stays where it is until the records are saved. Settling: a placed
//   folder stays only when the records hold its package's record, and
//   otherwise goes (back under its staging name first) while it is the
//   folder placed holding what was placed; a folder set aside comes back
//   (or, records saved, goes); a dropped one goes once they are saved.
// - Uninstall (maintenance.cpp): the script runs while the files it needs
//   are in place; the removals are journalled; each module directory is
//   renamed aside ("<name>.tmp-rm-<pid>"); the records are saved; then its
//   skill folders and the set-aside copy are deleted. Settling: a package
//   the records still name gets its copy back; any other's go.
// - The commit: the lockfile is written beside its file with the records,
//   journalled, and renamed into place right after them; should it not get
//   there, the next locked run puts it in place once the records are the
//   ones the run committed.
// A folder that is to go goes under a hidden name first (".tmp-" names
// carry the run's id), where whatever it still holds is deleted by whoever
// settles it. A step is acted on only where it lies in real directories of
// the prefix (or the skills folder), acted on through the directories the
// walk opened, and is the very directory it recorded; anything else named
// is reported once and dropped. A step leaves the journal only once the
// disk shows it settled (the folder gone, or back with its identity); what
// could not be done stays for the next locked run, and a failed run's error
// says that its roll-back was not whole.
//
// The run's own failure (place_and_record): every set-aside copy goes back
// and what the run placed goes (ReplacedDirs::roll_back, SkillChanges),
// asking for no memory, then its steps are settled. Once the records are
// committed the run has succeeded: the lockfile follows (one that cannot
// is the run's error, its packages kept), then the journal is settled,
// which deletes the copies set aside and the folders dropped, unless a
// signal came or memory ran out, which leaves that to the next locked run; and the result, composed before the
// commit (output::HeldResult), is printed without asking for memory. A
// command prints one result.
//
// Before a package is placed, the leftovers of earlier runs beside it are
// swept (stale_tmp_dirs, sweep), never this run's own staging directory
// nor a recorded package's directory that looks like one.
//
// Signals. While packages are placed, and from the lock on in an uninstall,
// SIGINT, SIGTERM and SIGHUP are taken over (core::interrupt): every child
// the run started is ended and reaped, the run stops at its next step and
// is taken back as after a failure, nothing of a later package left, and
// the process then ends with 128 + the signal; standard error says at once
// that the run is taking back what it placed, and a further signal is
// answered that it still is. A signal once the records are committed ends
// the run with its result printed: an uninstall stops deleting at the next
// directory and says that it is done and that what is left to delete is
// deleted by the next run that takes the lock.
#include "commands/pkg/install.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/common.hpp"
#include "commands/pkg/lockfile.hpp"
#include "commands/pkg/prefetch.hpp"
#include "core/archive_safety.hpp"
#include "core/fsutil.hpp"
#include "core/integrity.hpp"
#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/segment.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/json_fields.hpp"
#include "core/json_read.hpp"
#include "output/output.hpp"

namespace commands::pkg::install {

namespace {

// The resolved form of a path for the containment test of script paths. A
// path that cannot be resolved (a script that does not exist) still has its
// ".." steps folded, so "../../x" cannot pass the test merely by being
// missing.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (!ec) return c;
  c = fs::weakly_canonical(p, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  return ec ? p.lexically_normal() : c;
}

// Puts the set-aside copy back in place of the module directory's new one
// (a package new in the run just goes). Every name is made beforehand: this
// asks for no memory. False when the disk did not let it be done: the
// journal still names the step, for the run's settling or the next run's.
bool put_back(const fs::path& module_dir, const fs::path* earlier_copy) noexcept {
  using core::fsutil::look;
  if (earlier_copy) {
    const core::fsutil::Look aside = look(*earlier_copy);
    // Never set aside: what is in place is the copy from before.
    if (aside.absent()) return true;
    // Not known: the journal's step stays for the settling.
    if (aside.failed()) return false;
  }
  core::fsutil::remove_tree_quietly(module_dir);
  if (earlier_copy && look(module_dir).absent()) ::rename(earlier_copy->c_str(), module_dir.c_str());
  return look(earlier_copy ? *earlier_copy : module_dir).absent();
}

}  // namespace

namespace {

// Throws when the module directory M of the package filed under K is that
// of the installed package `key`, holds it or lies inside it. Compared by
// name before any path is made: a run asks this of every pair of packages.
void check_collision(const std::string& K, const std::optional<std::string>& owner, const std::string& slug,
                     const fs::path& M, const std::string& key, const json& record) {
  if (key == K) return;
  const bool owned = owner && !owner->empty();
  const RecordNames o = record_names(key, record);
  const bool o_owned = o.owner && !o.owner->empty();
  const bool same = o_owned == owned && o.slug == slug && (!owned || *o.owner == *owner);
  const bool holds = !owned && o_owned && *o.owner == slug;
  const bool inside = owned && !o_owned && o.slug == *owner;
  if (!same && !holds && !inside) return;
  const auto other = record_module_dir(key, record);
  if (!other) return;
  if (*other == M)
    throw zido::Error("its module directory " + M.string() + " is that of the installed package " + key);
  if (other->parent_path() == M)
    throw zido::Error("its module directory " + M.string() + " holds the installed package " + key);
  if (M.parent_path() == *other)
    throw zido::Error("its module directory " + M.string() + " lies inside the installed package " + key);
}

}  // namespace

void check_names(const std::string& K, const std::optional<std::string>& owner, const std::string& slug,
                 const std::string& V, const json& installed, const RecordIndex* index) {
  check_own_names(owner, slug, V);
  const fs::path M = core::state::module_dir_for(owner, slug);
  if (!installed.is_object()) return;
  if (index) {
    for (const std::string& key : index->near(owner, slug)) {
      if (key == K) continue;
      if (auto it = installed.find(key); it != installed.end()) check_collision(K, owner, slug, M, key, *it);
    }
    return;
  }
  for (auto it = installed.begin(); it != installed.end(); ++it) check_collision(K, owner, slug, M, it.key(), it.value());
}

void check_collisions(const ResolvedEntry& entry, const Records& records) {
  for (const std::string& key : records.names().near(entry.owner, entry.slug)) {
    if (key == entry.key) continue;
    if (const json* record = records.find(key))
      check_collision(entry.key, entry.owner, entry.slug, entry.module_dir, key, *record);
  }
}

Records::Records(json& installed) : doc_(installed), keys_(installed), names_(installed) {}

void Records::put(const std::string& key, json record) {
  if (!doc_.is_object()) return;
  // The record replaced goes without asking for memory (Keys::put).
  keys_.put(key, std::move(record));
  names_.update(key, *keys_.find(key));
}

bool Records::has_module_dir(const fs::path& dir) const {
  for (const RecordNames& names : names_of_module_dir(dir)) {
    if (const std::vector<std::string>* keys = names_.made_of(names))
      for (const std::string& key : *keys)
        if (const json* record = find(key); record && record_module_dir(key, *record) == dir) return true;
  }
  return false;
}

bool found_current(const json& previous, const std::string& version, const fs::path& module_dir) {
  if (!previous.is_object() || core::fields::text(&previous, "version") != version) return false;
  std::error_code ec;
  return fs::exists(module_dir, ec);
}

std::optional<core::crypto::RegistryKey> fetch_registry_key(client::ZidoClient& client) {
  std::optional<core::crypto::RegistryKey> fetched;
  try {
    auto answer = client.send_raw(client::HttpMethod::Get, "/api/signing-key");
    if (output::is_success(answer.status) && answer.body.is_object()) {
      auto id = core::fields::text(&answer.body, "key_id");
      auto pub = core::fields::text(&answer.body, "public_key");
      if (id && pub) fetched = core::crypto::RegistryKey{*id, *pub};
    }
  } catch (const zido::Error&) {
    // An unreachable key endpoint is no key; a pin, if any, still serves.
  }
  return core::crypto::resolve_registry_key(client.base_url(), fetched);
}

void ReplacedDirs::add(fs::path module_dir, std::optional<fs::path> earlier_copy) {
  items_.push_back({std::move(module_dir), std::move(earlier_copy)});
  try {
    held_.insert(items_.back().module_dir);
  } catch (...) {
    items_.pop_back();
    throw;
  }
}

bool ReplacedDirs::holds(const fs::path& module_dir) const { return held_.count(module_dir) != 0; }

void ReplacedDirs::keep() noexcept {
  items_.clear();
  held_.clear();
  skills_.keep();
}

bool ReplacedDirs::roll_back() noexcept {
  // The skill folders first: they were delivered after their packages'
  // files were placed.
  bool whole = skills_.roll_back();
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    whole = put_back(it->module_dir, it->earlier_copy ? &*it->earlier_copy : nullptr) && whole;
  items_.clear();
  held_.clear();
  return whole;
}

namespace {

// ---- the steps of one package's install ----

// Names and paths. A name that cannot stand as a module directory is
// refused like a download that fails its checks: not even an optional
// package is let through.
void check_target(const ResolvedEntry& entry, const Records& records) {
  if (entry.refused) throw TrustFailure(*entry.refused);
  try {
    zido::with_context("refusing to install " + entry.at, [&] { check_collisions(entry, records); });
  } catch (const zido::Error& e) {
    throw TrustFailure(e);
  }
}

// A package found current is not fetched again; only what may have fallen
// behind its record is brought in step: skill folders that are gone, and
// the lockfile of a run killed between saving the records and the lockfile.
void refresh_current(const ResolvedEntry& t, const json& previous, Run& run) {
  if (t.type == "component") {
    const fs::path R = user_skills_root();
    bool all_there = true;
    for (const auto& name : component_skill_names(t.module_dir))
      if (!core::fsutil::exists_nofollow(R / name)) all_there = false;
    if (!all_there) {
      // The record keeps its stamp: a run killed after this delivery is
      // taken as one that saved it, its folders kept.
      const SkillDelivery delivery{t.key,
                                   {core::fields::text(&previous, "integrity").value_or(""),
                                    core::fields::text(&previous, "installedAt").value_or("")},
                                   &run.replaced.skills()};
      SkillReconcile outcome = deliver_component_skills(delivery, t.module_dir, R, delivered_skills_of(previous));
      for (auto& h : skill_reconcile_hints(t.key, outcome)) run.skill_hints.push_back(std::move(h));
      if (json* record = run.records.find(t.key); record && record->is_object())
        core::json_keys::Keys(*record).put("delivered_skills", outcome.delivered);
    }
  }
  if (!is_linked(previous)) {
    if (auto digest = core::fields::text(&previous, "integrity"); digest && !run.lock.pins(t.key, t.version, *digest))
      run.lock.pin(t, *digest);
  }
}

// A new copy in place of the module directory, with the copy it replaced
// set aside (see the top of this file).
struct Swap {
  fs::path module_dir;
  fs::path backup;  // B: where the replaced copy waits
  bool has_backup = false;

  // The new copy goes, the set-aside one comes back.
  bool roll_back() const noexcept { return put_back(module_dir, has_backup ? &backup : nullptr); }
};

// Staging and swap: unpacks into a staging directory beside the module
// directory, checks what was unpacked, sets the installed copy aside and
// renames the staged one into place. `again`: the package was already
// replaced in this run; else `stale`, what earlier runs left beside the
// module directory, goes first.
Swap stage_and_swap(const ResolvedEntry& t, Fetched& fetched, bool again, const RecordStamp& stamp,
                    const std::vector<fs::path>& stale) {
  const fs::path& M = t.module_dir;
  core::fsutil::create_dirs(M.parent_path());
  if (!again) sweep(stale);
  // Every name the swap needs is made before the staging directory is
  // handed over: from then on until the staged tree is in place, nothing
  // asks for memory, so memory running out cannot leave the staging
  // directory behind, nor the module directory missing.
  const fs::path S = tmp_dir_for(M);
  const fs::path tree = staged_tree(S);
  Swap swap;
  swap.module_dir = M;
  // Listed again in this run: the copy set aside by its first listing is the
  // one from before the run, so this listing sets its own predecessor aside
  // under another name.
  // A name that is taken (by a copy of an earlier run that could not be
  // settled yet, whose id this process has) is never reused.
  const fs::path first_backup = leftover_dir_for(M, Leftover::Backup);
  swap.backup = first_backup;
  for (int n = 2; core::fsutil::exists_nofollow(swap.backup); ++n)
    swap.backup = fs::path(first_backup.string() + "-" + std::to_string(n));
  const fs::path& B = swap.backup;

  fetched.unpack();  // unpacked, checked and made the installer's own
  // In the journal before either rename: whatever ends the run from here,
  // the next locked run brings the directory to what the records say.
  try {
    DirStep step{t.key, M, std::nullopt, stamp, {}, std::nullopt};
    const std::optional<core::fsutil::FileId> placed = core::fsutil::file_id(tree);
    if (!placed) throw zido::Error("failed to install " + t.at + ": its unpacked tree is gone");
    step.placed = *placed;
    step.replaced = core::fsutil::file_id(M);
    if (step.replaced) step.aside = B;
    journal_dir_step(step);
  } catch (...) {
    core::fsutil::remove_tree_quietly(S);
    throw;
  }
  if (core::fsutil::exists_nofollow(M)) {
    if (::rename(M.c_str(), B.c_str()) != 0) {
      int err = errno;
      core::fsutil::remove_tree_quietly(S);
      throw zido::Error("failed to install " + t.at + ": " + zido::os_error_text(err), err);
    }
    swap.has_backup = true;
  }
  if (::rename(tree.c_str(), M.c_str()) != 0) {
    int err = errno;
    core::fsutil::remove_tree_quietly(S);
    if (swap.has_backup) ::rename(B.c_str(), M.c_str());
    throw zido::Error("failed to install " + t.at + ": " + zido::os_error_text(err), err);
  }
  ::rmdir(S.c_str());  // empty by now
  return swap;
}

// Scripts: "install", then "postinstall", each run from the module
// directory when the package ships it.
void run_phases(const ResolvedEntry& t, const Opts& opts) {
  const fs::path& M = t.module_dir;
  const bool needs_sudo = t.needs_sudo;
  const std::pair<const char*, const std::optional<std::string>*> phases[] = {{"install", &t.install_script},
                                                                             {"postinstall", &t.postinstall_script}};
  for (const auto& [phase, script_text] : phases) {
    if (!*script_text) continue;
    if (needs_sudo && !opts.allow_sudo) {
      std::fprintf(stderr, "skipped %s %s script: needs root. Re-run with --allow-sudo (or VARU_ZIDO_ALLOW_SUDO=1).\n",
                   t.key.c_str(), phase);
      std::fflush(stderr);
      continue;
    }
    const fs::path P = M / core::text::strip_leading_dot_slash(**script_text);
    const fs::path canonical_p = canonical_or_self(P);
    if (!core::fsutil::is_within(canonical_p, canonical_or_self(M)))
      throw zido::Error(std::string(phase) + " script path '" + **script_text + "' escapes the module directory");
    std::error_code ec;
    if (!fs::exists(P, ec)) continue;
    try {
      run_script(canonical_p, M, needs_sudo && opts.allow_sudo);
    } catch (const core::interrupt::Interrupted&) {
      throw;  // the run was stopped, not the script failed
    } catch (const zido::Error& e) {
      if (e.machine()) throw;  // the script never ran: no failure of its
      throw ScriptFailure(e);
    }
  }
}

// A component's skills, once its files are in place (a failed delivery has
// taken back its own changes). Gives the folders delivered; what they
// replaced waits in the run's changes.
std::vector<std::string> deliver_placed_skills(const ResolvedEntry& t,
                                               const std::vector<std::string>& previously_delivered,
                                               const RecordStamp& stamp, Run& run) {
  if (t.type != "component") return {};
  const SkillDelivery delivery{t.key, stamp, &run.replaced.skills()};
  SkillReconcile outcome = deliver_component_skills(delivery, t.module_dir, run.replaced.skills().root(),
                                                    previously_delivered);
  for (auto& h : skill_reconcile_hints(t.key, outcome)) run.skill_hints.push_back(std::move(h));
  return outcome.delivered;
}

// Scripts and skills once the new copy is in place, until the run holds the
// set-aside copy for its roll back: a script that fails, a path that leads
// out of the module directory, or anything else that stops them (memory
// running out anywhere in between) undoes the swap. Gives the folders
// delivered.
std::vector<std::string> finish_swap(const ResolvedEntry& t, const Swap& swap,
                                     const std::vector<std::string>& previously_delivered, const RecordStamp& stamp,
                                     Run& run) {
  try {
    if (!run.opts.ignore_scripts) run_phases(t, run.opts);
    std::vector<std::string> delivered = deliver_placed_skills(t, previously_delivered, stamp, run);
    run.replaced.add(swap.module_dir, swap.has_backup ? std::optional<fs::path>(swap.backup) : std::nullopt);
    return delivered;
  } catch (...) {
    swap.roll_back();
    throw;
  }
}

// Records: the entry as .installed.json keeps it.
json record_of(const ResolvedEntry& t, const RecordStamp& stamp, const std::vector<std::string>& delivered) {
  core::json_read::Owned held(core::json_read::object_with_room(13));
  json& record = held.value;
  record["version"] = t.version;
  record["type"] = t.type;
  record["owner"] = t.owner ? json(*t.owner) : json(nullptr);
  record["slug"] = t.slug;
  record["dependencies"] = t.dependencies;
  record["needs_sudo"] = t.needs_sudo;
  record["installedAt"] = stamp.installed_at;
  record["integrity"] = stamp.integrity;
  record["org_id"] = t.org_id;
  record["org_name"] = t.org_name;
  record["dev"] = t.dev;
  record["optional"] = t.optional;
  record["delivered_skills"] = delivered;
  return held.take();
}

}  // namespace

void say_roll_back_not_whole() noexcept {
  static const char text[] = "the roll-back was not whole; the next run that takes the install lock finishes it";
  // A run a signal stopped ends with the signal, its error never printed:
  // the words go to standard error now.
  auto say_now = [] {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
  };
  try {
    throw;
  } catch (const core::interrupt::Interrupted&) {
    say_now();
  } catch (zido::Error& e) {
    if (core::interrupt::taken()) {
      say_now();
      return;
    }
    try {
      e.context(text);
    } catch (...) {
    }
  } catch (...) {
  }
}

void place_and_record(json& installed, const std::function<void(ReplacedDirs&)>& place, Lockfile* lock,
                      output::HeldResult* result) {
  // A signal from here on stops the run at its next step, which then takes
  // the run back as a failure does; the process ends with the signal when
  // this scope is left (core::interrupt). Every child the run starts is
  // started in this scope, so that a signal ends it with the run.
  core::interrupt::TakeOver signals;
  // Taking back may take a while (every package placed so far goes): a
  // signal says so at once.
  core::interrupt::TakingBack undo("taking back what this run placed");
  ReplacedDirs replaced;
  std::optional<core::fsutil::PendingFile> lockfile;
  // Named before the commit: from it on, nothing asks for memory that a
  // failure could leave the run reported as failed although it stands.
  const std::string lockfile_named = "writing .lock.json";
  try {
    place(replaced);
    core::interrupt::check();
    // Both documents are written whole before the records take their place,
    // and the journal says that the lockfile follows them: a run that dies
    // between the two renames has its lockfile put in place by the next.
    core::fsutil::PendingFile records = core::state::prepare_installed(installed);
    if (lock) {
      lockfile.emplace(lock->prepare_generated());
      if (records.temp_id() && lockfile->temp_id())
        journal_commit(*records.temp_id(), lockfile->temp(), *lockfile->temp_id());
    }
    const std::string records_named = "writing .installed.json";
    undo.commit();
    zido::with_context(records_named, [&] { records.commit(); });
  } catch (...) {
    // Nothing of a failed run is recorded, so nothing of it stays on disk
    // (see the top of this file); what the disk does not let go stays in
    // the journal for the next locked run.
    bool whole = replaced.roll_back();
    try {
      whole = settle_journal(nullptr) && whole;
    } catch (...) {
      whole = false;
    }
    if (!whole) say_roll_back_not_whole();
    throw;
  }
  // The records are committed: the run has succeeded, and what it placed
  // stands. The lockfile follows them at once, before anything is deleted;
  // one that cannot be put in place is the run's error, its packages kept.
  // What is left to tidy (the copies set aside, the journal) is tidied now
  // unless a signal came or memory runs out, and then by the next locked
  // run, which settles it by the same records.
  std::exception_ptr lockfile_failed;
  if (lockfile) {
    try {
      // One that cannot take its place waits where it is, journalled: the
      // settling puts it in place once the disk lets it.
      zido::with_context(lockfile_named, [&] { lockfile->commit_or_leave(); });
    } catch (...) {
      lockfile_failed = std::current_exception();
    }
  }
  if (!core::interrupt::taken()) {
    replaced.keep();
    try {
      settle_journal(&installed);
    } catch (...) {
    }
  }
  if (lockfile_failed && core::fsutil::exists_nofollow(lockfile->temp())) std::rethrow_exception(lockfile_failed);
  if (result) result->write();
}

std::string install_one(const ResolvedEntry& t, Run& run, Prefetch& prefetch) {
  Records& records = run.records;
  ReplacedDirs& replaced = run.replaced;
  check_target(t, records);
  const fs::path& M = t.module_dir;
  // Recorded packages' directories, which a leftover's name may look like.
  const RecordedDirs recorded(records);
  const json* found = records.find(t.key);
  const core::json_read::Owned held_previous(found ? *found : json(nullptr));
  const json& previous = held_previous.value;
  const std::vector<std::string> previously_delivered = delivered_skills_of(previous);
  // Looked for once: while the run holds the install lock, only the run
  // itself adds names of those forms, and its own staging directory is not
  // among them.
  const std::vector<fs::path> stale = stale_tmp_dirs(M, recorded, &run.leftovers);

  if (found_current(previous, t.version, M)) {
    refresh_current(t, previous, run);
    return t.key;
  }

  // Download and trust, by the run's look-ahead: ahead while earlier
  // packages were being placed, or now.
  if (t.tarball.empty()) throw zido::Error(t.at + ": resolver returned no tarball URL");
  Fetched fetched = prefetch.take(t);
  const std::string digest = fetched.digest();

  const bool again = replaced.holds(M);
  // Made before the swap: from the swap until finish_swap holds it, nothing
  // may ask for memory, or the swap would be left undone. The stamp goes
  // into the journal with the swap and with the skill folders set aside.
  const RecordStamp stamp{digest, core::state::now_iso8601()};
  const Swap swap = stage_and_swap(t, fetched, again, stamp, stale);
  const std::vector<std::string> delivered = finish_swap(t, swap, previously_delivered, stamp, run);

  records.put(t.key, record_of(t, stamp, delivered));
  run.lock.pin(t, digest);
  return t.key;
}

std::vector<const ResolvedEntry*> install_entries(client::ZidoClient& client, const std::vector<ResolvedEntry>& entries,
                                                  json& installed, Lockfile& lock, const Opts& opts,
                                                  const std::optional<core::crypto::RegistryKey>& key,
                                                  hints::Hints& skill_hints, const Tolerate& tolerate,
                                                  bool add_to_lock, const Compose& compose) {
  std::vector<const ResolvedEntry*> done;
  output::HeldResult result;
  place_and_record(installed, [&](ReplacedDirs& replaced) {
    Run run{Records(installed), lock, replaced, {}, opts, skill_hints};
    // Gone before a failed run is rolled back: nothing of the packages it
    // fetched ahead stays.
    Prefetch prefetch(client, entries, opts, key);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ResolvedEntry& entry = entries[i];
      core::interrupt::check();
      prefetch.reach(i, run);
      try {
        install_one(entry, run, prefetch);
      } catch (const zido::Error& e) {
        // After a signal, whatever failed is no package's failure.
        if (!core::interrupt::taken() && tolerate(entry, e)) continue;
        throw;
      }
      done.push_back(&entry);
      if (add_to_lock) lock.add(entry);
    }
    // The result is composed now, printed once the records are committed.
    if (compose) result.compose([&] { compose(done); });
  }, add_to_lock ? &lock : nullptr, compose ? &result : nullptr);
  return done;
}

namespace {

json resolve_body(const json& roots, const Opts& opts) {
  json body = json::object();
  body["packages"] = roots;
  body["platform"] = opts.platform.value_or("linux");
  if (opts.org) body["org"] = *opts.org;
  if (opts.dev) body["includeDev"] = true;
  return body;
}

bool has_any_key(const json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return false;
  for (const char* k : keys)
    if (body.contains(k)) return true;
  return false;
}

void print_result(const json& installed_list, const hints::Hints& hints) {
  if (output::JSON_MODE) {
    json data = json::object();
    data["installed"] = installed_list;
    data["count"] = installed_list.size();
    output::emit(data, hints);
    return;
  }
  output::print_text(std::to_string(installed_list.size()) + " package(s) installed. (run: varu-wiki pkg list)\n");
  output::print_human_hints(hints);
}

// Whether a refusal lists names under "missing" (text items only).
bool lists_missing(const json* missing) {
  if (!missing || !missing->is_array()) return false;
  return std::any_of(missing->begin(), missing->end(), [](const json& name) { return name.is_string(); });
}

// The resolver's entries, decoded, in install order. An update goes on
// without the packages it asked for that the registry no longer resolves,
// each with one hint; nothing when none is left (reported here). Names the
// update did not ask for are no concern of its.
std::optional<std::vector<ResolvedEntry>> resolve(json roots, client::ZidoClient& client, const Opts& opts,
                                                  bool update_mode, hints::Hints& stale_hints) {
  auto answer = client.send_raw(client::HttpMethod::Post, "/api/packages/resolve", resolve_body(roots, opts));
  if (!output::is_success(answer.status)) {
    if (const json* missing = core::fields::get(answer.body, "missing"); lists_missing(missing)) {
      if (!update_mode) output::emit_error(answer.status, answer.body);
      core::json_keys::Keys asked(roots);
      json dropped = json::array();
      for (const json& name : *missing) {
        if (!name.is_string() || !asked.swap_remove(name.get_ref<const std::string&>())) continue;
        dropped.push_back(name);
        stale_hints.push_back(stale_install_hint(name.get_ref<const std::string&>()));
      }
      if (roots.empty()) {
        json data = json::object();
        data["updated"] = json::array();
        data["skipped"] = std::move(dropped);
        output::emit(data, stale_hints);
        return std::nullopt;
      }
      answer = client.send_raw(client::HttpMethod::Post, "/api/packages/resolve", resolve_body(roots, opts));
      if (!output::is_success(answer.status)) output::emit_error(answer.status, answer.body);
    } else if (has_any_key(answer.body, {"ambiguous", "forbidden", "conflicts"})) {
      throw zido::Error(core::fields::text(&answer.body, "error").value_or("resolve failed"));
    } else {
      output::emit_error(answer.status, answer.body);
    }
  }
  if (!answer.body.is_object()) return std::vector<ResolvedEntry>{};
  const auto resolved = answer.body.find("resolved");
  return resolved == answer.body.end() ? std::vector<ResolvedEntry>{} : decode_entries(std::move(*resolved));
}

// What an update moved a package from and to, with where to read about it.
hints::Hint changelog_hint(const std::string& base_url, const std::string& name, const std::string& from,
                           const std::string& to) {
  const std::string compare = base_url + "/" + name + "/compare?from=" + from + "&to=" + to;
  auto hint = hints::Hint::info("CHANGELOG_AVAILABLE", name + ": " + from + " -> " + to)
                  .with_action("what changed since " + from + " (deprecations flagged); view the diff at " + compare)
                  .with_cmd("varu-wiki pkg changelog " + name + " --since " + from);
  json data = json::object();
  data["from"] = from;
  data["to"] = to;
  data["compare_url"] = compare;
  hint.data = data;
  return hint;
}

}  // namespace

void run_install(json roots, json installed, client::ZidoClient& client, const Opts& opts,
                 const std::optional<std::map<std::string, std::string>>& previous_versions) {
  const bool update_mode = previous_versions.has_value();
  core::state::ensure_prefix();

  hints::Hints stale_hints;
  const std::optional<std::vector<ResolvedEntry>> entries =
      resolve(std::move(roots), client, opts, update_mode, stale_hints);
  if (!entries) return;

  const auto key = fetch_registry_key(client);

  Lockfile lock = Lockfile::for_run();

  hints::Hints failure_hints;
  hints::Hints skill_hints;
  const auto tolerate = [&](const ResolvedEntry& entry, const zido::Error& e) {
    // A package whose trust fails ends every run; so does what the machine
    // could not give (room on the disk, descriptors, a process, a pipe, a
    // thread), which is no package's failure and would fail the next one too.
    if (dynamic_cast<const TrustFailure*>(&e) || e.machine()) return false;
    if (entry.optional) {
      std::fprintf(stderr, "skip optional %s: %s\n", entry.display_name().c_str(), e.outer().c_str());
      std::fflush(stderr);
      return true;
    }
    // An update skips a package it could not fetch, unpack or set up,
    // leaving its installed copy.
    if (update_mode) failure_hints.push_back(script_failed_hint(entry.display_name(), e.outer()));
    return update_mode;
  };
  // Composed before the records are committed, printed once they are.
  const Compose compose = [&](const std::vector<const ResolvedEntry*>& done) {
    core::json_read::Owned installed_list(json::array());
    for (const ResolvedEntry* entry : done) installed_list.value.push_back(entry->listed);

    hints::Hints all = stale_hints;
    for (const auto& h : failure_hints) all.push_back(h);
    for (const auto& h : skill_hints) all.push_back(h);
    if (update_mode) {
      for (const ResolvedEntry* entry : done) {
        auto prev = previous_versions->find(entry->key);
        if (prev == previous_versions->end() || prev->second.empty() || prev->second == entry->version) continue;
        all.push_back(changelog_hint(client.base_url(), entry->key, prev->second, entry->version));
      }
    }
    print_result(installed_list.value, all);
  };
  install_entries(client, *entries, installed, lock, opts, key, skill_hints, tolerate, true, compose);
}

void install(const InstallArgs& args, client::ZidoClient& client) {
  take_install_lock();
  const Opts opts = Opts::from_args(args);
  json roots = json::object();
  json installed = core::state::load_installed();
  if (!args.refs.empty()) {
    core::json_keys::Keys asked(roots);
    for (const auto& ref : args.refs) {
      auto spec = common::parse_slug_spec(ref);
      asked.put(spec.slug, spec.spec);
    }
  } else {
    if (installed.is_object()) {
      if (installed.empty()) {
        json data = json::object();
        data["installed"] = json::array();
        data["note"] = "nothing to install";
        output::emit(data);
        return;
      }
      for (auto it = installed.begin(); it != installed.end(); ++it)
        core::json_keys::append(roots, it.key(), core::fields::text(&it.value(), "version").value_or("latest"));
    }
  }
  run_install(std::move(roots), std::move(installed), client, opts, std::nullopt);
}

}  // namespace commands::pkg::install
