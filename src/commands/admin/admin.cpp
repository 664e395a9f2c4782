// Placeholder until this pillar is built: the command with no verbs.
#include "commands/admin/admin.hpp"

#include "util/error.hpp"

namespace commands::admin {

cli::Command command() {
  cli::Command c;
  c.name = "admin";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("admin is not built yet"); }

}  // namespace commands::admin
