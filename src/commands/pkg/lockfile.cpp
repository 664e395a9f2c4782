#include "commands/pkg/lockfile.hpp"

#include "core/json_fields.hpp"
#include "core/json_keys.hpp"
#include "core/json_read.hpp"
#include "core/state.hpp"
#include "core/text_hash.hpp"
#include "util/error.hpp"

namespace commands::pkg::install {

// The run files every package it installs: each lookup by key is made in
// constant time. The index points into the document's sections, so while
// it lives no section is added to the document.
struct Lockfile::Index {
  core::json_keys::Keys packages;
  // The places in "resolved" of the kept entries of each "name" text, in
  // order: the first is the one a package of that key replaces.
  core::text_hash::Map<std::vector<std::size_t>> resolved_at;
  core::text_hash::Set ordered;

  explicit Index(json& doc) : packages(doc["packages"]) {
    const json& resolved = doc["resolved"];
    if (resolved.is_array())
      for (std::size_t i = 0; i < resolved.size(); ++i)
        if (auto name = core::fields::text(&resolved[i], "name")) resolved_at[*name].push_back(i);
    const json& order = doc["order"];
    if (order.is_array())
      for (const auto& o : order)
        if (o.is_string()) ordered.insert(o.get<std::string>());
  }
};

Lockfile::Lockfile(json doc) : doc_(std::move(doc)) {}
Lockfile::Lockfile(Lockfile&&) noexcept = default;
Lockfile& Lockfile::operator=(Lockfile&&) noexcept = default;
// The document goes without asking for memory (the library's destructor
// asks for some, where a failure would end the process).
Lockfile::~Lockfile() {
  index_.reset();
  core::json_read::discard(doc_);
}

Lockfile::Index& Lockfile::index() {
  if (!index_) {
    if (!doc_.is_object()) doc_ = json::object();
    // Every section there first: adding one later would move the others.
    core::json_keys::Keys sections(doc_);
    if (!sections.contains("resolved")) sections.put("resolved", json::array());
    if (!sections.contains("order")) sections.put("order", json::array());
    if (!sections.contains("packages")) sections.put("packages", json::object());
    index_ = std::make_unique<Index>(doc_);
  }
  return *index_;
}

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
    // Moved, not copied: the sections are as large as the prefix. A section
    // of another kind than its empty one is not kept.
    json& pl = previous->doc_;
    for (const char* section : {"resolved", "order", "packages"})
      if (auto it = pl.find(section); it != pl.end() && it->type() == doc[section].type()) doc[section] = std::move(*it);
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

std::vector<ResolvedEntry> Lockfile::entries() const {
  const json* r = core::fields::get(doc_, "resolved");
  return r ? decode_entries(*r) : std::vector<ResolvedEntry>{};
}

bool Lockfile::pins(const std::string& key, const std::string& version, const std::string& integrity) {
  const json* kept = index().packages.find(key);
  return kept && core::fields::text(kept, "version") == version && core::fields::text(kept, "integrity") == integrity;
}

void Lockfile::pin(const ResolvedEntry& entry, const std::string& integrity) {
  // Filled member by member: memory running out part-way lets it go
  // without asking for more.
  core::json_read::Owned held(core::json_read::object_with_room(10));
  json& locked = held.value;
  locked["version"] = entry.version;
  locked["type"] = entry.type;
  locked["owner"] = entry.owner ? json(*entry.owner) : json(nullptr);
  locked["slug"] = entry.slug;
  locked["integrity"] = integrity;
  locked["dependencies"] = entry.dependencies;
  locked["tarball"] = entry.tarball;
  locked["org_id"] = entry.org_id;
  locked["dev"] = entry.dev;
  locked["optional"] = entry.optional;
  index().packages.put(entry.key, held.take());
}

void Lockfile::add(const ResolvedEntry& entry) {
  Index& idx = index();
  json& resolved = doc_["resolved"];
  if (resolved.is_array()) {
    // An entry's "name", when it has one, is its key.
    std::vector<std::size_t>& places = idx.resolved_at[entry.key];
    if (places.empty()) {
      if (entry.name) places.push_back(resolved.size());
      resolved.push_back(entry.sent);
    } else {
      // The entry it replaces goes without asking for memory.
      json sent = entry.sent;
      resolved[places.front()].swap(sent);
      core::json_read::discard(sent);
      if (!entry.name) places.erase(places.begin());
    }
  }
  json& order = doc_["order"];
  if (order.is_array() && idx.ordered.insert(entry.key).second) order.push_back(entry.key);
}

namespace {

// The section becomes `kept`, and what it held goes without asking for
// memory: its members were moved into `kept`, but the library's destructor
// asks for memory even to take apart a list of emptied values.
void replace_section(core::json_read::json& section, core::json_read::json& kept) {
  section.swap(kept);
  core::json_read::discard(kept);
}

}  // namespace

bool Lockfile::prune(const std::set<std::string>& names) {
  index_.reset();
  bool changed = false;
  if (doc_.contains("resolved") && doc_["resolved"].is_array()) {
    json kept = json::array();
    for (auto& e : doc_["resolved"]) {
      if (names.count(record_key(e))) changed = true;
      else kept.push_back(std::move(e));
    }
    replace_section(doc_["resolved"], kept);
  }
  if (doc_.contains("order") && doc_["order"].is_array()) {
    json kept = json::array();
    for (auto& o : doc_["order"]) {
      if (o.is_string() && names.count(o.get_ref<const std::string&>())) changed = true;
      else kept.push_back(std::move(o));
    }
    replace_section(doc_["order"], kept);
  }
  if (doc_.contains("packages") && doc_["packages"].is_object()) {
    // Rebuilt in one pass: erasing each name would search and shift the
    // whole object once per name.
    json kept = json::object();
    for (auto it = doc_["packages"].begin(); it != doc_["packages"].end(); ++it) {
      if (names.count(it.key())) changed = true;
      else core::json_keys::append(kept, it.key(), std::move(it.value()));
    }
    replace_section(doc_["packages"], kept);
  }
  return changed;
}

void Lockfile::save() const { core::state::save_lock(doc_); }

void Lockfile::stamp() {
  index_.reset();
  // Put by key: a new member must not move the filled sections.
  core::json_keys::Keys(doc_).put("generatedAt", core::state::now_iso8601());
}

void Lockfile::save_generated() {
  stamp();
  save();
}

core::fsutil::PendingFile Lockfile::prepare_generated() {
  stamp();
  return core::state::prepare_lock(doc_);
}

}  // namespace commands::pkg::install
