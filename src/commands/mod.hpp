#pragma once
// The top-level command tree (24 commands in their fixed order) and the
// dispatcher that turns the parsed command line into work.

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands {

// The root command: its options (-v/--version, global --json) and the 24
// commands with their verbs.
cli::Command tree();

// Runs the command chosen on the root level of `cli`. Prints nothing itself
// and adds no context: a zido::Error leaving it is the command's error.
void run(const cli::Matches& cli);

// A client from the configuration; errors of loading or building pass
// through unchanged.
client::ZidoClient make_client();

}  // namespace commands
