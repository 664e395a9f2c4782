// The page hero: read its status, set it, set it from one image, or clear it.
// A local screenshot or image is pushed into the page repository first.
#include <filesystem>

#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "commands/repo/repo.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "hints/error_map.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::page {

namespace fs = std::filesystem;
using client::HttpMethod;

namespace {

void post_hero(client::ZidoClient& client, const std::string& path, const json& body) {
  client::Answer answer = client.send_raw(HttpMethod::Post, path, body);
  output::finish(answer.status, answer.body);
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

void show_status(client::ZidoClient& client, const HeroArgs& args, const std::string& path) {
  client::Answer answer = client.send_raw(HttpMethod::Get, path);
  if (output::is_success(answer.status)) {
    output::emit(answer.body);
    return;
  }
  // Only the registry's own "no hero yet" answer means the page simply has
  // none; any other coded 404 (the page does not exist, say) is an error.
  if (answer.status == 404 && core::fields::text(&answer.body, "code") == "NO_HERO") {
    json data = json::object();
    data["reference"] = args.reference;
    data["hero"] = nullptr;
    output::print_envelope("unavailable", data, hints::error_map::from_response(answer.status, answer.body), false);
    return;
  }
  output::finish_or_pending(
      answer.status, answer.body,
      output::Pending{json{{"endpoint", path}},
                      "the hero meta/freshness endpoint (GET /api/pages/:owner/:slug/hero) is not live yet",
                      "set a hero with --headline/--subhead/--screenshot (or --clear); the freshness check lights up "
                      "when the endpoint ships",
                      std::nullopt});
}

}  // namespace

std::string hero_repo_path(const std::string& given) {
  auto slash = given.rfind('/');
  std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (ext.empty()) ext = "png";
  return "screenshots/hero." + core::text::unicode_lower(ext);
}

std::string maybe_push_asset(client::ZidoClient& client, const std::string& segment, const std::string& given) {
  // Absolute paths, repository paths and web addresses are the registry's to
  // resolve; only a relative path naming something on disk is pushed.
  if (!given.empty() && given.front() == '/') return given;
  std::error_code ec;
  fs::file_status st = fs::status(given, ec);
  if (ec || !fs::exists(st)) return given;

  const std::string repo_path = hero_repo_path(given);
  std::string bytes = core::fsutil::read_user_file(given);
  client::Answer answer =
      repo::upload_files(client, segment, {repo::UploadEntry::from_bytes(repo_path, std::move(bytes))}, "Set hero asset");
  if (output::is_success(answer.status)) return repo_path;
  const std::string why = core::fields::text(&answer.body, "error").value_or("");
  throw zido::Error("auto-push of " + given + " failed (HTTP " + std::to_string(answer.status) + "): " + why);
}

void hero(client::ZidoClient& client, const HeroArgs& args) {
  const std::string seg = common::page_segment(args.reference);
  const std::string path = "/api/pages/" + seg + "/hero";

  if (args.clear) {
    post_hero(client, path, json{{"path", nullptr}});
    return;
  }
  if (args.headline || args.subhead || args.screenshot) {
    json screenshot = nullptr;
    if (args.screenshot) screenshot = maybe_push_asset(client, seg, *args.screenshot);
    json body = json::object();
    body["headline"] = optional_text(args.headline);
    body["subhead"] = optional_text(args.subhead);
    body["screenshot"] = screenshot;
    if (args.accent) body["accent"] = *args.accent;
    post_hero(client, path, body);
    return;
  }
  if (args.image) {
    json body = json::object();
    body["path"] = maybe_push_asset(client, seg, *args.image);
    post_hero(client, path, body);
    return;
  }
  show_status(client, args, path);
}

}  // namespace commands::page
