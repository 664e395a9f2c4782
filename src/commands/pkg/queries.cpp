// Read-only questions about the install state: what is installed, why, and
// which installed packages depend on a package.
#include <algorithm>

#include "commands/pkg/install.hpp"
#include "core/json_keys.hpp"
#include "core/state.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"

namespace commands::pkg::install {

namespace {

// Only the presence of the key counts; the version asked for is not looked at. A record without
// dependencies depends on nothing.
bool depends_on(const json& record, const std::string& key) {
  return core::fields::get(core::fields::get(record, "dependencies"), key) != nullptr;
}

}  // namespace

bool is_linked(const json& record) { return core::fields::is_true(&record, "linked"); }

// Indexes the records once so that later lookups need no scan. order_ holds pointers into the
// document passed in, which must therefore outlive this object and stay unchanged. For anything
// but an object, the indexes stay empty.
RecordLookup::RecordLookup(const json& installed) : installed_(installed) {
  if (!installed.is_object()) return;
  for (auto it = installed.begin(); it != installed.end(); ++it) {
    const std::string& key = it.key();
    // The position is taken before the record is appended, so it equals the record's index in
    // order_. A repeated key is skipped whole, which keeps the two in step.
    if (!position_.try_emplace(key, order_.size()).second) continue;
    order_.emplace_back(key, &it.value());
    if (auto slug = core::fields::text(&it.value(), "slug")) by_slug_[*slug].push_back(key);
    const json* deps = core::fields::get(it.value(), "dependencies");
    // Turns the relation round: a record "acme/app" that depends on "acme/lib" is entered under
    // "acme/lib".
    if (deps && deps->is_object())
      for (auto d = deps->begin(); d != deps->end(); ++d) dependents_[d.key()].push_back(key);
  }
}

const json* RecordLookup::find(const std::string& key) const {
  auto it = position_.find(key);
  if (it == position_.end()) return nullptr;
  return order_[it->second].second;
}

// Completes a bare slug only when exactly one present package has it. With just "acme/tool"
// installed, "tool" gives "acme/tool"; with "beta/tool" beside it, the name comes back unchanged.
std::string RecordLookup::resolve_name(const std::string& name) const {
  if (position_.count(name) || name.find('/') != std::string::npos) return name;
  const std::string* only = nullptr;
  if (auto it = by_slug_.find(name); it != by_slug_.end()) {
    for (const std::string& key : it->second) {
      // swap_remove leaves by_slug_ and dependents_ as they were, so keys read from either must be
      // checked against position_ before use.
      if (!position_.count(key)) continue;
      if (only) return name;
      only = &key;
    }
  }
  return only ? *only : name;
}

std::vector<std::string> RecordLookup::dependents_of(const std::string& name) const {
  std::vector<std::string> out;
  if (auto it = dependents_.find(name); it != dependents_.end())
    for (const std::string& key : it->second)
      if (key != name && position_.count(key)) out.push_back(key);
  // Sorted by present position, because swap_remove may have moved records since the index was
  // built.
  std::sort(out.begin(), out.end(),
            [&](const std::string& a, const std::string& b) { return position_.at(a) < position_.at(b); });
  return out;
}

// Fills the gap with the last record instead of shifting the rest: removing b from a, b, c, d
// leaves a, d, c.
void RecordLookup::swap_remove(const std::string& key) {
  auto it = position_.find(key);
  if (it == position_.end()) return;
  const std::size_t i = it->second;
  position_.erase(it);
  // Skipped when the last record is the one removed; otherwise its key would return to position_,
  // pointing past the end.
  if (i + 1 != order_.size()) {
    order_[i] = std::move(order_.back());
    position_[order_[i].first] = i;
  }
  order_.pop_back();
}

// Copies the remaining records in their present order, including any moves made by swap_remove.
json RecordLookup::document() const {
  if (!installed_.is_object()) return installed_;
  json doc = json::object();
  for (const auto& [key, record] : order_) core::json_keys::append(doc, key, *record);
  return doc;
}

// Builds the whole index for one answer; a caller with several questions does better to keep a
// RecordLookup.
std::string resolve_installed_name(const json& installed, const std::string& name) {
  return RecordLookup(installed).resolve_name(name);
}

std::vector<std::string> dependents_of(const json& installed, const std::string& name) {
  return RecordLookup(installed).dependents_of(name);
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
      // A field the record lacks is listed as null, while dependencies is a count that falls back
      // to 0.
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

// Looks at direct dependents only, each reported as a pair of the dependent and the package asked
// about.
void why(const std::string& reference) {
  const json installed = core::state::load_installed();
  const std::string key = resolve_installed_name(installed, reference);
  if (!installed.is_object() || !installed.contains(key)) throw zido::Error(key + " is not installed");
  json dependents = json::array();
  for (auto it = installed.begin(); it != installed.end(); ++it)
    if (depends_on(it.value(), key)) dependents.push_back(json::array({it.key(), key}));
  json data = json::object();
  data["package"] = key;
  // Worded before dependents is moved into data below, since it needs the count.
  data["reason"] = dependents.empty() ? std::string("installed directly (no other installed package depends on it)")
                                      : "required by " + std::to_string(dependents.size()) +
                                            " installed package(s)";
  data["dependents"] = std::move(dependents);
  output::emit(data);
}

}  // namespace commands::pkg::install
