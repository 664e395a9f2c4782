#pragma once
// The client's own agent skills: where they go, which exist, where a local
// copy is found, and the download of a skill that has none.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/builtins.hpp"

namespace commands::skills {

inline constexpr std::array<const char*, 3> KNOWN_SKILLS = {"varu-wiki-cli", "publishing", "installing"};

// ~/.claude/skills/varu-wiki-cli; throws "Could not determine home directory".
std::filesystem::path skills_dir();

// <skills dir>/<name>/SKILL.md exists; false when there is no home directory.
bool is_installed(const std::string& name);

// The names to work on: all known skills for an empty list, else the given
// names (order and duplicates kept) once each is known.
std::vector<std::string> resolve_names(const std::vector<std::string>& names);

// skills/<name>/SKILL.md below the executable's directory or one of its four
// nearest ancestors, else below the working directory.
std::optional<std::filesystem::path> find_local_skill(const std::string& name);

// {"name", "installed"} for each name, in order.
nlohmann::ordered_json skill_entries(const std::vector<std::string>& names);

// The rows `skills list` prints: skill_entries of every known skill.
nlohmann::ordered_json skill_list_rows();

// The skill's SKILL.md text: the local copy, else a download.
std::string fetch_skill(const std::string& name);

// The contents address of the skills folder in the client's source repository.
std::string remote_base();

// Downloads <base>/<name>/SKILL.md with the code host's raw media type,
// authorised with the `gh` token when one is available.
std::string fetch_remote_skill(const std::string& base, const std::string& name);

// The output of `gh auth token` when it succeeds, trimmed.
std::optional<std::string> gh_token();

}  // namespace commands::skills
