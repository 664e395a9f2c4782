#include "core/json_keys.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include "core/json_read.hpp"

namespace core::json_keys {

namespace {

using Members = json::object_t::Container;

Members& members_of(json& object) { return static_cast<Members&>(object.get_ref<json::object_t&>()); }

// The last member takes the place of the one at `i`, which goes; gives the
// key that moved (none when `i` was the last).
const std::string* move_last_into(Members& members, std::size_t i) {
  const std::size_t last = members.size() - 1;
  const std::string* moved = nullptr;
  if (i != last) {
    // A member's key is constant, so the member is made anew in place.
    std::string key = members[last].first;
    json value = std::move(members[last].second);
    std::destroy_at(&members[i]);
    std::construct_at(&members[i], std::move(key), std::move(value));
    moved = &members[i].first;
  }
  members.pop_back();
  return moved;
}

// Room for one more member. The array's own growth copies every member (a
// member's key is constant, so it cannot be moved) and then destroys the
// old ones, and the JSON library's destructor asks for memory: memory
// running out there would end the process. Here each value is moved, which
// asks for nothing, and only the keys are copied; should a copy fail, the
// values go back where they were.
void make_room(Members& members) {
  if (members.size() < members.capacity()) return;
  Members bigger;
  bigger.reserve(members.empty() ? 4 : 2 * members.size());
  try {
    for (auto& member : members)
      bigger.emplace_back(std::piecewise_construct, std::forward_as_tuple(member.first),
                          std::forward_as_tuple(std::move(member.second)));
  } catch (...) {
    for (std::size_t i = 0; i < bigger.size(); ++i) members[i].second.swap(bigger[i].second);
    throw;
  }
  members.swap(bigger);
}

}  // namespace

Keys::Keys(json& object) : object_(&object) { sync(); }

void Keys::sync() const {
  if (!object_->is_object()) {
    at_.clear();
    indexed_.reset();
    return;
  }
  const Members& members = members_of(*object_);
  if (indexed_ == members.size()) return;
  at_.clear();
  at_.reserve(members.size());
  // The first of repeated keys, as the object's own lookup finds.
  for (std::size_t i = 0; i < members.size(); ++i) at_.try_emplace(members[i].first, i);
  indexed_ = members.size();
}

std::optional<std::size_t> Keys::at(const std::string& key) const {
  sync();
  auto it = at_.find(key);
  if (it == at_.end()) return std::nullopt;
  // A member moved behind the index's back: made afresh.
  if (members_of(*object_)[it->second].first != key) {
    indexed_.reset();
    sync();
    it = at_.find(key);
    if (it == at_.end()) return std::nullopt;
  }
  return it->second;
}

const json* Keys::find(const std::string& key) const {
  auto i = at(key);
  return i ? &members_of(*object_)[*i].second : nullptr;
}

json* Keys::find(const std::string& key) {
  auto i = at(key);
  return i ? &members_of(*object_)[*i].second : nullptr;
}

std::size_t Keys::position(const std::string& key) const { return at(key).value_or(size()); }

std::size_t Keys::size() const { return object_->is_object() ? object_->size() : 0; }

void Keys::put(const std::string& key, json value) {
  // Whatever stops the filing, the value goes without asking for memory:
  // the library's destructor would ask for some.
  try {
    const std::optional<std::size_t> found = at(key);
    if (!indexed_) {
      json_read::discard(value);
      return;
    }
    Members& members = members_of(*object_);
    if (found) {
      members[*found].second.swap(value);  // the value it replaces goes
      json_read::discard(value);
      return;
    }
    make_room(members);
    // The member first: an index entry must never point past the members.
    members.emplace_back(key, std::move(value));
  } catch (...) {
    json_read::discard(value);
    throw;
  }
  Members& members = members_of(*object_);
  try {
    at_.emplace(key, members.size() - 1);
  } catch (...) {
    json_read::discard(members.back().second);
    members.pop_back();
    throw;
  }
  ++*indexed_;
}

bool Keys::swap_remove(const std::string& key) {
  const std::optional<std::size_t> found = at(key);
  if (!found) return false;
  const std::size_t i = *found;
  at_.erase(key);
  if (const std::string* moved = move_last_into(members_of(*object_), i)) at_[*moved] = i;
  --*indexed_;
  return true;
}

void append(json& object, std::string key, json value) {
  if (object.is_null()) object = json::object();
  if (!object.is_object()) return;
  Members& members = members_of(object);
  make_room(members);
  members.emplace_back(std::move(key), std::move(value));
}

bool swap_remove(json& object, const std::string& key) {
  if (!object.is_object()) return false;
  Members& members = members_of(object);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    move_last_into(members, i);
    return true;
  }
  return false;
}

}  // namespace core::json_keys
