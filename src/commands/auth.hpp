#pragma once
// The `auth` command: show, set and clear the API token kept in config.json.

#include <string>

#include "commands/builtins.hpp"

namespace commands::auth {

// What stands for a token in output: a long token keeps its first and last
// four bytes around "…", a short one shows only its length as "*".
std::string mask(const std::string& token);

}  // namespace commands::auth
