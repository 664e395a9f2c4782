#pragma once
// A page repository as a map of relative paths to bytes: served by the fake
// registry the way the registry lists and reads a page's files, and read back
// from a directory on disk.

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "support/fake_registry.hpp"

namespace testsupport {

// Answers GET /api/pages/{seg}/files[?path=DIR] with the listing of DIR (its
// files first, then its directories) and GET /api/pages/{seg}/files/PATH with
// the file's bytes, or 404 for a path in `missing` or not in `files`. `seg` is
// the page as it appears in the URL ("owner/slug").
void serve_page_tree(FakeRegistry& reg, const std::string& seg, std::map<std::string, std::string> files,
                     std::set<std::string> missing = {});

// Every regular file under `dir`, by its path relative to `dir`, with its bytes.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);

// What `snapshot` leaves out or adds: `skip` is given each entry's relative
// path and leaves out the entry (and all under it) when it holds; `modes` adds
// the permission bits of every directory, file and special file.
struct SnapshotOptions {
  std::function<bool(const std::string& rel)> skip = {};
  bool modes = false;
};

// Every entry under `dir`, links not followed, by its path relative to `dir`:
// "dir", "link -> " and the target, "file " and the bytes, or "special" (a
// pipe, a socket, a device: never opened). Empty when `dir` does not exist.
// Two equal snapshots mean nothing in the tree changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir, const SnapshotOptions& options = {});

// The percent-decoded value of `key` in a query string; empty when absent.
std::string query_value(const std::string& query, const std::string& key);

}  // namespace testsupport
