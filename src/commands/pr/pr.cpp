// Placeholder until this pillar is built: the command with no verbs.
#include "commands/pr/pr.hpp"

#include "util/error.hpp"

namespace commands::pr {

cli::Command command() {
  cli::Command c;
  c.name = "pr";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("pr is not built yet"); }

}  // namespace commands::pr
