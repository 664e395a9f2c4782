#pragma once
// The `pr` pillar: pull requests that carry whole text files, opened from
// local files, listed, viewed, commented on (with images), merged and closed,
// and the review lifecycle verbs where the registry serves them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::pr {

// The `pr` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `pr` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

// One path segment, percent-encoded (also used for query values).
std::string enc(const std::string& text);

// GET without a body; a 2xx answer printed as "ok", any other as the error
// envelope (exits 1).
void emit_get(client::ZidoClient& client, const std::string& path);

// The repository path a `--files` entry is proposed under, by the one rule
// of core::segment::repository_path: leading "./" prefixes go, then
// backslashes become "/" (so .\x.md keeps its "." piece and is refused).
// Throws zido::Error for a path that is absolute, empty or has an empty, "."
// or ".." piece, which would name no file of the page or one outside it.
std::string repository_path(const std::string& entry);

// The file objects {"path", "content"} of `pr create`, in order; every entry
// is checked and read before anything is sent.
nlohmann::ordered_json file_objects(const std::vector<std::string>& entries);

}  // namespace commands::pr
