/*
 * Folds the platform and arch words people type onto the canonical tags, comparing them trimmed
 * and lower-cased. normalize_platform goes through split_platform and refuses any arch half;
 * split_platform passes that half to normalize_arch, so a bad arch after the dash throws just as a
 * bare one does.
 */
#include "commands/release/platform.hpp"

#include "core/text.hpp"
#include "util/error.hpp"

namespace commands::release {

namespace {

// Unicode white space trimmed at both ends, then full Unicode lower-casing.
std::string fold(const std::string& text) { return core::text::unicode_lower(core::text::trim(text)); }

}  // namespace

std::string normalize_arch(const std::string& text) {
  std::string word = fold(text);
  if (word == "x64" || word == "amd64" || word == "x86_64" || word == "x86-64") return "x64";
  if (word == "arm64" || word == "aarch64") return "arm64";
  if (word == "universal") return "universal";
  if (word == "any") return "any";
  throw zido::Error("invalid arch '" + word + "': use x64 | arm64 | universal | any");
}

std::pair<std::string, std::optional<std::string>> split_platform(const std::string& text) {
  std::string folded = fold(text);
  std::string os_part = folded;
  std::optional<std::string> arch_part;
  // Only the first dash splits: "linux-x86-64" gives "linux" and "x86-64", which becomes x64.
  // "linux-" leaves an empty arch part, which normalize_arch refuses.
  if (auto dash = folded.find('-'); dash != std::string::npos) {
    os_part = folded.substr(0, dash);
    arch_part = folded.substr(dash + 1);
  }

  std::string os;
  // "any" must match whole, while the systems match by prefix, so "windows11" becomes windows but
  // "anything" throws.
  if (os_part == "any") {
    os = "any";
  } else if (os_part.starts_with("linux")) {
    os = "linux";
  } else if (os_part.starts_with("mac") || os_part.starts_with("darwin") || os_part.starts_with("osx")) {
    os = "macos";
  } else if (os_part.starts_with("win")) {
    os = "windows";
  } else {
    throw zido::Error("invalid platform '" + text + "': use any | windows | macos | linux");
  }

  if (!arch_part) return {os, std::nullopt};
  return {os, normalize_arch(*arch_part)};
}

std::string normalize_platform(const std::string& text) {
  auto [os, arch] = split_platform(text);
  // Even "linux-any" is refused here, since "any" after the dash counts as an arch.
  if (arch) {
    throw zido::Error("'" + text + "' names an arch (" + *arch +
                      ") but this flag sets only the platform axis: pass --platform " + os +
                      " and set the arch separately");
  }
  return os;
}

}  // namespace commands::release
