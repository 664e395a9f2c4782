// Placeholders for the author and registry verbs until they are built.
#include "commands/pkg/author.hpp"

#include "util/error.hpp"

namespace commands::pkg::author {

namespace {
// Stops the calling verb by throwing zido::Error, so the stubs below need no code after the call.
// The verb text goes straight into the message: "lint" gives "pkg lint is not built yet".
[[noreturn]] void not_built(const char* verb) { throw zido::Error(std::string("pkg ") + verb + " is not built yet"); }
}  // namespace

// The parameters stay unnamed because a stub reads neither the parsed arguments nor the client.
// The signature is still the full one, so a caller needs no change when a real body takes the
// stub's place.
void search(const cli::Matches&, client::ZidoClient&) { not_built("search"); }
void info(const cli::Matches&, client::ZidoClient&) { not_built("info"); }
void changelog(const cli::Matches&, client::ZidoClient&) { not_built("changelog"); }
void view(const cli::Matches&, client::ZidoClient&) { not_built("view"); }
// The message spells the verb with a hyphen, which a C++ function name cannot hold.
void secrets_list(const cli::Matches&, client::ZidoClient&) { not_built("secrets-list"); }
void vouch(const cli::Matches&, client::ZidoClient&) { not_built("vouch"); }
void dist_tag(const cli::Matches&, client::ZidoClient&) { not_built("dist-tag"); }
void deprecate(const cli::Matches&, client::ZidoClient&) { not_built("deprecate"); }
void notes(const cli::Matches&, client::ZidoClient&) { not_built("notes"); }
void init(const cli::Matches&, client::ZidoClient&) { not_built("init"); }
void build(const cli::Matches&, client::ZidoClient&) { not_built("build"); }
void pack(const cli::Matches&, client::ZidoClient&) { not_built("pack"); }
void lint(const cli::Matches&, client::ZidoClient&) { not_built("lint"); }
void version(const cli::Matches&, client::ZidoClient&) { not_built("version"); }
void publish(const cli::Matches&, client::ZidoClient&) { not_built("publish"); }
void verify(const cli::Matches&, client::ZidoClient&) { not_built("verify"); }
void link(const cli::Matches&, client::ZidoClient&) { not_built("link"); }
void unlink(const cli::Matches&, client::ZidoClient&) { not_built("unlink"); }

}  // namespace commands::pkg::author
