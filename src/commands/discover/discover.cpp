// The `discover` command tree and its runner. Every verb but `triggers` is one
// GET and one printed answer, so they are rows of the table.
#include "commands/discover/discover.hpp"

#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "hints/context.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::discover {

using client::HttpMethod;
using rest::number_item;
using rest::text_item;

namespace {


// Shared by the verbs that take --limit, so the number check is the same for each of them. No
// default is set here; `command` adds one for `list` alone.
cli::Arg limit_arg(std::string help = {}) {
  cli::Arg a = cli::option("limit", "limit", "LIMIT", std::move(help));
  a.check = cli::unsigned_number;
  return a;
}

// The listing verbs: the answer gets list hints; search alone reveals the
// sort orders, and only when the user chose none.
rest::Verb listing(std::string name, std::function<std::string(const cli::Matches&)> path) {
  rest::Verb row;
  row.name = std::move(name);
  row.method = HttpMethod::Get;
  row.path = std::move(path);
  row.hints = [](const cli::Matches& m, const json& body) {
    // Worked out per call from the parsed verb, because one lambda serves all four listing rows.
    // `search` without --sort gives true; `list`, `popular` and `stale` give false whatever was
    // typed.
    bool reveal_sort = m.name == "search" && !m.value("sort");
    return list_hints(body, next_command(m), reveal_sort);
  };
  return row;
}

// find and preview: endpoints a registry may not serve yet.
rest::Verb probe(std::string name, std::string verb_text, std::string endpoint,
                 std::function<std::string(const cli::Matches&)> path) {
  rest::Verb row;
  row.name = std::move(name);
  row.method = HttpMethod::Get;
  row.path = std::move(path);
  // The two strings are captured by value because the row ends up in a static table and outlives
  // this call's parameters.
  row.pending = [verb_text, endpoint](const cli::Matches&) {
    // The first member is the JSON that names the verb, followed by the reason and then the
    // suggestion, once as prose and once as a bare command to run instead.
    return output::Pending{json{{"verb", verb_text}},
                           "`" + verb_text + "` needs " + endpoint + ", which is not live on this registry yet",
                           "use `varu-wiki discover search -q <term>` for now", "varu-wiki discover search -q <term>"};
  };
  return row;
}

// Built on the first call and then reused. `run` finds a row by the verb's name, so each name here
// must equal one declared in `command`; the order of the rows carries no meaning.
const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      listing("search", rest::search_path),
      listing("list",
              [](const cli::Matches& m) {
                // The first name is the argument's id and the second the query key, so the id
                // `type_filter` is sent as `type`. With the default limit and `--sort recent` the
                // path is "/api/v1/pages?limit=20&sort=recent".
                return "/api/v1/pages" +
                       common::join_query({number_item(m, "limit", "limit"), text_item(m, "type_filter", "type"),
                                           text_item(m, "sort", "sort")});
              }),
      listing("popular",
              [](const cli::Matches& m) {
                return "/api/popular" + common::join_query({number_item(m, "limit", "limit")});
              }),
      listing("stale",
              [](const cli::Matches& m) {
                return "/api/stale" + common::join_query({number_item(m, "limit", "limit")});
              }),
      probe("find", "discover find", "GET /api/discover/find?triggers=",
            [](const cli::Matches& m) {
              // `triggers` is a required argument, so its item is present in each request and the
              // query string cannot be empty; the type and limit follow only when given.
              return "/api/discover/find" +
                     common::join_query({"triggers=" + common::percent_encode(rest::required(m, "triggers")),
                                         text_item(m, "type_filter", "type"), number_item(m, "limit", "limit")});
            }),
      probe("preview", "discover preview", "GET /api/discover/preview", [](const cli::Matches& m) {
        // With a single required value there is nothing to join, so the '?' is written out by
        // hand.
        return "/api/discover/preview?triggers=" + common::percent_encode(rest::required(m, "triggers"));
      }),
  };
  return rows;
}

// Builds the one body shape used for both adding and removing: the texts "a" and "b" become
// {"triggers": ["a", "b"]}, in the order typed.
json trigger_body(const std::vector<std::string>& texts) {
  json list = json::array();
  for (const auto& t : texts) list.push_back(t);
  return json{{"triggers", list}};
}

// Additions go before removals; the process stops at the first refusal, and
// the answer of the last request sent is the one printed.
void triggers(client::ZidoClient& client, const cli::Matches& m) {
  // Worked out before anything is sent, so a reference that `page_segment` refuses stops the verb
  // with no trigger changed.
  const std::string path = "/api/pages/" + common::page_segment(rest::required(m, "reference")) + "/triggers";
  const std::vector<std::string> add = m.all("add");
  const std::vector<std::string> remove = m.all("remove");
  // Neither option given means the user only wants to look, so the current triggers are fetched
  // and printed.
  if (add.empty() && remove.empty()) {
    rest::emit_get(client, path);
    return;
  }
  // At least one of the two branches below fills this, since the case with both lists empty has
  // already returned.
  json held;
  if (!add.empty()) {
    client::Answer a = client.send_raw(HttpMethod::Post, path, trigger_body(add));
    // Must come before the removal: a refused addition ends the command here, so no DELETE follows
    // it. The reverse does not hold, because additions already accepted stay in place when the
    // removal is refused.
    output::require_success(a.status, a.body);
    held = std::move(a.body);
  }
  if (!remove.empty()) {
    // The DELETE carries a body because the path names only the page, not which of its triggers
    // should go.
    client::Answer a = client.request_raw("DELETE", path, trigger_body(remove));
    output::require_success(a.status, a.body);
    held = std::move(a.body);
  }
  output::emit(held);
}

}  // namespace

// Each catalog call may yield nothing, so the result can be empty. The hints keep a fixed order:
// truncation first, then deprecated entries, then the sort orders.
hints::Hints list_hints(const json& body, const std::string& next, bool reveal_sort) {
  hints::Hints out;
  if (auto h = hints::catalog::truncated_list(body, next)) out.push_back(std::move(*h));
  if (auto h = hints::catalog::search_deprecated_reveal(body)) out.push_back(std::move(*h));
  if (reveal_sort)
    if (auto h = hints::catalog::search_sort_reveal(body, false)) out.push_back(std::move(*h));
  return out;
}

// Rebuilds the command from the parsed values. `search -q cat --type app --limit 5` gives
// "varu-wiki discover search -q cat --type app", and `popular --limit 5` gives "varu-wiki discover
// popular".
std::string next_command(const cli::Matches& m) {
  std::string next = "varu-wiki discover " + m.name;
  // Asked of `search` alone, because the other listing verbs declare no `query` argument and a
  // required read would have nothing to find.
  if (m.name == "search") next += " -q " + rest::required(m, "query");
  // The type is part of what was listed, so the next page keeps it.
  if (m.name == "search" || m.name == "list") {
    if (auto t = m.value("type_filter")) next += " --type " + *t;
    if (auto s = m.value("sort")) next += " --sort " + *s;
  }
  return next;
}

// Declares what the runner later reads: the first string given to each option or positional is the
// id that `table`, `triggers` and `next_command` look up, so renaming one means changing both
// sides.
cli::Command command() {
  cli::Command c;
  c.name = "discover";
  c.about = "Search and discovery";
  c.subcommand_required = true;

  cli::Arg query = cli::option("query", "query", "QUERY");
  query.short_name = 'q';
  query.required = true;
  c.sub(cli::verb("search", "Full-text search the registry")
            .arg(query)
            .arg(cli::option("type_filter", "type", "TYPE_FILTER"))
            .arg(cli::option("sort", "sort", "SORT",
                             "Order: relevance (default) | installs (30-day, desc) | recent (last updated, desc)"))
            .arg(limit_arg()));

  cli::Arg list_limit = limit_arg("Default 20; re-run with a higher value (or --json) for the full set");
  // Makes `list` send limit=20 even when the user gives no limit; the other verbs leave the key
  // out in that case.
  list_limit.default_value = "20";
  c.sub(cli::verb("list", "List a section without a search query (wraps GET /api/v1/pages)")
            .arg(cli::option("type_filter", "type", "TYPE_FILTER",
                             "component | app | skill | bootstrap (omit to list across all types)"))
            .arg(cli::option("sort", "sort", "SORT", "Order: recent (last updated) | installs (30-day) | relevance"))
            .arg(list_limit));
  c.sub(cli::verb("popular", "Most popular pages").arg(limit_arg()));
  c.sub(cli::verb("stale", "Stale pages (admin)").arg(limit_arg()));
  c.sub(cli::verb("find", "Match pages against discovery triggers")
            .arg(cli::positional("triggers", "TRIGGERS"))
            .arg(cli::option("type_filter", "type", "TYPE_FILTER"))
            .arg(limit_arg()));
  c.sub(cli::verb("preview", "Preview what would surface for a query, and why (scoring breakdown)")
            .arg(cli::positional("triggers", "TRIGGERS")));
  cli::Arg add = cli::option("add", "add", "ADD");
  // Several texts may be given to --add, and likewise to --remove below; `triggers` collects them
  // with `all`.
  add.many = true;
  cli::Arg remove = cli::option("remove", "remove", "REMOVE");
  remove.many = true;
  c.sub(cli::verb("triggers", "Show or manage a page's discovery triggers (--add / --remove)")
            .arg(cli::positional("reference", "REFERENCE"))
            .arg(add)
            .arg(remove));
  return c;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  if (!matches.sub) cli::missing_subcommand();
  const cli::Matches& m = matches.verb();
  // Handled before the table because it may send two requests, which a row cannot describe. It has
  // no row, so without this branch it would be reported as unrecognized.
  if (m.name == "triggers") return triggers(client, m);
  if (!rest::run(table(), m, client)) cli::unrecognized_subcommand(m.name);
}

}  // namespace commands::discover
