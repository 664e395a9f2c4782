#pragma once
// The installer: install runs against the registry's resolver, the verbs that
// keep the install prefix in order, lifecycle scripts, install staging,
// component skill delivery and the read-only queries over the install state.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"
#include "commands/pkg/entry.hpp"
#include "core/crypto.hpp"
#include "core/fsutil.hpp"
#include "core/json_keys.hpp"
#include "core/text_hash.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::install {

class Prefetch;
class Lockfile;
class RecordIndex;
class Records;
class LeftoverNames;
struct Run;

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The argument group of `install` and `add`.
struct InstallArgs {
  std::vector<std::string> refs;
  std::optional<std::string> org;
  bool dev = false;
  bool allow_unsigned = false;
  bool allow_sudo = false;
  bool ignore_scripts = false;
  std::optional<std::string> platform;

  static InstallArgs from_matches(const cli::Matches& verb);
};

// The installer's options for one run.
struct Opts {
  std::optional<std::string> org;
  std::optional<std::string> platform;
  bool dev = false;
  bool allow_unsigned = false;
  bool allow_sudo = false;
  bool ignore_scripts = false;

  // Flags win; otherwise each safety switch comes from its environment
  // variable(s), counted only when exactly "1".
  static Opts from_args(const InstallArgs& args);
};

// A package's installation failed because one of its lifecycle scripts did
// (it ran and failed, or could not be started). An update goes on after it.
class ScriptFailure : public zido::Error {
 public:
  explicit ScriptFailure(const zido::Error& e) : zido::Error(e) {}
};

// A download did not pass its integrity, signature or archive safety check.
// Never tolerated, not even for an optional package.
class TrustFailure : public zido::Error {
 public:
  explicit TrustFailure(std::string message) : zido::Error(std::move(message)) {}
  explicit TrustFailure(const zido::Error& e) : zido::Error(e) {}
};

// ---- install runs ----

// The `pkg install` verb.
void install(const InstallArgs& args, client::ZidoClient& client);

// One install run: resolve `roots` (reference -> wanted version), fetch and pin the
// registry key, install every entry in order into `installed` (the records as
// loaded under the install lock), save both state documents and print the
// outcome. `previous_versions` switches on update mode.
void run_install(json roots, json installed, client::ZidoClient& client, const Opts& opts,
                 const std::optional<std::map<std::string, std::string>>& previous_versions);

// GET /api/signing-key, pinned on first use.
std::optional<core::crypto::RegistryKey> fetch_registry_key(client::ZidoClient& client);

// The record an install run files for a package, by what tells it from any
// earlier record of the package: the next locked run compares it with the
// records on disk to learn whether a run that died had saved them.
struct RecordStamp {
  std::string integrity;
  std::string installed_at;
};

// What the deliveries of one install run did to the skills root, in order:
// each folder placed (a staged folder, known by its identity, renamed into
// its name), with the folder there set aside under its hidden set-aside name
// (skill_staging_dir) until the run's records are saved, and each folder a
// version dropped, left where it is until then. A folder is set aside once
// per run: what a later delivery replaces again is the run's own copy.
class SkillChanges {
 public:
  // In the user's skills root (user_skills_root), or in another.
  SkillChanges();
  explicit SkillChanges(fs::path skills_root) : root_(std::move(skills_root)) {}
  const fs::path& root() const { return root_; }
  // Whether the run has set the folder `name` aside already.
  bool holds_aside(const std::string& name) const { return asides_.count(name) != 0; }
  // `package`'s delivery places the staged folder `staged` at `name`
  // (set_aside: the one there goes aside first); filed before it is done,
  // so that nothing done goes untold.
  void placed(const std::string& package, const std::string& name, bool set_aside,
              const core::fsutil::FileId& staged);
  // `package`'s version no longer ships the folder `name` (of that
  // identity): it goes once the records are saved.
  void dropped(const std::string& package, const std::string& name, const core::fsutil::FileId& id);
  // The last change was not made after all.
  void forget_last() noexcept;
  std::size_t size() const { return changes_.size(); }
  // The records are saved: nothing is taken back any more (the journal's
  // settling deletes the set-aside and dropped folders).
  void keep() noexcept;
  // Takes back the changes from the `from`th on, the last first: each
  // folder placed goes (back under its staging name first, so that a run
  // killed meanwhile leaves it where the journal says), each folder set
  // aside comes back. Asks for no memory; false when the disk did not let
  // all of it be done (the journal then still names what is left).
  bool roll_back(std::size_t from = 0) noexcept;

 private:
  struct Change {
    std::string package;
    std::string name;
    bool placed = false;
    bool set_aside = false;
    core::fsutil::FileId id;  // the folder placed, or dropped
    // The folder, its set-aside name and its hidden name on its way out (the
    // staging name of a folder placed, the removal name of one dropped),
    // made when the change is filed, so that keeping or taking it back asks
    // for no memory.
    fs::path dest, aside, hidden;
  };
  fs::path root_;
  std::vector<Change> changes_;
  core::text_hash::Set asides_;
};

// A component's delivery in an install run: the package's record key, the
// record the run files for it, and the run's changes to the skills root.
struct SkillDelivery {
  std::string package;
  RecordStamp stamp;
  SkillChanges* changes = nullptr;
};

// The module directories that one install run has replaced so far, each
// earlier copy waiting beside its replacement until the run's records are
// saved, and the skill folders its deliveries changed meanwhile (the
// protocol is described at the top of install.cpp).
class ReplacedDirs {
 public:
  // Named here, so that the roll back asks for no memory.
  void add(fs::path module_dir, std::optional<fs::path> earlier_copy);
  bool holds(const fs::path& module_dir) const;
  SkillChanges& skills() { return skills_; }
  // The records are saved: nothing is taken back any more (the journal's
  // settling deletes the earlier copies and set-aside folders).
  void keep() noexcept;
  // The run failed: every replaced directory gets its earlier copy back (a
  // package new in this run goes), and so does every skill folder: those
  // the run placed go, and those it set aside come back. False when the
  // disk did not let all of it be done.
  bool roll_back() noexcept;

 private:
  struct Item {
    fs::path module_dir;
    std::optional<fs::path> earlier_copy;
  };
  std::vector<Item> items_;
  std::set<fs::path> held_;  // the items' module directories
  SkillChanges skills_;
};

// Runs `place`, which installs packages into `installed` through the given
// ReplacedDirs, then commits .installed.json: should anything before the
// commit fail, every replaced directory gets its earlier copy back and the
// error goes on. From the commit on the run stands: the earlier copies go
// and the journal is settled (or, after a signal or when memory runs out,
// left to the next locked run), `lock` is saved (its failure is the run's
// error, the packages kept) and `result`, composed by `place`, printed.
void place_and_record(json& installed, const std::function<void(ReplacedDirs&)>& place, Lockfile* lock = nullptr,
                      output::HeldResult* result = nullptr);

// Called where a failed run's error is being handled, once its roll-back
// has left something for the next locked run to take back: the error says
// so (after a signal, standard error does, where the run said it was taking
// back).
void say_roll_back_not_whole() noexcept;

// Whether a run goes on without a package that failed (having reported it)
// or ends with the package's error.
using Tolerate = std::function<bool(const ResolvedEntry& entry, const zido::Error& error)>;
// Prints the run's result from the entries installed or found current: run
// once every package is placed, before the records are committed, its text
// kept until they are (output::HeldResult).
using Compose = std::function<void(const std::vector<const ResolvedEntry*>& done)>;

// The install pipeline of install runs and `ci`: installs the entries in
// order into `installed` and `lock` (the look-ahead fetching and unpacking
// the packages after the one being placed), then saves .installed.json, all
// through place_and_record. Gives the entries installed or found current,
// in order. `add_to_lock`: each of them is added to `lock` too, which is
// saved with the records (an install run; `ci` leaves the lockfile as it is).
std::vector<const ResolvedEntry*> install_entries(client::ZidoClient& client, const std::vector<ResolvedEntry>& entries,
                                                  json& installed, Lockfile& lock, const Opts& opts,
                                                  const std::optional<core::crypto::RegistryKey>& key,
                                                  hints::Hints& skill_hints, const Tolerate& tolerate,
                                                  bool add_to_lock, const Compose& compose);

// Installs one resolver entry, files it in the run's records and pins it
// in its lockfile; returns its record key. The copy it replaces is kept in
// the run's ReplacedDirs until the caller settles the run; the tarball
// comes from the run's look-ahead, which the caller has brought to this
// entry.
std::string install_one(const ResolvedEntry& entry, Run& run, Prefetch& prefetch);

// Throws zido::Error unless the entry's names can stand as its module
// directory: each one plain component, none beginning with "." (the prefix
// keeps those for its own entries), and a directory that neither is, nor
// lies in, nor holds another installed package's. With `index`, which must
// be in step with `installed`, only the records it names are looked at.
void check_names(const std::string& key, const std::optional<std::string>& owner, const std::string& slug,
                 const std::string& version, const json& installed, const RecordIndex* index = nullptr);
// The last of those rules for a decoded entry (which passed the others):
// its module directory against those of the records.
void check_collisions(const ResolvedEntry& entry, const Records& records);

// The module directories of the records of an installed document, which a
// leftover's name may look like. Of a document: worked out on the first
// question (a command asks about a few packages, and leftovers are rare),
// from the document as it is then; ask no more once it has changed. Of an
// install run's Records: answered by their index, as they stand at each
// question.
class RecordedDirs {
 public:
  RecordedDirs() = default;
  explicit RecordedDirs(const json& installed) : installed_(&installed) {}
  explicit RecordedDirs(const Records& records) : records_(&records) {}
  RecordedDirs(std::initializer_list<fs::path> dirs) : dirs_(std::set<fs::path>(dirs)) {}
  bool contains(const fs::path& dir) const;

 private:
  const json* installed_ = nullptr;
  const Records* records_ = nullptr;
  mutable std::optional<std::set<fs::path>> dirs_;
};

// Whether an entry at `version` is found current: `previous`, its record,
// has that version and its module directory is there. What an interrupted
// run replaced without recording it was settled when the lock was taken.
bool found_current(const json& previous, const std::string& version, const fs::path& module_dir);

// ---- maintenance verbs ----

void add(const InstallArgs& args, client::ZidoClient& client);
void uninstall(const std::vector<std::string>& refs, bool force);
void update(const std::vector<std::string>& refs, client::ZidoClient& client);
void outdated(bool quiet, client::ZidoClient& client);
void ci(client::ZidoClient& client);
void bootstrap(const std::optional<std::string>& slug, client::ZidoClient& client);

// ---- queries over .installed.json ----

void list();
void why(const std::string& reference);

// The lookups an uninstall makes of the installed document for every
// package it is given: by key, by a bare slug and by the packages that
// depend on one, each in time that does not grow with the document. The
// records it drops leave the document as `swap_remove` says.
class RecordLookup {
 public:
  explicit RecordLookup(const json& installed);
  // The record under `key`, while it is in.
  const json* find(const std::string& key) const;
  // The key itself when a record has it; else, for a bare slug (no "/"), the
  // key of the one record whose "slug" it is; else the name unchanged.
  std::string resolve_name(const std::string& name) const;
  // The keys of the other records whose "dependencies" object names `name`,
  // in the order the document now has.
  std::vector<std::string> dependents_of(const std::string& name) const;
  void swap_remove(const std::string& key);
  // The document without the records removed.
  json document() const;

 private:
  const json& installed_;
  // The keys in the order the document now has, each with its record.
  std::vector<std::pair<std::string, const json*>> order_;
  core::text_hash::Map<std::size_t> position_;
  core::text_hash::Map<std::vector<std::string>> by_slug_;
  core::text_hash::Map<std::vector<std::string>> dependents_;
};
std::string resolve_installed_name(const json& installed, const std::string& name);
std::vector<std::string> dependents_of(const json& installed, const std::string& name);
std::vector<std::string> installed_name_versions(const json& installed);
// True when the record is of a linked checkout ("linked": true).
bool is_linked(const json& record);

// ---- staging and lifecycle scripts ----

fs::path tmp_dir_for(const fs::path& module_dir);
// Where `tar` unpacks a package: a directory inside its staging directory
// (tmp_dir_for), which is made so that only the installer can enter it.
// Whatever owners and modes tar gives the tree, the archive's top entry
// included, nobody else reaches into it until it has been checked and made
// ordinary and is renamed into place.
fs::path staged_tree(const fs::path& staging_dir);

// What a staging step of the package at a module directory leaves beside it,
// each name carrying the process id: "<name>.tmp-<pid>" while unpacking,
// "<name>.tmp-old-<pid>[-<n>]" for the copy it replaces until the run is
// recorded, "<name>.tmp-rm-<pid>" for a copy being uninstalled (their part
// in the crash-safety protocol: the top of install.cpp).
enum class Leftover { None, Staging, Backup, Removal };
Leftover leftover_kind(const std::string& name, const fs::path& module_dir);
// The directory of that kind for this process (not Staging: tmp_dir_for).
fs::path leftover_dir_for(const fs::path& module_dir, Leftover kind);
// The names of those forms beside module directories, each directory read
// once: a run asks about every package it places, in directories that may
// hold thousands of others. Names made or removed after a directory was
// read are not seen: while a run holds the install lock only the run itself
// makes such names, for packages it already has in hand.
class LeftoverNames {
 public:
  // The entries beside the module directory of that kind (None: of any
  // kind), except `skip` and those in `keep`.
  std::vector<fs::path> beside(const fs::path& module_dir, Leftover kind, const RecordedDirs& keep,
                               const fs::path& skip = {});

 private:
  // By directory: its names that hold ".tmp-", filed under what comes
  // before each ".tmp-" in them (decoded as the module directory's name is).
  core::text_hash::Map<core::text_hash::Map<std::vector<std::string>>> dirs_;
};
// The entries beside the module directory of that kind (None: of any kind),
// except those in `keep`; from `names` when given.
std::vector<fs::path> leftovers_beside(const fs::path& module_dir, Leftover kind, const RecordedDirs& keep,
                                       LeftoverNames* names = nullptr);
// What earlier, interrupted runs left beside the module directory: only
// names of the forms above, never one in `keep` (the module directories of
// recorded packages, which may look alike), nor this process's own staging
// directory.
std::vector<fs::path> stale_tmp_dirs(const fs::path& module_dir, const RecordedDirs& keep,
                                     LeftoverNames* names = nullptr);
// Removes those (`stale_tmp_dirs`): directories and links; anything else of
// such a name stays, and so does a name that a step of an earlier run the
// journal still holds names (held_by_earlier_run).
void sweep(const std::vector<fs::path>& stale);
void sweep_stale_tmp_dirs(const fs::path& module_dir, const RecordedDirs& keep = {});
// The module directory of a record, or nothing when its names do not form a
// directory inside the prefix (an edited state file).
std::optional<fs::path> record_module_dir(const std::string& name, const json& record);
// The names that directory is made of, unchecked: the owner (none, or
// empty, for a directory right in the prefix) and the slug.
struct RecordNames {
  std::optional<std::string> owner;
  std::string slug;
};
RecordNames record_names(const std::string& name, const json& record);
// The names a module directory may be made of: its own last name, or its
// last two.
std::array<RecordNames, 2> names_of_module_dir(const fs::path& dir);
// The module directory such names make, or nothing when they do not form
// one inside the prefix: the check that record_module_dir applies.
std::optional<fs::path> module_dir_of(const RecordNames& names);
// The path itself when it is a module directory that this prefix makes (of
// the path's own last name, or last two, by check_dir_names); nothing for
// any other path, such as one an edited journal names.
std::optional<fs::path> module_dir_named(const fs::path& path);
// The records of an installed document by the names their module
// directories are made of, for a run that checks each of many packages
// against all the others. Whoever changes the document updates it.
class RecordIndex {
 public:
  explicit RecordIndex(const json& installed);
  void update(const std::string& key, const json& record);
  // The keys, in the document's order, of the records whose module
  // directory may be prefix/owner/slug (prefix/slug without an owner), or
  // hold it, or lie inside it.
  std::vector<std::string> near(const std::optional<std::string>& owner, const std::string& slug) const;
  // The keys of the records made of exactly these names; none when no record
  // is.
  const std::vector<std::string>* made_of(const RecordNames& names) const;

 private:
  struct Entry {
    std::size_t position;
    RecordNames names;
  };
  void file(const std::string& key, bool add);
  core::text_hash::Map<Entry> entries_;
  // Keys by "<owner>\0<slug>" ("" for no owner), and by owner.
  core::text_hash::Map<std::vector<std::string>> by_dir_;
  core::text_hash::Map<std::vector<std::string>> by_owner_;
};

// The installed document an install run works on, with the lookups it makes
// of it for every package: by record key, and by the names that module
// directories are made of. The run changes the document only through it.
class Records {
 public:
  explicit Records(json& installed);
  const json& document() const { return doc_; }
  const json* find(const std::string& key) const { return keys_.find(key); }
  json* find(const std::string& key) { return keys_.find(key); }
  // Files `record` under `key`: in the place of the record it replaces, or
  // at the end. Nothing is filed when the document is not an object.
  void put(const std::string& key, json record);
  const RecordIndex& names() const { return names_; }
  // Whether `dir` is the module directory of one of the records.
  bool has_module_dir(const fs::path& dir) const;

 private:
  json& doc_;
  core::json_keys::Keys keys_;
  RecordIndex names_;
};

// One pass of the install pipeline: what each package's install reads and
// changes.
struct Run {
  Records records;  // .installed.json, as the run changes it
  Lockfile& lock;
  ReplacedDirs& replaced;
  LeftoverNames leftovers;  // beside the module directories
  const Opts& opts;
  hints::Hints& skill_hints;
};
// Runs `bash script` (or `sudo bash script`) in `cwd` with inherited streams.
void run_script(const fs::path& script, const fs::path& cwd, bool sudo);
hints::Hint script_failed_hint(const std::string& name, const std::string& error);
hints::Hint stale_install_hint(const std::string& name);

// ---- component skills ----

struct SkillReconcile {
  std::vector<std::string> delivered;
  std::vector<std::string> collisions;
  std::vector<std::string> removed;
};

fs::path user_skills_root();
std::vector<std::string> component_skill_names(const fs::path& module_dir);
void copy_dir_all(const fs::path& src, const fs::path& dst);
// Each skill folder is copied whole under a hidden name beside its place
// (skill_staging_dir) and then renamed into it, the folder it replaces set
// aside meanwhile: the skills root never shows a half-copied folder, and a
// copy that fails leaves the root as it was. Without `run` the folders set
// aside and those dropped go at once. In an install run they wait in the
// run's changes, and the journal is told first which folders are being
// staged and set aside, then what each staged one holds, before any takes
// its place.
SkillReconcile reconcile_component_skills(const fs::path& module_dir, const fs::path& skills_root,
                                          const std::vector<std::string>& previously_delivered,
                                          const SkillDelivery* run = nullptr);
// A component's delivery in an install run: the package owns the folders
// its record names and those that the journal's claims show it placed.
SkillReconcile deliver_component_skills(const SkillDelivery& run, const fs::path& module_dir,
                                        const fs::path& skills_root,
                                        const std::vector<std::string>& previously_delivered);
// A skill name from the state files, the journal or a package joins the
// skills root only when it is one plain path component, so no deletion
// reaches outside it.
bool plain_component(const std::string& name);
// The staging name of a skill folder for a process (or, with `aside`, the
// name the folder it replaces waits under): hidden, beside the folder.
fs::path skill_staging_dir(const fs::path& skills_root, const std::string& name, long pid, bool aside);
// The hidden name a skill folder on its way out takes before it is deleted
// (one an uninstall removes, or a version dropped).
fs::path skill_removal_dir(const fs::path& skills_root, const std::string& name, long pid);
// A digest of what a skill folder holds: its names, kinds and file
// contents, read without following links. Nothing for a folder that holds
// what a delivery never makes (a link, a special file) or that cannot be
// read whole.
std::optional<std::string> skill_digest(const fs::path& folder);
hints::Hints skill_reconcile_hints(const std::string& package, const SkillReconcile& outcome);
void remove_delivered_skills(const fs::path& skills_root, const std::vector<std::string>& names) noexcept;
// The text items of a record's "delivered_skills" array; empty otherwise.
std::vector<std::string> delivered_skills_of(const json& record);

// ---- the installer's journal (what an interrupted run was doing) ----
//
// Every writer of the journal holds the install lock until it ends, so the
// process that takes the lock knows every step the journal names to be a
// dead run's, and settles them (take_install_lock); the steps it journals
// itself are its own until it ends (settle_journal). A process id in a step
// is a name, never a test of life. Paths are written relative to the prefix
// (module directories, staging and set-aside names) and to the skills folder
// (skill names), and directories are known by their identity.

// A module directory's step in an install run, in the journal before it is
// taken: the staged tree (`placed`) is renamed into `dir`, the copy there
// (`replaced`, when there is one) having been renamed aside to `aside`
// first. Settling by the records: when they hold `stamp` the aside goes,
// else the placed tree goes and the aside comes back. Each is acted on only
// while it is the very directory named (its file identity), reached without
// following a link.
struct DirStep {
  std::string package;
  fs::path dir;
  std::optional<fs::path> aside;
  RecordStamp stamp;
  core::fsutil::FileId placed;
  std::optional<core::fsutil::FileId> replaced;
};
void journal_dir_step(const DirStep& step);

// Takes the install lock, as every command that changes the prefix does,
// and, once per process, settles every step the journal names (all of them
// a dead run's) by the records (the top of install.cpp): their staging
// goes, a module directory or skill folder stays as its record says, and an
// interrupted uninstall is completed or put back. What cannot be settled now
// stays for the next run. Gives the names whose removal it finished.
const std::vector<std::string>& take_install_lock();

// Skill folders. Before a delivery makes its staging folders it journals
// which, with the record the run files, which folders it is about to set
// aside and which it drops, each by its identity (SkillStep)
// (journal_skill_staging); once the staging folders are made, each one's
// identity (journal_skill_staged); before it renames them into place, what
// each holds (journal_skill_claims). Within the run, a later delivery of the
// package takes a folder as its own only when the run placed it and it
// holds exactly that (claimed_skills); only a claim on a skill the package
// ships (`shipped`) is honoured. Settling: a folder placed stays only when
// the records hold its record, and otherwise goes while it is the very
// folder placed and holds what was placed; a folder set aside comes back
// (or, records saved, goes) while it is the folder set aside, whatever it
// holds; a folder dropped goes once the records are saved.
struct SkillStep {
  std::string name;
  // The folder's identity; none for one this run has set aside already.
  std::optional<core::fsutil::FileId> id;
  // For a folder that goes once the records are saved, what it held
  // (skill_digest; empty when that cannot be read): should the run die
  // before it went, one that holds anything else by then is the user's.
  std::string digest;
};
void journal_skill_staging(const std::string& package, const std::vector<std::string>& names,
                           const std::vector<SkillStep>& setting_aside, const std::vector<SkillStep>& dropping,
                           const RecordStamp& stamp, const std::optional<core::fsutil::FileId>& root);
void journal_skill_staged(const std::string& package,
                          const std::vector<std::pair<std::string, core::fsutil::FileId>>& staged);
void journal_skill_claims(const std::string& package,
                          const std::vector<std::pair<std::string, std::string>>& placed);
std::vector<std::string> claimed_skills(const std::string& package, const std::vector<std::string>& shipped,
                                        const fs::path& skills_root);
// This run's roll back withdrew these folders (package, skill), the disk
// shows them gone: the journal's claims on them are settled. Asks for what
// memory it can; what it cannot forget, the run's settling does.
void journal_withdrawn(const std::vector<std::pair<std::string, std::string>>& claims) noexcept;
// Whether a step of another run than this one that the journal still holds
// (one that could not be settled yet) names the path: the run does not
// remove or reuse it.
bool held_by_earlier_run(const fs::path& path);
// A name of this run's (a staging or set-aside name) about to be used:
// whatever is there goes first (a leftover no step names), unless a step of
// an earlier run that the journal still holds names it, which ends the run
// with an error naming it.
void clear_for_run(const fs::path& path);

// The records and the lockfile are about to take their place: the
// lockfile's file waits at `lockfile` (lockfile_id) to be renamed into
// place once the records' file (records_id) is. Should the run die between
// the two, the next locked run puts the lockfile in place when the records
// are that file, and removes it otherwise.
void journal_commit(const core::fsutil::FileId& records_id, const fs::path& lockfile,
                    const core::fsutil::FileId& lockfile_id);

// The staging directories of one run: each is in the journal before it is
// made, with the owner directories that are not there when it was added,
// so that the next run to take the install lock removes those of a process
// that died. Kept in memory and written in batches: add() every directory
// that may be made, then write() before anything may make one. Each write
// names only what was added since the last (a directory dropped by then,
// placed or removed, is left out), so that it stays as small as the work
// it announces.
class StagingJournal {
 public:
  void add(const fs::path& dir);
  void drop(const fs::path& dir);
  // Adds to this process's entry of the journal what was added since it
  // was last written, if anything.
  void write();

 private:
  std::vector<fs::path> pending_;  // added since the last write
  // How many times each directory was added and not yet dropped: a package
  // listed twice in a run is staged twice under one name.
  core::text_hash::Map<std::size_t> listed_;
  // Owner directories made for the run since the last write, each with the
  // first staging directory it was made for.
  std::vector<std::pair<fs::path, fs::path>> made_;
  core::text_hash::Set owners_;  // looked at already
};
// This run's own steps are settled by `records` (the records on disk, when
// null) as a dead run's are: whatever the disk shows settled leaves the
// journal (the file goes when nothing is left), whatever could not be done
// stays for the next locked run. With `until_signal`, removals stop at the
// next directory once a signal has been taken over. True when everything of
// the run is settled on disk (a journal file that cannot be rewritten only
// repeats steps the next run finds settled). Memory running out throws: what
// the journal then still holds is the next locked run's to settle.
bool settle_journal(const json* records, bool until_signal = false);

// One package being uninstalled by this process: its module directory
// (`replaced`, by its identity) moves aside to `aside` before the records
// are saved, and goes after the save with each skill folder it delivered,
// known by its identity, which stays where it is until then. A skill folder
// goes as a dropped one does: renamed to its hidden removal name
// (".<skill>.tmp-rm-<pid>"), then deleted, so that a deletion cut short is
// finished by the next locked run whatever it left.
struct Removal {
  std::string name;
  std::optional<fs::path> dir;
  std::optional<fs::path> aside;
  std::vector<SkillStep> skills;
  long pid = 0;
  std::optional<core::fsutil::FileId> replaced;
};
// The folders of `names` in the skills root that an uninstall removes, or
// that a version drops, each with its identity: those that are there and
// that this user may remove (core::fsutil::removable_at); any other is left
// where it is. What the check could not have (memory, a descriptor) is
// thrown.
std::vector<SkillStep> removable_skills(const fs::path& skills_root, const std::vector<std::string>& names);
void journal_removals(const std::vector<Removal>& removals);

}  // namespace commands::pkg::install

namespace commands::pkg::dev {
// The `pkg audit` verb.
void audit(client::ZidoClient& client);
}  // namespace commands::pkg::dev
