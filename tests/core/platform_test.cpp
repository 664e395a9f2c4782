/*
 * Gives lists of release assets to resolve_asset and compares the filename of the one picked for a
 * platform and an architecture. The lists are ordered so that a plain first match would give the
 * wrong answer, which shows that a closer match wins over an earlier place.
 */
#include <gtest/gtest.h>

#include "core/platform.hpp"

using json = nlohmann::ordered_json;

namespace {

std::string chosen(const json& assets, const char* platform, const char* arch) {
  auto a = core::platform::resolve_asset(assets, platform, arch);
  return a ? (*a)["filename"].get<std::string>() : "<none>";
}

}  // namespace

// any-any stands first and would win everywhere if the order of the list decided alone. For
// linux/arm64 both linux-any and any-arm64 are candidates, and the asset of the platform itself is
// preferred.
TEST(ReleaseAsset, PassesInOrder) {
  json assets = json::parse(R"([
    {"filename": "any-any", "platform": "any", "arch": "any"},
    {"filename": "linux-any", "platform": "linux", "arch": "any"},
    {"filename": "linux-x64", "platform": "linux", "arch": "x64"},
    {"filename": "darwin-universal", "platform": "darwin", "arch": "universal"},
    {"filename": "any-arm64", "platform": "any", "arch": "arm64"}
  ])");
  struct Case {
    const char* platform;
    const char* arch;
    const char* want;
  } cases[] = {
      {"linux", "x64", "linux-x64"},          // exact beats the earlier linux/any
      {"linux", "arm64", "linux-any"},        // any architecture
      {"darwin", "arm64", "darwin-universal"},
      {"windows", "x64", "any-any"},          // any platform, first listed
      {"Linux", "x64", "any-any"},            // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(assets, c.platform, c.arch), c.want) << c.platform << "/" << c.arch;
}

// An asset without either key counts as any/any, so it is a last resort even when listed first.
TEST(ReleaseAsset, MissingOrNonTextKeysReadAsAny) {
  json assets = json::parse(R"([
    {"filename": "no-keys"},
    {"filename": "linux-x64", "platform": "linux", "arch": "x64"}
  ])");
  EXPECT_EQ(chosen(assets, "linux", "x64"), "linux-x64");
  EXPECT_EQ(chosen(assets, "freebsd", "riscv"), "no-keys");
  // Asked for arch "any": an asset without arch matches in the exact pass.
  json linux_only = json::parse(R"([{"filename": "l", "platform": "linux", "arch": 5}])");
  EXPECT_EQ(chosen(linux_only, "linux", "any"), "l");
  json arm_any = json::parse(R"([{"filename": "a", "platform": "any", "arch": "arm64"}])");
  // Once the platform is "any" the architecture no longer counts: the arm64 asset is given for
  // x64.
  EXPECT_EQ(chosen(arm_any, "linux", "x64"), "a");
  EXPECT_EQ(chosen(json::array(), "linux", "x64"), "<none>");
  // An object in place of the list yields no asset and no exception.
  EXPECT_EQ(chosen(json::object(), "linux", "x64"), "<none>");
  // An asset that names another platform is never a fallback.
  json nothing = json::parse(R"([{"filename": "m", "platform": "darwin", "arch": "x64"}])");
  EXPECT_EQ(chosen(nothing, "linux", "x64"), "<none>");
}
