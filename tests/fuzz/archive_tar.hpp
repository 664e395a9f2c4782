#pragma once
// The archive check held against GNU tar on this machine. For one gzip'd
// tar that the check read to its end: when it refuses the archive, its
// member-by-member reading against `tar tvf`'s listing; when it accepts it,
// the installer's exact unpack command, made verbose, run in a sandbox: the
// members that unpacking reads against the check's, and the tree outside
// the staging directory must not change.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz::tar_diff {

// Where the unpack runs: `root` holds the staging directory a few levels
// down, so that names climbing out of it with ".." land inside `root`;
// `victim` is a file inside `root`, outside the staging directory, that
// hostile names and links aim at.
struct Sandbox {
  std::filesystem::path root;
  std::filesystem::path staging;
  std::filesystem::path victim;
};
Sandbox sandbox();

// What the check and tar do differently with the archive; nothing when they
// agree. `seen` counts how far the comparison went.
struct Seen {
  bool read_whole = false;  // the check read every member, so the listings were compared
  bool accepted = false;    // the check accepted it, so it was unpacked
};
std::optional<std::string> difference(std::string_view gz, Seen* seen = nullptr);

}  // namespace fuzz::tar_diff
