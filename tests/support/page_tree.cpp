/*
 * Serves an in-memory page tree through the fake registry and turns directories on disk into maps
 * that tests can compare. serve_page_tree registers two routes that outlive the call, since both
 * lambdas hold the shared tree; the listing route reads its directory through query_value, while
 * the file route decodes the path itself. tree_of records plain contents, and snapshot also
 * records links, entry types and, on request, modes.
 */
#include "support/page_tree.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/fsutil.hpp"
#include "support/pkg_fixtures.hpp"

namespace testsupport {

namespace fs = std::filesystem;

void serve_page_tree(FakeRegistry& reg, const std::string& seg, std::map<std::string, std::string> files,
                     std::set<std::string> missing) {
  // Both routes share one copy: a benchmark's tree can be large.
  auto tree = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  reg.on("GET", "/api/pages/" + seg + "/files", [tree](const RecordedRequest& req) {
    std::string dir = query_value(req.query, "path");
    // The added slash keeps "docs" from matching "docs2/a.md". An empty dir gives an empty prefix,
    // which matches the whole tree.
    std::string prefix = dir.empty() ? "" : dir + "/";
    json entries = json::array();
    std::set<std::string> dirs;
    for (const auto& [path, bytes] : *tree) {
      if (path.rfind(prefix, 0) != 0) continue;
      std::string rest = path.substr(prefix.size());
      auto slash = rest.find('/');
      if (slash == std::string::npos) {
        entries.push_back({{"name", rest}, {"path", path}, {"type", "file"}});
      } else {
        // With dir "docs", "docs/img/a.png" leaves "img/a.png" and adds "img"; the set folds many
        // files under one directory into a single entry.
        dirs.insert(rest.substr(0, slash));
      }
    }
    for (const auto& d : dirs) entries.push_back({{"name", d}, {"path", prefix + d}, {"type", "dir"}});
    return Reply::json_body(200, {{"files", entries}});
  });
  const std::string file_prefix = "/api/pages/" + seg + "/files/";
  reg.on("GET", file_prefix + "*", [tree, missing = std::move(missing), file_prefix](const RecordedRequest& req) {
    std::string path = pkgfix::percent_decode(req.path.substr(file_prefix.size()));
    auto it = tree->find(path);
    // missing wins over the tree, so a file can be listed and still answer 404.
    if (missing.count(path) || it == tree->end()) return Reply::json_body(404, {{"error", "not found"}});
    return Reply::bytes(200, it->second);
  });
}

std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

std::map<std::string, std::string> snapshot(const fs::path& dir, const SnapshotOptions& options) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The iterator below would throw for a directory that does not exist.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: resolving the path would follow a link to its target.
    const std::string rel = it->path().lexically_relative(dir).string();
    const fs::file_status st = it->symlink_status();
    if (options.skip && options.skip(rel)) {
      // The continue alone would leave out the directory but still walk into it.
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    std::string mode;
    if (options.modes) {
      // Mode 0755 becomes " 0755": five characters and the terminator, so 8 bytes are enough.
      char bits[8];
      std::snprintf(bits, sizeof bits, " %04o", static_cast<unsigned>(st.permissions() & fs::perms::mask));
      mode = bits;
    }
    if (fs::is_symlink(st)) out[rel] = "link -> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st)) out[rel] = "dir" + mode;
    else if (fs::is_regular_file(st)) out[rel] = "file" + mode + " " + core::fsutil::read_file(it->path());
    else out[rel] = "special" + mode;
  }
  return out;
}

std::string query_value(const std::string& query, const std::string& key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // The "=" keeps "pathname=x" from answering for "path". Splitting comes before decoding, so a
    // %26 inside a value does not end it.
    if (pair.rfind(key + "=", 0) == 0) return pkgfix::percent_decode(pair.substr(key.size() + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

}  // namespace testsupport
