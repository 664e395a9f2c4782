// Page visibility: set the page, source, release and package axes one by one
// or through a preset; with nothing to change, show the visibility log.
#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::page {

using client::HttpMethod;

namespace {

// The comparison is exact, so "Public" or an empty text is refused.
bool public_or_private(const std::string& v) { return v == "public" || v == "private"; }

json preset_body(const std::string& preset) {
  // The source is taken as JSON, not text, because one preset sends null for it.
  auto row = [](const char* page, json source, const char* releases, const char* pkg) {
    json body = json::object();
    body["visibility"] = page;
    body["source_visibility"] = std::move(source);
    body["release_visibility"] = releases;
    body["pkg_visibility"] = pkg;
    return body;
  };
  // The null is sent as a value, not left out, so this differs from --show-source, which sends
  // "public".
  if (preset == "open") return row("public", nullptr, "public", "public");
  if (preset == "licensed") return row("public", "private", "public", "public");
  // Two names for one body: all four axes become private.
  if (preset == "preview" || preset == "private") return row("private", "private", "private", "private");
  throw zido::Error("unknown preset '" + preset + "'. Use open | licensed | preview | private.");
}

}  // namespace

json visibility_body(const VisibilityArgs& a) {
  // These checks run before the preset is looked at, so a bad value or contradicting flags are
  // refused even beside a preset.
  if (a.value && !public_or_private(*a.value)) throw zido::Error("visibility must be 'public' or 'private'");
  if (a.pkg && !public_or_private(*a.pkg)) throw zido::Error("--pkg must be 'public' or 'private'");
  if (a.public_releases && a.private_releases)
    throw zido::Error("pass only one of --public-releases / --private-releases");
  if (a.hide_source && a.show_source) throw zido::Error("pass only one of --hide-source / --show-source");

  // A preset replaces the single axes; none of them is merged into its body.
  if (a.preset) return preset_body(*a.preset);

  // Only axes that were named get a key. The value "private" with --show-source gives
  // {"visibility":"private","source_visibility":"public"}, and the other two are not mentioned.
  json body = json::object();
  if (a.value) body["visibility"] = *a.value;
  if (a.public_releases) body["release_visibility"] = "public";
  else if (a.private_releases) body["release_visibility"] = "private";
  if (a.hide_source) body["source_visibility"] = "private";
  else if (a.show_source) body["source_visibility"] = "public";
  if (a.pkg) body["pkg_visibility"] = *a.pkg;
  return body;
}

void visibility(client::ZidoClient& client, const VisibilityArgs& args) {
  const std::string seg = common::page_segment(args.reference);
  // Built before any request, so a refused combination sends nothing.
  json body = visibility_body(args);
  // Only a call without changes gets here, since a preset always fills in four keys.
  if (body.empty()) {
    emit_get(client, "/api/pages/" + seg + "/visibility-log");
    return;
  }
  client::Answer answer = client.send_raw(HttpMethod::Post, "/api/pages/" + seg + "/visibility", body);
  output::finish(answer.status, answer.body);
}

}  // namespace commands::page
