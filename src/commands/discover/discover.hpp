#pragma once
// The `discover` pillar: search and browsing of the registry, discovery
// triggers matched and previewed, and one page's triggers shown or edited.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"
#include "hints/hint.hpp"

namespace commands::discover {

using json = nlohmann::ordered_json;

// The `discover` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `discover` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

// The hints a listing answer gets: a truncated list (suggesting `next` with a
// higher limit), deprecated entries, and, when `reveal_sort`, the sort orders.
hints::Hints list_hints(const json& body, const std::string& next, bool reveal_sort);

// The command line that repeats a listing verb, without --limit.
std::string next_command(const cli::Matches& verb);

}  // namespace commands::discover
