#pragma once
// `self-update`: replaces the running executable with the newest verified
// release build of the client for this platform.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/builtins.hpp"

namespace commands::self_update {

// The registry page that carries the client's own releases.
inline constexpr const char* CLIENT_PAGE = "varu/varu-wiki-cli";

// Prints the "unavailable" result for a client without published release
// binaries (hint NOT_PUBLISHED_YET); the command then ends with status 0.
void not_published(const std::string& platform);

// The text "version" of one release record, or nothing.
std::optional<std::string> release_version(const nlohmann::ordered_json& release);

// The highest of the release list's versions (the later of equal ones), or
// nothing when no release carries a text "version".
std::optional<std::string> highest_version(const nlohmann::ordered_json& release_list);

// The sibling the new build is written to before it is renamed over `exe`:
// its extension set to "new" (varu-wiki -> varu-wiki.new), never `exe` itself.
std::filesystem::path replacement_path(const std::filesystem::path& exe);

// Writes `bytes` to `replacement` with mode 0755, flushed to disk, then
// renames it over `exe`. The executable is never half-written. Errors carry
// "replacing <exe>".
void install_binary(const std::string& bytes, const std::filesystem::path& replacement,
                    const std::filesystem::path& exe);

}  // namespace commands::self_update
