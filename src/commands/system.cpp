#include "commands/system.hpp"

#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "commands/common.hpp"
#include "config/config.hpp"
#include "constants.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::system {

using json = nlohmann::ordered_json;
using client::HttpMethod;
using hints::Hint;
using hints::Hints;

namespace {

// The registry has not deployed this endpoint yet: one warn hint, no command.
output::Pending pending(json data, std::string message, std::string action) {
  return output::Pending{std::move(data), std::move(message), std::move(action), std::nullopt};
}

}  // namespace

std::optional<std::string> login_name(const json& account) {
  if (!account.is_object()) return std::nullopt;
  auto decide = [](const json& value) -> std::optional<std::string> {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  };
  auto user = account.find("user");
  if (user != account.end() && user->is_object()) {
    for (const char* key : {"username", "name", "handle"}) {
      auto it = user->find(key);
      if (it != user->end()) return decide(*it);
    }
  }
  for (const char* key : {"username", "name"}) {
    auto it = account.find(key);
    if (it != account.end()) return decide(*it);
  }
  return std::nullopt;
}

std::optional<std::string> watch_state(bool all, bool ignore, bool reset_default) {
  if (all) return "all";
  if (ignore) return "ignore";
  if (reset_default) return "participating";
  return std::nullopt;
}

void status(client::ZidoClient& client) {
  client::Answer answer = client.send_raw(HttpMethod::Get, "/api/status");
  output::finish_or_pending(answer.status, answer.body,
                            pending(json{{"endpoint", "/api/status"}},
                                    "the /api/status rollup is not live on this registry yet",
                                    "use `varu-wiki discover popular` or per-page `varu-wiki pr list <slug>` for now"));
}

void health(client::ZidoClient& client) {
  client::Answer answer = client.send_raw(HttpMethod::Get, "/health");
  output::finish(answer.status, answer.body);
}

void watch(const cli::Matches& matches, client::ZidoClient& client) {
  std::string reference = matches.required("reference");
  std::optional<std::string> state = watch_state(matches.flag("all"), matches.flag("ignore"), matches.flag("default"));
  std::string path = "/api/pages/" + common::page_segment(reference) + "/watch";
  client::Answer answer = state ? client.send_raw(HttpMethod::Put, path, json{{"state", *state}})
                                : client.send_raw(HttpMethod::Get, path);
  output::finish_or_pending(
      answer.status, answer.body,
      pending(json{{"reference", reference}},
              "watch (GET/PUT /api/pages/:owner/:slug/watch) is not live on this registry yet",
              "the verb is wired; retry once the server deploys the watch endpoint"));
}

void notifications(const cli::Matches& matches, client::ZidoClient& client) {
  const std::string path = "/api/me/notify-prefs";
  client::Answer answer;
  if (matches.flag("clear")) {
    answer = client.send_raw(HttpMethod::Put, path, json{{"default_watch", nullptr}});
  } else if (std::optional<std::string> level = matches.value("default")) {
    answer = client.send_raw(HttpMethod::Put, path, json{{"default_watch", *level}});
  } else {
    answer = client.send_raw(HttpMethod::Get, path);
  }
  output::finish_or_pending(answer.status, answer.body,
                            pending(json{{"endpoint", path}},
                                    "notifications (GET/PUT /api/me/notify-prefs) is not live on this registry yet",
                                    "the verb is wired; retry once the server deploys notify-prefs"));
}

}  // namespace commands::system
