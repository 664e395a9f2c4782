// Registry answers: decoding the body, the hints made from it, the envelope
// printed around it, and the release asset chosen from a listing.
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "client/client.hpp"
#include "commands/release/platform.hpp"
#include "commands/self_update.hpp"
#include "core/json_write.hpp"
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

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

// What `print` writes on both streams, gathered in one file.
std::string printed(const std::function<void()>& print) {
  static std::FILE* file = std::tmpfile();
  expect(file != nullptr, "a temporary file for the printed text");
  std::rewind(file);
  expect(::ftruncate(::fileno(file), 0) == 0, "the temporary file empties");
  std::FILE* saved_out = stdout;
  std::FILE* saved_err = stderr;
  std::fflush(stdout);
  std::fflush(stderr);
  stdout = file;
  stderr = file;
  print();
  std::fflush(file);
  stdout = saved_out;
  stderr = saved_err;
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

// The envelope as the library's pretty form of the whole would print it.
std::string expected_print(bool json_mode, const std::string& status, const json& body, const hints::Hints& hs) {
  if (json_mode) {
    json envelope = {{"status", status}, {"data", body}};
    if (!hs.empty()) envelope["hints"] = hs;
    return pretty(envelope);
  }
  std::string text = body.is_null() ? "" : pretty(body);
  for (const auto& h : hs) text += h.render_human() + "\n";
  return text;
}

}  // namespace

// Status and body; the body is decoded and printed in both output modes, as
// the library's pretty form of the envelope would print it (checked when the
// text is small enough to hold twice).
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
  const std::string word = output::is_success(status) ? "ok" : "error";
  const bool small = core::json_write::size(body, core::json_write::PRETTY) < (std::size_t{1} << 20);
  for (bool mode : {false, true}) {
    output::JSON_MODE = mode;
    const auto print = [&] { output::print_envelope(word, body, hs, !mode); };
    if (small) {
      expect(printed(print) == expected_print(mode, word, body, hs), "the envelope prints the library's bytes");
    } else {
      quietly(print);
    }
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
