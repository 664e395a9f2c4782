#pragma once
// config.json in the per-user configuration directory, and the accessors that
// combine it with the environment and built-in defaults.

#include <map>
#include <optional>
#include <string>

namespace config {

struct Config {
  std::optional<std::string> registry_url;
  std::optional<std::string> api_token;
  std::optional<bool> insecure;
  std::optional<std::map<std::string, std::string>> aliases;  // ordered by name

  // All throw zido::Error. load() never writes; save() replaces the file
  // through a temporary file and a rename, with mode 0600.
  static std::string path();
  static Config load();
  void save() const;

  void set_alias(const std::string& name, const std::string& expansion);

  std::optional<std::string> api_token_value() const;  // `Config::api_token`
  std::string token_source() const;
  std::string registry_base_url() const;
  bool is_insecure() const;  // `Config::insecure`

  // The token and its source label with another container token file in
  // place of the fixed one (the two above call these).
  std::optional<std::string> token_from(const std::string& container_file) const;
  std::string token_source_from(const std::string& container_file) const;
};

}  // namespace config
