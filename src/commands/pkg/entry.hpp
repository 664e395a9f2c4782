#pragma once
// One entry of the registry resolver's answer, decoded once where it comes
// in: from the resolver for an install run, from the lockfile for `ci`.
// Every stage after that (the look-ahead, the checks, placing, scripts, the
// records and the lockfile) reads the decoded fields, never the entry's JSON.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace commands::pkg::install {

struct ResolvedEntry {
  using json = nlohmann::ordered_json;

  // The object as the registry sent it, which the lockfile keeps whole.
  json sent;

  // Each key that is absent, or of another type than the one read, takes
  // the value shown.
  std::optional<std::string> name;     // "name"
  std::optional<std::string> owner;    // "owner"
  std::string slug;                    // "slug"; ""
  std::string version;                 // "version"; ""
  std::string type;                    // "type"; "": "component" delivers skills
  std::string tarball;                 // "tarball"; "": registry-relative path
  std::string integrity;               // "integrity"; "": missing
  std::string signature;               // "signature"; "": unsigned
  std::optional<std::string> signing_key_id;
  bool needs_sudo = false;
  std::optional<std::string> install_script;      // "scripts"."install"
  std::optional<std::string> postinstall_script;  // "scripts"."postinstall"
  // Copied into the records unchanged, whatever they hold.
  json dependencies = json::object();
  json org_id = nullptr;
  json org_name = nullptr;
  bool dev = false;
  bool optional = false;

  // Made from the fields above.
  std::string key;  // the record key: "name", else owner/slug, else slug
  std::string at;   // "key@version", as the messages name the package
  // What the run's result lists for it: its key, and its "version" and
  // "type" as sent (null when absent).
  json listed;
  // Where its files go: prefix/owner/slug (prefix/slug without an owner)
  // and its tarball in the cache; empty when its names are refused.
  std::filesystem::path module_dir;
  std::filesystem::path cached;
  // Why its names cannot stand as a module directory: the run refuses the
  // entry with this error when it gets there, and nothing is fetched for it
  // or after it before then.
  std::optional<zido::Error> refused;

  static ResolvedEntry decode(json sent);

  // How a failed package is named: its "name", else "?".
  std::string display_name() const { return name.value_or("?"); }
};

// The entries of a "resolved" array in install order; none for anything
// that is not an array.
std::vector<ResolvedEntry> decode_entries(nlohmann::ordered_json resolved);

// The key under which an entry is filed: "name", else owner/slug, else slug.
std::string record_key(const nlohmann::ordered_json& entry);

// Throws zido::Error unless owner and slug can each stand as one plain path
// component not beginning with "." (the prefix keeps those for its own
// entries): the names a module directory may be made of.
void check_dir_names(const std::optional<std::string>& owner, const std::string& slug);
// The same, and a version that can stand as one plain path component.
void check_own_names(const std::optional<std::string>& owner, const std::string& slug, const std::string& version);

}  // namespace commands::pkg::install
