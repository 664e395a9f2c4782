#pragma once
// Early help handling: answers help requests and unrecognised commands before
// the command line is parsed.

#include <optional>
#include <string>
#include <vector>

namespace help {

// The 11 pillar names / the 13 meta command names, in table order.
std::vector<std::string> pillar_names();
std::vector<std::string> meta_names();

// Levenshtein distance counted in characters (UTF-8 code points).
size_t edit_distance(const std::string& a, const std::string& b);

// The nearest command name for a mistyped first word, if near enough.
std::optional<std::string> suggest(const std::string& word);

// Takes the arguments after the program name (after alias expansion). Prints
// and returns the exit status (0 help, 2 unrecognised command) when it has
// answered; nothing when the parser should go on.
std::optional<int> maybe_handle(const std::vector<std::string>& args);

}  // namespace help
