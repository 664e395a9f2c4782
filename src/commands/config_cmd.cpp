/*
 * Reads and rewrites the saved CLI settings and reports them as JSON. `command` declares the
 * verbs, and `run` compares the parsed verb's name with the same strings, so a new verb has to be
 * added in both places. Each setter loads the whole config, changes one field and saves it before
 * it emits an answer, so the other settings are carried over and success is reported after the
 * save.
 */
#include "commands/config_cmd.hpp"

#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace commands::config_cmd {

using json = nlohmann::ordered_json;
using hints::Hint;

namespace {

// A path is shown as text; bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::string& path) { return core::text::lossy_utf8(path); }

// Reports whether a token is present and which source it came from, but leaves the token itself
// out of the output.
void show() {
  config::Config cfg = config::Config::load();
  output::emit(json{{"registry", cfg.registry_base_url()},
                    {"token_present", cfg.api_token_value().has_value()},
                    {"token_source", cfg.token_source()},
                    {"insecure_tls", cfg.is_insecure()},
                    {"config_path", display_path(config::Config::path())}});
}

void set_registry(const std::string& url) {
  config::Config cfg = config::Config::load();
  cfg.registry_url = url;
  cfg.save();
  // The JSON value is read back through the accessor, while the hint repeats the address as typed.
  output::emit(json{{"registry", cfg.registry_base_url()}},
               {Hint::info("CONFIG_SAVED", "registry set to " + url)});
}

void set_token(const std::string& token) {
  config::Config cfg = config::Config::load();
  cfg.api_token = token;
  cfg.save();
  output::emit(json{{"token_present", true}, {"token_source", "config"}},
               {Hint::info("CONFIG_SAVED", "token saved to config")});
}

void set_insecure(bool value) {
  config::Config cfg = config::Config::load();
  cfg.insecure = value;
  cfg.save();
  // The value as given, not the accessor: VARU_ZIDO_INSECURE would colour it.
  output::emit(json{{"insecure_tls", value}},
               {Hint::info("CONFIG_SAVED", std::string("insecure TLS set to ") + (value ? "true" : "false"))});
}

void path() { output::emit(json{{"config_path", display_path(config::Config::path())}}); }

}  // namespace

cli::Command command() {
  cli::Command c;
  c.name = "config";
  c.about = "Manage CLI configuration (registry URL, token, insecure TLS)";
  c.subcommand_required = true;
  c.sub(cli::verb("show", "Show the resolved configuration"));
  c.sub(cli::verb("set-registry", "Set the registry base URL")
            .arg(cli::positional("url", "URL", "e.g. https://varu.wiki or https://staging.varu.wiki")));
  c.sub(cli::verb("set-token", "Set the API token").arg(cli::positional("token", "TOKEN")));
  cli::Arg value = cli::positional("value", "VALUE", {}, false);
  value.choices = {"true", "false"};
  c.sub(cli::verb("set-insecure", "Accept self-signed TLS certs (for the staging registry)").arg(value));
  c.sub(cli::verb("path", "Print the config file path"));
  return c;
}

void run(const cli::Matches& matches) {
  const cli::Matches& v = matches.verb();
  if (v.name == "show") {
    show();
  } else if (v.name == "set-registry") {
    set_registry(v.required("url"));
  } else if (v.name == "set-token") {
    set_token(v.required("token"));
  } else if (v.name == "set-insecure") {
    // Without a value this counts as "false", so a bare `set-insecure` does not switch insecure
    // TLS on.
    set_insecure(v.value_or("value", "false") == "true");
  } else if (v.name == "path") {
    path();
  } else {
    // Reached when `command` declares a verb that has no branch above.
    cli::unrecognized_subcommand(v.name);
  }
}

}  // namespace commands::config_cmd
