#pragma once
// The `api` command: one request of the user's choosing, printed as a result.

#include "commands/builtins.hpp"
