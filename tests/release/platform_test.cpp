// Platform and arch words: every typed form maps onto one canonical word or
// is refused with a message that lists the accepted ones.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/release/platform.hpp"
#include "util/error.hpp"

using commands::release::normalize_arch;
using commands::release::normalize_platform;
using commands::release::split_platform;

namespace {

// Checks the functions that reduce typed platform and arch words to canonical ones. Accepted forms
// are compared with the returned word, and refused forms go through this helper, which runs a
// callable and turns the error it throws into its display text. split_platform() divides a word
// into a system and an optional arch, the arch part obeying the same rules as normalize_arch(),
// while normalize_platform() accepts a system alone.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const zido::Error& e) {
    return e.display();
  }
  // Returned when nothing was thrown, so a comparison with an expected message fails with a
  // readable difference.
  return "(no error)";
}

const std::string kArchWords = ": use x64 | arm64 | universal | any";
const std::string kPlatformWords = ": use any | windows | macos | linux";

}  // namespace

TEST(ArchWords, AcceptedForms) {
  struct Case {
    const char* typed;
    const char* word;
  };
  // Outer blanks are trimmed and case is folded before the lookup: " AMD64 " becomes "amd64" and
  // then "x64". The blanks include the non-breaking space U+00A0 and the em space U+2003, so an
  // ASCII-only trim would fail here.
  for (Case c : {Case{"x64", "x64"}, Case{" AMD64 ", "x64"}, Case{"x86_64", "x64"}, Case{"x86-64", "x64"},
                 Case{"Aarch64", "arm64"}, Case{"arm64", "arm64"}, Case{"Universal", "universal"},
                 Case{"\u00a0any\u2003", "any"}, Case{"\tANY\n", "any"}}) {
    EXPECT_EQ(normalize_arch(c.typed), c.word) << c.typed;
  }
}

TEST(ArchWords, RefusedFormsNameTheFoldedWord) {
  struct Case {
    const char* typed;
    const char* shown;
  };
  // The message shows the word after trimming and folding, so "  I386 " is reported as 'i386'. A
  // known word with a tail, such as "x64le", is not accepted.
  for (Case c : {Case{"", ""}, Case{"  I386 ", "i386"}, Case{"x86", "x86"}, Case{"i686", "i686"},
                 Case{"armv7", "armv7"}, Case{"arm", "arm"}, Case{"x64le", "x64le"}}) {
    EXPECT_EQ(error_of([&] { normalize_arch(c.typed); }), "invalid arch '" + std::string(c.shown) + "'" + kArchWords)
        << c.typed;
  }
}

TEST(PlatformWords, SplitIntoOsAndArch) {
  struct Case {
    const char* typed;
    const char* os;
    std::optional<std::string> arch;
  };
  // The split is at the first dash: "linux-x86-64" leaves "x86-64", which maps to x64. "linuxmint"
  // counts as linux, though "anything" does not count as any.
  for (const Case& c : {Case{"Linux", "linux", std::nullopt}, Case{"linuxmint", "linux", std::nullopt},
                        Case{"macOS-ARM64", "macos", "arm64"}, Case{"darwin-x86_64", "macos", "x64"},
                        Case{"osx", "macos", std::nullopt}, Case{"mac", "macos", std::nullopt},
                        Case{"win32", "windows", std::nullopt}, Case{"windows", "windows", std::nullopt},
                        Case{"linux-x86-64", "linux", "x64"}, Case{"any-x64", "any", "x64"},
                        Case{" Any ", "any", std::nullopt}}) {
    auto [os, arch] = split_platform(c.typed);
    EXPECT_EQ(os, c.os) << c.typed;
    EXPECT_EQ(arch, c.arch) << c.typed;
  }
}

TEST(PlatformWords, RefusedPlatformsAreNamedAsTyped) {
  // Unlike arch errors, these repeat the input with its blanks and case. In "freebsd-foo" both
  // parts are wrong and the platform is the one reported.
  for (const char* typed : {"anything", "-x64", " FreeBSD ", "", "solaris-x64", "freebsd-foo"}) {
    EXPECT_EQ(error_of([&] { split_platform(typed); }),
              "invalid platform '" + std::string(typed) + "'" + kPlatformWords)
        << typed;
  }
}

TEST(PlatformWords, ArchPartGoesThroughTheArchRules) {
  // A trailing dash means an empty arch, which is an error, whereas "linux" without a dash has no
  // arch at all.
  EXPECT_EQ(error_of([] { split_platform("linux-"); }), "invalid arch ''" + kArchWords);
  EXPECT_EQ(error_of([] { split_platform("linux- FOO"); }), "invalid arch 'foo'" + kArchWords);
}

TEST(PlatformWords, PlatformAxisOnly) {
  EXPECT_EQ(normalize_platform("linux"), "linux");
  EXPECT_EQ(normalize_platform("any"), "any");
  EXPECT_EQ(normalize_platform("Windows"), "windows");
  // The message quotes the word as typed but suggests the canonical "linux".
  EXPECT_EQ(error_of([] { normalize_platform("Linux-x64"); }),
            "'Linux-x64' names an arch (x64) but this flag sets only the platform axis: pass --platform linux and "
            "set the arch separately");
  // An arch part that is itself wrong reports the arch, not the axis.
  EXPECT_EQ(error_of([] { normalize_platform("linux-foo"); }), "invalid arch 'foo'" + kArchWords);
}
