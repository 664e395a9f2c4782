#pragma once
// What the files of the repo pillar share among themselves.

#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::repo {

void clone(const cli::Matches& verb, client::ZidoClient& client);
void pull(const cli::Matches& verb, client::ZidoClient& client);
void push(const cli::Matches& verb, client::ZidoClient& client);

// A repository path read through a request: common::file_address.
std::string file_address(const std::string& repo_path);

// Why a repository path from the registry may not be written under a local
// directory (absolute, empty, ".", a ".." piece, a NUL byte); nothing when it
// is safe to join.
std::optional<std::string> unsafe_path_reason(const std::string& repo_path);

}  // namespace commands::repo
