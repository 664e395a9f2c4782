/*
 * Asks the registry about the account, its health and the notification settings, and builds the
 * doctor report. The short commands follow one path: send_raw fetches an answer, then an output
 * function prints it or, for endpoints that may not be deployed, gets a Pending result to use
 * instead. doctor works differently: it collects findings step by step and turns a failed step
 * into a report entry plus, in most cases, a hint, so that one report covers them all. Wherever
 * failures are swallowed, std::bad_alloc is caught first and rethrown, since it derives from
 * std::exception and would otherwise be hidden.
 */
#include <new>

#include "commands/system.hpp"

#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "commands/common.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "constants.hpp"
#include "hints/context.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "telemetry/telemetry.hpp"
#include "util/error.hpp"

namespace commands::system {

using json = nlohmann::ordered_json;
using client::HttpMethod;
using hints::Hint;
using hints::Hints;

namespace {

// zido::Error supplies its text through display(), so it is singled out before the generic what().
std::string error_text(const std::exception& e) {
  if (auto* z = dynamic_cast<const zido::Error*>(&e)) return z->display();
  return e.what();
}

// The registry has not deployed this endpoint yet: one warn hint, no command.
output::Pending pending(json data, std::string message, std::string action) {
  return output::Pending{std::move(data), std::move(message), std::move(action), std::nullopt};
}

}  // namespace

// {"user":{"username":7,"name":"ann"}} gives nothing, because username is present and decides.
// When "user" is an object with none of its three keys, the search goes on with the top-level
// names; "handle" counts only inside "user".
std::optional<std::string> login_name(const json& account) {
  // The first of the names that is present decides, even when it is not text.
  auto decide = [](const json* value) -> std::optional<std::string> {
    if (value->is_string()) return value->get<std::string>();
    return std::nullopt;
  };
  const json* user = core::fields::get(account, "user");
  if (user && user->is_object()) {
    for (const char* key : {"username", "name", "handle"})
      if (const json* v = core::fields::get(user, key)) return decide(v);
  }
  for (const char* key : {"username", "name"})
    if (const json* v = core::fields::get(account, key)) return decide(v);
  return std::nullopt;
}

// The flags are ranked, not combined: with both `all` and `ignore` set the result is "all". The
// default flag is sent as "participating".
std::optional<std::string> watch_state(bool all, bool ignore, bool reset_default) {
  if (all) return "all";
  if (ignore) return "ignore";
  if (reset_default) return "participating";
  return std::nullopt;
}

// The account request is the one that must succeed. The memberships come from a second request and
// are merged under "orgs", replacing an "orgs" the account answer may already carry.
void whoami(client::ZidoClient& client) {
  client::Answer me = client.send_raw(HttpMethod::Get, "/auth/me");
  output::require_success(me.status, me.body);
  json account = me.body;

  // Memberships are a nicety: any failure leaves the account answer as it came.
  std::optional<json> memberships;
  try {
    json answer = client.get("/api/me/orgs");
    // The contains test has to come first: operator[] on a non-const object would insert a null
    // "orgs" when the key is missing, and that null would then be merged.
    if (answer.is_object() && answer.contains("orgs")) memberships = answer["orgs"];
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  // Only an object can take the merged key; any other answer stays unchanged.
  if (memberships && account.is_object()) account["orgs"] = *memberships;

  // Taken from the merged account, so when the second request fails the hint still sees an "orgs"
  // that came with the account itself, and an empty list otherwise.
  json orgs = json::array();
  if (account.is_object() && account.contains("orgs")) orgs = account["orgs"];
  output::emit(account, {hints::catalog::whoami_context(login_name(account), orgs)});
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

// `clear` wins over `default` and sends an explicit null, {"default_watch":null}. With level "all"
// the body is {"default_watch":"all"}, and with neither argument the preferences are only read.
void notify_prefs(const cli::Matches& matches, client::ZidoClient& client) {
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

// The steps build on each other: configuration, then client, then the /health and /auth/me
// requests. Later failures do not throw out of the command but end up in the report, which is
// printed once at the end.
void doctor() {
  // A configuration that cannot be loaded is the one failure of the command.
  config::Config cfg = config::Config::load();
  bool token_present = cfg.api_token_value().has_value();

  json config_path = nullptr;
  try {
    // A file path may hold arbitrary bytes, while JSON text must be UTF-8, so the path is
    // converted before it goes into the report.
    config_path = core::text::lossy_utf8(config::Config::path());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }

  std::string telemetry_state;
  // The opt-out is tested first, so it decides even when a token is present.
  if (telemetry::opted_out()) {
    telemetry_state = "off (opted out via DO_NOT_TRACK / VARU_ZIDO_NO_TELEMETRY)";
  } else if (token_present) {
    telemetry_state = "on: one authenticated invoke/day (opt out: DO_NOT_TRACK=1)";
  } else {
    telemetry_state = "off (no token; anonymous usage is never reported)";
  }

  json report{{"registry", cfg.registry_base_url()},
              {"token_present", token_present},
              {"token_source", cfg.token_source()},
              {"insecure_tls", cfg.is_insecure()},
              {"config_path", config_path},
              {"platform", constants::PLATFORM},
              {"telemetry", telemetry_state}};
  Hints found;

  // Left empty when the client cannot be built. The registry checks are then skipped, and the
  // report holds a "client" entry in place of "health" and "auth".
  std::optional<client::ZidoClient> client;
  try {
    client.emplace(client::ZidoClient::from_config(cfg));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = error_text(e);
    report["client"] = json{{"ok", false}, {"error", text}};
    found.push_back(Hint::error("CLIENT_BUILD_FAILED", text));
  }

  if (client) {
    try {
      client::Answer answer = client->send_raw(HttpMethod::Get, "/health");
      if (output::is_success(answer.status)) {
        // Reads a key without assuming the body is an object, since operator[] with a key throws
        // on an array or a string. A missing key shows as null in the report.
        auto field = [&](const char* key) -> json {
          if (answer.body.is_object() && answer.body.contains(key)) return answer.body[key];
          return nullptr;
        };
        report["health"] = json{{"ok", true}, {"service", field("service")}, {"version", field("version")}};
      } else {
        // An HTTP error means the registry was reached, so it gets its own hint; a request that
        // throws is reported as NETWORK below. Neither stops the token check that follows.
        report["health"] = json{{"ok", false}, {"http_status", answer.status}};
        found.push_back(Hint::error("REGISTRY_UNHEALTHY", "/health returned " + std::to_string(answer.status))
                            .with_action("check the registry URL"));
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      report["health"] = json{{"ok", false}, {"error", error_text(e)}};
      found.push_back(Hint::error("NETWORK", "could not reach the registry")
                          .with_action("check connectivity and VARU_ZIDO_REGISTRY"));
    }

    // Without a token no /auth/me request is made; the report just gives the reason.
    if (!token_present) {
      report["auth"] = json{{"ok", false}, {"reason", "no token"}};
      found.push_back(Hint::warn("NO_TOKEN", "no API token found")
                          .with_action("inside an Varu container this is normally read from /var/run/varu/api-key")
                          .with_cmd("varu-wiki auth token --set <TOKEN>"));
    } else {
      try {
        client::Answer answer = client->send_raw(HttpMethod::Get, "/auth/me");
        if (output::is_success(answer.status)) {
          // The account may sit under "user" or be the whole body: {"user":{"name":"ann"}} reports
          // {"name":"ann"}, while {"name":"ann"} is reported as it is.
          json user = answer.body.is_object() && answer.body.contains("user") ? answer.body["user"] : answer.body;
          report["auth"] = json{{"ok", true}, {"user", user}};
        } else {
          report["auth"] = json{{"ok", false}, {"http_status", answer.status}};
          found.push_back(Hint::warn("TOKEN_REJECTED", "/auth/me returned " + std::to_string(answer.status))
                              .with_action("the token may be invalid for this registry")
                              .with_cmd("varu-wiki auth token --set <TOKEN>"));
        }
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        // Only the report records this failure; no hint is added for it.
        report["auth"] = json{{"ok", false}, {"error", error_text(e)}};
      }
    }
  }

  output::emit(report, std::move(found));
}

}  // namespace commands::system

namespace commands::page {

using json = nlohmann::ordered_json;
using client::HttpMethod;

// One verb both reads and writes: with a state flag it sends PUT with {"state":...}, without one
// it sends GET to the same path. The reference is converted by page_segment for the path, but the
// pending result shows it as the user typed it.
void watch(const cli::Matches& matches, client::ZidoClient& client) {
  std::string reference = matches.required("reference");
  std::optional<std::string> state =
      system::watch_state(matches.flag("all"), matches.flag("ignore"), matches.flag("default"));
  std::string path = "/api/pages/" + common::page_segment(reference) + "/watch";
  client::Answer answer = state ? client.send_raw(HttpMethod::Put, path, json{{"state", *state}})
                                : client.send_raw(HttpMethod::Get, path);
  output::finish_or_pending(
      answer.status, answer.body,
      system::pending(json{{"reference", reference}},
                      "watch (GET/PUT /api/pages/:owner/:slug/watch) is not live on this registry yet",
                      "the verb is wired; retry once the server deploys the watch endpoint"));
}

}  // namespace commands::page
