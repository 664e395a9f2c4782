#pragma once
// The hash of every hash map or set keyed by text that comes from outside the
// program (an archive, a registry's answer, a journal, a user's file). The
// standard library's string hash has a fixed seed and steps that can be
// undone, so any number of names with one hash value can be computed, and a
// table holding them costs the square of their number. This one is SipHash-2-4
// under a key drawn at random once per process: without the key, nobody can
// tell which texts share a bucket.
//
// Hashing asks for no memory and never fails: when the system's random
// source cannot give a key, one is derived from the random bytes the kernel
// hands every new process, and the clock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace core::text_hash {

struct Key {
  std::uint64_t k0 = 0, k1 = 0;
  bool operator==(const Key&) const = default;
};

// SipHash-2-4 of `text` under `key`.
std::uint64_t siphash24(const Key& key, std::string_view text) noexcept;
// The same of the eight bytes of `tag` (least significant first) followed
// by `text`: a text filed under a number, such as a name in a directory.
std::uint64_t siphash24(const Key& key, std::uint64_t tag, std::string_view text) noexcept;

// The process's key, drawn on first use.
const Key& process_key() noexcept;

inline std::uint64_t of(std::string_view text) noexcept { return siphash24(process_key(), text); }
inline std::uint64_t of(std::uint64_t tag, std::string_view text) noexcept {
  return siphash24(process_key(), tag, text);
}

// The hasher of the containers below; it finds a std::string key by a
// std::string_view or a C string too. Its call is not declared noexcept
// (though it throws nothing), so that the standard library keeps each key's
// hash beside it: growing a table then never hashes a key again.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return static_cast<std::size_t>(of(text)); }
};

template <typename Value>
using Map = std::unordered_map<std::string, Value, Hash, std::equal_to<>>;
using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
// Keyed by views of texts that the caller keeps alive.
template <typename Value>
using ViewMap = std::unordered_map<std::string_view, Value, Hash>;
using ViewSet = std::unordered_set<std::string_view, Hash>;

namespace detail {
// Reads random bytes as getrandom(2) does (buffer, length, flags).
using RandomSource = ssize_t (*)(void*, std::size_t, unsigned);
// The key from `source`: its bytes when it gives all of them (a call cut
// short by a signal, or giving fewer, is asked again); otherwise a key
// derived without it. Leaves errno as it was.
Key key_from(RandomSource source) noexcept;
}  // namespace detail

}  // namespace core::text_hash
