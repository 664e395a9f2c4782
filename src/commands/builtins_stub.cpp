// Placeholders for the dispatcher's own commands until each is built; each
// definition is removed from here as its module lands.
#include "commands/builtins.hpp"
#include "util/error.hpp"

namespace {
[[noreturn]] void not_built(const char* what) { throw zido::Error(std::string(what) + " is not built yet"); }
}  // namespace

namespace commands {
namespace system {
void whoami(client::ZidoClient&) { not_built("whoami"); }
void doctor() { not_built("doctor"); }
}  // namespace system
}  // namespace commands
