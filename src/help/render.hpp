#pragma once
// Prints the help table as aligned text or as a JSON tree, and the
// unrecognised-command error.

#include <optional>
#include <string>
#include <vector>

#include "help/model.hpp"

namespace help::render {

// Root help (with every pillar's verbs when `all`), or the JSON tree; stdout.
void root(bool all, bool json);
// One pillar's help or JSON object; an unknown name prints the root help.
void pillar(const std::string& name, bool json);
// One line per verb, each starting with `prefix`; stdout.
void print_verbs(const std::vector<model::Verb>& verbs, const std::string& prefix);
// The unrecognised-command error on stderr, as text or a JSON envelope.
void unknown_command(const std::string& word, const std::optional<std::string>& suggestion, bool json);

// The texts behind the printers, for callers that need them unprinted.
std::string root_text(bool all, bool json);
std::string pillar_text(const std::string& name, bool json);
std::string verbs_text(const std::vector<model::Verb>& verbs, const std::string& prefix);
std::string unknown_command_text(const std::string& word, const std::optional<std::string>& suggestion, bool json);

}  // namespace help::render
