#pragma once
// A package's manifest: package.json, or page.json when there is no
// package.json, kept as the JSON document with keys in file order.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::manifest {

using json = nlohmann::ordered_json;

struct Manifest {
  std::string file_name;          // "package.json" or "page.json"
  std::filesystem::path path;     // the file that was read
  json value;                     // the whole document

  // Throws zido::Error: no manifest in the directory ("no package.json or
  // page.json in {dir}. Run `varu-wiki pkg init <slug>` to scaffold one."),
  // "reading {file}" over the read error, "failed to parse {file} in {dir}"
  // over the parser's message.
  static Manifest read_from(const std::filesystem::path& dir);

  std::optional<std::string> slug() const;
  std::optional<std::string> version() const;
  // The value under `key` when it is a text.
  std::optional<std::string> str_field(std::string_view key) const;
  // Sets a text value in place (or appended) when the document is an object.
  void set_str(std::string_view key, const std::string& text);
  // Compact JSON, keys in document order.
  std::string to_json_string() const;
};

// The manifest's local problems in rule order; empty when it passes.
std::vector<std::string> validate_local(const Manifest& manifest, const std::filesystem::path& dir);

}  // namespace core::manifest
