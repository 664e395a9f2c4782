/*
 * Checks how versions are parsed, ordered and bumped, mostly through tables of texts and results.
 * Major, minor and patch have to fit in 64 bits, while numbers inside a prerelease have no such
 * limit, neither when compared nor when incremented. Comparing accepts any text and falls back to
 * byte order, whereas bumping throws on a current version that does not parse.
 */
#include <gtest/gtest.h>

#include "core/semver.hpp"
#include "helpers.hpp"

namespace sv = core::semver;
using coretest::error_of;

namespace {

// Gives a printable sign for an ordering, so that a failure shows "<" rather than raw bytes. Each
// sign is one literal in this function, so equal orderings return the same pointer.
const char* name(std::strong_ordering o) {
  return o == std::strong_ordering::less ? "<" : o == std::strong_ordering::greater ? ">" : "=";
}

}  // namespace

// 18446744073709551615 is the largest unsigned 64-bit value; one more is refused in each of the
// three positions. Whitespace around the version is dropped, Unicode spaces included, but not
// inside it. The em space is a literal of its own because a hex escape would otherwise take the
// digit 1 after it as part of itself.
TEST(Semver, ParseAcceptsAndRejects) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.3", true},
      {" 1.2.3 ", true},
      {"\t1.2.3\n", true},
      {"\xE2\x80\x83" "1.2.3\xC2\xA0", true},  // em space and no-break space
      {"1.2.3-rc.1+build.5", true},
      {"01.002.0003", true},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2", false},
      {"v1.2.3", false},
      {"1.2.3.4", false},
      {"1.2.3-a_b", false},
      {"1.2.3\n4", false},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"0.18446744073709551616.0", false},
      {"0.0.18446744073709551616", false},
      {"\xD9\xA1.2.3", false},  // Arabic-Indic digit one: a \d, but not ASCII
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::parse(c.text).has_value(), c.valid) << c.text;
}

TEST(Semver, ParseFields) {
  auto v = sv::parse(" 10.20.30-rc.1+meta ");
  // Has to stop the test on failure, as the lines after it dereference v.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, "rc.1");
  // A build part alone leaves the prerelease unset, and above it is not carried into "rc.1"
  // either.
  EXPECT_FALSE(sv::parse("1.2.3+meta")->pre);
}

// Numbers compare by value, so 2.0.0 is below 10.0.0, but with a "v" in front neither text parses
// and the byte '2' puts v2.0.0 above v10.0.0. The byte order uses the untrimmed text: the space in
// " 1.0.0" sorts before the '1' of "1.0.0x".
TEST(Semver, Compare) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  } cases[] = {
      {" 1.2.3 ", "1.2.3", std::strong_ordering::equal},
      {"1.2.3+a", "1.2.3+b", std::strong_ordering::equal},
      {"1.2.3-a+b", "1.2.3-a", std::strong_ordering::equal},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-alpha.beta", "1.0.0-beta.2", std::strong_ordering::less},
      {"1.0.0-beta.2", "1.0.0-beta.11", std::strong_ordering::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0", std::strong_ordering::less},
      {"1.0.0-01", "1.0.0-1", std::strong_ordering::equal},
      {"2.0.0", "10.0.0", std::strong_ordering::less},
      {"1.10.0", "1.9.9", std::strong_ordering::greater},
      {"1.0.10", "1.0.9", std::strong_ordering::greater},
      {"18446744073709551615.0.0", "1.0.0", std::strong_ordering::greater},
      // Either side invalid: byte order of the texts as given.
      {"10.0.0", "garbage", std::strong_ordering::less},
      {"v2.0.0", "v10.0.0", std::strong_ordering::greater},
      {" 1.0.0", "1.0.0x", std::strong_ordering::less},
      {"abc", "abcd", std::strong_ordering::less},
  };
  // Each pair is compared both ways; 0 <=> want turns less into greater and leaves equal alone.
  // Comparing the pointers from name is enough here, since both sides come from the same literals.
  for (const auto& c : cases) {
    EXPECT_EQ(name(sv::cmp(c.a, c.b)), name(c.want)) << c.a << " vs " << c.b;
    // And the mirror image.
    EXPECT_EQ(name(sv::cmp(c.b, c.a)), name(0 <=> c.want)) << c.b << " vs " << c.a;
  }
}

// These are bare prerelease parts, without the hyphen. 99999999999999999999 has 20 digits and is
// below the 21-digit number beside it by length alone. Leading zeros go before the lengths are
// compared, so "000123456789012345678901" equals the same number without them.
TEST(Semver, ComparePrerelease) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"a", "a.", "<"},             // the empty last identifier is one more
      {"a.", "a.0", "="},           // the empty identifier is numeric, worth 0
      {"1", "a", "<"},              // numeric before alphanumeric
      // Numbers compare by value at any length: digits without leading
      // zeros, then digit by digit.
      {"rc.5", "rc.9223372036854775808", "<"},
      {"rc.9223372036854775807", "rc.9223372036854775808", "<"},
      {"99999999999999999999", "0", ">"},
      {"99999999999999999999", "100000000000000000000", "<"},
      {"000123456789012345678901", "123456789012345678901", "="},
      {"123456789012345678902", "123456789012345678901", ">"},
      {"00", "", "="},
      {"B", "a", "<"},              // bytes, so capitals first
      {"rc.1.x", "rc.1", ">"},
      {"", "", "="},
  };
  // Compares contents, not pointers: want is a literal of the table, which need not share its
  // address with the one name returns.
  for (const auto& c : cases) EXPECT_STREQ(name(sv::cmp_prerelease(c.a, c.b)), c.want) << c.a << " vs " << c.b;
}

// A patch bump from 1.2.3-rc.1 gives 1.2.4, not 1.2.3: the prerelease is dropped and the number
// still rises. The prerelease kind adds one to a numeric last identifier and otherwise appends
// ".0", so rc.9 becomes rc.10 and beta becomes beta.0. From a release it raises the patch and
// starts at beta.0. An empty last identifier counts as 0 in comparisons but is not incremented:
// "a." becomes "a..0".
TEST(Semver, Bump) {
  struct Case {
    const char* current;
    const char* kind;
    const char* want;
  } cases[] = {
      {"1.2.3-rc.1", "patch", "1.2.4"},        {"1.2.3", "patch", "1.2.4"},
      {"1.2.3-rc.1", "minor", "1.3.0"},        {"1.2.3-rc.1", "major", "2.0.0"},
      {"1.2.3-rc.1", "premajor", "2.0.0-beta.0"}, {"1.2.3", "preminor", "1.3.0-beta.0"},
      {"1.2.3", "prepatch", "1.2.4-beta.0"},   {"1.2.3-rc.1", "prerelease", "1.2.3-rc.2"},
      {"1.2.3", "prerelease", "1.2.4-beta.0"}, {"1.2.3-beta", "prerelease", "1.2.3-beta.0"},
      {"1.2.3-beta.0", "prerelease", "1.2.3-beta.1"}, {"1.2.3-rc.9", "prerelease", "1.2.3-rc.10"},
      {"1.2.3-rc.007", "prerelease", "1.2.3-rc.8"}, {"1.2.3-a.", "prerelease", "1.2.3-a..0"},
      {"1.2.3-x.99999999999999999999", "prerelease", "1.2.3-x.100000000000000000000"},
      {"1.2.3-x.18446744073709551615", "prerelease", "1.2.3-x.18446744073709551616"},
      {"1.2.3-x.000", "prerelease", "1.2.3-x.1"},
      {"1.2.3+build.7", "patch", "1.2.4"},     {" 1.2.3 ", "minor", "1.3.0"},
      // An explicit version is returned as typed, build part included.
      {"1.2.3", "2.0.0-rc.1+build.5", "2.0.0-rc.1+build.5"}, {"1.2.3", "0.0.1", "0.0.1"},
      {"1.2.3", " 3.0.0 ", " 3.0.0 "},
  };
  // An explicit version comes back byte for byte, so " 3.0.0 " keeps its spaces even though
  // parsing would ignore them.
  for (const auto& c : cases) EXPECT_EQ(sv::bump(c.current, c.kind), c.want) << c.current << " " << c.kind;
}

TEST(Semver, BumpErrors) {
  // Kinds are case-sensitive: "Patch" is neither a known kind nor a version, and the message
  // quotes it as given.
  EXPECT_EQ(error_of([] { sv::bump("1.2.3", "Patch"); }),
            "unknown version bump kind: 'Patch'. Use patch/minor/major/premajor/preminor/prepatch/prerelease or an "
            "explicit semver like 1.2.3.");
  // The kind is a good one here, so the error can only be about the current version.
  EXPECT_EQ(error_of([] { sv::bump("1.2", "patch"); }), "current version '1.2' is not valid semver");
  // The current version is checked first, whatever the kind.
  EXPECT_EQ(error_of([] { sv::bump(" v1 ", "2.0.0"); }), "current version ' v1 ' is not valid semver");
  // A number at the top of the 64-bit range cannot be incremented.
  EXPECT_NE(error_of([] { sv::bump("1.2.18446744073709551615", "patch"); }), "<no error>");
}
