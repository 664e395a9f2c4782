/*
 * Loads and saves the client's JSON configuration and works out the effective token, registry
 * address and TLS setting. load() finds the file through path(), checks that it is UTF-8 and lets
 * parse_config fill the optional fields; save() writes them back through serialise. An unset field
 * stays unset in the object, and the fallbacks to the environment, the container file or the
 * default are applied only when a getter is called. A save therefore never stores a value that
 * came from one of those fallbacks.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "constants.hpp"
#include "core/fsutil.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace config {

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* CONTAINER_TOKEN_FILE = "/var/run/varu/api-key";

// Strips the library's "[json.exception.parse_error.101] " tag from a text.
std::string reader_text(const std::string& what) {
  // Text that lacks the tag, or has no closing "] ", is returned unchanged.
  if (what.rfind("[json.exception.", 0) == 0) {
    auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

const char* type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "nothing";
    // Covers the library's three number kinds: signed, unsigned and floating point.
    default: return "number";
  }
}

// For a numeric alias `co` the message reads: invalid type for "aliases.co" in config: expected a
// string, found number. It names the key and the type but not the value, so a malformed api_token
// is not echoed.
[[noreturn]] void wrong_type(const std::string& key, const char* expected, const json& v) {
  throw zido::Error("invalid type for \"" + key + "\" in config: expected " + expected + ", found " + type_word(v));
}

// Parses the file's text. A key repeated within one object is refused: which
// of two tokens the user meant cannot be told, and a later save would silently
// drop one of them.
Config parse_config(const std::string& text) {
  std::optional<std::string> duplicate;
  json doc;
  try {
    doc = core::json_read::parse(text, &duplicate);
  } catch (const zido::Error& e) {
    throw zido::Error(reader_text(e.display()));
  }
  if (duplicate) throw zido::Error("duplicate key \"" + *duplicate + "\" in config");
  if (!doc.is_object()) throw zido::Error(std::string("invalid config: expected a JSON object, found ") + type_word(doc));

  Config cfg;
  // A missing key and an explicit null both mean unset, which matches the nulls serialise writes.
  // A value of another type is an error and is not converted.
  auto text_field = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrong_type(key, "a string", *it);
    return it->get<std::string>();
  };
  cfg.registry_url = text_field("registry_url");
  cfg.api_token = text_field("api_token");
  if (auto it = doc.find("insecure"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) wrong_type("insecure", "a boolean", *it);
    cfg.insecure = it->get<bool>();
  }
  // An empty object gives a map that is set but empty, which differs from no map at all: serialise
  // writes "aliases" for the first and leaves the key out for the second.
  if (auto it = doc.find("aliases"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) wrong_type("aliases", "an object", *it);
    std::map<std::string, std::string> aliases;
    for (const auto& [name, expansion] : it->items()) {
      if (!expansion.is_string()) wrong_type("aliases." + name, "a string", expansion);
      aliases[name] = expansion.get<std::string>();
    }
    cfg.aliases = std::move(aliases);
  }
  // Keys other than these four are ignored here, so a later save writes the file without them.
  return cfg;
}

// The first three keys are written even when unset, as null, so the saved file shows which
// settings exist.
std::string serialise(const Config& cfg) {
  json doc = json::object();
  doc["registry_url"] = cfg.registry_url ? json(*cfg.registry_url) : json(nullptr);
  doc["api_token"] = cfg.api_token ? json(*cfg.api_token) : json(nullptr);
  doc["insecure"] = cfg.insecure ? json(*cfg.insecure) : json(nullptr);
  if (cfg.aliases) {
    json aliases = json::object();
    for (const auto& [name, expansion] : *cfg.aliases) aliases[name] = expansion;  // std::map: byte order
    doc["aliases"] = std::move(aliases);
  }
  return core::json_write::document(doc);
}

// The container's token file is read only as a regular file: a pipe or a
// device standing in for it gives no token instead of a command that waits
// or reads without end.
std::optional<std::string> container_token_text(const std::string& file) {
  std::optional<std::string> text = core::fsutil::read_regular_file(file);
  if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
  // A trailing newline in the file must not become part of the token. A file of whitespace alone
  // gives an empty string, which both callers treat as no token.
  return std::string(core::text::trim(*text));
}

}  // namespace

std::string Config::path() {
  std::optional<fs::path> dir;
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one is ignored and .config in
  // the home directory is used.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    dir = fs::path(xdg);
  } else if (auto home = core::fsutil::home_dir()) {
    dir = *home / ".config";
  }
  if (!dir) throw zido::Error("Could not determine config directory");
  return (*dir / constants::CONFIG_DIR_NAME / "config.json").string();
}

Config Config::load() {
  const std::string p = path();
  struct stat st {};
  // No file is needed for a first run: when stat fails, the result is a Config with nothing set.
  // Once stat succeeds, a file that cannot be read or parsed raises an error.
  if (::stat(p.c_str(), &st) != 0) return Config{};

  std::string text =
      zido::with_context("Failed to read config at " + p, [&] { return core::fsutil::read_file(p); });
  if (!core::text::is_valid_utf8(text))
    throw zido::Error("stream did not contain valid UTF-8").context("Failed to read config at " + p);
  return parse_config(text);
}

void Config::save() const {
  fs::path p = path();
  // The text is built before the disk is touched, so a failure while serialising leaves the
  // existing file as it was.
  const std::string text = zido::with_context("writing " + p.string(), [&] { return serialise(*this); });
  core::fsutil::create_dirs(p.parent_path());
  std::error_code ec;
  // A config.json that links to a file kept elsewhere (a dotfiles checkout)
  // stays a link: the file it names is the one replaced.
  if (fs::is_symlink(p, ec)) {
    // If the link cannot be resolved, for example because its target is gone, `p` keeps the link's
    // own path.
    fs::path target = fs::canonical(p, ec);
    core::fsutil::throw_if_out_of_memory(ec);
    if (!ec) p = target;
  }
  // Written whole through a temporary file beside it, with mode 0600: it
  // holds the token.
  core::fsutil::rewrite_file(p, text, core::fsutil::AtPath::Replace, 0600);
}

// Creates the map on first use and overwrites an alias of the same name. The change stays in
// memory until save() is called.
void Config::set_alias(const std::string& name, const std::string& expansion) {
  if (!aliases) aliases.emplace();
  (*aliases)[name] = expansion;
}

std::optional<std::string> Config::api_token_value() const {
  return token_from(CONTAINER_TOKEN_FILE);
}

std::string Config::token_source() const { return token_source_from(CONTAINER_TOKEN_FILE); }

// The first source that is present decides, and the empty check comes only after that. An
// api_token of "" in the config therefore means no token, and the environment is not consulted.
std::optional<std::string> Config::token_from(const std::string& container_file) const {
  std::optional<std::string> value;
  if (api_token) value = *api_token;
  else if (auto v = core::text::env_text("VARU_ZIDO_TOKEN")) value = std::move(v);
  else if (auto v2 = core::text::env_text("ZEVEREV_TOKEN")) value = std::move(v2);
  else value = container_token_text(container_file);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Walks the sources in the order token_from uses, so a change to one order has to be made in both.
// The result names the source and does not contain the token.
std::string Config::token_source_from(const std::string& container_file) const {
  if (api_token) return "config";
  if (core::text::env_text("VARU_ZIDO_TOKEN")) return "env:VARU_ZIDO_TOKEN";
  if (core::text::env_text("ZEVEREV_TOKEN")) return "env:ZEVEREV_TOKEN";
  if (auto t = container_token_text(container_file); t && !t->empty()) return std::string("container:") + CONTAINER_TOKEN_FILE;
  return "none";
}

// Trailing slashes are removed because request paths begin with one: a base ending in "reg//" ends
// in "reg", and adding "/health" gives "reg/health".
std::string Config::registry_base_url() const {
  std::string url;
  if (registry_url) url = *registry_url;
  else if (auto v = core::text::env_text("VARU_ZIDO_REGISTRY")) url = *v;
  else if (auto v2 = core::text::env_text("ZEVEREV_REGISTRY")) url = *v2;
  else url = constants::DEFAULT_REGISTRY;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Only a stored true settles the matter; a stored false acts like an unset value and leaves the
// decision to the variable. That has to be exactly "true" or "1", so "TRUE" or "yes" does not
// count.
bool Config::is_insecure() const {
  if (insecure.value_or(false)) return true;
  auto v = core::text::env_text("VARU_ZIDO_INSECURE");
  return v && (*v == "true" || *v == "1");
}

}  // namespace config
