// Real-package benchmark: the published npm packages of a list (name@version,
// in install order), served signed by the fake registry exactly as npm
// publishes them ("package/" top directory and all), installed into an empty
// prefix with the real `varu-wiki pkg install`, then with `varu-wiki pkg ci`
// from the lockfile that run wrote, and set beside pnpm (the version
// bench/install pins, offline, its own empty store) and beside the floor:
// the installer's own `tar xzf ARCHIVE -C DIR` of the same archives, run in
// parallel with `xargs -P N` (N the cores). Each runs in several rounds (3 by
// default) on all cores and again pinned to two (`taskset -c 0,1`), each
// round into empty folders; the medians, the peak memory and the ratios are
// printed. Not a test: nothing here fails on a number.
//
// With `--before PATH`, another build of the program (the one a change
// started from) installs and replays the same packages in the same rounds,
// turn about with this one, and its medians are set beside this one's.
//
// The archives are fetched with `npm pack` into a cache outside the checkout
// (~/.cache/varu-bench-real by default) the first time, and read from there
// afterwards.
//
// Deleting a large tree slows file creation on ext4 for minutes afterwards,
// which would weigh on whatever round came next: every round's trees are
// kept until all rounds are done, and only then removed.

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "../pnpm.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using bench::Measured;
using testsupport::FakeRegistry;
namespace pkgfix = testsupport::pkgfix;

namespace {

struct Listed {
  std::string name;     // as npm names it: "@scope/name" or "name"
  std::string version;
  std::uint64_t bytes = 0;  // the tarball's size, as the list gives it
  // The file `npm pack` writes: the name without "@", "/" made "-".
  std::string file() const {
    std::string f = name[0] == '@' ? name.substr(1) : name;
    for (auto& c : f)
      if (c == '/') c = '-';
    return f + "-" + version + ".tgz";
  }
  // The package's slug at the fake registry, all under one owner.
  std::string slug() const {
    std::string s = name[0] == '@' ? name.substr(1) : name;
    const auto slash = s.find('/');
    return slash == std::string::npos ? s : s.substr(0, slash) + "__" + s.substr(slash + 1);
  }
};

// "name@version bytes members" lines; "#" starts a comment line.
std::vector<Listed> read_list(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the package list " + path.string());
  std::vector<Listed> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string spec;
    Listed l;
    words >> spec >> l.bytes;
    const auto at = spec.rfind('@');
    if (at == 0 || at == std::string::npos) throw std::runtime_error("not name@version: " + spec);
    l.name = spec.substr(0, at);
    l.version = spec.substr(at + 1);
    out.push_back(std::move(l));
  }
  return out;
}

// Fetches into `cache` what it lacks of the list, with `npm pack`.
bool fetch_missing(const std::vector<Listed>& list, const fs::path& cache, const fs::path& log) {
  std::vector<std::string> args = {bench::find_on_path("npm"), "pack", "--silent", "--pack-destination",
                                   cache.string(), "--cache", (cache / ".npm-cache").string()};
  const std::size_t fixed = args.size();
  for (const auto& l : list)
    if (!fs::exists(cache / l.file())) args.push_back(l.name + "@" + l.version);
  if (args.size() == fixed) return true;
  if (args[0].empty()) {
    std::fprintf(stderr, "npm is not on PATH; it fetches the packages the first time\n");
    return false;
  }
  fs::create_directories(cache);
  std::printf("fetching %zu packages with npm pack into %s (once)\n", args.size() - fixed, cache.c_str());
  std::fflush(stdout);
  bench::Env env = bench::inherited_env();
  env["npm_config_update_notifier"] = "false";
  env["npm_config_audit"] = "false";
  env["npm_config_fund"] = "false";
  const Measured m = bench::run_measured(args, env, cache, log);
  for (const auto& l : list) {
    if (!fs::exists(cache / l.file())) {
      std::fprintf(stderr, "npm pack did not give %s (exit %d; see %s)\n", l.file().c_str(), m.status, log.c_str());
      return false;
    }
  }
  return true;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The four runs of one setting (all cores, or two), round by round.
struct Setting {
  std::string label;
  std::size_t cores;
  bool pinned;
  std::vector<Measured> install, ci, pnpm, floor;
  std::vector<Measured> before_install, before_ci;  // --before
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--launcher") return bench::launcher_main();
  fs::path list_path;  // bench/real/run gives the one beside the checkout
  const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path cache = (xdg_cache && *xdg_cache ? fs::path(xdg_cache) : fs::path(home ? home : "/tmp") / ".cache") /
                   "varu-bench-real";
  std::string binary = VARU_WIKI_BINARY;
  std::string before;
  std::size_t rounds = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--list" && i + 1 < argc) list_path = argv[++i];
    else if (key == "--cache" && i + 1 < argc) cache = argv[++i];
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--before" && i + 1 < argc) before = argv[++i];
    else if (key == "--rounds" && i + 1 < argc) rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
    else if (key == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s --list FILE [--cache DIR] [--rounds N] [--binary PATH] [--before PATH] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (list_path.empty()) {
    std::fprintf(stderr, "%s: name the package list with --list FILE\n", argv[0]);
    return 2;
  }

  // Started before the archives are read, to keep them out of the peaks.
  bench::Launcher launcher;

  std::vector<Listed> list;
  try {
    list = read_list(list_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (give another with --list FILE)\n", e.what());
    return 2;
  }
  char tmpl[] = "/tmp/varu-bench-real-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "work");
  const fs::path log = root / "output.log";
  if (!fetch_missing(list, cache, log)) return 1;

  const std::string npm = bench::find_on_path("npm");
  const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path() / "bench-tools";
  const std::string pnpm = npm.empty() ? bench::find_on_path("pnpm") : bench::pnpm::find_or_install(npm, tools, log);
  const std::string taskset = bench::find_on_path("taskset");
  const std::string xargs = bench::find_on_path("xargs");
  const std::string tar = bench::find_on_path("tar");
  if (pnpm.empty() || xargs.empty() || tar.empty()) {
    std::fprintf(stderr, "pnpm (or npm to install it), xargs and tar are needed on PATH\n");
    return 1;
  }

  FakeRegistry server;
  pkgfix::SigningKey key("bench-key", 11);
  pkgfix::PackageRegistry reg(server, key);
  std::vector<std::string> refs;
  std::vector<std::pair<std::string, std::string>> pnpm_tarballs;
  std::vector<fs::path> archives;
  std::uint64_t archive_bytes = 0;
  for (const auto& l : list) {
    const fs::path file = cache / l.file();
    pkgfix::PackageDef def;
    def.owner = "npm";
    def.slug = l.slug();
    def.version = l.version;
    def.raw_tarball = slurp(file);
    archive_bytes += def.raw_tarball->size();
    if (def.raw_tarball->size() != l.bytes)
      std::printf("note: %s has %zu bytes, the list says %llu\n", file.c_str(), def.raw_tarball->size(),
                  static_cast<unsigned long long>(l.bytes));
    const pkgfix::Package& p = reg.add(std::move(def));
    refs.push_back(p.name + "@" + l.version);
    pnpm_tarballs.emplace_back(l.name, file.string());
    archives.push_back(file);
  }
  reg.serve();

  const std::size_t all_cores = bench::usable_cores();
  std::vector<Setting> settings = {{std::to_string(all_cores) + " cores", all_cores, false, {}, {}, {}, {}, {}, {}},
                                   {"2 cores (taskset -c 0,1)", 2, true, {}, {}, {}, {}, {}, {}}};
  if (taskset.empty()) {
    std::printf("taskset is not on PATH: the two-core runs are left out\n");
    settings.pop_back();
  }

  std::printf("real-package benchmark: %zu packages, %.1f MB of archives, %zu round(s); load average %s\n",
              list.size(), archive_bytes / 1e6, rounds, load_average().c_str());
  std::printf("(%s, pnpm %s, cache %s)\n", binary.c_str(), pnpm.c_str(), cache.c_str());
  if (!before.empty()) std::printf("(before: %s)\n", before.c_str());
  std::printf("every round's trees are kept until all rounds are done: on ext4, deleting a large tree slows\n"
              "file creation for minutes afterwards\n");
  std::fflush(stdout);

  const std::string path_env = std::getenv("PATH") ? std::getenv("PATH") : "/usr/local/bin:/usr/bin:/bin";
  const bench::Env plain_env = {{"PATH", path_env}, {"LANG", "C.UTF-8"}};
  std::vector<std::string> install_args = {binary, "pkg", "install"};
  install_args.insert(install_args.end(), refs.begin(), refs.end());
  std::vector<std::string> before_install_args = install_args;
  before_install_args[0] = before;
  bool all_ok = true;
  for (std::size_t r = 1; r <= rounds; ++r) {
    for (auto& s : settings) {
      const std::string tag = (s.pinned ? "2cores-" : "all-") + std::to_string(r);
      auto on = [&](std::vector<std::string> args) {
        return s.pinned ? bench::on_two_cores(taskset, std::move(args)) : args;
      };
      auto varu = [&](const std::string& prefix) {
        return bench::varu_env(root / "home", server.url(), root / prefix);
      };
      auto note = [&](const std::string& what, std::vector<Measured>& into, const Measured& m) {
        into.push_back(m);
        all_ok = all_ok && m.status == 0;
        bench::report(what + ", " + s.label.substr(0, s.label.find(' ')) + " cores", r, m);
      };

      // One build's install, then its ci from the lockfile that wrote.
      auto install_and_ci = [&](const std::string& which, const std::vector<std::string>& args,
                                std::vector<Measured>& installs, std::vector<Measured>& cis) {
        const std::string prefix = which + "prefix-" + tag, ci_prefix = which + "prefix-ci-" + tag;
        note(which + "varu-wiki pkg install", installs, launcher.run(root / "work", log, varu(prefix), on(args)));
        fs::create_directories(root / ci_prefix);
        std::error_code ec;
        fs::copy_file(root / prefix / ".lock.json", root / ci_prefix / ".lock.json", ec);
        note(which + "varu-wiki pkg ci", cis, launcher.run(root / "work", log, varu(ci_prefix), on({args[0], "pkg", "ci"})));
      };
      // Turn about, so that neither build always runs on a disk the other
      // has just filled.
      const bool before_first = !before.empty() && r % 2 == 1;
      if (before_first) install_and_ci("before-", before_install_args, s.before_install, s.before_ci);
      install_and_ci("", install_args, s.install, s.ci);
      if (!before.empty() && !before_first) install_and_ci("before-", before_install_args, s.before_install, s.before_ci);
      const fs::path project = root / ("pnpm-" + tag);
      note("pnpm install", s.pnpm,
           launcher.run(project, log, bench::pnpm::env(root / "home", project),
                        on(bench::pnpm::install_args(pnpm, project, pnpm_tarballs,
                                                     bench::pnpm::TheirDependencies::Dropped))));

      const fs::path floor = root / ("floor-" + tag);
      note("tar xzf, xargs -P " + std::to_string(s.cores), s.floor,
           launcher.run(root / "work", log, plain_env,
                        on(bench::tar_floor(xargs, tar, archives, floor, root / ("floor-" + tag + ".jobs"), s.cores))));
    }
  }

  std::printf("median of %zu rounds (peak RSS: the highest):\n", rounds);
  for (const auto& s : settings) {
    const std::string cores = s.label.substr(0, s.label.find(' '));
    bench::report("varu-wiki pkg install, " + cores + " cores", 0, bench::median(s.install));
    bench::report("varu-wiki pkg ci, " + cores + " cores", 0, bench::median(s.ci));
    if (!before.empty()) {
      bench::report("before: varu-wiki pkg install, " + cores + " cores", 0, bench::median(s.before_install));
      bench::report("before: varu-wiki pkg ci, " + cores + " cores", 0, bench::median(s.before_ci));
    }
    bench::report("pnpm install, " + cores + " cores", 0, bench::median(s.pnpm));
    bench::report("tar xzf, xargs -P " + cores, 0, bench::median(s.floor));
  }

  const std::string first = "all-1";
  std::printf("files unpacked (first round): install %zu, ci %zu, pnpm %zu, floor %zu\n",
              count_files(root / ("prefix-" + first) / "npm"), count_files(root / ("prefix-ci-" + first) / "npm"),
              count_files(root / ("pnpm-" + first) / "node_modules" / ".pnpm"), count_files(root / ("floor-" + first)));

  if (all_ok) {
    std::printf("\n| | install | `ci` | pnpm | floor (`tar xzf` × %zu) | install ÷ pnpm | `ci` ÷ install | install ÷ floor "
                "| peak memory install / pnpm |\n|---|---|---|---|---|---|---|---|---|\n",
                list.size());
    for (const auto& s : settings) {
      const Measured in = bench::median(s.install), ci = bench::median(s.ci), p = bench::median(s.pnpm),
                     fl = bench::median(s.floor);
      std::printf("| %s | %.2f s | %.2f s | %.2f s | %.2f s | %.2f | %.2f | %.2f | %.0f MiB / %.0f MiB |\n",
                  s.label.c_str(), in.seconds, ci.seconds, p.seconds, fl.seconds, in.seconds / p.seconds,
                  ci.seconds / in.seconds, in.seconds / fl.seconds, in.peak_kib / 1024.0, p.peak_kib / 1024.0);
    }
    if (!before.empty()) {
      std::printf("\n| | install before | install | install ÷ before | `ci` before | `ci` | `ci` ÷ before |\n"
                  "|---|---|---|---|---|---|---|\n");
      for (const auto& s : settings) {
        const Measured bi = bench::median(s.before_install), in = bench::median(s.install),
                       bc = bench::median(s.before_ci), ci = bench::median(s.ci);
        std::printf("| %s | %.2f s | %.2f s | %.3f | %.2f s | %.2f s | %.3f |\n", s.label.c_str(), bi.seconds, in.seconds,
                    in.seconds / bi.seconds, bc.seconds, ci.seconds, ci.seconds / bc.seconds);
      }
    }
    std::printf("\nload average at the end: %s\n", load_average().c_str());
  } else {
    std::printf("a run failed; its output is in %s\n", log.c_str());
  }

  if (keep || !all_ok) {
    std::printf("work directory kept: %s\n", root.c_str());
  } else {
    std::printf("removing the rounds' trees now that all rounds are done (%.1f GB)\n", tree_bytes(root) / 1e9);
    std::fflush(stdout);
    fs::remove_all(root);
  }
  return all_ok ? 0 : 1;
}
