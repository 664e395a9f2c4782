// Placeholder until this pillar is built: the command with no verbs.
#include "commands/discover/discover.hpp"

#include "util/error.hpp"

namespace commands::discover {

cli::Command command() {
  cli::Command c;
  c.name = "discover";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("discover is not built yet"); }

}  // namespace commands::discover
