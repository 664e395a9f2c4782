// Placeholder until this pillar is built: the command with no verbs.
#include "commands/page/page.hpp"

#include "util/error.hpp"

namespace commands::page {

cli::Command command() {
  cli::Command c;
  c.name = "page";
  return c;
}

void run(const cli::Matches&, client::ZidoClient&) { throw zido::Error("page is not built yet"); }

}  // namespace commands::page
