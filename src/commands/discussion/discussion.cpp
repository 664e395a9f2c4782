// Placeholder until this pillar is built: the command with no verbs.
#include "commands/discussion/discussion.hpp"

#include "util/error.hpp"

namespace commands::discussion {

cli::Command command() {
  cli::Command c;
  c.name = "issue";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("issue is not built yet"); }

}  // namespace commands::discussion
