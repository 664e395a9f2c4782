#pragma once
// What the `pkg` end-to-end tests share: a sandbox talking to a fake registry
// that serves real, signed packages.

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/concurrent.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"
#include "support/run.hpp"

namespace pkge2e {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::RunResult;
using testsupport::pkgfix::Package;
using testsupport::pkgfix::PackageDef;
using testsupport::pkgfix::TarEntry;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `dir`, sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline json read_json(const fs::path& p) { return json::parse(slurp(p)); }

inline std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// An archive whose digest matches no published integrity.
inline std::string tampered_tarball() { return testsupport::pkgfix::make_tarball({TarEntry::file("x", "tampered")}); }

// One way of spoiling what the registry serves for a package, and how the
// installer's refusal of it begins.
struct Spoiling {
  std::string what;
  std::function<void(Package&)> spoil;
  std::string message;
};

struct PkgEnv : ::testing::Test {
  testsupport::FakeRegistry server;
  testsupport::pkgfix::SigningKey key{"test-key-1", 7};
  // Stops `server` when it goes, before the packages its routes read.
  testsupport::pkgfix::PackageRegistry reg{server, key};
  testsupport::Sandbox sb;

  void SetUp() override { sb.use_registry(server.url()); }

  RunResult pkg(std::vector<std::string> args) const {
    args.insert(args.begin(), "pkg");
    return sb.run(args);
  }
  RunResult pkg_json(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--json", "pkg"});
    return sb.run(args);
  }

  // Calls body(own, i) for each of `count` cases, side by side, each in a
  // sandbox of its own: a copy of `sb` (its settings and its files) that
  // talks to the same registry.
  void each_in_a_copy(std::size_t count, const std::function<void(testsupport::Sandbox&, std::size_t)>& body) const {
    testsupport::for_each_concurrently(count, [&](std::size_t i) {
      testsupport::Sandbox own;
      own.copy_from(sb);
      body(own, i);
    });
  }

  fs::path module(const std::string& owner, const std::string& slug) const { return sb.prefix() / owner / slug; }
  json installed() const { return read_json(sb.prefix() / ".installed.json"); }
  json lockfile() const { return read_json(sb.prefix() / ".lock.json"); }
  fs::path skills() const { return sb.home() / ".claude" / "skills"; }

  // Serves `p` as it was built, then spoiled as `s` says; safe while a child
  // is talking to the server.
  void serve_spoiled(Package& p, const Spoiling& s) {
    std::lock_guard<std::mutex> lock(reg.mutex());
    p.served_bytes.reset();
    p.entry_overrides = json::object();
    s.spoil(p);
  }

  // A package whose tarball holds package.json, README.md and these files.
  static PackageDef with_files(std::string owner, std::string slug, std::string version,
                                std::vector<TarEntry> extra) {
    PackageDef s;
    s.owner = std::move(owner);
    s.slug = std::move(slug);
    s.version = std::move(version);
    json manifest = json::object();
    manifest["slug"] = s.slug;
    manifest["version"] = s.version;
    s.files = {TarEntry::file("package.json", manifest.dump(2) + "\n"),
               TarEntry::file("README.md", "# " + s.slug + " " + s.version + "\n")};
    for (auto& e : extra) s.files.push_back(std::move(e));
    return s;
  }

  // The same, of type "component": its skills/<name>/ folders are delivered.
  static PackageDef component(std::string owner, std::string slug, std::string version,
                              std::vector<TarEntry> extra) {
    PackageDef s = with_files(std::move(owner), std::move(slug), std::move(version), std::move(extra));
    s.type = "component";
    return s;
  }
};

// Two plain packages, acme/one and acme/two at 1.0.0, already served.
struct TwoPackages : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    reg.add(with_files("acme", "one", "1.0.0", {}));
    reg.add(with_files("acme", "two", "1.0.0", {}));
    reg.serve();
  }
};

// Fails the test with both streams when the run did not end with `status`.
inline ::testing::AssertionResult exited(const RunResult& r, int status) {
  if (r.status == status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit " << r.status << " (wanted " << status << ")\nstdout:\n"
                                       << r.out << "\nstderr:\n"
                                       << r.err;
}

// While it lives, the programs this thread starts run on one core of those
// it may use (they inherit the thread's cores), so that the program sizes
// its look-ahead and its unpacking pool the same on any machine.
struct OneCore {
  cpu_set_t before;
  OneCore() {
    CPU_ZERO(&before);
    ::sched_getaffinity(0, sizeof before, &before);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before)) {
        CPU_SET(cpu, &one);
        break;
      }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { ::sched_setaffinity(0, sizeof before, &before); }
};

}  // namespace pkge2e
