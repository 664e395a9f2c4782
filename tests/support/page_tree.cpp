#include "support/page_tree.hpp"

#include <fstream>
#include <iterator>
#include <memory>

#include "support/pkg_fixtures.hpp"

namespace testsupport {

namespace fs = std::filesystem;

void serve_page_tree(FakeRegistry& reg, const std::string& seg, std::map<std::string, std::string> files,
                     std::set<std::string> missing) {
  // Both routes share one copy: a benchmark's tree can be large.
  auto tree = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  reg.on("GET", "/api/pages/" + seg + "/files", [tree](const RecordedRequest& req) {
    std::string dir = query_value(req.query, "path");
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

std::string query_value(const std::string& query, const std::string& key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (pair.rfind(key + "=", 0) == 0) return pkgfix::percent_decode(pair.substr(key.size() + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

}  // namespace testsupport
