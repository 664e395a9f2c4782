#pragma once
// The `breadcrumb` command: labelled links dropped on others' pages.

#include <nlohmann/json.hpp>

#include "commands/builtins.hpp"
#include "commands/family.hpp"
#include "hints/hint.hpp"

namespace commands::breadcrumb {

using family::finish;

// The warning for a posted breadcrumb that awaits approval; nothing when the
// answer's "pending" is not the value true.
std::optional<hints::Hint> pending_hint(const nlohmann::ordered_json& answer);

}  // namespace commands::breadcrumb
