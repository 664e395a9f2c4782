#pragma once
// The commands that the dispatcher carries out itself.

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands {

namespace auth {
cli::Command command();
void run(const cli::Matches& matches);  // no client
}  // namespace auth

namespace config_cmd {
cli::Command command();
void run(const cli::Matches& matches);  // no client
}  // namespace config_cmd

namespace api {
void run(const cli::Matches& matches, client::ZidoClient& client);
}  // namespace api

namespace system {
void whoami(client::ZidoClient& client);
void status(client::ZidoClient& client);
void health(client::ZidoClient& client);
void doctor();  // builds its own client
void notify_prefs(const cli::Matches& matches, client::ZidoClient& client);  // `notifications`
}  // namespace system

namespace page {
// `watch`: a page's own notification level (defined with notify_prefs, which
// shares its answer rule).
void watch(const cli::Matches& matches, client::ZidoClient& client);
}  // namespace page

namespace secret {
void run(const cli::Matches& matches, client::ZidoClient& client);
}  // namespace secret

namespace skills {
void run(const cli::Matches& matches);  // no client
}  // namespace skills

namespace self_update {
void run(client::ZidoClient& client);
}  // namespace self_update

namespace shortcut {
cli::Command command();
void run(const cli::Matches& matches, client::ZidoClient& client);
}  // namespace shortcut

namespace breadcrumb {
cli::Command command();
void run(const cli::Matches& matches, client::ZidoClient& client);
}  // namespace breadcrumb

namespace family {
cli::Command command();
void run(const cli::Matches& matches, client::ZidoClient& client);
}  // namespace family

}  // namespace commands
