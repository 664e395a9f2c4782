#pragma once
// What the end-to-end tests of a package author's verbs share: a sandbox and
// a fake registry, a package directory that lints clean but for warnings,
// and readers for envelopes and hints.

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pkg_e2e.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"
#include "support/run.hpp"

namespace authore2e {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;
using Lines = std::vector<std::string>;
using pkge2e::keys_of;
using pkge2e::slurp;

// The members of a .tgz as `tar tzf` lists them (a line feed in a name shows
// as "\n"), sorted.
inline Lines tgz_members(const testsupport::Sandbox& sb, const fs::path& tgz) {
  RunResult r = sb.run_program("tar", {"tzf", tgz.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  Lines out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// A PNG header of this size: enough for the hero checks.
inline std::string png(unsigned width, unsigned height) {
  auto be32 = [](unsigned v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(0) + be32(0) + "IEND" + be32(0);
}

// The manifest of a small app package that passes validation.
inline json app_manifest(const std::string& slug, const std::string& version) {
  json m = json::object();
  m["slug"] = slug;
  m["title"] = "Tool";
  m["type"] = "app";
  m["version"] = version;
  m["description"] = "A small tool that does one thing well, for people who need exactly that thing.";
  m["tags"] = json::array({"cli"});
  m["dependencies"] = json::object();
  m["scripts"] = {{"install", "./install.sh"}, {"uninstall", "./uninstall.sh"}};
  m["hero"] = {{"headline", "Tool"}, {"subhead", "Does one thing well."}, {"screenshot", "docs/hero.png"}};
  return m;
}

// package.json, README.md, SKILL.md, docs/hero.png, bin/tool and the scripts
// under `dir` (relative to the sandbox's working directory).
inline void write_package(const testsupport::Sandbox& sb, const fs::path& dir, const json& manifest) {
  sb.write_file(dir / "package.json", manifest.dump(2) + "\n");
  sb.write_file(dir / "README.md", "# Tool\n\nTool does one thing well. Run `tool` and read what it prints.\n");
  sb.write_file(dir / "docs/hero.png", png(1200, 630));
  sb.write_file(dir / "bin/tool", "#!/bin/sh\necho tool\n");
  sb.write_file(dir / "SKILL.md", "---\nname: tool\ndescription: Use the tool to do its one thing.\n---\n\n# Tool\n");
  sb.write_file(dir / "install.sh", "#!/bin/sh\necho installed\n");
  sb.write_file(dir / "uninstall.sh", "#!/bin/sh\necho uninstalled\n");
}

// The error envelope on standard error, after any progress lines.
inline json error_envelope(const RunResult& r) {
  size_t at = r.err.rfind("{\n  \"status\"");
  if (at == std::string::npos) return nullptr;
  return json::parse(r.err.substr(at));
}

inline Lines codes(const json& env) {
  Lines out;
  if (env.is_object() && env.contains("hints"))
    for (const json& h : env["hints"]) out.push_back(h["code"]);
  return out;
}

// The first hint with this code, or null.
inline json hint(const json& env, const std::string& code) {
  if (env.is_object() && env.contains("hints"))
    for (const json& h : env["hints"])
      if (h["code"] == code) return h;
  return nullptr;
}

inline Lines request_lines(const testsupport::FakeRegistry& reg) {
  Lines out;
  for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// Names of the entries of a directory, sorted.
inline Lines entries(const fs::path& dir) {
  Lines out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace authore2e
