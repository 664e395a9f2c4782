#pragma once
// User-defined command shortcuts kept in config.json: the `alias` command and
// the expansion of a leading alias name before anything else runs.

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace commands::alias {

// The `alias` command with its verbs set, list and rm.
cli::Command command();

// Replaces a first argument that names an alias by the words of its
// expansion; otherwise the list comes back unchanged. Never fails or prints.
std::vector<std::string> expand(const std::vector<std::string>& args);

// Splits at runs of Unicode White_Space, dropping empty pieces.
std::vector<std::string> split_words(const std::string& text);

// Runs the chosen verb (`matches` is the `alias` level) and prints its result.
void run(const cli::Matches& matches);

}  // namespace commands::alias
