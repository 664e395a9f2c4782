// Journal benchmark: what the installer's journal costs as a run grows. For
// each N (250, 500, 1,000 and 2,000 by default; --packages may be given more
// than once), N component packages, each shipping one skill, are installed
// with one `varu-wiki pkg install` into an empty prefix and an empty skills
// directory; beside it, in the same run, the same N packages as plain ones
// (no skills to deliver) are installed the same way: the peer. A third run
// installs the components again under strace, counting every byte the
// installer writes to its journal (the file itself and the temporary files
// it is rewritten through).
//
// Prints, for each N, both times, their ratio (components / plain), the
// journal's bytes in all and per package. Both figures should stay flat as N
// grows: bytes per package that grow with N mean each package rewrites what
// the packages before it left in the journal. Not a test: nothing here
// fails on a number.
//
// With --reading N (repeatable) it times instead what reading a journal of
// N lines costs the next run that takes the install lock (`pkg uninstall`
// of a name never installed, which settles it): N staging entries of as
// many dead processes, N digests claimed for one skill, and the control, N
// claims of as many skills. The three should take about the same time; one
// that grows faster than its control reads the journal in more than linear
// time.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
namespace pkgfix = testsupport::pkgfix;

namespace {

// Package i of owner `owner` ("comp" or "plain"): a manifest, a readme and
// one skill folder, a few hundred bytes in all.
pkgfix::PackageDef make_package(const std::string& owner, std::size_t i, bool component) {
  char slug[32];
  std::snprintf(slug, sizeof slug, "pkg-%05zu", i);
  pkgfix::PackageDef s;
  s.owner = owner;
  s.slug = slug;
  s.version = "1.0.0";
  s.type = component ? "component" : "app";
  json manifest = {{"slug", s.slug}, {"version", s.version}};
  const std::string skill = "skill-" + owner + "-" + s.slug;
  s.files = {pkgfix::TarEntry::file("package.json", manifest.dump(2) + "\n"),
             pkgfix::TarEntry::file("README.md", "# " + s.slug + "\n"),
             pkgfix::TarEntry::file("skills/" + skill + "/SKILL.md",
                                    "---\nname: " + skill + "\ndescription: benchmark skill " + std::to_string(i) +
                                        "\n---\n\nUse it.\n")};
  return s;
}

// The bytes written to the journal, from an strace log of write calls made
// with -y (each descriptor shown with its path).
std::uint64_t journal_bytes(const fs::path& trace) {
  std::ifstream in(trace);
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    const auto open = line.find('<');
    const auto close = line.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open, close - open).find("install-journal.json") == std::string::npos) continue;
    const auto eq = line.rfind("= ");
    if (eq == std::string::npos) continue;
    try {
      const long long n = std::stoll(line.substr(eq + 2));
      if (n > 0) total += static_cast<std::uint64_t>(n);
    } catch (...) {
    }
  }
  return total;
}

// A journal of `n` lines of one shape, for a prefix at `prefix`.
std::string journal_of(const std::string& shape, std::size_t n, const fs::path& prefix) {
  std::string text;
  char hex[65];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%064zx", i);
    json line;
    if (shape == "staging") {
      // Process ids above any the kernel gives: all dead.
      const long pid = 5'000'000 + static_cast<long>(i);
      line = {{"staging", json::array({json{{"pid", pid},
                                            {"dirs", {(prefix / "acme" / ("x.tmp-" + std::to_string(pid))).string()}},
                                            {"made", json::array()}}})}};
    } else if (shape == "digests") {
      line = {{"skills", json::array({json{{"package", "acme/x"}, {"skill", "s"}, {"digests", {hex}}, {"pid", nullptr}}})}};
    } else {
      line = {{"skills", json::array({json{{"package", "acme/p" + std::to_string(i)},
                                           {"skill", "s" + std::to_string(i)},
                                           {"digests", {hex}},
                                           {"pid", nullptr}}})}};
    }
    text += line.dump() + "\n";
  }
  return text;
}

int reading(const std::vector<std::size_t>& counts, const std::string& binary) {
  bench::Launcher launcher;
  char tmpl[] = "/tmp/varu-bench-journal-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path log = root / "output.log";
  std::printf("journal reading benchmark (%s)\n", binary.c_str());
  std::printf("%8s %18s %18s %18s\n", "lines", "staging pids s", "digests of one s", "control s");
  bool all_ok = true;
  for (std::size_t n : counts) {
    double seconds[3] = {0, 0, 0};
    int k = 0;
    for (const char* shape : {"staging", "digests", "control"}) {
      const fs::path home = root / "home", prefix = root / "prefix";
      fs::remove_all(home);
      fs::remove_all(prefix);
      fs::create_directories(home);
      fs::create_directories(prefix);
      std::ofstream(prefix / ".install-journal.json") << journal_of(shape, n, prefix);
      const bench::Measured m = launcher.run(root, log, bench::varu_env(home, "http://127.0.0.1:9", prefix),
                                             {binary, "pkg", "uninstall", "nothing-here"});
      // Not installed: exit 1, having settled the journal.
      all_ok = all_ok && m.status == 1 && !fs::exists(prefix / ".install-journal.json");
      seconds[k++] = m.seconds;
    }
    std::printf("%8zu %18.2f %18.2f %18.2f\n", n, seconds[0], seconds[1], seconds[2]);
    std::fflush(stdout);
  }
  if (!all_ok) std::printf("a run did not settle its journal; its output is in %s\n", log.c_str());
  if (all_ok) fs::remove_all(root);
  return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--launcher") return bench::launcher_main();
  std::vector<std::size_t> counts, lines;
  std::string binary = VARU_WIKI_BINARY;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--packages" && i + 1 < argc) counts.push_back(std::stoul(argv[++i]));
    else if (key == "--reading" && i + 1 < argc) lines.push_back(std::stoul(argv[++i]));
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--packages N]... [--reading N]... [--binary PATH] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (!lines.empty()) return reading(lines, binary);
  if (counts.empty()) counts = {250, 500, 1'000, 2'000};
  std::size_t most = 0;
  for (std::size_t n : counts) most = std::max(most, n);
  const std::string strace = bench::find_on_path("strace");

  // Started before the packages are built, to keep them out of the peaks.
  bench::Launcher launcher;

  char tmpl[] = "/tmp/varu-bench-journal-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path log = root / "output.log";

  FakeRegistry server;
  pkgfix::SigningKey key("bench-key", 11);
  pkgfix::PackageRegistry reg(server, key);
  for (std::size_t i = 0; i < most; ++i) {
    reg.add(make_package("comp", i, true));
    reg.add(make_package("plain", i, false));
  }
  reg.serve();

  std::printf("journal benchmark (%s)\n", binary.c_str());
  if (strace.empty()) std::printf("strace is not on PATH: the journal's bytes are not counted\n");
  std::printf("%8s %14s %14s %8s %16s %12s\n", "packages", "components s", "plain s", "ratio", "journal bytes",
              "per package");
  std::fflush(stdout);
  bool all_ok = true;
  for (std::size_t n : counts) {
    auto args_for = [&](const std::string& owner) {
      std::vector<std::string> args = {binary, "pkg", "install"};
      char slug[32];
      for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(slug, sizeof slug, "pkg-%05zu", i);
        args.push_back(owner + "/" + slug + "@1.0.0");
      }
      return args;
    };
    // Each run with its own empty prefix and home (so its own skills
    // directory).
    auto run = [&](const std::string& label, std::vector<std::string> args) {
      const fs::path home = root / ("home-" + label);
      fs::remove_all(home);
      fs::remove_all(root / ("prefix-" + label));
      fs::create_directories(home);
      bench::Measured m = launcher.run(root, log, bench::varu_env(home, server.url(), root / ("prefix-" + label)), args);
      all_ok = all_ok && m.status == 0;
      return m;
    };
    const std::string tag = std::to_string(n);
    const bench::Measured comp = run("comp-" + tag, args_for("comp"));
    const bench::Measured plain = run("plain-" + tag, args_for("plain"));
    std::string bytes_text = "-", per_text = "-";
    if (!strace.empty()) {
      const fs::path trace = root / ("trace-" + tag + ".txt");
      std::vector<std::string> traced = {strace, "-f", "-qq", "-y", "-s", "0", "-e",
                                         "trace=write,pwrite64,writev,pwritev,pwritev2", "-e", "signal=none", "-o",
                                         trace.string()};
      for (auto& a : args_for("comp")) traced.push_back(std::move(a));
      run("traced-" + tag, traced);
      const std::uint64_t bytes = journal_bytes(trace);
      fs::remove(trace);
      bytes_text = std::to_string(bytes);
      char per[32];
      std::snprintf(per, sizeof per, "%.1f", static_cast<double>(bytes) / static_cast<double>(n));
      per_text = per;
    }
    std::printf("%8zu %14.2f %14.2f %8.2f %16s %12s\n", n, comp.seconds, plain.seconds,
                plain.seconds > 0 ? comp.seconds / plain.seconds : 0.0, bytes_text.c_str(), per_text.c_str());
    std::fflush(stdout);
    for (const char* label : {"comp-", "plain-", "traced-"}) {
      fs::remove_all(root / ("home-" + std::string(label) + tag));
      fs::remove_all(root / ("prefix-" + std::string(label) + tag));
    }
  }
  if (!all_ok) std::printf("a run failed; its output is in %s\n", log.c_str());
  if (!keep && all_ok) fs::remove_all(root);
  else std::printf("work directory kept: %s\n", root.c_str());
  return all_ok ? 0 : 1;
}
