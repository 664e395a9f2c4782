#pragma once
// The install prefix: its paths, the installed-state document, the lockfile,
// the process-wide install lock and the timestamp written into them.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fsutil.hpp"

namespace core::state {

using json = nlohmann::ordered_json;

// ZEVEREV_PREFIX, else VARU_ZIDO_PREFIX, else ~/project/varu_modules
// (./project/varu_modules without a home directory). Looked up every call.
std::filesystem::path prefix();

std::filesystem::path installed_path();  // <prefix>/.installed.json
std::filesystem::path lock_path();       // <prefix>/.lock.json
std::filesystem::path lock_file_path();  // <prefix>/.install.lock
std::filesystem::path cache_dir();       // <prefix>/.cache

// Creates the prefix and its .cache; throws zido::Error "creating <dir>:
// <OS error>".
void ensure_prefix();

// .installed.json: {} when the file is missing. Throws zido::Error naming
// the file when it exists but cannot be read, is not valid JSON or is not a
// JSON object, so that a later save never overwrites records it could not
// read.
json load_installed();
// Writes the document whole (pretty JSON, no trailing newline) through a
// temporary file renamed into place. Context "writing .installed.json".
void save_installed(const json& doc);

// .lock.json: nothing when the file is missing; throws like load_installed,
// and also when its "packages" is present but not an object.
std::optional<json> load_lock();
void save_lock(const json& doc);  // context "writing .lock.json"
// The same documents written whole beside their files, each taking its place
// on commit() (fsutil::PendingFile), for a run that replaces both together.
// Context as the saves.
fsutil::PendingFile prepare_installed(const json& doc);
fsutil::PendingFile prepare_lock(const json& doc);

// A JSON document of the prefix read whole: nothing when the file is
// missing. A file that exists but cannot be read ("reading {path}"), is not
// UTF-8 or does not parse ("failed to parse {path}") throws zido::Error.
std::optional<json> load_document(const std::filesystem::path& path);

// Throws zido::Error unless `value` is one plain path component: not empty,
// not "." or "..", no "/" and no NUL. `what` names it in the message
// ("owner", "slug", "version", ...).
void check_component(std::string_view value, std::string_view what);

// <prefix>/<owner>/<name>, or <prefix>/<name> when the owner is absent or
// empty. Creates nothing; throws zido::Error for a name that is not a plain
// path component.
std::filesystem::path module_dir_for(const std::optional<std::string>& owner, const std::string& name);

// <prefix>/.cache/<owner>__<slug>-<version>.tgz, or <slug>-<version>.tgz
// without an owner. Creates nothing; throws like module_dir_for.
std::filesystem::path cached_tarball_path(const std::optional<std::string>& owner, const std::string& slug,
                                          const std::string& version);

// Takes the exclusive advisory lock on .install.lock once per process and
// holds it until exit; waits (after a message) while another process holds
// it. Throws zido::Error when the prefix cannot be created or the lock cannot
// be opened or taken: going on without it would let two installers
// interleave.
void acquire_install_lock();
// Whether this process holds it.
bool install_lock_held();

// Removes the temporary files that a process killed while writing left in
// the prefix and its .cache: every name that fsutil::temp_owner reads a
// process id from (a state save's ".<name>.varu-wiki-<pid>-XXXXXX", a
// download's ".<name>.varu-<pid>-XXXXXXXX" and a cache file's
// "<name>.tmp-<pid>"), except the names in `keep`. Every writer of such a
// file holds the install lock, so a process that has just taken it, and
// written none itself, knows each to be a dead one's, whatever runs under
// that id now. Ignores every failure but memory running out
// (std::bad_alloc).
void sweep_stale_temp_files(const std::set<std::string>& keep = {});

// Current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string now_iso8601();
// The same form for a given time since the Unix epoch (negative gives the epoch).
std::string iso8601_from(long long seconds, long long nanos);

}  // namespace core::state
