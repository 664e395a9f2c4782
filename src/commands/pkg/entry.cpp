/*
 * Turns resolver entries from JSON into ResolvedEntry values and vets the names that become paths.
 * decode_entries passes each array element to ResolvedEntry::decode, which reads the fields, gets
 * the key from record_key and runs check_own_names before any path is built. A refused name does
 * not throw out of decode: the error is kept in the entry, so the remaining entries are still
 * decoded. The JSON is moved into the entry last, because the reads before it go through a pointer
 * to it.
 */
#include "commands/pkg/entry.hpp"

#include "core/json_fields.hpp"
#include "core/segment.hpp"
#include "core/state.hpp"

namespace commands::pkg::install {

using json = nlohmann::ordered_json;

// Owner "acme" and slug "tool" give "acme/tool", but a "name" that is present wins over both.
std::string record_key(const json& entry) {
  if (auto name = core::fields::text(&entry, "name")) return *name;
  std::string slug = core::fields::text(&entry, "slug").value_or("");
  if (auto owner = core::fields::text(&entry, "owner")) return *owner + "/" + slug;
  return slug;
}

void check_dir_names(const std::optional<std::string>& owner, const std::string& slug) {
  const bool owned = owner && !owner->empty();
  if (owned) core::segment::require(*owner, "owner");
  core::segment::require(slug, "slug");
  auto reserved = [](const std::string& what, const std::string& value) {
    // front() must not be called on an empty string, so this runs after the segment checks, and
    // for the owner only when it is not empty.
    if (value.front() == '.')
      throw zido::Error(what + " '" + value + "' begins with '.', which the install prefix keeps for its own entries");
  };
  if (owned) reserved("owner", *owner);
  reserved("slug", slug);
}

void check_own_names(const std::optional<std::string>& owner, const std::string& slug, const std::string& version) {
  const bool owned = owner && !owner->empty();
  if (owned) core::segment::require(*owner, "owner");
  core::segment::require(slug, "slug");
  core::segment::require(version, "version");
  check_dir_names(owner, slug);
}

ResolvedEntry ResolvedEntry::decode(json sent) {
  namespace f = core::fields;
  ResolvedEntry e;
  const json* s = &sent;
  e.name = f::text(s, "name");
  e.owner = f::text(s, "owner");
  e.slug = f::text(s, "slug").value_or("");
  e.version = f::text(s, "version").value_or("");
  e.type = f::text(s, "type").value_or("");
  e.tarball = f::text(s, "tarball").value_or("");
  e.integrity = f::text(s, "integrity").value_or("");
  e.signature = f::text(s, "signature").value_or("");
  e.signing_key_id = f::text(s, "signing_key_id");
  e.needs_sudo = f::is_true(s, "needs_sudo");
  const json* scripts = f::get(sent, "scripts");
  e.install_script = f::text(scripts, "install");
  e.postinstall_script = f::text(scripts, "postinstall");
  e.dependencies = f::value_or(s, "dependencies", json::object());
  e.org_id = f::value_or(s, "org_id", nullptr);
  e.org_name = f::value_or(s, "org_name", nullptr);
  e.dev = f::is_true(s, "dev");
  e.optional = f::is_true(s, "optional");

  e.key = record_key(sent);
  e.at = e.key + "@" + e.version;
  e.listed = json::object();
  e.listed["name"] = e.key;
  e.listed["version"] = f::value_or(s, "version", nullptr);
  e.listed["type"] = f::value_or(s, "type", nullptr);
  try {
    zido::with_context("refusing to install " + e.at, [&] {
      check_own_names(e.owner, e.slug, e.version);
      e.module_dir = core::state::module_dir_for(e.owner, e.slug);
      e.cached = core::state::cached_tarball_path(e.owner, e.slug, e.version);
    });
  } catch (const zido::Error& error) {
    e.refused = error;
    // The module directory may already be set when building the cache path throws, so it is
    // cleared to keep a refused entry without paths.
    e.module_dir.clear();
  }
  e.sent = std::move(sent);
  return e;
}

std::vector<ResolvedEntry> decode_entries(json resolved) {
  std::vector<ResolvedEntry> entries;
  if (!resolved.is_array()) return entries;
  entries.reserve(resolved.size());
  // Moves each element out of the array, which avoids copying the JSON and keeps the order.
  for (json& sent : resolved) entries.push_back(ResolvedEntry::decode(std::move(sent)));
  return entries;
}

}  // namespace commands::pkg::install
