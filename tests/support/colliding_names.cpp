#include "support/colliding_names.hpp"

#include <cstring>
#include <unordered_set>

namespace testsupport {

namespace {

// libstdc++'s _Hash_bytes for 8-byte words: hash = seed ^ (len * mul), then
// for each word w: hash = (hash ^ D(w)) * mul, with D(w) = mix(w * mul) * mul
// and mix(v) = v ^ (v >> 47); the end steps are a bijection. Every step is
// invertible, so for any first word there is a second that brings a 16-byte
// name to a chosen state.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse: 47 > 32

constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;  // Newton's iteration doubles the good bits each time
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

std::uint64_t word_in(std::uint64_t w) { return mix(w * kMul) * kMul; }
std::uint64_t word_out(std::uint64_t d) { return mix(d * kMulInverse) * kMulInverse; }

bool fits(unsigned char c) { return c > 0x20 && c < 0x7f && c != '/'; }

// Printable bytes from a counter, in base 93 (the bytes `fits` takes).
std::uint64_t printable_word(std::uint64_t n) {
  static const std::string digits = [] {
    std::string d;
    for (int c = 0x21; c < 0x7f; ++c)
      if (fits(static_cast<unsigned char>(c))) d += static_cast<char>(c);
    return d;
  }();
  unsigned char bytes[8];
  for (auto& b : bytes) {
    b = static_cast<unsigned char>(digits[n % digits.size()]);
    n /= digits.size();
  }
  std::uint64_t w;
  std::memcpy(&w, bytes, 8);
  return w;
}

}  // namespace

std::vector<std::string> names_of_one_std_hash(std::size_t count) {
  const std::uint64_t start = kSeed ^ (16 * kMul);
  const std::uint64_t target = 0x5eed5eed5eed5eedull;  // the state after both words
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t n = 0; names.size() < count; ++n) {
    const std::uint64_t first = printable_word(n);
    const std::uint64_t after_first = (start ^ word_in(first)) * kMul;
    const std::uint64_t second = word_out((target * kMulInverse) ^ after_first);
    unsigned char bytes[16];
    std::memcpy(bytes, &first, 8);
    std::memcpy(bytes + 8, &second, 8);
    bool printable = true;
    for (unsigned char b : bytes) printable = printable && fits(b);
    if (printable) names.emplace_back(reinterpret_cast<const char*>(bytes), 16);
  }
  return names;
}

std::vector<std::string> random_names(std::size_t count, std::uint64_t seed) {
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    std::string name(16, ' ');
    for (auto& c : name) {
      do c = static_cast<char>(0x21 + next() % 94);
      while (!fits(static_cast<unsigned char>(c)));
    }
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace testsupport
