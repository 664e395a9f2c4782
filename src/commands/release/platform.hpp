#pragma once
// The words release assets are tagged with: one canonical platform (linux,
// macos, windows, any) and one canonical arch (x64, arm64, universal, any),
// and the mapping from the many forms people type onto them.

#include <optional>
#include <string>
#include <utility>

namespace commands::release {

// x64 | arm64 | universal | any, or zido::Error naming the word.
std::string normalize_arch(const std::string& text);

// "os" or "os-arch" into the canonical os and, when an arch part was typed,
// the canonical arch; zido::Error otherwise.
std::pair<std::string, std::optional<std::string>> split_platform(const std::string& text);

// A platform text that must not carry an arch part.
std::string normalize_platform(const std::string& text);

}  // namespace commands::release
