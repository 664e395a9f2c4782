#include "core/text_hash.hpp"

#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace core::text_hash {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

std::uint64_t load_le(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// SipHash-c-d as its authors describe it: four words of state from the key,
// each 8-byte word of the message mixed in with `c` rounds, the last word
// holding the remaining bytes and the length's low byte, then `d` rounds.
class Sip {
 public:
  explicit Sip(const Key& key)
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}

  void word(std::uint64_t m) {
    v3_ ^= m;
    round();
    round();
    v0_ ^= m;
  }

  // The whole words of `text`, then its tail with the length of everything
  // mixed in (`before` bytes came first).
  std::uint64_t finish(std::string_view text, std::uint64_t before) {
    const std::size_t whole = text.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) word(load_le(text.data() + i));
    std::uint64_t last = (before + text.size()) << 56;
    for (std::size_t i = whole; i < text.size(); ++i)
      last |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i - whole));
    word(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

// A key for when the system's random source gives none (a kernel without
// getrandom, a sandbox that forbids it, a pool not yet ready): derived from
// the 16 random bytes the kernel gave this process when it started (which
// the C library also guards the stack with, so they are hashed, never used
// as they are), with the time and addresses that differ from run to run.
Key derived_key() noexcept {
  Key base{0x0123456789abcdefull, 0xfedcba9876543210ull};
  if (const auto at_random = ::getauxval(AT_RANDOM)) std::memcpy(&base, reinterpret_cast<const void*>(at_random), 16);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t words[] = {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec),
                                 static_cast<std::uint64_t>(::getpid()), reinterpret_cast<std::uintptr_t>(&now),
                                 reinterpret_cast<std::uintptr_t>(&derived_key)};
  const std::string_view text(reinterpret_cast<const char*>(words), sizeof words);
  return {siphash24(base, 0, text), siphash24(base, 1, text)};
}

ssize_t system_random(void* buffer, std::size_t length, unsigned flags) { return ::getrandom(buffer, length, flags); }

}  // namespace

std::uint64_t siphash24(const Key& key, std::string_view text) noexcept { return Sip(key).finish(text, 0); }

std::uint64_t siphash24(const Key& key, std::uint64_t tag, std::string_view text) noexcept {
  Sip sip(key);
  sip.word(tag);
  return sip.finish(text, 8);
}

const Key& process_key() noexcept {
  static const Key key = detail::key_from(&system_random);
  return key;
}

namespace detail {

Key key_from(RandomSource source) noexcept {
  const int saved_errno = errno;
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // Never waits: a pool not ready yet (early in boot) is no reason to hang.
    const ssize_t n = source(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  Key key;
  if (got == sizeof bytes) {
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
  } else {
    key = derived_key();
  }
  errno = saved_errno;
  return key;
}

}  // namespace detail

}  // namespace core::text_hash
