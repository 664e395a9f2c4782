// Registry answers: decoding the body, the hints made from it, the envelope
// printed around it, and the release asset chosen from a listing.
#include "client/client.hpp"
#include "commands/release/platform.hpp"
#include "commands/self_update.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "harness.hpp"
#include "hints/catalog.hpp"
#include "hints/context.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace fuzz {

using json = nlohmann::ordered_json;

namespace {

// Two bytes of status, then the body as the registry sent it.
std::pair<std::uint16_t, json> decoded(const std::uint8_t* data, std::size_t size) {
  std::uint16_t status = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 200;
  std::string bytes(reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 2),
                    size - std::min<std::size_t>(size, 2));
  return {status, client::decode_body(status, bytes)};
}

void check_hints(const hints::Hints& hs) {
  for (const auto& h : hs) {
    h.to_json().dump(-1, ' ', false, json::error_handler_t::replace);
    h.render_human();
  }
}

}  // namespace

// Status and body; the body is decoded and printed in both output modes.
int answer(const std::uint8_t* data, std::size_t size) {
  const auto got = decoded(data, size);
  const std::uint16_t status = got.first;
  const json& body = got.second;
  std::string text(reinterpret_cast<const char*>(data), size);
  expect(core::text::is_valid_utf8(client::sanitize_utf8(text)), "a sanitised text is UTF-8");
  hints::Hints hs = output::is_success(status) ? hints::catalog::from_success_body_with(body, "owner/slug")
                                               : output::error_hints(status, body);
  check_hints(hs);
  output::not_live_yet(status, body);
  output::merge_by_code(hs, hs);
  for (bool mode : {false, true}) {
    output::JSON_MODE = mode;
    quietly([&] { output::print_envelope(output::is_success(status) ? "ok" : "error", body, hs, !mode); });
  }
  output::JSON_MODE = false;
  return 0;
}

// A failed answer's status and body, then the text of an error.
int error_hints(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 2);
  auto [status, body] = decoded(reinterpret_cast<const std::uint8_t*>(piece(p, 0).data()), piece(p, 0).size());
  check_hints(hints::error_map::from_response(status, body));
  check_hints(hints::error_map::from_error(piece(p, 1)));
  const json* details = body.is_object() && body.contains("data") ? &body["data"] : nullptr;
  if (body.is_object())
    if (auto code = body.find("code"); code != body.end() && code->is_string())
      if (auto h = hints::error_map::from_server_code(code->get<std::string>(), details)) check_hints({*h});
  hints::error_map::string_list(details);
  return 0;
}

// A successful answer's body (status 200); the command's own hints over it.
int success_hints(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  json body = client::decode_body(200, bytes);
  check_hints(hints::catalog::from_success_body_with(body, std::nullopt));
  check_hints(hints::catalog::from_hints_array(body, "owner/slug"));
  const json* inner = body.is_object() && body.contains("data") ? &body["data"] : nullptr;
  if (body.is_object())
    if (auto code = body.find("code"); code != body.end() && code->is_string())
      if (auto h = hints::catalog::from_success_code(code->get<std::string>(), inner, "message", "owner/slug"))
        check_hints({*h});
  using namespace hints::catalog;
  for (auto h : {truncated_list(body, "varu-wiki pkg search x"), discussion_image(body),
                 search_sort_reveal(body, false), search_deprecated_reveal(body),
                 changelog_deprecated_reveal(body), declare_deps(body, "app")})
    if (h) check_hints({*h});
  check_hints({whoami_context("login", body)});
  return 0;
}

// A release listing's body, then the platform and arch asked for.
int release_asset(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 3);
  json body = client::decode_body(200, piece(p, 0));
  const std::string &platform = piece(p, 1), &arch = piece(p, 2);
  json assets = body.is_object() && body.contains("assets") ? body["assets"] : body;
  if (auto chosen = core::platform::resolve_asset(assets, platform, arch)) {
    bool listed = false;
    for (const auto& a : assets) listed = listed || a == *chosen;
    expect(listed, "the chosen asset is one of the listing's");
  }
  try {
    auto [os, a] = commands::release::split_platform(platform);
    expect(commands::release::normalize_platform(os) == os, "a canonical platform is its own form");
    if (a) expect(commands::release::normalize_arch(*a) == *a, "a canonical arch is its own form");
  } catch (const zido::Error&) {
  }
  try {
    commands::release::normalize_arch(arch);
  } catch (const zido::Error&) {
  }
  if (auto best = commands::self_update::highest_version(body)) {
    bool listed = false;
    for (const auto& r : body["releases"])
      listed = listed || commands::self_update::release_version(r) == best;
    expect(listed, "the highest version is one of the listing's");
  }
  return 0;
}

}  // namespace fuzz
