#include "commands/pkg/lockfile.hpp"

#include "commands/pkg/install.hpp"
#include "core/state.hpp"
#include "core/json_fields.hpp"
#include "util/error.hpp"

namespace commands::pkg::install {

std::optional<Lockfile> Lockfile::load() {
  std::optional<json> doc = core::state::load_lock();
  if (!doc) return std::nullopt;
  return Lockfile(std::move(*doc));
}

Lockfile Lockfile::for_run() {
  json doc = json::object();
  doc["resolved"] = json::array();
  doc["order"] = json::array();
  doc["packages"] = json::object();
  if (std::optional<Lockfile> previous = load()) {
    const json& pl = previous->doc_;
    if (const json* r = core::fields::get(pl, "resolved"); r && r->is_array()) doc["resolved"] = *r;
    if (const json* o = core::fields::get(pl, "order"); o && o->is_array()) doc["order"] = *o;
    if (const json* p = core::fields::get(pl, "packages")) doc["packages"] = *p;
  }
  return Lockfile(std::move(doc));
}

void Lockfile::forget(const std::set<std::string>& names) {
  if (names.empty()) return;
  std::optional<Lockfile> lock;
  try {
    lock = load();
  } catch (const zido::Error&) {
    return;
  }
  if (lock && lock->prune(names)) lock->save();
}

Lockfile::json Lockfile::resolved() const {
  const json* r = core::fields::get(doc_, "resolved");
  return r && r->is_array() ? *r : json::array();
}

json& Lockfile::packages() {
  if (!doc_.contains("packages")) doc_["packages"] = json::object();
  return doc_["packages"];
}

bool Lockfile::pins(const std::string& key, const std::string& version, const std::string& integrity) const {
  const json* kept = core::fields::get(core::fields::get(doc_, "packages"), key);
  return kept && core::fields::text(kept, "version") == version && core::fields::text(kept, "integrity") == integrity;
}

void Lockfile::pin(const std::string& key, const json& entry, const std::string& integrity) {
  json locked = json::object();
  locked["version"] = core::fields::text(&entry, "version").value_or("");
  locked["type"] = core::fields::text(&entry, "type").value_or("");
  auto owner = core::fields::text(&entry, "owner");
  locked["owner"] = owner ? json(*owner) : json(nullptr);
  locked["slug"] = core::fields::text(&entry, "slug").value_or("");
  locked["integrity"] = integrity;
  locked["dependencies"] = core::fields::value_or(&entry, "dependencies", json::object());
  locked["tarball"] = core::fields::text(&entry, "tarball").value_or("");
  locked["org_id"] = core::fields::value_or(&entry, "org_id", nullptr);
  locked["dev"] = core::fields::is_true(&entry, "dev");
  locked["optional"] = core::fields::is_true(&entry, "optional");
  packages()[key] = std::move(locked);
}

void Lockfile::add(const std::string& key, const json& entry) {
  json& resolved = doc_["resolved"];
  bool seen_before = false;
  for (auto& kept : resolved) {
    const json* name = core::fields::get(&kept, "name");
    if (name && name->is_string() && name->get_ref<const std::string&>() == key) {
      kept = entry;
      seen_before = true;
      break;
    }
  }
  if (!seen_before) resolved.push_back(entry);
  json& order = doc_["order"];
  bool in_order = false;
  for (const auto& o : order)
    if (o.is_string() && o.get_ref<const std::string&>() == key) in_order = true;
  if (!in_order) order.push_back(key);
}

bool Lockfile::prune(const std::set<std::string>& names) {
  bool changed = false;
  if (doc_.contains("resolved") && doc_["resolved"].is_array()) {
    json kept = json::array();
    for (const auto& e : doc_["resolved"]) {
      if (names.count(record_key(e))) changed = true;
      else kept.push_back(e);
    }
    doc_["resolved"] = std::move(kept);
  }
  if (doc_.contains("order") && doc_["order"].is_array()) {
    json kept = json::array();
    for (const auto& o : doc_["order"]) {
      if (o.is_string() && names.count(o.get<std::string>())) changed = true;
      else kept.push_back(o);
    }
    doc_["order"] = std::move(kept);
  }
  if (doc_.contains("packages") && doc_["packages"].is_object()) {
    for (const auto& n : names)
      if (doc_["packages"].erase(n)) changed = true;
  }
  return changed;
}

void Lockfile::save() const { core::state::save_lock(doc_); }

void Lockfile::save_generated() {
  doc_["generatedAt"] = core::state::now_iso8601();
  save();
}

}  // namespace commands::pkg::install
