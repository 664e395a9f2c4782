#pragma once
// Account and registry status (whoami, status, health), notification
// preferences (watch, notifications) and the doctor report.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/builtins.hpp"

namespace commands::system {

// The login name of an account answer: the first of user.username,
// user.name, user.handle, username, name that exists decides; a value that
// is not text means there is none.
std::optional<std::string> login_name(const nlohmann::ordered_json& account);

// The watch state the flags ask for ("all", "ignore", "participating"), or
// nothing when the verb only reads.
std::optional<std::string> watch_state(bool all, bool ignore, bool reset_default);

}  // namespace commands::system
