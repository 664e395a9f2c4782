#pragma once
// The `issue` pillar: a page's discussions, opened, listed, answered (with
// images), triaged, subscribed to, closed, reacted to, edited and deleted.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::discussion {

// The `issue` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `issue` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

// One path segment, percent-encoded (also used for query values).
std::string enc(const std::string& text);

// A 2xx answer printed as "ok", any other as the error envelope (exits 1).
void finish(std::uint16_t status, const nlohmann::ordered_json& body);

// GET without a body, then `finish`.
void emit_get(client::ZidoClient& client, const std::string& path);

}  // namespace commands::discussion
