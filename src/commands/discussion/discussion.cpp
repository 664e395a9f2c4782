// The `issue` command tree and its runner. Verbs that are one request and one
// printed answer are rows of the table; create and comment (which may upload
// an image first) and close (which may post a closing reply first) have their
// own code.
#include "commands/discussion/discussion.hpp"

#include "commands/attach.hpp"
#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "hints/catalog.hpp"
#include "hints/context.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::discussion {

using client::HttpMethod;
using json = nlohmann::ordered_json;

namespace {

// The order matters: `choice_option` pairs its help texts with these entries by position, and the
// one for q-and-a sits third. Adding or moving a category means changing that list as well.
const std::vector<std::string> CATEGORIES = {"bug-report", "feature-request", "q-and-a", "general", "show-and-tell"};
// Offered both as the filter of `list` and as the new value in `triage`. `close` and `reopen` send
// the same two words as literals of their own.
const std::vector<std::string> STATUSES = {"open", "closed"};


// The id given here is the key `issue_path` reads, so each verb whose path goes through that
// function has to include this argument.
cli::Arg id_arg() { return cli::positional("id", "ID"); }

cli::Arg reply_id_arg(std::string help = {}) { return cli::positional("reply_id", "REPLY_ID", std::move(help)); }

// Optional for `create`, where a title is enough, and required for `comment`, `edit` and
// `edit-comment`, which read it with `rest::required`.
cli::Arg body_arg(bool required) {
  cli::Arg a = cli::option("body", "body", "BODY");
  a.short_name = 'b';
  a.required = required;
  return a;
}

// One string serves as both the lookup id and the long option name, so this suits options where
// the two are the same, such as `title`.
cli::Arg required_option(std::string id, std::string value_name) {
  cli::Arg a = cli::option(id, id, std::move(value_name));
  a.required = true;
  return a;
}

// As in `required_option`, the id doubles as the option name. The list of choices also decides the
// help: when it equals CATEGORIES, an explanation is attached to q-and-a, so callers need not pass
// it.
cli::Arg choice_option(std::string id, std::string value_name, std::vector<std::string> choices,
                       std::string help = {}) {
  cli::Arg a = cli::option(id, id, std::move(value_name), std::move(help));
  a.choices = std::move(choices);
  // The UI shows q-and-a under another name, which is no value here.
  if (a.choices == CATEGORIES) a.choice_help = {"", "", "Shown as \"question\" in the UI", "", ""};
  return a;
}

// Replaces any conflict list the argument already had, so it fits options with exactly one
// opposite. `command` applies it to both sides of each pair.
cli::Arg conflicting(cli::Arg a, std::string other) {
  a.conflicts_with = {std::move(other)};
  return a;
}

// Base of the addresses that concern one issue: id 42 gives "/api/discussions/42", and "a/b"
// becomes "a%2Fb", which keeps it a single segment. An id that is empty, "." or ".." throws before
// any request is made.
std::string issue_path(const cli::Matches& m) {
  return "/api/discussions/" + common::segment("issue id", rest::required(m, "id"));
}

// Both ids are checked and encoded separately, so issue 42 and reply 7 give
// "/api/discussions/42/replies/7". The reply is addressed beneath its issue, which is why these
// verbs need both arguments.
std::string reply_path(const cli::Matches& m) {
  return issue_path(m) + "/replies/" + common::segment("reply id", rest::required(m, "reply_id"));
}

// Used for opening an issue and for listing them: "ann/tool" gives
// "/api/pages/ann/tool/discussions". A reference with an empty owner or slug throws.
std::string discussions_path(const std::string& reference) {
  return "/api/pages/" + common::page_segment(reference) + "/discussions";
}

json body_only(const std::string& text) { return json{{"body", text}}; }

// Holds only the keys the user asked to change. `--status closed --unpin` gives {"status":
// "closed", "is_pinned": false}, with no word about the lock or labels. No options at all gives an
// empty object, which the `triage` row takes as the sign to refuse.
json triage_body(const cli::Matches& m) {
  json b = json::object();
  if (auto s = m.value("status")) b["status"] = *s;
  // There are three outcomes: true, false, or no key when neither flag is given. Sending false by
  // default would unpin an issue on an unrelated triage. The lock below follows the same pattern.
  if (m.flag("pin")) b["is_pinned"] = true;
  else if (m.flag("unpin")) b["is_pinned"] = false;
  if (m.flag("lock")) b["is_locked"] = true;
  else if (m.flag("unlock")) b["is_locked"] = false;
  std::vector<std::string> labels = m.all("labels");
  // Without --label the key is left out, since an empty list would read as a set of labels rather
  // than as "no change".
  if (!labels.empty()) b["labels"] = labels;
  return b;
}

// subscribe and mute: the issue's subscription, an endpoint a registry may
// not have deployed yet.
rest::Verb subscription(std::string name, std::string (*state)(const cli::Matches&)) {
  // `state` is a plain function pointer, so the callers' lambdas must capture nothing. It is
  // copied into the body callback, and each request asks it afresh for the word to send.
  rest::Verb row;
  row.name = std::move(name);
  row.method = HttpMethod::Put;
  row.path = [](const cli::Matches& m) { return issue_path(m) + "/subscription"; };
  row.body = [state](const cli::Matches& m) -> std::optional<json> { return json{{"state", state(m)}}; };
  row.pending = [](const cli::Matches& m) {
    // Carries the issue id as typed so the answer still says which issue was meant. The last
    // member is empty because no other command can stand in for this one.
    return output::Pending{
        json{{"id", rest::required(m, "id")}},
        "issue subscribe/mute (PUT /api/discussions/:id/subscription) is not live on this registry yet",
        "the verb is wired; retry once the server deploys the subscription endpoint", std::nullopt};
  };
  return row;
}

// Built once and searched by verb name. A row gives the method, path and body as functions of the
// parsed arguments, plus a `validate` where some input has to be refused. `create`, `comment` and
// `close` have no row, because `run` takes them first.
const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      {.name = "list",
       .method = HttpMethod::Get,
       .path =
           [](const cli::Matches& m) {
             // Both filters are optional, and with neither the path ends in "/discussions" without
             // a '?'. With `--status open` alone it ends in "/discussions?status=open".
             return discussions_path(rest::required(m, "reference")) +
                    common::join_query(
                        {rest::text_item(m, "status", "status"), rest::text_item(m, "category", "category")});
           }},
      {.name = "view", .method = HttpMethod::Get, .path = issue_path},
      {.name = "answer",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return reply_path(m) + "/answer"; },
       .body = [](const cli::Matches&) -> std::optional<json> { return json::object(); }},
      {.name = "triage",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return issue_path(m) + "/triage"; },
       .body = [](const cli::Matches& m) -> std::optional<json> { return triage_body(m); },
       .validate =
           [](const cli::Matches& m) {
             // Builds the body just to see whether it is empty; the body callback builds it again
             // for the request. Testing the finished body, not each flag, keeps this check right
             // when a new triage option is added.
             if (triage_body(m).empty())
               throw zido::Error("nothing to triage: pass --status, --pin/--unpin, --lock/--unlock, or --label");
           }},
      {.name = "reopen",
       .method = HttpMethod::Put,
       .path = [](const cli::Matches& m) { return issue_path(m) + "/triage"; },
       .body = [](const cli::Matches&) -> std::optional<json> { return json{{"status", "open"}}; }},
      {.name = "react",
       .path = [](const cli::Matches&) { return std::string("/api/reactions"); },
       // The same body either way: the registry finds the reaction to remove by it.
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             json b = json::object();
             b["target_type"] = "discussion";
             // The id travels as a JSON value rather than in the path, so it is neither encoded
             // nor checked as a segment here.
             b["target_id"] = rest::required(m, "id");
             // An omitted note leaves the key out. With --remove the method becomes DELETE, but a
             // note that was given is still sent.
             if (auto note = m.value("note")) b["note"] = *note;
             return b;
           },
       .method_of = [](const cli::Matches& m) { return m.flag("remove") ? HttpMethod::Delete : HttpMethod::Post; }},
      {.name = "edit",
       .method = HttpMethod::Patch,
       .path = issue_path,
       .body = [](const cli::Matches& m) -> std::optional<json> { return body_only(rest::required(m, "body")); }},
      {.name = "edit-comment",
       .method = HttpMethod::Patch,
       .path = reply_path,
       .body = [](const cli::Matches& m) -> std::optional<json> { return body_only(rest::required(m, "body")); }},
      {.name = "delete-comment", .method = HttpMethod::Delete, .path = reply_path},
      {.name = "delete",
       .method = HttpMethod::Delete,
       .path = issue_path,
       .validate =
           [](const cli::Matches& m) {
             // The parser accepts `delete` without the flag, so this is the test that stands
             // between a mistyped command and the loss of the issue with its replies.
             if (!m.flag("confirm"))
               throw zido::Error("refusing to delete issue " + rest::required(m, "id") +
                                 ": this removes the issue and all of its replies for everyone. Re-run with --confirm.");
           }},
      subscription("subscribe",
                   [](const cli::Matches& m) { return std::string(m.flag("default") ? "default" : "subscribed"); }),
      subscription("mute", [](const cli::Matches&) { return std::string("muted"); }),
  };
  return rows;
}

// Opens an issue, uploading an image first if one is given. The upload has to come first because
// the markdown that embeds it becomes part of the issue's body.
void create(client::ZidoClient& client, const cli::Matches& m) {
  // The path and title are worked out before the image is touched, so a bad reference or a missing
  // title fails without leaving an uploaded file behind.
  const std::string path = discussions_path(rest::required(m, "reference"));
  const std::string title = rest::required(m, "title");
  std::optional<std::string> body = m.value("body");
  std::optional<std::string> image = m.value("image");
  // The image goes to the page the issue is opened on; no view is needed.
  if (image) body = attach::embed_image(body, client, common::page_segment(rest::required(m, "reference")), *image);

  // Title is the one key sent every time. With an image there is a body even if --body was
  // omitted, since the embedding result is stored in `body`; with neither, the key is absent. An
  // omitted category leaves the choice to the server.
  json request = json::object();
  request["title"] = title;
  if (body) request["body"] = *body;
  if (auto category = m.value("category")) request["category"] = *category;
  client::Answer answer = client.send_raw(HttpMethod::Post, path, request);
  output::require_success(answer.status, answer.body);

  hints::Hints found = hints::catalog::from_success_body_with(answer.body);
  // The hint about attaching images is offered only to someone who did not just use --image.
  if (!image)
    if (auto reveal = hints::catalog::discussion_image(answer.body)) found.push_back(std::move(*reveal));
  output::emit(answer.body, std::move(found));
}

void comment(client::ZidoClient& client, const cli::Matches& m) {
  // Serves twice: as the address of the issue when the image's page has to be looked up, and as
  // the prefix of the replies address.
  const std::string view_path = issue_path(m);
  std::string text = rest::required(m, "body");
  if (auto image = m.value("image")) {
    // An attachment belongs to a page, but the user typed only an issue id. --page names the page
    // directly; otherwise it is resolved from the discussion. Without an image this step is
    // skipped and --page has no effect.
    std::string page = attach::page_for_image(m.value("page"), client, view_path, "discussion");
    text = attach::embed_image(text, client, common::page_segment(page), *image);
  }
  // Built after the image step so that it carries the text with the embedded link, not the text as
  // typed.
  json request = body_only(text);
  // Present only for an answer to another reply; without it the reply is attached to the issue
  // itself.
  if (auto parent = m.value("parent_reply_id")) request["parent_reply_id"] = *parent;
  client::Answer answer = client.send_raw(HttpMethod::Post, view_path + "/replies", request);
  finish(answer.status, answer.body);
}

// The closing reply goes first, so a refused reply leaves the issue open.
void close(client::ZidoClient& client, const cli::Matches& m) {
  const std::string path = issue_path(m);
  if (auto text = m.value("comment")) {
    client::Answer reply = client.send_raw(HttpMethod::Post, path + "/replies", body_only(*text));
    // Ends the command when the reply is refused, before the status changes. If the reply succeeds
    // and the PUT below is refused, the comment stays posted and the issue's status is untouched,
    // so a plain rerun would post it twice.
    output::require_success(reply.status, reply.body);
  }
  // Uses the triage address with nothing but a status, so pin, lock and labels are not part of the
  // request. `reopen` is the same call with "open".
  client::Answer answer = client.send_raw(HttpMethod::Put, path + "/triage", json{{"status", "closed"}});
  finish(answer.status, answer.body);
}

}  // namespace

std::string enc(const std::string& text) { return common::percent_encode(text); }

void finish(std::uint16_t status, const json& body) { output::finish(status, body); }

void emit_get(client::ZidoClient& client, const std::string& path) { rest::emit_get(client, path); }

// The ids declared here are the keys the runner reads, and some differ from what the user types:
// --parent is read as `parent_reply_id` and --label as `labels`.
cli::Command command() {
  cli::Command c;
  c.name = "issue";
  c.about = "Issues on a page [gh issue]";
  c.subcommand_required = true;

  c.sub(cli::verb("create", "Open an issue on a page [gh issue create]")
            .arg(cli::positional("reference", "REFERENCE"))
            .arg(required_option("title", "TITLE"))
            .arg(body_arg(false))
            .arg(choice_option("category", "CATEGORY", CATEGORIES, "Omit to let the server default it to general"))
            .arg(cli::option("image", "image", "IMAGE",
                             "Attach an image: uploads it and embeds the URL in the body as markdown")));
  c.sub(cli::verb("list", "List a page's issues [gh issue list]")
            .arg(cli::positional("reference", "REFERENCE"))
            .arg(choice_option("status", "STATUS", STATUSES,
                               "Filter by status (a typo'd filter used to return the wrong rows)"))
            .arg(choice_option("category", "CATEGORY", CATEGORIES,
                               "Filter by category (a typo'd filter would silently match nothing)")));
  c.sub(cli::verb("view", "View an issue + replies [gh issue view]").arg(id_arg()));
  c.sub(cli::verb("comment", "Reply to an issue [gh issue comment]")
            .arg(id_arg())
            .arg(body_arg(true))
            .arg(cli::option("parent_reply_id", "parent", "PARENT_REPLY_ID"))
            .arg(cli::option("image", "image", "IMAGE",
                             "Attach an image: uploads it and embeds the URL in the reply body"))
            .arg(cli::option("page", "page", "PAGE",
                             "Override the page <owner>/<slug> for the attachment (auto-resolved from the "
                             "discussion otherwise)")));
  c.sub(cli::verb("answer", "Mark a reply as the answer").arg(id_arg()).arg(reply_id_arg()));

  // Each pair says opposite things; giving both is refused rather than
  // silently letting one of them win.
  cli::Arg labels = cli::option("labels", "label", "LABELS");
  // Lets --label be given more than once; `triage_body` collects the values into one list, so
  // `--label a --label b` sends ["a", "b"].
  labels.repeatable = true;
  c.sub(cli::verb("triage", "Pin / lock / set status / set labels (triage)")
            .arg(id_arg())
            .arg(choice_option("status", "STATUS", STATUSES))
            .arg(conflicting(cli::flag("pin", "pin"), "unpin"))
            .arg(conflicting(cli::flag("unpin", "unpin"), "pin"))
            .arg(conflicting(cli::flag("lock", "lock"), "unlock"))
            .arg(conflicting(cli::flag("unlock", "unlock"), "lock"))
            .arg(labels));
  // One verb covers two states: plain `subscribe` sends "subscribed" and `--default` sends
  // "default". Undoing a `mute` goes through this verb too.
  c.sub(cli::verb("subscribe", "Subscribe to an issue's notifications [gh issue subscribe]")
            .arg(id_arg())
            .arg(cli::flag("default", "default",
                           "Reset to the default instead (participating if you've participated, else none)")));
  c.sub(cli::verb("mute", "Mute an issue's notifications").arg(id_arg()));
  cli::Arg closing = cli::option("comment", "comment", "COMMENT",
                                 "Post a closing comment first, then close (like `gh issue close`)");
  closing.short_name = 'c';
  c.sub(cli::verb("close", "Close an issue (triage status=closed) [gh issue close]").arg(id_arg()).arg(closing));
  c.sub(cli::verb("reopen", "Reopen a closed issue (triage status=open) [gh issue reopen]").arg(id_arg()));
  c.sub(cli::verb("react", "React (high-five) to an issue")
            .arg(id_arg())
            .arg(cli::flag("remove", "remove"))
            .arg(cli::option("note", "note", "NOTE")));
  c.sub(cli::verb("edit", "Edit an issue body [gh issue edit]").arg(id_arg()).arg(body_arg(true)));
  c.sub(cli::verb("edit-comment", "Edit one of an issue's replies [gh issue comment --edit]")
            .arg(id_arg())
            .arg(reply_id_arg("Reply id (from `issue view <id>`)"))
            .arg(body_arg(true)));
  c.sub(cli::verb("delete-comment", "Delete one of an issue's replies, leaving a tombstone [gh issue comment --delete]")
            .arg(id_arg())
            .arg(reply_id_arg("Reply id (from `issue view <id>`)")));
  // --confirm is an ordinary flag, not a required argument, so that the refusal comes from the
  // row's `validate`, whose message can say what would be lost.
  c.sub(cli::verb("delete", "Delete a whole issue (--confirm) [gh issue delete]")
            .arg(id_arg())
            .arg(cli::flag("confirm", "confirm", "Deleting an issue removes it and every reply for everyone")));
  return c;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  if (!matches.sub) cli::missing_subcommand();
  const cli::Matches& m = matches.verb();
  // These three need more than one request or extra hints, so they are picked out before the table
  // is searched. A verb found in neither place ends as unrecognized.
  if (m.name == "create") return create(client, m);
  if (m.name == "comment") return comment(client, m);
  if (m.name == "close") return close(client, m);
  if (!rest::run(table(), m, client)) cli::unrecognized_subcommand(m.name);
}

}  // namespace commands::discussion
