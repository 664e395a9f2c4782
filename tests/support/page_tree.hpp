#pragma once
// A page repository as a map of relative paths to bytes: served by the fake
// registry the way the registry lists and reads a page's files, and read back
// from a directory on disk.

#include <filesystem>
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

// The percent-decoded value of `key` in a query string; empty when absent.
std::string query_value(const std::string& query, const std::string& key);

}  // namespace testsupport
