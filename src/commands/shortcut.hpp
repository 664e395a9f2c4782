#pragma once
// The `shortcut` command: registry-wide short names that resolve to a page.

#include "commands/builtins.hpp"
#include "commands/family.hpp"

namespace commands::shortcut {

using family::finish;

}  // namespace commands::shortcut
