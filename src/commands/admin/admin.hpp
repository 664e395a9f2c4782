#pragma once

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::admin {

// The `admin` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `admin` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

}  // namespace commands::admin
