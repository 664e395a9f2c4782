/*
 * Shows and edits the parent/child links of a page through one address, the page's "/family", and
 * two addresses beneath it. `command` declares the verbs, and `run` passes the parsed one to the
 * table, whose row of the same name supplies the method, path and body. A verb declared without a
 * row ends as an unrecognized subcommand.
 */
#include "commands/family.hpp"

#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "output/output.hpp"

namespace commands::family {

using json = nlohmann::ordered_json;
using client::HttpMethod;

namespace {

// `with_child` must be true for each verb whose row uses `child_body`, since that function reads a
// required `child`.
cli::Command verb(std::string name, std::string about, bool with_child) {
  cli::Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.arg(cli::positional("reference", "REFERENCE"));
  if (with_child) c.arg(cli::positional("child", "CHILD"));
  return c;
}

// "ann/kit" gives "/api/pages/ann/kit/family". A reference with an empty part throws before any
// request is sent.
std::string family_path(const cli::Matches& m) {
  return "/api/pages/" + common::page_segment(m.required("reference")) + "/family";
}

// The child is sent as typed: the registry resolves it, so it is not split.
std::optional<json> child_body(const cli::Matches& m) { return json{{"child", m.required("child")}}; }

// Adding and removing share the "/children" address and the same body; only the method tells them
// apart.
const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      {.name = "show", .method = HttpMethod::Get, .path = family_path},
      {.name = "add-child",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches& m) { return family_path(m) + "/children"; },
       .body = child_body},
      // DELETE with a body: the registry needs to know which child goes.
      {.name = "remove-child",
       .method = HttpMethod::Delete,
       .path = [](const cli::Matches& m) { return family_path(m) + "/children"; },
       .body = child_body},
      {.name = "anchor",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return family_path(m) + "/anchor"; },
       .body = child_body},
  };
  return rows;
}

}  // namespace

void finish(std::uint16_t status, const json& body) { output::finish(status, body); }

cli::Command command() {
  cli::Command c;
  c.name = "family";
  c.about = "Parent/child page families (anchor + member pages)";
  c.subcommand_required = true;
  c.sub(verb("show", "Show a family: its anchor and member children", false));
  c.sub(verb("add-child", "Add a child page to this family (manage rights on both)", true));
  c.sub(verb("remove-child", "Remove a child page from this family", true));
  c.sub(verb("anchor", "Set the family anchor (the child must already be a member)", true));
  return c;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  const cli::Matches& v = matches.verb();
  if (!rest::run(table(), v, client)) cli::unrecognized_subcommand(v.name);
}

}  // namespace commands::family
