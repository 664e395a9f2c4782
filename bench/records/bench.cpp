// Records benchmark: the installer's verbs on a prefix that already holds N
// installed packages (10,000 by default; --records may be given more than
// once), each with its module directory, its record and its lockfile
// entry, and a fake registry whose answers name all of them. Each verb runs
// on a fresh copy of that prefix:
//   - `pkg update` when the registry no longer resolves any of them (every
//     name comes back under "missing");
//   - `pkg update`, `pkg install` without references and `pkg ci` when
//     every package is current (nothing is downloaded);
//   - `pkg uninstall` of one package, and of every hundredth.
// Prints the wall time and the peak resident memory of each. The time
// should grow about linearly with N: an update of 10,000 records well under
// a second. Not a test: nothing here fails on a number.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::Reply;
namespace pkgfix = testsupport::pkgfix;

namespace {

std::string slug_of(std::size_t i) {
  char slug[32];
  std::snprintf(slug, sizeof slug, "pkg-%05zu", i);
  return slug;
}

struct Prefix {
  json entries = json::array();  // the resolver's answer, every package current
  json keys = json::array();
};

// N packages installed into `prefix`, as an install run leaves them.
Prefix make_prefix(const fs::path& prefix, std::size_t n) {
  Prefix p;
  const std::string integrity = pkgfix::integrity_of("bench");
  json installed = json::object();
  json lock = {{"resolved", json::array()}, {"order", json::array()}, {"packages", json::object()}};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string slug = slug_of(i), key = "bench/" + slug;
    fs::create_directories(prefix / "bench" / slug);
    std::ofstream(prefix / "bench" / slug / "README.md") << "# " << slug << "\n";
    json entry = {{"name", key},          {"owner", "bench"},           {"slug", slug},
                  {"version", "1.0.0"},   {"type", "app"},              {"tarball", "/tarballs/" + key + ".tgz"},
                  {"integrity", integrity}, {"signature", "unused"},    {"signing_key_id", "bench-key"},
                  {"dependencies", json::object()}};
    json record = {{"version", "1.0.0"},
                   {"type", "app"},
                   {"owner", "bench"},
                   {"slug", slug},
                   {"dependencies", json::object()},
                   {"needs_sudo", false},
                   {"installedAt", "2025-01-01T00:00:00.000Z"},
                   {"integrity", integrity},
                   {"org_id", nullptr},
                   {"org_name", nullptr},
                   {"dev", false},
                   {"optional", false},
                   {"delivered_skills", json::array()}};
    json locked = {{"version", "1.0.0"}, {"type", "app"},  {"owner", "bench"},  {"slug", slug},
                   {"integrity", integrity}, {"dependencies", json::object()}, {"tarball", entry["tarball"]},
                   {"org_id", nullptr},  {"dev", false},   {"optional", false}};
    installed[key] = std::move(record);
    lock["resolved"].push_back(entry);
    lock["order"].push_back(key);
    lock["packages"][key] = std::move(locked);
    p.entries.push_back(std::move(entry));
    p.keys.push_back(key);
  }
  lock["generatedAt"] = "2025-01-01T00:00:00.000Z";
  std::ofstream(prefix / ".installed.json") << installed.dump(2);
  std::ofstream(prefix / ".lock.json") << lock.dump(2);
  fs::create_directories(prefix / ".cache");
  return p;
}

void report(const std::string& what, const bench::Measured& m) {
  std::printf("  %-44s %8.3f s   peak RSS %7.1f MiB   exit %d\n", what.c_str(), m.seconds, m.peak_kib / 1024.0,
              m.status);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--launcher") return bench::launcher_main();
  std::vector<std::size_t> counts;
  std::string binary = VARU_WIKI_BINARY;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--records" && i + 1 < argc) counts.push_back(std::stoul(argv[++i]));
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--records N]... [--binary PATH] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (counts.empty()) counts = {10'000};

  // Started before the prefixes and answers are built, to keep them out of
  // the peaks.
  bench::Launcher launcher;

  char tmpl[] = "/tmp/varu-bench-records-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  const fs::path log = root / "output.log";

  FakeRegistry server;
  pkgfix::SigningKey key("bench-key", 11);
  server.on("GET", "/api/signing-key", Reply::json_body(200, key.answer()));

  std::printf("records benchmark (%s)\n", binary.c_str());
  bool all_ok = true;
  for (std::size_t n : counts) {
    const fs::path base = root / ("prefix-" + std::to_string(n));
    const Prefix p = make_prefix(base, n);
    std::vector<std::string> some;
    for (std::size_t i = 0; i < n; i += 100) some.push_back(p.keys[i]);
    const json gone = {{"error", "gone"}, {"missing", p.keys}};
    const json current = {{"resolved", p.entries}};

    struct Run {
      std::string what;
      json answer;
      int status;
      std::vector<std::string> args;
    };
    std::vector<std::string> uninstall_some = {binary, "pkg", "uninstall"};
    uninstall_some.insert(uninstall_some.end(), some.begin(), some.end());
    const std::vector<Run> runs = {
        {"update, every record missing", gone, 404, {binary, "pkg", "update"}},
        {"update, every record current", current, 200, {binary, "pkg", "update"}},
        {"install without references, all current", current, 200, {binary, "pkg", "install"}},
        {"ci, all current", current, 200, {binary, "pkg", "ci"}},
        {"uninstall of one package", current, 200, {binary, "pkg", "uninstall", p.keys[n / 2]}},
        {"uninstall of every hundredth (" + std::to_string(some.size()) + ")", current, 200, uninstall_some},
    };
    std::printf("%zu installed packages:\n", n);
    for (const auto& run : runs) {
      server.on("POST", "/api/packages/resolve", Reply::json_body(run.status, run.answer));
      const fs::path prefix = root / "work-prefix";
      fs::remove_all(prefix);
      fs::copy(base, prefix, fs::copy_options::recursive);
      const bench::Measured m = launcher.run(root, log, bench::varu_env(root / "home", server.url(), prefix), run.args);
      report(run.what, m);
      all_ok = all_ok && m.status == 0;
    }
  }
  if (!all_ok) std::printf("a run failed; its output is in %s\n", log.c_str());
  if (!keep && all_ok) fs::remove_all(root);
  else std::printf("work directory kept: %s\n", root.c_str());
  return all_ok ? 0 : 1;
}
