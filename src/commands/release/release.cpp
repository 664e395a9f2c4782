// Placeholder until this pillar is built: the command with no verbs.
#include "commands/release/release.hpp"

#include "util/error.hpp"

namespace commands::release {

cli::Command command() {
  cli::Command c;
  c.name = "release";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("release is not built yet"); }

}  // namespace commands::release
