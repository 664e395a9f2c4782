#pragma once
// The `admin` pillar: moderation, scoring and maintenance for the registry's
// superusers. The client checks no permission itself; the registry decides.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::admin {

using json = nlohmann::ordered_json;

// The `admin` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `admin` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

// materialize-repos and reattribute-commits: POST {} to the job's path, with
// "execute=true" and the limit in the query; without --execute the answer is
// a dry run and says so.
void maintenance(std::optional<std::uint64_t> limit, client::ZidoClient& client, const std::string& path,
                 bool execute);

// A decimal number (optional sign, digits, optional fraction and exponent)
// that is finite; nothing for anything else (words like inf or nan included).
std::optional<double> finite_decimal(const std::string& text);

// The "weights" object of `scoring --set`: integers stay integers, other
// numbers are floats; a repeated key keeps its first place and takes the later
// value. Throws zido::Error for an entry without "=", a value that is not a
// number, and a number that is not finite.
json scoring_weights(const std::vector<std::string>& entries);

}  // namespace commands::admin
