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
// mode of a package's uninstall.sh (an uninstall makes it executable as it
// runs it, first: one that fails after has run the script all the same).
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

// How `got` stands against the states before and after a whole run: empty
// when every package (its record, its lockfile entries, its module folder
// and the skill folders either state's record says it delivered) is as one
// of the two has it, and so is everything no package owns (the lockfile's
// other fields, owner folders, other skills); with `whole`, when moreover
// one side holds for all at once. Else one line for each package (or
// "everything else") that matches neither, naming what differs.
std::vector<std::string> unsettled(const InstallState& got, const InstallState& before, const InstallState& after,
                                   bool whole);

// Every cached file of `got` is byte for byte (and mode) one that `before`
// or `after` holds under that name: a cache entry is there whole or not at
// all. Empty when so, else the first that is not.
std::string cache_whole(const InstallState& got, const InstallState& before, const InstallState& after);

}  // namespace testsupport
