#pragma once
// The `config` command: show and change config.json, print its location.

#include "commands/builtins.hpp"
