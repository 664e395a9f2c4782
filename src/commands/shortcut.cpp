/*
 * Turns the `shortcut` verbs into registry requests. command() declares the verbs and their
 * arguments, table() pairs each verb with an HTTP method, a path and, for claim, a JSON body, and
 * run() hands the chosen verb to rest::run. A verb has to carry the same name in command() and in
 * table(), or the parser would accept a verb that has no row.
 */
#include "commands/shortcut.hpp"

#include "commands/common.hpp"
#include "commands/rest.hpp"

namespace commands::shortcut {

using json = nlohmann::ordered_json;
using client::HttpMethod;

namespace {

// The name is user text placed inside a path, so it goes through common::segment instead of being
// joined raw. resolve and release share this path and differ only in the method.
std::string named_path(const cli::Matches& m) {
  return "/api/shortcuts/" + common::segment("shortcut name", m.required("name"));
}

const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      {.name = "claim",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches&) { return std::string("/api/shortcuts"); },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             // Name `docs` with target `a/b` gives {"shortcut":"docs","target":"a/b"}. The "note"
             // key is left out, not sent as null, when no note was given.
             json body{{"shortcut", m.required("name")}, {"target", m.required("target")}};
             if (auto note = m.value("note")) body["note"] = *note;
             return body;
           }},
      {.name = "resolve", .method = HttpMethod::Get, .path = named_path},
      {.name = "list", .method = HttpMethod::Get, .path = [](const cli::Matches&) { return std::string("/api/shortcuts"); }},
      {.name = "release", .method = HttpMethod::Delete, .path = named_path},
  };
  return rows;
}

}  // namespace

cli::Command command() {
  cli::Command c;
  c.name = "shortcut";
  c.about = "Short aliases that resolve to a page";
  c.subcommand_required = true;
  c.sub(cli::verb("claim", "Claim a shortcut for a page (first claim wins)")
            .arg(cli::positional("name", "NAME", "The short name, e.g. `docs`"))
            .arg(cli::positional("target", "TARGET", "The page it resolves to, as <owner>/<slug>"))
            .arg(cli::option("note", "note", "NOTE", "Why this shortcut exists")));
  c.sub(cli::verb("resolve", "Show what a shortcut resolves to").arg(cli::positional("name", "NAME")));
  c.sub(cli::verb("list", "List every claimed shortcut"));
  c.sub(cli::verb("release", "Release a shortcut you claimed (claimant or admin)").arg(cli::positional("name", "NAME")));
  return c;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  const cli::Matches& v = matches.verb();
  // A false result means that no row took the verb.
  if (!rest::run(table(), v, client)) cli::unrecognized_subcommand(v.name);
}

}  // namespace commands::shortcut
