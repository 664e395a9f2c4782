// Read-only questions about the install state: what is installed, why, and
// which installed packages depend on a package.
#include "commands/pkg/install.hpp"
#include "core/state.hpp"
#include "output/output.hpp"

namespace commands::pkg::install {

namespace {

bool depends_on(const json& record, const std::string& key) {
  if (!record.is_object()) return false;
  auto deps = record.find("dependencies");
  return deps != record.end() && deps->is_object() && deps->contains(key);
}

json value_or_null(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? json(nullptr) : *it;
}

}  // namespace

bool is_linked(const json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("linked");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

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
    const json& record = it.value();
    if (!record.is_object()) continue;
    auto slug = record.find("slug");
    if (slug != record.end() && slug->is_string() && slug->get<std::string>() == name) matches.push_back(it.key());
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
    const json& record = it.value();
    std::string version = "0.0.0";
    if (record.is_object()) {
      auto v = record.find("version");
      if (v != record.end() && v->is_string()) version = v->get<std::string>();
    }
    out.push_back(it.key() + "@" + version);
  }
  return out;
}

void list() {
  const json installed = core::state::load_installed();
  json packages = json::array();
  if (installed.is_object()) {
    for (auto it = installed.begin(); it != installed.end(); ++it) {
      const json& record = it.value();
      size_t deps = 0;
      if (record.is_object()) {
        auto d = record.find("dependencies");
        if (d != record.end() && d->is_object()) deps = d->size();
      }
      json item = json::object();
      item["name"] = it.key();
      item["version"] = value_or_null(record, "version");
      item["type"] = value_or_null(record, "type");
      item["owner"] = value_or_null(record, "owner");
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
