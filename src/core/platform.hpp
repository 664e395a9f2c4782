#pragma once
// Choosing the one release asset that fits a platform and architecture.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::platform {

using json = nlohmann::ordered_json;

// A release asset as the registry lists it: "filename", "platform", "arch",
// "download_url", "sha256". Only "platform" and "arch" are read here; a
// missing or non-text value reads as "any".
using ReleaseAsset = json;

// First exact platform+arch match, else the platform with arch "any" or
// "universal", else platform "any"; nothing when none fits.
std::optional<ReleaseAsset> resolve_asset(const std::vector<json>& assets, std::string_view platform,
                                          std::string_view arch);
// The same over a JSON array (anything else gives nothing).
std::optional<ReleaseAsset> resolve_asset(const json& assets, std::string_view platform, std::string_view arch);

}  // namespace core::platform
