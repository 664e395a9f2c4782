#pragma once
// Names that flood a hash table keyed by the standard library's string hash
// (libstdc++'s, 64 bits): its seed is fixed and each of its steps can be
// undone, so names of one hash value can be computed at will.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// `count` distinct names of 16 printable bytes (no "/"), all with the one
// std::hash<std::string_view> value; the same names on every run.
std::vector<std::string> names_of_one_std_hash(std::size_t count);

// `count` distinct names of 16 printable bytes (no "/") from `seed`.
std::vector<std::string> random_names(std::size_t count, std::uint64_t seed);

}  // namespace testsupport
