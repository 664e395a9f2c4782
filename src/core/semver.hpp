#pragma once
// Semantic version texts: parsing, precedence and the bump of `pkg version`.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre;  // without the hyphen; the build part is dropped
};

// Nothing when the text (trimmed of white space) is not a valid version.
std::optional<Version> parse(std::string_view text);

// Version precedence; byte order of the untrimmed texts when either side is
// not a valid version.
std::strong_ordering cmp(std::string_view a, std::string_view b);

// Precedence of two pre-release texts (dot-separated identifiers).
std::strong_ordering cmp_prerelease(std::string_view a, std::string_view b);

// The next version for a bump kind (patch, minor, major, premajor, preminor,
// prepatch, prerelease) or an explicit version given as the kind. Throws
// zido::Error for an invalid current version or an unknown kind.
std::string bump(const std::string& current, const std::string& kind);

}  // namespace core::semver
