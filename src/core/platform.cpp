/*
 * Picks a release asset in passes over the list, from the closest fit to the loosest; within a
 * pass the earliest entry wins, and the caller gets a copy.
 */
#include "core/platform.hpp"

namespace core::platform {

namespace {

std::string_view field(const json& asset, const char* key) {
  if (asset.is_object()) {
    auto it = asset.find(key);
    if (it != asset.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return "any";
}

}  // namespace

std::optional<ReleaseAsset> resolve_asset(const std::vector<json>& assets, std::string_view platform,
                                          std::string_view arch) {
  for (const auto& a : assets)
    if (field(a, "platform") == platform && field(a, "arch") == arch) return a;
  // A separate loop, so that an exact match late in the list still beats a universal one before
  // it.
  for (const auto& a : assets) {
    auto ar = field(a, "arch");
    if (field(a, "platform") == platform && (ar == "any" || ar == "universal")) return a;
  }
  // The architecture is not compared here; an asset naming neither field also lands in this pass.
  for (const auto& a : assets)
    if (field(a, "platform") == "any") return a;
  return std::nullopt;
}

std::optional<ReleaseAsset> resolve_asset(const json& assets, std::string_view platform, std::string_view arch) {
  if (!assets.is_array()) return std::nullopt;
  std::vector<json> list(assets.begin(), assets.end());
  return resolve_asset(list, platform, arch);
}

}  // namespace core::platform
