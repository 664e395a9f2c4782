#pragma once
// The `release` pillar: releases of a page and their per-platform assets.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"

namespace commands::release {

// The `release` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `release` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

// True when argument `i` is the value of `release edit --changelog-file`: it
// names a file, and a file name may hold any bytes (it goes to the system as
// it is and is never shown).
bool is_file_name_value(const std::vector<std::string>& args, std::size_t i);

// What `download` and `verify` are given.
struct DownloadArgs {
  std::string reference;
  std::string version;
  std::optional<std::string> platform;  // as typed
  std::optional<std::string> arch;      // as typed
  std::string out_dir;                  // unused when verifying
  bool verify = false;
};

// Lists the version's assets, picks those matching the filters, fetches each
// and checks its SHA-256; `download` keeps the ones that match under the
// output directory. Prints the command's one envelope.
void download(client::ZidoClient& client, const DownloadArgs& args);

}  // namespace commands::release
