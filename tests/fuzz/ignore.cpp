// Ignore rules and `files` globs: whatever the text, matching ends and the
// selection names only files that exist.
#include <algorithm>
#include <set>

#include "core/ignore.hpp"
#include "core/manifest.hpp"
#include "core/segment.hpp"
#include "core/tarball.hpp"
#include "core/text.hpp"
#include "harness.hpp"

namespace fuzz {

namespace fs = std::filesystem;

// An ignore file's text, then paths (a trailing "/" marks a directory).
int ignore(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 17);
  auto rules = core::ignore::parse_rules(piece(p, 0));
  for (std::size_t i = 1; i < p.size(); ++i) {
    std::string path = p[i];
    bool is_dir = !path.empty() && path.back() == '/';
    if (is_dir) path.pop_back();
    bool excluded = core::ignore::is_excluded(rules, path, is_dir);
    expect(excluded == core::ignore::is_excluded(rules, path, is_dir), "matching is repeatable");
    if (core::ignore::is_protected(path)) expect(!excluded, "a protected file is never ignored");
  }
  return 0;
}

// `files` globs one per line, then the package's file paths; the package
// directory is made from them and its selection taken.
int glob(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 9);
  fs::path dir = fresh_dir("glob");
  std::set<std::string> made;
  for (std::size_t i = 1; i < p.size(); ++i) {
    const std::string& rel = p[i];
    if (core::segment::path_problem(rel) || !core::text::is_valid_utf8(rel) || rel.size() > 200) continue;
    if (std::count(rel.begin(), rel.end(), '/') > 4) continue;
    std::error_code ec;
    fs::create_directories((dir / rel).parent_path(), ec);
    if (ec || fs::exists(dir / rel, ec)) continue;
    write_file(dir / rel, "x");
    made.insert(rel);
  }
  core::manifest::Manifest m;
  m.file_name = "package.json";
  m.path = dir / "package.json";
  m.value = core::manifest::json::object();
  m.value["name"] = "fuzzed";
  auto globs = core::manifest::json::array();
  const std::string text = core::text::lossy_utf8(piece(p, 0));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    globs.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  m.value["files"] = globs;

  auto files = core::tarball::collect_files(dir, m);
  std::set<std::string> seen;
  for (const auto& f : files) {
    expect(seen.insert(f).second, "the selection names each file once");
    expect(made.count(f) || f == "package.json" || f == "README.md" || f == "LICENSE",
           "the selection names only the package's files");
  }
  return 0;
}

}  // namespace fuzz
