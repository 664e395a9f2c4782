// Placeholder until this pillar is built: the command with no verbs.
#include "commands/pkg/pkg.hpp"

#include "util/error.hpp"

namespace commands::pkg {

cli::Command command() {
  cli::Command c;
  c.name = "pkg";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("pkg is not built yet"); }

}  // namespace commands::pkg
