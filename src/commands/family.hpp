#pragma once
// The `family` command: a page's family (anchor and member children).

#include <cstdint>

#include <nlohmann/json.hpp>

#include "commands/builtins.hpp"

namespace commands::family {

// Prints a registry answer: "ok" for 200..=299, else the error envelope (exit 1).
// Also serves the breadcrumb and shortcut commands.
void finish(std::uint16_t status, const nlohmann::ordered_json& body);

}  // namespace commands::family
