#pragma once
// pnpm as the install benchmarks run it beside varu-wiki: a pinned version
// (the one on PATH, else installed with npm into the benchmark's own tools
// folder once), offline, with its own empty store and cache, scripts off,
// into a project that asks for local tarball files. Header only, like
// measure.hpp.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "measure.hpp"

namespace bench::pnpm {

constexpr const char* kVersion = "12.28.0";

// The pnpm to run: the one on PATH, else the pinned one, which npm installs
// into `tools` the first time. Empty when neither can be had (see `log`).
inline std::string find_or_install(const std::string& npm, const std::filesystem::path& tools,
                                   const std::filesystem::path& log) {
  if (std::string on_path = find_on_path("pnpm"); !on_path.empty()) return on_path;
  const std::filesystem::path dir = tools / (std::string("pnpm-") + kVersion);
  const std::filesystem::path bin = dir / "node_modules" / ".bin" / "pnpm";
  if (::access(bin.c_str(), X_OK) == 0) return bin.string();
  std::filesystem::create_directories(dir);
  std::printf("installing pnpm %s into %s\n", kVersion, dir.c_str());
  std::fflush(stdout);
  Env env = inherited_env();
  env["npm_config_audit"] = "false";
  env["npm_config_fund"] = "false";
  env["npm_config_update_notifier"] = "false";
  const Measured m =
      run_measured({npm, "install", "--prefix", dir.string(), "--no-save", std::string("pnpm@") + kVersion}, env, dir, log);
  if (m.status != 0 || ::access(bin.c_str(), X_OK) != 0) return {};
  return bin.string();
}

// The environment of a run whose project is `dir`: `home` as home and
// temporary directory, configuration, data, state and cache of its own.
inline Env env(const std::filesystem::path& home, const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  return {
      {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
      {"XDG_DATA_HOME", (dir / "xdg-data").string()},
      {"XDG_STATE_HOME", (dir / "xdg-state").string()},
      {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
      {"TMPDIR", home.string()},
      {"npm_config_update_notifier", "false"},
      {"LANG", "C.UTF-8"},
  };
}

// Whether pnpm may go after the dependencies that the tarballs' own
// manifests name. Real packages name many that are not among the tarballs,
// and an offline run cannot fetch them: `Dropped` has a pnpmfile hook take
// them out, so that pnpm installs exactly the tarballs given, as varu-wiki
// installs exactly the packages it is given.
enum class TheirDependencies { Kept, Dropped };

// Makes the project in `dir` (created): a package.json that asks for each
// tarball file under its package name (name, file), and returns the
// command line of its install, with the store and cache inside `dir`.
inline std::vector<std::string> install_args(const std::string& pnpm, const std::filesystem::path& dir,
                                             const std::vector<std::pair<std::string, std::string>>& tarballs,
                                             TheirDependencies theirs = TheirDependencies::Kept) {
  std::filesystem::create_directories(dir);
  nlohmann::ordered_json manifest = {{"name", "bench-project"}, {"version", "0.0.0"}, {"private", true}};
  nlohmann::ordered_json deps = nlohmann::ordered_json::object();
  for (const auto& [name, file] : tarballs) deps[name] = "file:" + file;
  manifest["dependencies"] = deps;
  std::ofstream(dir / "package.json") << manifest.dump(2) << "\n";
  if (theirs == TheirDependencies::Dropped) {
    std::ofstream(dir / ".pnpmfile.cjs")
        << "module.exports = { hooks: { readPackage(pkg) {\n"
           "  if (pkg.name === 'bench-project') return pkg;\n"
           "  pkg.dependencies = {}; pkg.optionalDependencies = {}; pkg.peerDependencies = {};\n"
           "  return pkg;\n"
           "} } };\n";
  }
  return {pnpm,
          "install",
          "--offline",
          "--ignore-scripts",
          "--reporter=silent",
          "--store-dir",
          (dir / "store").string(),
          "--cache-dir",
          (dir / "cache").string(),
          "--config.registry=http://127.0.0.1:9/"};
}

}  // namespace bench::pnpm
