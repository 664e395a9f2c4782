#pragma once
// What the installer leaves in a prefix and a skills folder, as the tests
// and the kill campaign compare it: a run cut short must end, once the next
// run that takes the install lock has settled it, as the whole run leaves
// the prefix or as it found it.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

using Tree = std::map<std::string, std::string>;

// What may differ between two runs that end alike is left out: each
// record's "installedAt" and the lockfile's "generatedAt" (the time of the
// run), the cache (kept or not as a run goes; compared on its own by
// `cache_whole`), the install lock's file (made by every locked run) and the
// mode of a package's install.sh and uninstall.sh (made executable as they
// are run, through bash, which needs no such bit; an uninstall that fails
// has run its script all the same).
// Everything else counts, file contents and modes included.
struct InstallState {
  nlohmann::ordered_json records;   // .installed.json; "(none)" when absent, "(damaged)" when unreadable
  nlohmann::ordered_json lockfile;  // .lock.json, the same way
  Tree prefix;                      // the module folders (and any other name) under the prefix
  Tree skills;                      // the skills folder
  Tree cache;                       // <prefix>/.cache
  // Names only a run in progress makes, anywhere in the prefix or the
  // skills folder: the journal, staging ("*.tmp-<pid>"), set-aside
  // ("*.tmp-old-*"), removal ("*.tmp-rm-*") and temporary files
  // (".*.varu-*"), and any other hidden name at the top of the prefix.
  std::vector<std::string> left;

  // The records, the lockfile, the module folders and the skills.
  bool same_install(const InstallState& o) const;
  // Which of those differ, by name ("records, skills").
  std::string differences(const InstallState& o) const;
};

InstallState capture_install(const std::filesystem::path& prefix, const std::filesystem::path& skills);

// Whether a name is one only a run in progress makes.
bool in_progress_name(const std::string& name);

// How a state may stand against the states before and after a whole run:
// each package (its record, its lockfile entries, its module folder and the
// skill folders either state's record says it delivered) as one of the two
// has it, and everything no package owns too (the lockfile's other fields,
// owner folders, other skills); all of them on the same side; or all as
// after.
enum class Settled { EachPackage, Whole, AsAfter };

// Empty when `got` stands as `how` says; else one line for each package (or
// "everything else") that does not, naming what differs. With
// `dropped_may_stay`, a skill folder the package delivered before and no
// longer after may also stand where it stood, as it was, on the after side
// (a run that succeeds leaves a folder it could not move or remove, which
// is no longer the package's).
std::vector<std::string> unsettled(const InstallState& got, const InstallState& before, const InstallState& after,
                                   Settled how, bool dropped_may_stay = false);

// Every cached file of `got` is byte for byte (and mode) one that `before`
// or `after` holds under that name: a cache entry is there whole or not at
// all. Empty when so, else the first that is not.
std::string cache_whole(const InstallState& got, const InstallState& before, const InstallState& after);

}  // namespace testsupport
