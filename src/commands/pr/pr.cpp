// The `pr` command tree and its runner. Verbs that are one request and one
// printed answer are rows of the table (the review lifecycle rows answer
// "unavailable" while the registry lacks their endpoint); create, comment and
// merge have their own code.
#include "commands/pr/pr.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "commands/attach.hpp"
#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "core/fsutil.hpp"
#include "core/segment.hpp"
#include "core/text.hpp"
#include "hints/error_map.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pr {

using client::HttpMethod;
using json = nlohmann::ordered_json;

namespace {

// The values --status accepts. A word outside the list is refused at parsing, before a request is
// made.
const std::vector<std::string> STATUSES = {"open", "merged", "closed"};


cli::Arg id_arg() { return cli::positional("id", "ID"); }

// The callers differ in one point: a comment is nothing without a body, whereas creating or
// reviewing may leave it out.
cli::Arg body_arg(bool required) {
  cli::Arg a = cli::option("body", "body", "BODY");
  a.short_name = 'b';
  a.required = required;
  return a;
}

// The root of every request about one pull request: id 42 gives "/api/prs/42", and callers append
// "/merge", "/comments" and the like. The id goes through common::segment first, so it is not
// pasted into the path as typed.
std::string pr_path(const cli::Matches& m) {
  return "/api/prs/" + common::segment("pull request id", rest::required(m, "id"));
}

// Listing and creating work on a page, so they are addressed by its reference and not by an id.
std::string prs_path(const std::string& reference) { return "/api/pages/" + common::page_segment(reference) + "/prs"; }

// Sends "{}", which is not the same as sending no body; for that a body function returns nullopt,
// as the one for `diff` does.
std::optional<json> empty_object(const cli::Matches&) { return json::object(); }

// A verb whose endpoint the registry may not have deployed yet: a 404 without
// "code", or any 405, answers "unavailable".
rest::Verb lifecycle(std::string name, HttpMethod method, std::string suffix,
                     std::function<std::optional<json>(const cli::Matches&)> body = empty_object) {
  // Must be made before `name` is moved into the row below, after which its contents can no longer
  // be relied on.
  const std::string label = "pr " + name;
  // Captures the suffix by value because the row outlives this call. The same function serves the
  // request and the "unavailable" answer, so the endpoint named there is the one that was asked.
  auto path = [suffix](const cli::Matches& m) { return pr_path(m) + suffix; };
  rest::Verb row;
  row.name = std::move(name);
  row.method = method;
  row.path = path;
  row.body = std::move(body);
  // Called with the matches when the answer is needed, since the endpoint contains the id. It
  // captures by value for the same reason as `path`.
  row.pending = [label, method, path](const cli::Matches& m) {
    const std::string endpoint = path(m);
    json data = json::object();
    data["verb"] = label;
    data["endpoint"] = endpoint;
    return output::Pending{
        data, "`" + label + "` (" + client::method_name(method) + " " + endpoint + ") is not live on this registry yet",
        "create/list/view/comment/merge/close are live; the review lifecycle is tracked in the server backlog",
        std::nullopt};
  };
  row.pending_405 = rest::Pending405::Any;
  return row;
}

// Built on the first call and kept for the life of the process, so the reference stays valid.
// `list`, `view` and `close` have no pending answer, while the rows made by lifecycle() do.
// create, comment and merge are absent because run() takes them first.
const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = [] {
    std::vector<rest::Verb> r = {
        {.name = "list",
         .method = HttpMethod::Get,
         .path =
             [](const cli::Matches& m) {
               return prs_path(rest::required(m, "reference")) +
                      common::join_query({rest::text_item(m, "status", "status")});
             }},
        {.name = "view", .method = HttpMethod::Get, .path = pr_path},
        {.name = "close",
         .method = HttpMethod::Post,
         .path = [](const cli::Matches& m) { return pr_path(m) + "/close"; },
         .body = empty_object},
    };
    // A GET without a body, so the default empty object is replaced by nullopt.
    r.push_back(lifecycle("diff", HttpMethod::Get, "/diff", [](const cli::Matches&) { return std::nullopt; }));
    rest::Verb review = lifecycle("review", HttpMethod::Post, "/review", [](const cli::Matches& m) {
      json b = json::object();
      // Anything but --request-changes counts as approval. That is right only because validate
      // refuses a call with neither flag and the parser refuses one with both; loosening either
      // would let an approval be sent that nobody asked for.
      b["action"] = m.flag("request_changes") ? "request-changes" : "approve";
      if (auto body = m.value("body")) b["body"] = *body;
      return std::optional<json>(b);
    });
    review.validate = [](const cli::Matches& m) {
      if (!m.flag("approve") && !m.flag("request_changes")) throw zido::Error("specify --approve or --request-changes");
    };
    r.push_back(std::move(review));
    r.push_back(lifecycle("revert", HttpMethod::Post, "/revert"));
    r.push_back(lifecycle("ready", HttpMethod::Post, "/ready"));
    r.push_back(lifecycle("reopen", HttpMethod::Post, "/reopen"));
    return r;
  }();
  return rows;
}

// Returns the contents of one local file or throws with the name as typed. stat follows links, so
// a link to a regular file is accepted.
std::string read_text_file(const std::string& entry) {
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) {
    // ENOTDIR arises for "a/b" where "a" is a file, which to the user is also a missing file.
    // Other causes, such as denied permission, keep the system's reason.
    if (errno == ENOENT || errno == ENOTDIR) throw zido::Error("file not found: " + entry);
    throw zido::os_error(errno, "reading " + entry);
  }
  // A pipe (`<(git show ...)`) is a file's contents as well; a directory or
  // a device is not.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) throw zido::Error("file not found: " + entry);

  // Read once and checked in memory, because a pipe cannot be read a second time.
  std::string content = core::fsutil::read_user_file(entry, "reading " + entry);
  // The contents travel in a JSON string, which has to be valid UTF-8; by default the JSON library
  // throws when it serialises anything else. Checking here lets the message name the file.
  if (!core::text::is_valid_utf8(content))
    throw zido::Error(entry + " is not UTF-8 text; PRs carry text file contents");
  return content;
}

// All files are read while the request is put together, so one unreadable file stops the command
// before anything is sent.
void create(client::ZidoClient& client, const cli::Matches& m) {
  const std::string path = prs_path(rest::required(m, "reference"));
  json request = json::object();
  request["title"] = rest::required(m, "title");
  request["files"] = file_objects(m.all("files"));
  if (auto body = m.value("body")) request["body"] = *body;
  // Sent only when set; without the flag the field is absent, not false. The body is likewise left
  // out when not given, though an empty text that was given is sent.
  if (m.flag("draft")) request["draft"] = true;
  client::Answer answer = client.send_raw(HttpMethod::Post, path, request);
  output::finish(answer.status, answer.body);
}

void comment(client::ZidoClient& client, const cli::Matches& m) {
  const std::string view_path = pr_path(m);
  std::string text = rest::required(m, "body");
  // The image is dealt with before the comment is posted, so an error there leaves no comment
  // behind. --page has an effect only together with --image; without it, the page is worked out
  // from the pull request.
  if (auto image = m.value("image")) {
    std::string page = attach::page_for_image(m.value("page"), client, view_path, "PR");
    text = attach::embed_image(text, client, common::page_segment(page), *image);
  }
  client::Answer answer = client.send_raw(HttpMethod::Post, view_path + "/comments", json{{"body", text}});
  output::finish(answer.status, answer.body);
}

// A refused merge names a draft as the cause when the registry says so in
// words only (no code), with the way out.
void merge(client::ZidoClient& client, const cli::Matches& m) {
  // Needed apart from pr_path for the command in the hint, which for id 42 reads "varu-wiki pr
  // ready 42".
  const std::string id = rest::required(m, "id");
  client::Answer answer = client.send_raw(HttpMethod::Post, pr_path(m) + "/merge", json::object());
  if (output::is_success(answer.status)) {
    output::emit(answer.body);
    return;
  }
  hints::Hints found = hints::error_map::from_response(answer.status, answer.body);
  // Lowered so that "Draft" and "draft" both match. An answer without error text becomes an empty
  // string, which does not match.
  const std::string error = core::text::ascii_lower(core::fields::text(&answer.body, "error").value_or(""));
  // A "code" field, whatever it holds, turns the draft hint off and leaves the explanation to the
  // hints from the error map.
  const bool has_code = core::fields::get(answer.body, "code") != nullptr;
  if (answer.status == 400 && error.find("draft") != std::string::npos && !has_code)
    found.push_back(hints::Hint::warn("DRAFT_BLOCKS_MERGE", "this PR is a draft; drafts cannot be merged")
                        .with_action("mark it ready, then merge")
                        .with_cmd("varu-wiki pr ready " + id));
  json data = json::object();
  data["http_status"] = answer.status;
  data["response"] = answer.body;
  output::fail(data, std::move(found));
}

}  // namespace

std::string enc(const std::string& text) { return common::percent_encode(text); }

void emit_get(client::ZidoClient& client, const std::string& path) { rest::emit_get(client, path); }

// The checked form is what gets returned and sent, while the message quotes the entry as typed so
// the user can recognise it.
std::string repository_path(const std::string& entry) {
  const std::string p = core::segment::repository_path(entry);
  // The path is written on the page as given: every piece must name a file
  // or directory there.
  if (auto why = core::segment::path_problem(p))
    throw zido::Error(entry + " " + *why + "; PR files are named relative to the page root");
  return p;
}

// Each entry serves twice, as the local file to read and as its path on the page, so "docs/a.md"
// has to exist relative to the current directory. The name is checked before the file is opened.
// Order is kept, an entry given twice appears twice, and the first bad one throws, so no partial
// list comes back.
json file_objects(const std::vector<std::string>& entries) {
  json files = json::array();
  for (const std::string& entry : entries) {
    json f = json::object();
    f["path"] = repository_path(entry);
    f["content"] = read_text_file(entry);
    files.push_back(std::move(f));
  }
  return files;
}

// Declares the syntax alone. Every verb also needs a row in table() or a branch in run(),
// otherwise it parses and then ends as unrecognised; and the ids must match those the rows and
// functions read.
cli::Command command() {
  cli::Command c;
  c.name = "pr";
  c.about = "Pull requests";
  c.subcommand_required = true;

  cli::Arg title = cli::option("title", "title", "TITLE");
  title.required = true;
  cli::Arg files = cli::option("files", "files", "FILES", "Local files whose contents become the proposed change");
  files.required = true;
  files.many = true;
  c.sub(cli::verb("create", "Propose changes (uploads new file contents; the server builds the diff) [gh pr create]")
            .arg(cli::positional("reference", "REFERENCE"))
            .arg(title)
            .arg(body_arg(false))
            .arg(cli::flag("draft", "draft", "Open as a draft (merge is blocked until `pr ready`)"))
            .arg(files));
  cli::Arg status = cli::option("status", "status", "STATUS",
                                "Filter by state (a typo'd filter used to return the wrong rows)");
  status.choices = STATUSES;
  c.sub(cli::verb("list", "List pull requests [gh pr list]").arg(cli::positional("reference", "REFERENCE")).arg(status));
  c.sub(cli::verb("view", "View a pull request [gh pr view]").arg(id_arg()));
  // The body is required even when an image is attached, since the image is embedded into that
  // text.
  c.sub(cli::verb("comment", "Comment on a pull request [gh pr comment]")
            .arg(id_arg())
            .arg(body_arg(true))
            .arg(cli::option("image", "image", "IMAGE",
                             "Attach an image: uploads it and embeds the URL in the comment body"))
            .arg(cli::option("page", "page", "PAGE",
                             "Override the page <owner>/<slug> for the attachment (auto-resolved from the PR "
                             "otherwise)")));
  c.sub(cli::verb("merge", "Merge a pull request [gh pr merge]").arg(id_arg()));
  c.sub(cli::verb("close", "Close a pull request [gh pr close]").arg(id_arg()));
  c.sub(cli::verb("diff", "Show a pull request diff (server endpoint pending)").arg(id_arg()));
  // Approving and requesting changes at once says two opposite things: refused.
  cli::Arg approve = cli::flag("approve", "approve");
  // Conflicts are given by id, hence "request_changes" and not the typed "request-changes". Giving
  // neither flag passes the parser and is refused by the row's validate.
  approve.conflicts_with = {"request_changes"};
  cli::Arg request_changes = cli::flag("request_changes", "request-changes");
  request_changes.conflicts_with = {"approve"};
  c.sub(cli::verb("review", "Approve / request changes (server endpoint pending)")
            .arg(id_arg())
            .arg(approve)
            .arg(request_changes)
            .arg(body_arg(false)));
  c.sub(cli::verb("revert", "Revert a merged pull request (server endpoint pending)").arg(id_arg()));
  c.sub(cli::verb("ready", "Mark a draft ready (server endpoint pending)").arg(id_arg()));
  c.sub(cli::verb("reopen", "Reopen a closed pull request (server endpoint pending)").arg(id_arg()));
  return c;
}

// Verbs with their own code are tried first, then the table. rest::run answers false when no row
// has the name, which becomes the unrecognised-verb error.
void run(const cli::Matches& matches, client::ZidoClient& client) {
  // Has to come before matches.verb(), which needs a subcommand to be present.
  if (!matches.sub) cli::missing_subcommand();
  const cli::Matches& m = matches.verb();
  if (m.name == "create") return create(client, m);
  if (m.name == "comment") return comment(client, m);
  if (m.name == "merge") return merge(client, m);
  if (!rest::run(table(), m, client)) cli::unrecognized_subcommand(m.name);
}

}  // namespace commands::pr
