// The hash of text keys from outside: SipHash-2-4 as published, under a key
// drawn once per process, which spreads names that all share one value of
// the standard library's hash.
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_hash.hpp"
#include "support/colliding_names.hpp"

namespace th = core::text_hash;

namespace {

// The published test key: bytes 00 01 ... 0f.
const th::Key kVectorKey{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

std::string bytes_up_to(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

}  // namespace

TEST(TextHash, IsSipHash24AsPublished) {
  // From the authors' paper (a 15-byte message) and their reference vectors.
  EXPECT_EQ(th::siphash24(kVectorKey, bytes_up_to(15)), 0xa129ca6149be45e5ull);
  EXPECT_EQ(th::siphash24(kVectorKey, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(th::siphash24(kVectorKey, bytes_up_to(8)), 0x93f5f5799a932462ull);
  // A tag is eight bytes in front of the text.
  const std::string both = bytes_up_to(23);
  std::uint64_t tag;
  std::memcpy(&tag, both.data(), 8);
  EXPECT_EQ(th::siphash24(kVectorKey, tag, std::string_view(both).substr(8)), th::siphash24(kVectorKey, both));
  EXPECT_NE(th::of(1, "name"), th::of(2, "name"));
}

// Names computed to share one std::hash value fill one bucket of a standard
// table (each insertion compares with all before it); the process's hash
// spreads them as it would any names.
TEST(TextHash, SpreadsNamesOfOneStandardHashValue) {
  const auto names = testsupport::names_of_one_std_hash(1000);
  std::unordered_set<std::size_t> standard;
  for (const auto& n : names) standard.insert(std::hash<std::string_view>{}(n));
  ASSERT_EQ(standard.size(), 1u) << "the names were computed for another standard library's hash";

  th::Set set(names.begin(), names.end());
  ASSERT_EQ(set.size(), names.size());
  std::size_t longest = 0;
  for (std::size_t b = 0; b < set.bucket_count(); ++b) longest = std::max(longest, set.bucket_size(b));
  EXPECT_LE(longest, 12u);
  EXPECT_TRUE(set.contains(std::string_view(names[7])));  // found by a view, no copy made
}

TEST(TextHash, AKeyIsAlwaysDrawnAndNeverFixed) {
  static std::vector<int> script;  // what each call of the fake source does: >0 gives that many bytes, <0 fails
  static int errno_set;
  const auto fake = [](void* buffer, std::size_t length, unsigned) -> ssize_t {
    const int step = script.empty() ? -ENOSYS : script.front();
    if (!script.empty()) script.erase(script.begin());
    if (step < 0) {
      errno = -step;
      return -1;
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(step), length);
    std::memset(buffer, 0xab, n);
    return static_cast<ssize_t>(n);
  };
  const th::Key from_source{0xababababababababull, 0xababababababababull};
  struct Case {
    std::vector<int> steps;
    bool from_source;
  };
  const Case cases[] = {
      {{16}, true},
      {{-EINTR, 16}, true},        // a signal cut the call short
      {{5, 11}, true},             // fewer bytes than asked
      {{-ENOSYS}, false},          // no getrandom in the kernel
      {{-EAGAIN}, false},          // the pool is not ready: never waited for
      {{-EPERM}, false},           // a sandbox's filter
      {{8, 0}, false},             // gives up half-way
  };
  for (const auto& c : cases) {
    script = c.steps;
    errno = errno_set = 1234;
    const th::Key key = th::detail::key_from(+fake);
    EXPECT_EQ(errno, errno_set);
    if (c.from_source) {
      EXPECT_EQ(key, from_source);
    } else {
      EXPECT_NE(key, from_source);
      EXPECT_NE(key, th::Key{});
    }
  }
  EXPECT_EQ(&th::process_key(), &th::process_key());
}
