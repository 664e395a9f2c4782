#pragma once
// The `repo` pillar: git-like transfers between the local disk and a page's
// file repository, and the verbs that manage the page itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "client/client.hpp"
#include "core/fsutil.hpp"

namespace commands::repo {

// The `repo` command with its verbs, for the top-level tree.
cli::Command command();

// Runs the chosen verb; `matches` is the `repo` level of the parse result.
void run(const cli::Matches& matches, client::ZidoClient& client);

// One file of a commit: where it lands in the repository, and its content,
// either held in memory or streamed from a local file while the request is
// sent (so a large push never holds its files in memory).
struct UploadEntry {
  std::string remote_path;  // repository path, "/" between parts
  std::string bytes;        // the content, when `source` is absent
  std::shared_ptr<core::fsutil::InputFile> source;

  static UploadEntry from_bytes(std::string remote_path, std::string bytes);
  // Opens the file now (a pipe is drained now), so that one that cannot be
  // read stops the caller before anything is sent. Throws zido::Error naming
  // the path.
  static UploadEntry from_file(std::string remote_path, const std::filesystem::path& local_path);
};

// Sends the entries as one commit: POST /api/pages/{seg}/files with a text
// part "message" and one part "files" per entry (file name = remote path, no
// content type). `seg` is the page segment, already encoded. Prints nothing;
// every status comes back as the answer. Throws zido::Error when no answer
// arrives or it cannot be read, and, before anything is sent, when a remote
// path is absolute or has an empty, "." or ".." piece.
client::Answer upload_files(client::ZidoClient& client, const std::string& seg,
                            const std::vector<UploadEntry>& entries, const std::string& message);

// Downloads the whole repository into `target_dir` and prints the result.
void clone_into(client::ZidoClient& client, const std::string& reference, const std::string& target_dir,
                const std::optional<std::string>& git_ref);

// Appends every regular file found under `dir` (depth first, in the order the
// system lists them), passing over .git, node_modules, dot-names and *.tgz.
// A symbolic link that leads outside `dir`, or back into a directory being
// walked, is not followed. Never fails.
void walk_dir(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// Whether a word of `--files` is the page reference typed last.
bool looks_like_ref(const std::string& word);

}  // namespace commands::repo
