// Link benchmark: the install time of a package made of symbolic links with
// long targets, against a plain package of the same size installed in the
// same run. The check of the unpacked tree follows every link's target piece
// by piece inside the tree; its cost should follow the target's length, so
// the links package should install about as fast as the plain one.
//
// Shapes, each a signed package served by the fake registry and installed
// with the real `varu-wiki pkg install` into an empty prefix:
//   - links:  N links `links/l<i> -> a/a/.../a` (targets of B bytes, into
//             nothing);
//   - deep:   the same links, with `a/a/.../a` a real directory chain as deep
//             as the targets go, so that every piece of a target is there;
//   - chain:  N links, each leading to the next one, up to 40 links followed
//             from each (the kernel's own limit), every target of B bytes;
//   - funnel: N links into one chain of 39 links, each target of B bytes:
//             40 links followed from each, the same 39 every time;
//   - plain:  N files of B bytes each, beside the same number of members;
//   - one-hash: N links `d/NAME -> .` whose 16-byte names all share one value
//             of the standard library's string hash (the walk files every
//             link by its name: with that hash they would all land in one
//             bucket);
//   - random: the same with random names of the same length, its control.
// Each runs --rounds times (3 by default); the median is printed, with the
// ratio of each to its control's (plain, or random for one-hash). Not a
// test: nothing here fails on a number.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "support/colliding_names.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
namespace pkgfix = testsupport::pkgfix;
using pkgfix::TarEntry;

namespace {

// "a/a/.../a", `bytes` long (or one byte more).
std::string down(std::size_t bytes) {
  std::string path = "a";
  while (path.size() + 2 <= bytes) path += "/a";
  return path;
}

pkgfix::PackageDef package(const std::string& slug, std::vector<TarEntry> members) {
  pkgfix::PackageDef def;
  def.owner = "bench";
  def.slug = slug;
  def.version = "1.0.0";
  json manifest = {{"slug", slug}, {"version", "1.0.0"}};
  def.files = {TarEntry::file("package.json", manifest.dump() + "\n")};
  for (auto& m : members) def.files.push_back(std::move(m));
  return def;
}

pkgfix::PackageDef links_package(std::size_t n, std::size_t bytes) {
  std::vector<TarEntry> members = {TarEntry::dir("links")};
  for (std::size_t i = 0; i < n; ++i)
    members.push_back(TarEntry::symlink("links/l" + std::to_string(i), down(bytes)));
  return package("links", std::move(members));
}

pkgfix::PackageDef deep_package(std::size_t n, std::size_t bytes) {
  std::vector<TarEntry> members = {TarEntry::dir("links")};
  const std::string chain = down(bytes);
  for (std::size_t end = 1; end <= chain.size(); end += 2)
    members.push_back(TarEntry::dir("links/" + chain.substr(0, end)));
  for (std::size_t i = 0; i < n; ++i) members.push_back(TarEntry::symlink("links/l" + std::to_string(i), chain));
  return package("deep", std::move(members));
}

// Link i leads, through a long run of "./", to link i + 1: from each, up to
// 40 links are followed (the kernel's own limit), each of B bytes.
pkgfix::PackageDef chain_package(std::size_t n, std::size_t bytes) {
  std::vector<TarEntry> members = {TarEntry::dir("chain")};
  const std::size_t hops = 39;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t next = i + 1;
    const bool last = next % (hops + 1) == 0 || next == n;
    const std::string tail = last ? "README.md" : "c" + std::to_string(next);
    std::string pad;
    while (pad.size() + tail.size() + 2 <= bytes) pad += "./";
    members.push_back(TarEntry::symlink("chain/c" + std::to_string(i), pad + tail));
  }
  members.push_back(TarEntry::file("chain/README.md", "end of the chain\n"));
  return package("chain", std::move(members));
}

// N links into the head of one chain of 39, every target a run of "./" to
// B bytes: each link leads through the whole chain to the file at its end.
pkgfix::PackageDef funnel_package(std::size_t n, std::size_t bytes) {
  std::vector<TarEntry> members = {TarEntry::dir("funnel")};
  const auto padded = [&](const std::string& tail) {
    std::string pad;
    while (pad.size() + tail.size() + 2 <= bytes) pad += "./";
    return pad + tail;
  };
  const std::size_t hops = 39;
  for (std::size_t i = 0; i < hops; ++i)
    members.push_back(
        TarEntry::symlink("funnel/h" + std::to_string(i), padded(i + 1 < hops ? "h" + std::to_string(i + 1) : "end")));
  members.push_back(TarEntry::file("funnel/end", "end of the chain\n"));
  for (std::size_t i = 0; i < n; ++i) members.push_back(TarEntry::symlink("funnel/l" + std::to_string(i), padded("h0")));
  return package("funnel", std::move(members));
}

// N links `d/NAME -> .` with the given names.
pkgfix::PackageDef named_links_package(const std::string& slug, const std::vector<std::string>& names) {
  std::vector<TarEntry> members = {TarEntry::dir("d")};
  for (const auto& name : names) members.push_back(TarEntry::symlink("d/" + name, "."));
  return package(slug, std::move(members));
}

pkgfix::PackageDef plain_package(std::size_t n, std::size_t bytes) {
  std::vector<TarEntry> members = {TarEntry::dir("files")};
  for (std::size_t i = 0; i < n; ++i) members.push_back(TarEntry::file("files/f" + std::to_string(i), down(bytes)));
  return package("plain", std::move(members));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--launcher") return bench::launcher_main();
  std::size_t n = 1000, bytes = 4000, rounds = 3;
  std::string binary = VARU_WIKI_BINARY;
  std::vector<std::string> only;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--links" && i + 1 < argc) n = std::stoul(argv[++i]);
    else if (key == "--target-bytes" && i + 1 < argc) bytes = std::stoul(argv[++i]);
    else if (key == "--rounds" && i + 1 < argc) rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
    else if (key == "--only" && i + 1 < argc) only.push_back(argv[++i]);
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--keep") keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--links N] [--target-bytes B] [--rounds R] "
                   "[--only links|deep|chain|funnel|one-hash]... "
                   "[--binary PATH] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }

  bench::Launcher launcher;
  char tmpl[] = "/tmp/varu-bench-links-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  const fs::path log = root / "output.log";

  FakeRegistry server;
  pkgfix::SigningKey key("bench-key", 11);
  pkgfix::PackageRegistry reg(server, key);
  struct Shape {
    std::string name;
    std::string what;
    std::string control;
  };
  std::vector<Shape> shapes = {
      {"links", std::to_string(n) + " links into nothing", "plain"},
      {"deep", std::to_string(n) + " links down a real directory chain", "plain"},
      {"chain", std::to_string(n) + " links, each through up to 39 more", "plain"},
      {"funnel", std::to_string(n) + " links into one chain of 39", "plain"},
      {"one-hash", std::to_string(n) + " links named with one std::hash value", "random"},
  };
  if (!only.empty())
    std::erase_if(shapes, [&](const Shape& s) { return std::find(only.begin(), only.end(), s.name) == only.end(); });
  std::vector<Shape> controls;
  for (const char* control : {"plain", "random"})
    if (std::any_of(shapes.begin(), shapes.end(), [&](const Shape& s) { return s.control == control; }))
      controls.push_back({control, control == std::string("plain") ? std::to_string(n) + " files"
                                                                   : std::to_string(n) + " links with random names",
                          ""});
  for (const auto& s : controls) shapes.insert(shapes.begin(), s);
  for (const auto& s : shapes) {
    const auto& p = reg.add(s.name == "links"      ? links_package(n, bytes)
                            : s.name == "deep"     ? deep_package(n, bytes)
                            : s.name == "funnel"   ? funnel_package(n, bytes)
                            : s.name == "chain"    ? chain_package(n, bytes)
                            : s.name == "plain"    ? plain_package(n, bytes)
                            : s.name == "one-hash" ? named_links_package("one-hash", testsupport::names_of_one_std_hash(n))
                                                   : named_links_package("random", testsupport::random_names(n, 1)));
    std::printf("%-8s tarball %7.1f KiB\n", s.name.c_str(), p.tarball.size() / 1024.0);
  }
  reg.serve();

  auto install = [&](const std::string& slug) {
    std::vector<bench::Measured> runs;
    for (std::size_t r = 0; r < rounds; ++r) {
      const fs::path prefix = root / "prefix";
      fs::remove_all(prefix);
      runs.push_back(launcher.run(root, log, bench::varu_env(root / "home", server.url(), prefix),
                                  {binary, "pkg", "install", "bench/" + slug}));
    }
    return bench::median(runs);
  };

  std::printf("install time, median of %zu (targets and files of %zu bytes; %s)\n", rounds, bytes, binary.c_str());
  std::map<std::string, double> seconds;
  bool all_ok = true;
  for (const auto& s : shapes) {
    const bench::Measured m = install(s.name);
    seconds[s.name] = m.seconds;
    std::printf("  %-52s %9.3f s   exit %d", (s.name + ": " + s.what).c_str(), m.seconds, m.status);
    if (!s.control.empty())
      std::printf("   ratio to %s %7.2f", s.control.c_str(), m.seconds / std::max(seconds[s.control], 1e-6));
    std::printf("\n");
    std::fflush(stdout);
    all_ok = all_ok && m.status == 0;
  }
  if (!all_ok) std::printf("a run failed; its output is in %s\n", log.c_str());
  if (!keep && all_ok) fs::remove_all(root);
  else std::printf("work directory kept: %s\n", root.c_str());
  return all_ok ? 0 : 1;
}
