// Placeholders for the dispatcher's own commands until each is built; each
// definition is removed from here as its module lands.
#include "commands/builtins.hpp"
#include "util/error.hpp"

namespace {
[[noreturn]] void not_built(const char* what) { throw zido::Error(std::string(what) + " is not built yet"); }
cli::Command bare(const char* name) { cli::Command c; c.name = name; return c; }
}  // namespace

namespace commands {
namespace auth {
cli::Command command() { return bare("auth"); }
void run(const cli::Matches&) { not_built("auth"); }
}  // namespace auth
namespace config_cmd {
cli::Command command() { return bare("config"); }
void run(const cli::Matches&) { not_built("config"); }
}  // namespace config_cmd
namespace api {
void run(const cli::Matches&, client::ZidoClient&) { not_built("api"); }
}  // namespace api
namespace system {
void whoami(client::ZidoClient&) { not_built("whoami"); }
void status(client::ZidoClient&) { not_built("status"); }
void health(client::ZidoClient&) { not_built("health"); }
void doctor() { not_built("doctor"); }
void watch(const cli::Matches&, client::ZidoClient&) { not_built("watch"); }
void notifications(const cli::Matches&, client::ZidoClient&) { not_built("notifications"); }
}  // namespace system
namespace secret {
void run(const cli::Matches&, client::ZidoClient&) { not_built("secret"); }
}  // namespace secret
namespace skills {
void run(const cli::Matches&) { not_built("skills"); }
}  // namespace skills
namespace self_update {
void run(client::ZidoClient&) { not_built("self-update"); }
}  // namespace self_update
namespace shortcut {
cli::Command command() { return bare("shortcut"); }
void run(const cli::Matches&, client::ZidoClient&) { not_built("shortcut"); }
}  // namespace shortcut
namespace breadcrumb {
cli::Command command() { return bare("breadcrumb"); }
void run(const cli::Matches&, client::ZidoClient&) { not_built("breadcrumb"); }
}  // namespace breadcrumb
namespace family {
cli::Command command() { return bare("family"); }
void run(const cli::Matches&, client::ZidoClient&) { not_built("family"); }
}  // namespace family
}  // namespace commands
