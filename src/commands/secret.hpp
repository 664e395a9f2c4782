#pragma once
// The `secret` command: write-only page secrets (set, list names, remove).

#include <string>

#include "commands/builtins.hpp"

namespace commands::secret {

// A value read from standard input loses every trailing CR and LF, nothing else.
std::string trim_line_endings(std::string text);

}  // namespace commands::secret
