// Placeholder until this pillar is built: the command with no verbs.
#include "commands/repo/repo.hpp"

#include "util/error.hpp"

namespace commands::repo {

cli::Command command() {
  cli::Command c;
  c.name = "repo";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("repo is not built yet"); }

}  // namespace commands::repo
