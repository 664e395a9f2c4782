/*
 * Shows, stores and clears the API token, working on the config alone and sending no request.
 * Setting and clearing change the api_token field of a freshly loaded config and save it again.
 * Showing asks api_token_value instead, which can also find a token outside the config, so a token
 * may still be reported after logout. Output carries the token in masked form only.
 */
#include "commands/auth.hpp"

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace commands::auth {

using json = nlohmann::ordered_json;
using hints::Hint;

namespace {

void show_token() {
  config::Config cfg = config::Config::load();
  std::optional<std::string> token = cfg.api_token_value();
  if (token) {
    output::emit(json{{"token_present", true},
                      {"token_source", cfg.token_source()},
                      {"token_masked", mask(*token)}});
    return;
  }
  output::emit(json{{"token_present", false}, {"token_source", "none"}},
               {Hint::warn("NO_TOKEN", "no API token found").with_cmd("varu-wiki auth token --set <TOKEN>")});
}

void set_token(const std::string& token) {
  config::Config cfg = config::Config::load();
  // The value is stored as given; nothing here asks the registry whether it is valid. The answer
  // below does not repeat it.
  cfg.api_token = token;
  cfg.save();
  output::emit(json{{"token_present", true}, {"token_source", "config"}},
               {Hint::info("TOKEN_SAVED", "token saved to config")});
}

void login() {
  output::print_envelope(
      "unavailable", json{{"verb", "login"}},
      {Hint::warn("ENDPOINT_NOT_YET_AVAILABLE", "browser login is not wired up yet")
           .with_action("set the token directly for now")
           .with_cmd("varu-wiki auth token --set <TOKEN>")},
      false);
}

void logout() {
  config::Config cfg = config::Config::load();
  // Read before the reset, which would otherwise make it false every time. "cleared" thus tells
  // whether the config held a token; the save happens in both cases.
  bool had_token = cfg.api_token.has_value();
  cfg.api_token.reset();
  cfg.save();
  output::emit(json{{"cleared", had_token}},
               {Hint::info("TOKEN_CLEARED", "removed the token from config (env/container tokens are unaffected)")});
}

}  // namespace

std::string mask(const std::string& token) {
  // With eight bytes or fewer, a head and a tail of four would together reveal the whole token. A
  // longer one such as "abcdefghij" becomes "abcd…ghij".
  if (token.size() <= 8) return std::string(token.size(), '*');
  // Cut on character boundaries so the shown text stays valid UTF-8: the head
  // gives back a split character, the tail skips one.
  size_t head = 4;
  while (head > 0 && core::text::is_continuation(static_cast<unsigned char>(token[head]))) --head;
  // If the token ends in "€ab", this index falls on the second of the three bytes of "€"; the loop
  // skips two bytes and the tail is "ab". The shown ends can therefore be shorter than four bytes,
  // but not longer.
  size_t tail = token.size() - 4;
  while (tail < token.size() && core::text::is_continuation(static_cast<unsigned char>(token[tail]))) ++tail;
  return token.substr(0, head) + "\u2026" + token.substr(tail);
}

cli::Command command() {
  cli::Command c;
  c.name = "auth";
  c.about = "Get or set the API token";
  c.subcommand_required = true;
  c.sub(cli::verb("token", "Show or set the API token")
            .arg(cli::option("set", "set", "SET", "Set the token (writes to config)")));
  c.sub(cli::verb("login", "Browser login (not yet available)"));
  c.sub(cli::verb("logout", "Clear the stored token"));
  return c;
}

void run(const cli::Matches& matches) {
  const cli::Matches& v = matches.verb();
  if (v.name == "token") {
    // The presence of the option decides, not its content: without --set the verb only reads.
    if (auto value = v.value("set")) {
      set_token(*value);
    } else {
      show_token();
    }
  } else if (v.name == "login") {
    login();
  } else if (v.name == "logout") {
    logout();
  } else {
    cli::unrecognized_subcommand(v.name);
  }
}

}  // namespace commands::auth
