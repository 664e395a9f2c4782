#pragma once
// A package directory built by the test itself, and helpers to run the
// linter over it and to print its findings readably on failure.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/lint/lint.hpp"
#include "core/manifest.hpp"

namespace lint_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using core::lint::Finding;
using core::lint::FindingLevel;
using core::lint::FindingRule;

inline Finding E(std::string m) { return Finding{std::move(m), FindingLevel::Error}; }
inline Finding W(std::string m) { return Finding{std::move(m), FindingLevel::Warning}; }

// A long enough README body with two images and a video link, so that only
// the rule under test speaks.
inline std::string good_readme() {
  return "# Tool\n\n" + std::string(220, 'x') +
         "\n\n![empty](docs/empty.png)\n![loaded](docs/loaded.png)\n\nWatch: https://vimeo.com/1\n";
}

class Pkg {
 public:
  Pkg() {
    std::string tmpl = (fs::temp_directory_path() / "lint-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    root_ = made;
  }
  ~Pkg() {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  Pkg(const Pkg&) = delete;
  Pkg& operator=(const Pkg&) = delete;

  const fs::path& root() const { return root_; }

  Pkg& write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return *this;
  }
  Pkg& mkdir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return *this;
  }
  Pkg& symlink(const std::string& target, const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
    return *this;
  }
  Pkg& remove(const std::string& rel) {
    fs::remove_all(root_ / rel);
    return *this;
  }

  // The manifest is also written to package.json, where the file selection
  // finds it like any real package's.
  Pkg& manifest(json value) {
    manifest_ = std::move(value);
    write("package.json", manifest_.dump(2) + "\n");
    return *this;
  }
  json& manifest_value() { return manifest_; }

  core::manifest::Manifest as_manifest() const {
    core::manifest::Manifest m;
    m.file_name = "package.json";
    m.path = root_ / "package.json";
    m.value = manifest_;
    return m;
  }

  std::vector<Finding> lint() const { return core::lint::run_pre_publish(root_, as_manifest()); }

 private:
  fs::path root_;
  json manifest_ = json::object();
};

// A package of the given type that yields no finding at all; tests add the
// one thing they look at.
inline void clean_package(Pkg& p, const std::string& type) {
  json m = {{"slug", "tool"}, {"version", "1.0.0"}, {"type", type}, {"tags", {"cli"}}};
  p.write("README.md", good_readme());
  if (type == "component") {
    p.write("board.kicad_sym", "sym").write("board.kicad_mod", "mod").write("board.glb", "glb");
  } else {
    p.write("docs/hero.png", "png");
  }
  if (type == "app" || type == "skill") {
    p.write("SKILL.md", "---\nname: tool\ndescription: Does the thing well.\nversion: 1.0.0\n---\n\nBody.\n");
    m["discovery_triggers"] = {"do the thing"};
    m["discovery_pitch"] = "When you need the thing done.";
    m["sample_prompts"] = json::array({{{"label", "Go"}, {"prompt", "do the thing for me"}}});
  }
  p.manifest(m);
}

// One row of a rule table: starting from a clean package of `type` (which
// yields nothing), remove files, write files and change manifest keys, and
// expect the whole finding list in order.
struct Case {
  std::string what;
  std::string type;
  std::vector<std::pair<std::string, std::string>> files;  // written
  std::vector<std::string> removed;                        // removed first
  json patch = json::object();                             // manifest keys; null removes
  std::vector<Finding> expected;
};

inline void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Pkg p;
    clean_package(p, c.type);
    for (const auto& r : c.removed) p.remove(r);
    for (const auto& [rel, text] : c.files) p.write(rel, text);
    json m = p.manifest_value();
    for (const auto& [k, v] : c.patch.items()) {
      if (v.is_null()) m.erase(k);
      else m[k] = v;
    }
    p.manifest(m);
    EXPECT_EQ(p.lint(), c.expected) << c.what;
  }
}

}  // namespace lint_test

namespace core::lint {
inline void PrintTo(const Finding& f, std::ostream* os) {
  *os << (f.level == FindingLevel::Error ? "E(" : "W(") << '"' << f.message << "\")";
}
}  // namespace core::lint
