// The `pkg` verbs that read package and page metadata from the registry:
// search, info, changelog, view and secrets-list. None of them changes
// anything, on the registry or on disk.
#include <new>
#include <string>

#include "commands/common.hpp"
#include "commands/pkg/author.hpp"
#include "commands/rest.hpp"
#include "hints/catalog.hpp"
#include "hints/context.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"

namespace commands::pkg::registry {

namespace {

using client::HttpMethod;
using commands::common::page_segment;
using commands::common::parse_slug_spec;
using commands::common::percent_encode;

// Runs two independent checks on the search answer and keeps what they yield, sort hint first; the
// list stays empty when neither applies. The flag tells the first check whether the user passed a
// sort, which the body alone is not asked to show.
hints::Hints search_hints(const cli::Matches& m, const json& body) {
  hints::Hints out;
  if (auto h = hints::catalog::search_sort_reveal(body, m.value("sort").has_value())) out.push_back(std::move(*h));
  if (auto h = hints::catalog::search_deprecated_reveal(body)) out.push_back(std::move(*h));
  return out;
}

// The whole reference becomes one page segment here, without the slug and version split that
// view_path makes, because the changelog is asked for by package, narrowed by since and limit.
std::string changelog_path(const cli::Matches& m) {
  return "/api/packages/" + page_segment(m.required("reference")) + "/changelog" +
         common::join_query({rest::text_item(m, "since", "since"), rest::number_item(m, "limit", "limit")});
}

std::string view_path(const cli::Matches& m) {
  auto spec = parse_slug_spec(m.required("reference"));
  std::string seg = page_segment(spec.slug);
  // The spec "latest" has no version segment in its path: it reads /api/packages/<slug>/manifest,
  // while a spec of 1.2.0 puts its version segment between the slug and /manifest.
  if (spec.spec == "latest") return "/api/packages/" + seg + "/manifest";
  return "/api/packages/" + seg + "/" + commands::common::segment("version", spec.spec) + "/manifest";
}

// The rows are built on the first call and live until the program ends, so the returned reference
// stays valid. The info verb has no row, since it joins two requests into one reply.
const std::vector<rest::Verb>& table() {
  static const std::vector<rest::Verb> rows = {
      {.name = "search",
       .method = HttpMethod::Get,
       .path = rest::search_path,
       .hints = search_hints},
      {.name = "changelog",
       .method = HttpMethod::Get,
       .path = changelog_path,
       .hints = [](const cli::Matches&, const json& body) {
         hints::Hints out;
         if (auto h = hints::catalog::changelog_deprecated_reveal(body)) out.push_back(std::move(*h));
         return out;
       }},
      {.name = "view", .method = HttpMethod::Get, .path = view_path},
      {.name = "secrets-list",
       .method = HttpMethod::Get,
       .path =
           [](const cli::Matches& m) { return "/api/pages/" + page_segment(m.required("reference")) + "/secrets"; }},
  };
  return rows;
}

void run_row(const cli::Matches& verb, client::ZidoClient& client) { rest::run(table(), verb, client); }

}  // namespace

std::optional<std::string> source_ahead_summary(const json& body) {
  const json* list = core::fields::get(body, "hints");
  if (!list || !list->is_array()) return std::nullopt;
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    auto code = core::fields::text(&item, "code");
    if (!code || *code != "SOURCE_AHEAD_OF_RELEASE") continue;
    // The first such item decides alone.
    const json* data = core::fields::get(item, "data");
    if (!data) return std::nullopt;
    // Only a whole number written as one counts: 3.0 or 3e0 is not a count.
    const json* count = core::fields::get(data, "commits_ahead");
    if (!count || !count->is_number_integer()) return std::nullopt;
    auto ahead = core::fields::non_negative_integer(count);
    auto version = core::fields::text(data, "version");
    if (!ahead || !version) return std::nullopt;
    return std::to_string(*ahead) + (*ahead == 1 ? " commit" : " commits") + " ahead of v" + *version;
  }
  return std::nullopt;
}

void info(const std::string& reference, client::ZidoClient& client) {
  auto spec = parse_slug_spec(reference);
  std::string seg = page_segment(spec.slug);
  // The version list is what info cannot do without, so its status is checked before the dist-tags
  // are requested. The raw answer is kept because its body also feeds the source summary and the
  // hints.
  client::Answer versions = client.send_raw(HttpMethod::Get, "/api/packages/" + seg + "/versions");
  output::require_success(versions.status, versions.body);

  // The dist-tags are a nicety: whatever goes wrong with them leaves null.
  json dist_tags = nullptr;
  try {
    json tags = client.get("/api/packages/" + seg + "/dist-tags");
    if (tags.is_object() && tags.contains("dist_tags")) dist_tags = tags["dist_tags"];
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }

  json data = json::object();
  data["reference"] = spec.slug;
  // The list may come wrapped in an object under "versions" or as the body itself; both end up
  // under the same key of the reply.
  data["versions"] = versions.body.is_object() && versions.body.contains("versions") ? versions.body["versions"]
                                                                                     : versions.body;
  data["dist_tags"] = dist_tags;
  // Without a summary the "source" key is left out altogether, unlike "dist_tags", which is then
  // present as null.
  if (auto source = source_ahead_summary(versions.body)) data["source"] = *source;
  output::emit(data, hints::catalog::from_success_body_with(versions.body, std::nullopt));
}

}  // namespace commands::pkg::registry

namespace commands::pkg::author {

void search(const cli::Matches& verb, client::ZidoClient& client) { registry::run_row(verb, client); }
void changelog(const cli::Matches& verb, client::ZidoClient& client) { registry::run_row(verb, client); }
void view(const cli::Matches& verb, client::ZidoClient& client) { registry::run_row(verb, client); }
void secrets_list(const cli::Matches& verb, client::ZidoClient& client) { registry::run_row(verb, client); }
void info(const cli::Matches& verb, client::ZidoClient& client) {
  registry::info(verb.required("reference"), client);
}

}  // namespace commands::pkg::author
