// The `page` command tree and its runner. Verbs that are one request and one
// printed answer are rows of the table; hero, visibility, highfive and render
// have their own code.
#include "commands/page/page.hpp"

#include "commands/common.hpp"
#include "commands/rest.hpp"
#include "constants.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::page {

using client::HttpMethod;

namespace {


// Required, unlike the positionals that pass false as their last argument. The id "reference" is
// what seg_of() and the other readers below look up.
cli::Arg reference_arg() { return cli::positional("reference", "REFERENCE"); }

// Takes and returns the argument by value so it can be used inside a chain of arg() calls. The ids
// are argument ids, not the typed spelling: "public_releases", not "public-releases".
cli::Arg with_conflicts(cli::Arg a, std::vector<std::string> ids) {
  a.conflicts_with = std::move(ids);
  return a;
}

// Usable only for verbs declared with reference_arg(), since the reference is read as a required
// value.
std::string seg_of(const cli::Matches& m) { return common::page_segment(rest::required(m, "reference")); }

// The option typed as --type has the id "type_filter", while the query parameter is called "type";
// the limit uses one name for both.
std::string trending_path(const cli::Matches& m) {
  return "/api/trending" +
         common::join_query({rest::number_item(m, "limit", "limit"), rest::text_item(m, "type_filter", "type")});
}

// Built once on the first call and kept for the life of the program, so the returned reference
// stays valid. The functions in the rows capture nothing and work only from the matches they are
// handed. Each row's name must equal a verb declared in command(). A row has either a fixed method
// or, like star, a method_of that picks one from the flags.
const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      {.name = "star",
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/star"; },
       // Unstarring carries no body at all, not an empty object.
       .body = [](const cli::Matches& m) -> std::optional<json> {
         // Must agree with method_of below: --remove gives DELETE without a body, otherwise POST
         // with {}. The return type is spelled out because the two returns have different types.
         if (m.flag("remove")) return std::nullopt;
         return json::object();
       },
       .method_of = [](const cli::Matches& m) { return m.flag("remove") ? HttpMethod::Delete : HttpMethod::Post; }},
      {.name = "stars", .method = HttpMethod::Get, .path = [](const cli::Matches&) { return std::string("/api/me/stars"); }},
      {.name = "stats",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m); },
       // The body's hints, with this page in their suggested commands.
       .hints = [](const cli::Matches& m, const json& body) {
         // Uses the reference as the user typed it, not the address segment made from it.
         return hints::catalog::from_success_body_with(body, rest::required(m, "reference"));
       }},
      {.name = "health",
       .method = HttpMethod::Get,
       .path = [](const cli::Matches& m) { return "/api/pages/" + seg_of(m) + "/health"; }},
      {.name = "trending",
       .method = HttpMethod::Get,
       .path = trending_path,
       .pending = [](const cli::Matches&) {
         return output::Pending{json{{"endpoint", "/api/trending"}},
                                "/api/trending is not live on this registry yet",
                                "use `varu-wiki discover popular` for now", "varu-wiki discover popular"};
       }},
  };
  return rows;
}

// A high-five is a reaction on the page's identifier, so the page is read
// first; the reaction is never sent without a target.
void highfive(client::ZidoClient& client, const cli::Matches& m) {
  const std::string reference = rest::required(m, "reference");
  const std::string seg = common::page_segment(reference);
  client::Answer page = client.send_raw(HttpMethod::Get, "/api/pages/" + seg);
  // Has to come before the identifier is looked up, so that an error answer is reported as such
  // and not as a page without an id.
  output::require_success(page.status, page.body);

  json id = page_identifier(page.body);
  // page_identifier() returns null both for a missing id and for an id that is itself null, so one
  // test covers both cases.
  if (id.is_null())
    throw zido::Error("cannot high-five " + reference + ": the registry's answer for the page carries no id");

  json body = json::object();
  body["target_type"] = "page";
  // The id is passed on with the JSON type the registry gave it, number or text.
  body["target_id"] = id;
  if (auto note = m.value("note")) body["note"] = *note;
  // The address names no target, so a removal must carry the body too, unlike unstarring. A note,
  // when given, is sent in either case.
  client::Answer answer = m.flag("remove") ? client.request_raw("DELETE", "/api/reactions", body)
                                           : client.send_raw(HttpMethod::Post, "/api/reactions", body);
  output::finish(answer.status, answer.body);
}

// Options that were not given stay empty optionals, which is how hero() tells them from an empty
// text: `--headline ""` still counts as a headline to set.
HeroArgs hero_args(const cli::Matches& m) {
  HeroArgs a;
  a.reference = rest::required(m, "reference");
  a.headline = m.value("headline");
  a.subhead = m.value("subhead");
  a.screenshot = m.value("screenshot");
  a.image = m.value("image");
  a.accent = m.value("accent");
  a.clear = m.flag("clear");
  return a;
}

// Only copies the arguments; allowed values and contradicting flags are checked in
// visibility_body().
VisibilityArgs visibility_args(const cli::Matches& m) {
  VisibilityArgs a;
  a.reference = rest::required(m, "reference");
  a.value = m.value("value");
  a.public_releases = m.flag("public_releases");
  a.private_releases = m.flag("private_releases");
  a.hide_source = m.flag("hide_source");
  a.show_source = m.flag("show_source");
  a.pkg = m.value("pkg");
  a.preset = m.value("preset");
  return a;
}

}  // namespace

// Anything but an object gives null. For {"page":{"id":7},"id":3} the result is 7; for
// {"page":"x","id":3} it is 3. An "id" inside "page" wins even when it is null, with no fall back
// to the outer one. The key is checked with contains() first because reading a missing key of a
// const value with [] is undefined.
json page_identifier(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto page = answer.find("page");
  if (page != answer.end() && page->is_object() && page->contains("id")) return (*page)["id"];
  auto id = answer.find("id");
  if (id != answer.end()) return *id;
  return nullptr;
}

// Lets visibility.cpp reach the shared GET through page.hpp alone.
void emit_get(client::ZidoClient& client, const std::string& path) { rest::emit_get(client, path); }

// Argument ids given here are read back by text in the table, hero_args(), visibility_args() and
// run(), so renaming one means changing both sides.
cli::Command command() {
  cli::Command c;
  // In the top-level tree, with_verbs() writes the name and description again, so a change to the
  // description here alone does not show there.
  c.name = "page";
  c.about = "Page hero, visibility, stars, stats";
  c.subcommand_required = true;

  // --clear and --image each replace the other hero options (the accent
  // included), so giving them together is refused instead of silently
  // dropping some of them.
  c.sub(cli::verb("hero", "Set the hero (billboard or static, or --clear); with no flags, show its status")
            .arg(reference_arg())
            .arg(cli::option("headline", "headline", "HEADLINE"))
            .arg(cli::option("subhead", "subhead", "SUBHEAD"))
            .arg(cli::option("screenshot", "screenshot", "SCREENSHOT"))
            .arg(with_conflicts(cli::option("image", "image", "IMAGE"), {"headline", "subhead", "screenshot", "accent"}))
            .arg(cli::option("accent", "accent", "ACCENT"))
            .arg(with_conflicts(cli::flag("clear", "clear"),
                                {"headline", "subhead", "screenshot", "image", "accent"})));

  // A preset sets all four axes, so it takes no single-axis argument beside it.
  c.sub(cli::verb("visibility", "Show or set visibility (source / releases axes, or a --preset)")
            .arg(reference_arg())
            .arg(cli::positional("value", "VALUE", "public | private (the page itself)", false))
            .arg(cli::flag("public_releases", "public-releases"))
            .arg(cli::flag("private_releases", "private-releases"))
            .arg(cli::flag("hide_source", "hide-source"))
            .arg(cli::flag("show_source", "show-source"))
            .arg(cli::option("pkg", "pkg", "PKG", "installable-package visibility: public | private"))
            .arg(with_conflicts(cli::option("preset", "preset", "PRESET", "open | licensed | preview | private"),
                                {"value", "public_releases", "private_releases", "hide_source", "show_source", "pkg"})));

  // The table reads "remove" twice, for the method and for the body.
  c.sub(cli::verb("star", "Star (or --remove unstar) a page").arg(reference_arg()).arg(cli::flag("remove", "remove")));
  c.sub(cli::verb("stars", std::string("List the pages you've starred (web: ") + constants::PUBLIC_DOMAIN +
                          "/users/<handle>/stars)"));
  c.sub(cli::verb("highfive", "High-five (or --remove) a page")
            .arg(reference_arg())
            .arg(cli::flag("remove", "remove"))
            .arg(cli::option("note", "note", "NOTE")));
  c.sub(cli::verb("stats", "Page info, popularity, metadata").arg(reference_arg()));
  c.sub(cli::verb("health", "Unresolved health issues for a page").arg(reference_arg()));
  cli::Arg limit = cli::option("limit", "limit", "LIMIT");
  // Lets the parser refuse a limit that is not an unsigned number, before trending_path() puts it
  // into the query.
  limit.check = cli::unsigned_number;
  c.sub(cli::verb("trending", "Trending pages (server endpoint pending)")
            .arg(limit)
            .arg(cli::option("type_filter", "type", "TYPE_FILTER")));
  c.sub(cli::verb("render", "Get the no-chrome public render URL for a page file (e.g. privacy.html)")
            .arg(reference_arg())
            .arg(cli::positional("path", "PATH", "File to render, e.g. privacy.html")));
  return c;
}

void run(const cli::Matches& matches, client::ZidoClient& client) {
  // Must precede verb(), which needs a chosen verb to return.
  if (!matches.sub) cli::missing_subcommand();
  const cli::Matches& m = matches.verb();
  // Verbs with their own code are tried first; what is left goes to the table.
  if (m.name == "hero") return hero(client, hero_args(m));
  if (m.name == "visibility") return visibility(client, visibility_args(m));
  if (m.name == "highfive") return highfive(client, m);
  if (m.name == "render") return render(client, rest::required(m, "reference"), rest::required(m, "path"));
  // rest::run() reports false when no row has this name, so a verb declared in command() without a
  // row or a branch above ends here.
  if (!rest::run(table(), m, client)) cli::unrecognized_subcommand(m.name);
}

}  // namespace commands::page
