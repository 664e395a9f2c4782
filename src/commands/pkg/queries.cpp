// Read-only questions about the install state: what is installed, why, and
// which installed packages depend on a package.
#include "commands/pkg/install.hpp"
#include "core/state.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"

namespace commands::pkg::install {

namespace {

bool depends_on(const json& record, const std::string& key) {
  return core::fields::get(core::fields::get(record, "dependencies"), key) != nullptr;
}

}  // namespace

bool is_linked(const json& record) { return core::fields::is_true(&record, "linked"); }

bool swap_remove(json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return false;
  json rebuilt = json::object();
  std::string last;
  for (auto it = object.begin(); it != object.end(); ++it) last = it.key();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) {
      if (key != last) rebuilt[last] = object[last];
    } else if (it.key() != last) {
      rebuilt[it.key()] = it.value();
    }
  }
  object = std::move(rebuilt);
  return true;
}

std::string resolve_installed_name(const json& installed, const std::string& name) {
  if (!installed.is_object()) return name;
  if (installed.contains(name)) return name;
  if (name.find('/') != std::string::npos) return name;
  std::vector<std::string> matches;
  for (auto it = installed.begin(); it != installed.end(); ++it) {
    if (core::fields::text(&it.value(), "slug") == name) matches.push_back(it.key());
  }
  return matches.size() == 1 ? matches.front() : name;
}

std::vector<std::string> dependents_of(const json& installed, const std::string& name) {
  std::vector<std::string> out;
  if (!installed.is_object()) return out;
  for (auto it = installed.begin(); it != installed.end(); ++it)
    if (it.key() != name && depends_on(it.value(), name)) out.push_back(it.key());
  return out;
}

std::vector<std::string> installed_name_versions(const json& installed) {
  std::vector<std::string> out;
  if (!installed.is_object()) return out;
  for (auto it = installed.begin(); it != installed.end(); ++it) {
    out.push_back(it.key() + "@" + core::fields::text(&it.value(), "version").value_or("0.0.0"));
  }
  return out;
}

void list() {
  const json installed = core::state::load_installed();
  json packages = json::array();
  if (installed.is_object()) {
    for (auto it = installed.begin(); it != installed.end(); ++it) {
      const json& record = it.value();
      const json* d = core::fields::get(record, "dependencies");
      const size_t deps = d && d->is_object() ? d->size() : 0;
      json item = json::object();
      item["name"] = it.key();
      item["version"] = core::fields::value_or(&record, "version", nullptr);
      item["type"] = core::fields::value_or(&record, "type", nullptr);
      item["owner"] = core::fields::value_or(&record, "owner", nullptr);
      item["dependencies"] = deps;
      packages.push_back(std::move(item));
    }
  }
  json data = json::object();
  data["count"] = packages.size();
  data["packages"] = std::move(packages);
  output::emit(data);
}

void why(const std::string& reference) {
  const json installed = core::state::load_installed();
  const std::string key = resolve_installed_name(installed, reference);
  if (!installed.is_object() || !installed.contains(key)) throw zido::Error(key + " is not installed");
  json dependents = json::array();
  for (auto it = installed.begin(); it != installed.end(); ++it)
    if (depends_on(it.value(), key)) dependents.push_back(json::array({it.key(), key}));
  json data = json::object();
  data["package"] = key;
  data["reason"] = dependents.empty() ? std::string("installed directly (no other installed package depends on it)")
                                      : "required by " + std::to_string(dependents.size()) +
                                            " installed package(s)";
  data["dependents"] = std::move(dependents);
  output::emit(data);
}

}  // namespace commands::pkg::install
