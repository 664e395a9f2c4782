#pragma once
// The `pkg` verbs of a package's author and of the registry's package
// metadata. The package dispatcher hands each one the matches of its verb
// (for `dist-tag`, the `dist-tag` level: its sub-verb is `verb.verb()`) and
// the registry client; each prints its own result or throws zido::Error.
//
// `link` and `unlink` are called with the install lock already held by the
// dispatcher (see commands::pkg::lock); they must not take it again.

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::pkg::author {

void search(const cli::Matches& verb, client::ZidoClient& client);
void info(const cli::Matches& verb, client::ZidoClient& client);
void changelog(const cli::Matches& verb, client::ZidoClient& client);
void view(const cli::Matches& verb, client::ZidoClient& client);
void secrets_list(const cli::Matches& verb, client::ZidoClient& client);
void vouch(const cli::Matches& verb, client::ZidoClient& client);
void dist_tag(const cli::Matches& verb, client::ZidoClient& client);
void deprecate(const cli::Matches& verb, client::ZidoClient& client);
void notes(const cli::Matches& verb, client::ZidoClient& client);
void init(const cli::Matches& verb, client::ZidoClient& client);
void build(const cli::Matches& verb, client::ZidoClient& client);
void pack(const cli::Matches& verb, client::ZidoClient& client);
void lint(const cli::Matches& verb, client::ZidoClient& client);
void version(const cli::Matches& verb, client::ZidoClient& client);
void publish(const cli::Matches& verb, client::ZidoClient& client);
void verify(const cli::Matches& verb, client::ZidoClient& client);
void link(const cli::Matches& verb, client::ZidoClient& client);
void unlink(const cli::Matches& verb, client::ZidoClient& client);

}  // namespace commands::pkg::author
