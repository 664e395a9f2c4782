#pragma once
// The top-level command tree (24 commands in their fixed order) and the
// dispatcher that turns the parsed command line into work.

#include <cstddef>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands {

// The root command: its options (-v/--version, global --json) and the 24
// commands with their verbs.
cli::Command tree();

// Runs the command chosen on the root level of `cli`. Prints nothing itself
// and adds no context: a zido::Error leaving it is the command's error.
void run(const cli::Matches& cli);

// True when argument `i` of the command line (program name left out) is a
// value that may hold any bytes, such as a file name, so the entry point's
// refusal of arguments that are not UTF-8 passes it.
bool takes_any_bytes(const std::vector<std::string>& args, std::size_t i);

// A client from the configuration; errors of loading or building pass
// through unchanged.
client::ZidoClient make_client();

}  // namespace commands
