#pragma once
// The `page` pillar: a page's hero, visibility, stars, high-fives,
// statistics, health, trending pages and the render address of a page file.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::page {

using json = nlohmann::ordered_json;

// The `page` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `page` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

// GET `path`, then the finish rule (2xx printed, anything else the error
// envelope). Transport failures are thrown.
void emit_get(client::ZidoClient& client, const std::string& path);

// --- hero ---------------------------------------------------------------------

struct HeroArgs {
  std::string reference;
  std::optional<std::string> headline;
  std::optional<std::string> subhead;
  std::optional<std::string> screenshot;
  std::optional<std::string> image;
  std::optional<std::string> accent;
  bool clear = false;
};

void hero(client::ZidoClient& client, const HeroArgs& args);

// The text to send for a --screenshot/--image value: a relative path naming
// a local file is pushed into the page repository first and replaced by its
// repository path; anything else is returned unchanged.
std::string maybe_push_asset(client::ZidoClient& client, const std::string& segment, const std::string& given);

// "screenshots/hero.{ext}" for a local file: the extension of the file
// name's last component, lower-cased; "png" when it has none.
std::string hero_repo_path(const std::string& given);

// --- visibility ---------------------------------------------------------------

struct VisibilityArgs {
  std::string reference;
  std::optional<std::string> value;
  bool public_releases = false;
  bool private_releases = false;
  bool hide_source = false;
  bool show_source = false;
  std::optional<std::string> pkg;
  std::optional<std::string> preset;
};

// The checked change to send; an empty object means "show the log".
// Throws zido::Error for a refused combination.
json visibility_body(const VisibilityArgs& args);

void visibility(client::ZidoClient& client, const VisibilityArgs& args);

// --- highfive -----------------------------------------------------------------

// The page identifier in a page answer: "page"."id", else a top-level "id",
// else null.
json page_identifier(const json& answer);

// --- render -------------------------------------------------------------------

void render(client::ZidoClient& client, const std::string& reference, const std::string& path);

}  // namespace commands::page
