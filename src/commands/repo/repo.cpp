// The `repo` command tree and the verbs that read or change a page: show,
// log, status, contributors, rm, delete, undelete, transfer, reindex, rename
// and fork. Clone, pull and push live in transfer.cpp.
#include "commands/repo/repo.hpp"

#include <new>
#include <string>
#include <vector>

#include "commands/common.hpp"
#include "commands/repo/internal.hpp"
#include "commands/rest.hpp"
#include "constants.hpp"
#include "hints/catalog.hpp"
#include "core/json_read.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::repo {

using json = nlohmann::ordered_json;
using client::HttpMethod;
namespace common = commands::common;

namespace {

// The first string of each builder is the key under which handlers look the value up, so
// "reference" here must stay equal to the key in seg_of, status and the table entries.
cli::Arg reference_arg() { return cli::positional("reference", "REFERENCE"); }

// The key is "git_ref" while the user types --ref. The show verb reads it under that key and sends
// it on as the query parameter "ref".
cli::Arg ref_option() { return cli::option("git_ref", "ref", "GIT_REF"); }

// Works only for verbs declared with reference_arg(). The rename verb has no such argument and
// builds its segment from "from" instead.
std::string seg_of(const cli::Matches& m) { return common::page_segment(m.required("reference")); }

// Verbs that are one request and one printed answer.
const std::vector<rest::Verb>& plain_verbs() {
  // Built once, on the first call, and then shared. Each name must equal a verb declared in
  // command(), since run hands the verbs it has no branch for to rest::run together with this
  // table. The callbacks are designated initialisers, so they must keep the order path, body,
  // validate, pending.
  static const std::vector<rest::Verb> table = {
      {.name = "log",
       .method = HttpMethod::Get,
       .path =
           [](const cli::Matches& m) {
             // The limit has already passed cli::unsigned_number, which command() attaches to the
             // option.
             return "/api/pages/" + seg_of(m) + "/log" + common::join_query({rest::number_item(m, "limit", "limit")});
           }},
      {.name = "contributors",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/contributors"; }},
      {.name = "rm",
       .method = HttpMethod::Delete,
       .path =
           [](const cli::Matches& m) {
             // The page segment is built first, so a bad page reference is met before the file
             // path is looked at.
             std::string seg = seg_of(m);
             // A delete must name one file: an empty piece would name the
             // whole file list or another file.
             return "/api/pages/" + seg + "/files/" +
                    common::changed_file_address("repository path", m.required("path"));
           }},
      {.name = "delete",
       .method = HttpMethod::Delete,
       .path =
           [](const cli::Matches& m) {
             // The reference is kept as typed because it is used in two forms: as the page segment
             // in the path, and percent-encoded as the confirm value of a hard delete.
             std::string reference = m.required("reference");
             std::string path = "/api/pages/" + common::page_segment(reference);
             // Without --hard the address carries no query, which leaves the soft delete; the hard
             // form repeats the reference so that the request itself names what is to be
             // destroyed.
             if (m.flag("hard")) path += "?hard=true&confirm=" + common::percent_encode(reference);
             return path;
           },
       .validate =
           [](const cli::Matches& m) {
             // Applies to the soft delete as well as to --hard: the flag is tested on its own,
             // whatever else was given.
             if (!m.flag("confirm")) throw zido::Error("refusing to delete without --confirm. Re-run with --confirm.");
           }},
      {.name = "undelete",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/undelete"; },
       .body = [](const cli::Matches&) -> std::optional<json> { return json::object(); }},
      {.name = "transfer",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/transfer"; },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             // When both options are given the organisation wins and the user is left out, because
             // the second lookup sits in the else branch. The object would be empty only if
             // neither were set, which validate refuses.
             json body = json::object();
             if (auto org = m.value("to_org")) {
               body["org"] = *org;
             } else if (auto user = m.value("to_user")) {
               body["user"] = *user;
             }
             return body;
           },
       .validate =
           [](const cli::Matches& m) {
             // Neither option is marked as required in command(), since either one will do; the
             // rule is kept here instead.
             if (!m.value("to_org") && !m.value("to_user"))
               throw zido::Error("specify --to-org <org> or --to-user <handle>");
           }},
      {.name = "reindex",
       .method = HttpMethod::Post,
       .path =
           [](const cli::Matches& m) {
             // This endpoint takes the bare slug, not owner and slug. For "acme/notes" the last
             // slash is at index 4, so the slug is "notes"; a reference without a slash is used
             // whole. With "acme/" the slug is empty and goes to common::segment like that.
             std::string reference = m.required("reference");
             auto slash = reference.rfind('/');
             std::string slug = slash == std::string::npos ? reference : reference.substr(slash + 1);
             return "/api/admin/reindex/" + common::segment("slug", slug);
           },
       .body = [](const cli::Matches&) -> std::optional<json> { return json::object(); }},
      {.name = "rename",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches& m) { return "/api/pages/" + common::page_segment(m.required("from")) + "/rename"; },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             // The new name travels in the body exactly as typed; the path names the page by its
             // old one.
             json body = json::object();
             body["to"] = m.required("to");
             return body;
           },
       .pending =
           [](const cli::Matches& m) {
             // Repeats both names, so the answer about the unavailable endpoint still shows which
             // rename was asked for.
             json data = json::object();
             data["from"] = m.required("from");
             data["to"] = m.required("to");
             // The cmd field stays empty because the suggested transfer needs a new owner, which
             // the arguments of rename do not supply.
             return output::Pending{
                 .data = data,
                 .message = "slug rename (POST /api/pages/:owner/:slug/rename) is not live on this registry yet",
                 .action = "to move ownership use `varu-wiki repo transfer`; a slug rename is tracked in the server "
                           "backlog",
                 .cmd = std::nullopt};
           }},
      {.name = "fork",
       .method = HttpMethod::Post,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/fork"; },
       .body =
           [](const cli::Matches& m) -> std::optional<json> {
             // Without --org an empty object is sent, with no owner in it; the help text gives the
             // user's own handle as the default.
             json body = json::object();
             if (auto org = m.value("org")) body["owner"] = *org;
             return body;
           }},
  };
  return table;
}

// The file goes to standard output exactly as stored: a binary file must
// come out byte for byte, so nothing is decoded or re-encoded on the way.
void show(const cli::Matches& m, client::ZidoClient& client) {
  // Unlike rm, this uses the reading form of the file address. The git_ref value is added as the
  // "ref" query item.
  std::string path = "/api/pages/" + seg_of(m) + "/files/" + file_address(m.required("path")) +
                     common::join_query({rest::text_item(m, "git_ref", "ref")});
  // Asks for bytes rather than parsed JSON, with client::MAX_FILE_BYTES as the size limit passed
  // to the client.
  client::BytesAnswer answer = client.get_bytes(path, client::MAX_FILE_BYTES);
  if (output::is_success(answer.status)) {
    output::print_text(answer.bytes);
    return;
  }
  // Since the answer was fetched as bytes, an error body has to be parsed here. One that is not
  // JSON, such as a gateway's HTML page with status 502, is replaced by {"error": "HTTP 502"}, so
  // emit_error gets a JSON value either way.
  std::optional<json> body = core::json_read::try_parse(answer.bytes);
  if (!body) {
    body = json::object();
    (*body)["error"] = "HTTP " + std::to_string(answer.status);
  }
  output::emit_error(answer.status, *body);
}

// A "status" key decides alone when it is present: {"status": "approved", "state": "pending"} is
// not pending. "state" counts only when "status" is missing. A value that is not a string compares
// unequal and does not throw.
bool pending_breadcrumb(const json& item) {
  if (!item.is_object()) return false;
  if (item.contains("status")) return item["status"] == "pending";
  return item.contains("state") && item["state"] == "pending";
}

// "id" is preferred to "_id" by presence, not by usability: {"id": null, "_id": "x"} yields
// nothing. A number is turned into its JSON text, so 42 becomes "42". Callers pass items that
// pending_breadcrumb accepted, which are therefore objects.
std::optional<std::string> breadcrumb_id(const json& item) {
  const json* id = nullptr;
  if (item.contains("id")) {
    id = &item["id"];
  } else if (item.contains("_id")) {
    id = &item["_id"];
  }
  if (!id) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  if (id->is_number()) return id->dump();
  return std::nullopt;
}

// Makes two requests: the page, whose body becomes the printed result, and its breadcrumb queue,
// which can only add one hint to it.
void status(const cli::Matches& m, client::ZidoClient& client) {
  std::string reference = m.required("reference");
  std::string seg = common::page_segment(reference);
  client::Answer page = client.send_raw(HttpMethod::Get, "/api/pages/" + seg);
  if (!output::is_success(page.status)) output::emit_error(page.status, page.body);

  // The hints drawn from the page body come first; the breadcrumb hint is appended behind them.
  hints::Hints hints = hints::catalog::from_success_body_with(page.body, reference);

  // The breadcrumb queue is a courtesy: any trouble reading it leaves the
  // page's own answer as the result.
  std::optional<client::Answer> crumbs;
  // std::bad_alloc derives from std::exception, so its handler must stand first; otherwise running
  // out of memory would be swallowed as mere trouble with the queue.
  try {
    crumbs = client.send_raw(HttpMethod::Get, "/api/pages/" + seg + "/breadcrumbs?state=pending");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    crumbs.reset();
  }
  // The order of the tests matters: the optional is checked before it is dereferenced, and the
  // body's shape before the key is read. An error status or an unexpected shape adds no hint.
  if (crumbs && output::is_success(crumbs->status) && crumbs->body.is_object() && crumbs->body.contains("breadcrumbs") &&
      crumbs->body["breadcrumbs"].is_array()) {
    // These pointers lead into crumbs->body, so crumbs must not be reset or changed while the list
    // is in use.
    std::vector<const json*> pending;
    // Each item is tested again although the query already asks for pending ones, so the count
    // covers only items that say so themselves.
    for (const json& item : crumbs->body["breadcrumbs"])
      if (pending_breadcrumb(item)) pending.push_back(&item);
    if (!pending.empty()) {
      std::string link;
      if (page.body.is_object() && page.body.contains("url") && page.body["url"].is_string()) {
        // Trailing slashes are dropped before the suffix is added: a url ending in "/notes//"
        // gives "/notes/breadcrumbs".
        link = page.body["url"].get<std::string>();
        while (!link.empty() && link.back() == '/') link.pop_back();
        link += "/breadcrumbs";
      } else {
        // With no usable url in the page body, the link is put together from the public domain and
        // the reference as it was typed.
        link = std::string("https://") + constants::PUBLIC_DOMAIN + "/" + reference + "/breadcrumbs";
      }
      hints::Hint hint = hints::Hint::warn(
          "BREADCRUMBS_PENDING_APPROVAL",
          std::to_string(pending.size()) + " breadcrumb(s) pending your approval: " + link);
      // The hint counts all the pending items but its command approves just the first. When that
      // one has no usable id, the hint goes out without a command.
      if (auto id = breadcrumb_id(*pending.front())) hint.cmd = "varu-wiki breadcrumb approve " + *id;
      hints.push_back(std::move(hint));
    }
  }
  output::emit(page.body, std::move(hints));
}

}  // namespace

// Fixes the label "repository path" for the whole pillar, so its files pass only the path.
std::string file_address(const std::string& repo_path) { return common::file_address("repository path", repo_path); }

// Verb names and argument keys set here are looked up as plain strings elsewhere: the names in run
// and plain_verbs, the keys in the handlers. Nothing ties them together at compile time, so a
// renamed one must be changed in both places.
cli::Command command() {
  cli::Command repo;
  repo.name = "repo";
  repo.about = "Git-style operations on a page's repo";
  repo.subcommand_required = true;

  repo.sub(cli::verb("clone", "Clone a page's repo into a local directory [git clone]")
               .arg(reference_arg())
               .arg(cli::option("dir", "dir", "DIR", "Target directory (default: the slug)"))
               .arg(ref_option()));

  // Without --dir a pull writes into the current directory. For clone no default value is set,
  // only the help text names one, so its handler has to tell an absent option apart.
  cli::Arg pull_dir = cli::option("dir", "dir", "DIR");
  pull_dir.default_value = ".";
  repo.sub(cli::verb("pull", "Pull a page's files into a directory (overwrites) [git pull]")
               .arg(reference_arg())
               .arg(pull_dir)
               .arg(ref_option()));

  // The alias must also be known to run, which accepts "commit" beside "push".
  cli::Command push = cli::verb("push", "Commit + push files to a page's repo [git commit/push]");
  push.visible_aliases = {"commit"};
  // Optional because --files takes many words: in "--files a.md b.md acme/notes" the reference can
  // end up among the files, and looks_like_ref exists to recognise it there.
  cli::Arg push_ref = cli::positional("reference", "REFERENCE", {}, false);
  cli::Arg files = cli::option("files", "files", "FILES");
  files.required = true;
  files.many = true;
  cli::Arg message = cli::option("message", "message", "MESSAGE");
  message.short_name = 'm';
  repo.sub(push.arg(push_ref).arg(files).arg(message));

  repo.sub(cli::verb("show", "Print a file at a ref [git show]")
               .arg(reference_arg())
               .arg(cli::positional("path", "PATH"))
               .arg(ref_option()));
  // Checked while parsing, so the table entry for log can put the value into the query without a
  // test of its own.
  cli::Arg limit = cli::option("limit", "limit", "LIMIT");
  limit.check = cli::unsigned_number;
  repo.sub(cli::verb("log", "Commit history [git log]").arg(reference_arg()).arg(limit));
  repo.sub(cli::verb("status", "Page status / detail [git status]").arg(reference_arg()));
  repo.sub(cli::verb("contributors", "List contributors [git shortlog]").arg(reference_arg()));
  repo.sub(cli::verb("rm", "Remove a file from the repo [git rm]").arg(reference_arg()).arg(cli::positional("path", "PATH")));
  // Both flags are optional to the parser; the demand for --confirm is made by the validate
  // callback of the table entry.
  repo.sub(cli::verb("delete", "Soft-delete a page (--hard permanently, requires --confirm) [gh repo delete]")
               .arg(reference_arg())
               .arg(cli::flag("confirm", "confirm"))
               .arg(cli::flag("hard", "hard")));
  repo.sub(cli::verb("undelete", "Restore a soft-deleted page").arg(reference_arg()));
  repo.sub(cli::verb("transfer", "Transfer a page to an org or user [gh repo transfer]")
               .arg(reference_arg())
               .arg(cli::option("to_org", "to-org", "TO_ORG"))
               .arg(cli::option("to_user", "to-user", "TO_USER")));
  repo.sub(cli::verb("reindex", "Rebuild a page's index from its repo (admin)").arg(reference_arg()));
  // Uses the keys "from" and "to" instead of "reference", which is why its table entry does not
  // call seg_of.
  repo.sub(cli::verb("rename", "Rename a page slug (server endpoint not yet available)")
               .arg(cli::positional("from", "FROM"))
               .arg(cli::positional("to", "TO")));
  repo.sub(cli::verb("fork", "Fork a page (source-only) under your own owner, or into an org")
               .arg(reference_arg())
               .arg(cli::option("org", "org", "ORG", "Fork into an org you belong to (default: your own handle)")));
  return repo;
}

// Verbs with logic of their own are matched first. The rest go to the table through rest::run,
// whose false result means that no entry has this name and ends in the unrecognised subcommand
// error.
void run(const cli::Matches& matches, client::ZidoClient& client) {
  const cli::Matches& v = matches.verb();
  const std::string& name = v.name;
  if (name == "clone") {
    clone(v, client);
  } else if (name == "pull") {
    pull(v, client);
  } else if (name == "push" || name == "commit") {
    push(v, client);
  } else if (name == "show") {
    show(v, client);
  } else if (name == "status") {
    status(v, client);
  } else if (!rest::run(plain_verbs(), v, client)) {
    cli::unrecognized_subcommand(name);
  }
}

}  // namespace commands::repo
