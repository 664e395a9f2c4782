#pragma once
// Members of a large ordered JSON object found by their key in constant
// time. The ordered object itself finds a key by comparing it with each
// member in turn, so a command that looks up, files or removes every one of
// many members through it takes time that grows with the square (or, where
// each removal rebuilds the object, the cube) of their number.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text_hash.hpp"

namespace core::json_keys {

using json = nlohmann::ordered_json;

// An index of the keys of one object, which changes the object through it.
// While the index is in use, change the object only through it: a change
// made behind its back that leaves as many members as it knows of is not
// seen. One that changes their number, or turns the value into something
// else, is: the index is made afresh from the object at the next call. A
// value that is not an object is left alone: nothing is found in it, and
// nothing is filed in it or removed from it.
class Keys {
 public:
  explicit Keys(json& object);

  const json* find(const std::string& key) const;
  json* find(const std::string& key);
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  // Where the member stands in the object (0 first); size() when it is not
  // there.
  std::size_t position(const std::string& key) const;
  std::size_t size() const;

  // The value under `key` becomes `value`: in the member's place when the key
  // is there, as a new last member otherwise.
  void put(const std::string& key, json value);
  // Removes the member: the last member moves into its place. False when the
  // key is not there.
  bool swap_remove(const std::string& key);

 private:
  // The index in step with the object: made afresh when the object is not
  // the one it was made from.
  void sync() const;
  // Where `key` stands; none when it is not there.
  std::optional<std::size_t> at(const std::string& key) const;

  json* object_;
  mutable text_hash::Map<std::size_t> at_;
  // The number of members the index holds; none while the value is not an
  // object.
  mutable std::optional<std::size_t> indexed_;
};

// One member appended without looking for its key first: for building an
// object from keys known to be distinct (those of another object).
void append(json& object, std::string key, json value);

// Removes one member as Keys::swap_remove does, finding it by a single
// pass; for a lone removal, where an index would cost more than it saves.
bool swap_remove(json& object, const std::string& key);

}  // namespace core::json_keys
