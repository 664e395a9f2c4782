/*
 * Lists, posts, approves, rejects, follows and pins breadcrumbs. Verbs that differ just in path,
 * method and body are rows of a table that rest::run carries out. Posting stands apart because it
 * builds its body from optional arguments and reads the answer to warn when approval is still due.
 * Paths for both routes come from the same helpers, which check and encode what the user typed
 * before anything is sent.
 */
#include "commands/breadcrumb.hpp"

#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "output/output.hpp"

namespace commands::breadcrumb {

using json = nlohmann::ordered_json;
using client::HttpMethod;
using hints::Hint;

namespace {

// Shared by list and post, which differ in the method. "ann/notes" gives
// "/api/pages/ann/notes/breadcrumbs"; a malformed reference throws here.
std::string page_crumbs(const cli::Matches& m) {
  return "/api/pages/" + common::page_segment(m.required("reference")) + "/breadcrumbs";
}

// Id "12" with action "pin" gives "/api/breadcrumbs/12/pin". The id is encoded as one segment, so
// a slash in it cannot add a path level.
std::string crumb_path(const cli::Matches& m, const char* action) {
  return "/api/breadcrumbs/" + common::segment("breadcrumb id", m.required("id")) + "/" + action;
}

// Body of the PUT verbs, which take no input beyond the id: an empty object, as opposed to no body
// at all.
std::optional<json> empty_object(const cli::Matches&) { return json::object(); }

// follow and pin: POST {} to set, DELETE without a body to undo.
rest::Verb toggle(const char* action) {
  // The lambda keeps the pointer, not a copy of the text, so action must outlive the static table;
  // string literals do. The body and the method each read --remove for themselves and must stay in
  // step. The action serves as both verb name and last path part.
  return {.name = action,
          .method = HttpMethod::Post,
          .path = [action](const cli::Matches& m) { return crumb_path(m, action); },
          .body = [](const cli::Matches& m) -> std::optional<json> {
            if (m.flag("remove")) return std::nullopt;
            return json::object();
          },
          .method_of = [](const cli::Matches& m) { return m.flag("remove") ? HttpMethod::Delete : HttpMethod::Post; }};
}

const std::vector<rest::Verb>& table() {
  // Built on first use and kept for the life of the process. A row's name must equal the verb name
  // declared in command(), or run ends in the unrecognized-subcommand branch.
  static const std::vector<rest::Verb> rows = {
      {.name = "list", .method = HttpMethod::Get, .path = page_crumbs},
      {.name = "approve",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return crumb_path(m, "approve"); },
       .body = empty_object},
      {.name = "reject",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return crumb_path(m, "reject"); },
       .body = empty_object},
      toggle("follow"),
      toggle("pin"),
  };
  return rows;
}

void post(const cli::Matches& m, client::ZidoClient& client) {
  // Optional fields are left out when not given, rather than sent as null.
  json body{{"label", m.required("label")}};
  if (auto url = m.value("target_url")) body["target_url"] = *url;
  if (auto category = m.value("category")) body["category"] = *category;
  client::Answer answer = client.send_raw(HttpMethod::Post, page_crumbs(m), body);
  // This comes before the hint, so pending_hint reads the body of a successful post only.
  output::require_success(answer.status, answer.body);
  hints::Hints found;
  if (auto hint = pending_hint(answer.body)) found.push_back(std::move(*hint));
  output::emit(answer.body, std::move(found));
}

}  // namespace

// Each field is tested for presence and type before it is read, because get would throw on a wrong
// type and spoil a post that already succeeded. A "canApprove" that is missing or not a boolean
// counts as false, and an unusable "approveCmd" falls back to the generic command. So {"pending":
// true, "canApprove": "yes"} still yields the warning, worded for someone who cannot approve.
std::optional<Hint> pending_hint(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto pending = answer.find("pending");
  if (pending == answer.end() || !pending->is_boolean() || !pending->get<bool>()) return std::nullopt;
  auto can = answer.find("canApprove");
  bool can_approve = can != answer.end() && can->is_boolean() && can->get<bool>();
  auto cmd = answer.find("approveCmd");
  std::string approve_cmd =
      cmd != answer.end() && cmd->is_string() ? cmd->get<std::string>() : "varu-wiki breadcrumb approve <id>";
  Hint hint = Hint::warn("BREADCRUMB_PENDING",
                         "breadcrumb posted, but PENDING approval -- it is not a live/clickable link yet (it shows "
                         "as a 'pending approval' badge until approved).");
  // The command is attached to the hint only when this user may run it; otherwise it appears in
  // the text alone, as something for the page owner.
  if (can_approve) {
    hint.with_action("you own/co-own the target page, so you can approve it yourself: " + approve_cmd);
    hint.with_cmd(approve_cmd);
  } else {
    hint.with_action("it stays pending until the page owner or their org approves it (they run: " + approve_cmd + ")");
  }
  return hint;
}

cli::Command command() {
  cli::Command c;
  c.name = "breadcrumb";
  c.about = "Third-party trail-markers on others' pages";
  c.subcommand_required = true;
  c.sub(cli::verb("list", "List approved breadcrumbs on a page").arg(cli::positional("reference", "REFERENCE")));
  cli::Arg label = cli::option("label", "label", "LABEL");
  // post reads the label with required(), so the parser has to insist on it.
  label.required = true;
  cli::Arg category = cli::option("category", "category", "CATEGORY", "How this page relates to the target");
  category.choices = {"related", "fork", "alternative", "tutorial"};
  c.sub(cli::verb("post", "Drop a breadcrumb on a page (pending until approved)")
            .arg(cli::positional("reference", "REFERENCE"))
            .arg(label)
            .arg(cli::option("target_url", "target-url", "TARGET_URL"))
            .arg(category));
  c.sub(cli::verb("approve", "Approve a pending breadcrumb (owner/admin)").arg(cli::positional("id", "ID")));
  c.sub(cli::verb("reject", "Reject a pending breadcrumb (owner/admin)").arg(cli::positional("id", "ID")));
  c.sub(cli::verb("follow", "Follow a breadcrumb to boost its rank (--remove to unfollow)")
            .arg(cli::positional("id", "ID"))
            .arg(cli::flag("remove", "remove")));
  c.sub(cli::verb("pin", "Pin a breadcrumb to the top (owner; --remove to unpin)")
            .arg(cli::positional("id", "ID"))
            .arg(cli::flag("remove", "remove")));
  return c;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  const cli::Matches& v = matches.verb();
  // post has no row in the table and must be caught first; rest::run returns false for a name it
  // does not find.
  if (v.name == "post") {
    post(v, client);
  } else if (!rest::run(table(), v, client)) {
    cli::unrecognized_subcommand(v.name);
  }
}

}  // namespace commands::breadcrumb
