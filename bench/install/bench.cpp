// Install benchmark: N small packages (200 by default) served by the fake
// registry, installed into an empty prefix with the real
// `varu-wiki pkg install`, then reinstalled from the lockfile that run wrote
// into another empty prefix with `varu-wiki pkg ci` (the same pipeline: ci
// should take about as long as install), and the very same tarballs
// installed side by side
// with `npm install` and with `pnpm install` from local files into empty
// folders (pnpm with its own empty store). Then varu-wiki and pnpm once more,
// the whole run pinned to two cores with `taskset -c 0,1`. Beside each, the
// floor: the installer's own `tar xzf` of the same tarballs, one run each,
// as many at once as there are cores (`xargs -P`). varu-wiki, pnpm and the
// floor run in several rounds (--rounds, 3 by default), each time into empty
// folders, and are judged by their median: a program's first run after a
// pause can take twice as long as the next one, and pnpm's does. npm runs
// once, in the first round (it takes most of the time). Prints the
// wall times, the ratios and the peak resident memory of each. With
// --phases, one more varu-wiki run under strace shows where its time goes.
// Not a test: nothing here fails on a number.
//
// When pnpm is not on PATH, a pinned pnpm is installed with npm into the
// bench's own tools folder (beside the benchmark binary) and kept there.
//
// The tarballs carry npm's "package/" top directory so that npm takes them as
// they are; the installer unpacks them unchanged, one level deeper.

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "../pnpm.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using bench::Measured;
using bench::median;
using bench::report;
using testsupport::FakeRegistry;
namespace pkgfix = testsupport::pkgfix;

namespace {

// A small package: a manifest, a readme, some code and a data file, a few
// KiB in all, each file different from package to package.
pkgfix::PackageDef make_package(std::size_t i) {
  char slug[32];
  std::snprintf(slug, sizeof slug, "pkg-%04zu", i);
  pkgfix::PackageDef s;
  s.owner = "bench";
  s.slug = slug;
  s.version = "1.0.0";
  json manifest = json::object();
  manifest["name"] = "bench-" + s.slug;
  manifest["version"] = s.version;
  manifest["description"] = "benchmark package " + std::to_string(i);
  manifest["main"] = "index.js";
  manifest["license"] = "MIT";
  std::string code = "'use strict';\n";
  for (int f = 0; f < 60; ++f)
    code += "exports.f" + std::to_string(f) + " = (x) => x * " + std::to_string(i + f) + ";\n";
  std::string table = "[";
  for (int row = 0; row < 300; ++row) table += (row ? "," : "") + std::to_string((i * 7919 + row * 104729) % 100003);
  table += "]\n";
  s.files = {pkgfix::TarEntry::dir("package/"),
             pkgfix::TarEntry::file("package/package.json", manifest.dump(2) + "\n"),
             pkgfix::TarEntry::file("package/README.md", "# " + s.slug + "\n\nA package for the install benchmark.\n"),
             pkgfix::TarEntry::file("package/index.js", "module.exports = require('./lib/impl');\n"),
             pkgfix::TarEntry::dir("package/lib/"),
             pkgfix::TarEntry::file("package/lib/impl.js", code),
             pkgfix::TarEntry::dir("package/data/"),
             pkgfix::TarEntry::file("package/data/table.json", table)};
  return s;
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}


// ---- where the time goes: one run under strace ----

struct Interval {
  double from = 0, to = 0;
};

// Phases from the traced events of one install run: for every package the
// tarball request going out, its cache file renamed into place (download,
// checks and cache write in between), and every program the installer starts
// (here only tar), from its start to the installer's wait for it returning.
// Each moment of the run's wall time counts once, for the first of these that
// is going on: unpacking, downloading and checking, else the installer's own
// work (before the first request: resolving and the key; after the last
// placing: the records). Only the installer's own calls are stopped for: the
// programs it starts run untraced but for their forks and waits.
void print_phases(const fs::path& trace) {
  std::ifstream in(trace);
  std::string line;
  const std::regex pkg_re("pkg-([0-9]+)");
  const std::regex result_re("= ([0-9]+)\\s*$");
  std::map<std::string, double> get_at, placed_at;
  std::map<int, double> spawn_call;  // thread -> start of its pending spawn
  std::map<int, double> running;     // started program -> start
  std::vector<Interval> fetches, tars;
  double start = -1, end = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    int pid = 0;
    double ts = 0;
    if (!(words >> pid >> ts)) continue;
    if (start < 0) start = ts;
    end = std::max(end, ts);
    std::smatch m;
    const bool has_pkg = std::regex_search(line, m, pkg_re);
    const std::string key = has_pkg ? m[1].str() : "";
    std::smatch r;
    const bool has_result = std::regex_search(line, r, result_re);
    if (line.find("CLONE_VFORK") != std::string::npos) {
      spawn_call[pid] = ts;
      if (has_result) running[std::stoi(r[1].str())] = ts;
    } else if (line.find("resumed>") != std::string::npos && spawn_call.count(pid) &&
               (line.find("clone") != std::string::npos || line.find("vfork") != std::string::npos)) {
      if (has_result) running[std::stoi(r[1].str())] = spawn_call[pid];
      spawn_call.erase(pid);
    } else if (line.find("wait4") != std::string::npos && has_result) {
      auto it = running.find(std::stoi(r[1].str()));
      if (it != running.end()) {
        tars.push_back({it->second, ts});
        running.erase(it);
      }
    } else if (line.find("GET /tarballs/") != std::string::npos && has_pkg) {
      get_at[key] = ts;
    } else if (line.find("rename") != std::string::npos && has_pkg) {
      if (line.find("/.cache/") != std::string::npos) {
        if (get_at.count(key)) fetches.push_back({get_at[key], ts});
      } else if (line.find(".tmp-") != std::string::npos) {
        placed_at[key] = ts;
      }
    }
  }
  if (start < 0 || get_at.empty()) {
    std::printf("phases: nothing traced (see %s)\n", trace.c_str());
    return;
  }
  double first_get = end, last_place = start;
  for (const auto& [k, t] : get_at) first_get = std::min(first_get, t);
  for (const auto& [k, t] : placed_at) last_place = std::max(last_place, t);

  // Sweep over the boundaries of every interval.
  std::vector<double> cuts = {start, end, first_get, last_place};
  for (const auto& i : fetches) cuts.insert(cuts.end(), {i.from, i.to});
  for (const auto& i : tars) cuts.insert(cuts.end(), {i.from, i.to});
  std::sort(cuts.begin(), cuts.end());
  double t_unpack = 0, t_fetch = 0, t_setup = 0, t_finish = 0, t_other = 0;
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const double a = cuts[c], b = cuts[c + 1], mid = (a + b) / 2;
    if (b <= a || a < start || b > end) continue;
    auto active = [&](const std::vector<Interval>& v) {
      return std::any_of(v.begin(), v.end(), [&](const Interval& i) { return i.from <= mid && mid < i.to; });
    };
    if (active(tars)) t_unpack += b - a;
    else if (active(fetches)) t_fetch += b - a;
    else if (mid < first_get) t_setup += b - a;
    else if (mid > last_place) t_finish += b - a;
    else t_other += b - a;
  }
  auto sum = [](const std::vector<Interval>& v) {
    double s = 0;
    for (const auto& i : v) s += i.to - i.from;
    return s;
  };
  const double wall = end - start;
  std::printf("phases of one traced varu-wiki run (%zu packages; strace slows it down): wall %.2f s\n",
              get_at.size(), wall);
  auto row = [&](const char* what, double t, const std::string& note) {
    std::printf("  %-40s %7.3f s  %5.1f %%%s\n", what, t, wall > 0 ? 100 * t / wall : 0.0, note.c_str());
  };
  char note[128];
  row("start, resolve, signing key, state", t_setup, "");
  std::snprintf(note, sizeof note, "   (work: %.3f s in %zu downloads)", sum(fetches), fetches.size());
  row("downloading, checking, caching", t_fetch, note);
  std::snprintf(note, sizeof note, "   (work: %.3f s in %zu tar runs, %.1f at once on average)", sum(tars), tars.size(),
                t_unpack > 0 ? sum(tars) / t_unpack : 0.0);
  row("unpacking (starting tar, tar and gzip)", t_unpack, note);
  row("placing, between packages", t_other, "");
  row("records and the end", t_finish, "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--launcher") return bench::launcher_main();
  std::size_t count = 200;
  std::string binary = VARU_WIKI_BINARY;
  bool keep = false;
  bool phases = false;
  bool with_npm = true;
  std::size_t rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--packages" && i + 1 < argc) count = std::stoul(argv[++i]);
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--keep") keep = true;
    else if (key == "--phases") phases = true;
    else if (key == "--no-npm") with_npm = false;
    else if (key == "--rounds" && i + 1 < argc) rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--packages N] [--rounds N] [--binary PATH] [--keep] [--phases] [--no-npm]\n",
                   argv[0]);
      return 2;
    }
  }
  const std::string npm = bench::find_on_path("npm");
  if (npm.empty()) {
    std::fprintf(stderr, "npm is not on PATH; it is needed for the side-by-side run\n");
    return 1;
  }

  // Started before the packages are built, to keep them out of the peaks.
  bench::Launcher launcher;

  char tmpl[] = "/tmp/varu-bench-install-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  for (const char* d : {"home", "work", "tarballs", "npm-target", "npm-cache"}) fs::create_directories(root / d);
  const fs::path log = root / "output.log";
  const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path() / "bench-tools";
  const std::string pnpm = bench::pnpm::find_or_install(npm, tools, log);
  if (pnpm.empty()) {
    std::fprintf(stderr, "pnpm is not on PATH and could not be installed with npm (see %s)\n", log.c_str());
    return 1;
  }
  const std::string taskset = bench::find_on_path("taskset");
  const std::string xargs = bench::find_on_path("xargs");
  const std::string tar = bench::find_on_path("tar");
  if (xargs.empty() || tar.empty()) {
    std::fprintf(stderr, "xargs and tar are needed on PATH for the floor\n");
    return 1;
  }
  const std::size_t cores = bench::usable_cores();

  FakeRegistry server;
  pkgfix::SigningKey key("bench-key", 11);
  pkgfix::PackageRegistry reg(server, key);
  std::vector<std::string> refs;
  std::vector<std::string> tarball_files;
  std::vector<fs::path> archives;
  std::vector<std::string> npm_names;  // the "name" in each tarball's package.json
  for (std::size_t i = 0; i < count; ++i) {
    const pkgfix::Package& p = reg.add(make_package(i));
    refs.push_back(p.name + "@" + p.def.version);
    npm_names.push_back("bench-" + p.def.slug);
    fs::path file = root / "tarballs" / ("bench-" + p.def.slug + "-" + p.def.version + ".tgz");
    std::ofstream(file, std::ios::binary) << p.tarball;
    tarball_files.push_back(file.string());
    archives.push_back(file);
  }
  reg.serve();

  const std::string path_env = std::getenv("PATH") ? std::getenv("PATH") : "/usr/local/bin:/usr/bin:/bin";
  auto varu_env = [&](const std::string& prefix) {
    return bench::varu_env(root / "home", server.url(), root / prefix);
  };
  // npm works from the local files alone: its own empty cache, offline, and a
  // registry address that answers nothing, so that a stray lookup fails at
  // once instead of leaving the machine.
  const std::map<std::string, std::string> npm_env = {
      {"PATH", path_env},
      {"HOME", (root / "home").string()},
      {"TMPDIR", (root / "home").string()},
      {"npm_config_cache", (root / "npm-cache").string()},
      {"npm_config_registry", "http://127.0.0.1:9/"},
      {"npm_config_offline", "true"},
      {"npm_config_audit", "false"},
      {"npm_config_fund", "false"},
      {"npm_config_update_notifier", "false"},
      {"npm_config_progress", "false"},
      {"npm_config_loglevel", "error"},
      {"LANG", "C.UTF-8"},
  };

  // pnpm likewise: offline, its own empty store and cache, scripts off, a
  // project that asks for every tarball file.
  std::vector<std::pair<std::string, std::string>> pnpm_tarballs;
  for (std::size_t i = 0; i < tarball_files.size(); ++i) pnpm_tarballs.emplace_back(npm_names[i], tarball_files[i]);
  auto pnpm_env = [&](const std::string& name) { return bench::pnpm::env(root / "home", root / name); };
  auto pnpm_args = [&](const std::string& name) {
    return bench::pnpm::install_args(pnpm, root / name, pnpm_tarballs);
  };
  auto pinned = [&](std::vector<std::string> args) { return bench::on_two_cores(taskset, std::move(args)); };

  std::vector<std::string> varu_args = {binary, "pkg", "install"};
  varu_args.insert(varu_args.end(), refs.begin(), refs.end());
  std::vector<std::string> npm_args = {npm, "install", "--ignore-scripts", "--prefix", (root / "npm-target").string()};
  npm_args.insert(npm_args.end(), tarball_files.begin(), tarball_files.end());

  std::printf("install benchmark: %zu packages, %zu round(s) (%s, npm %s, pnpm %s)\n", count, rounds, binary.c_str(),
              npm.c_str(), pnpm.c_str());
  if (taskset.empty()) std::printf("taskset is not on PATH: the two-core runs are not pinned\n");
  std::vector<Measured> ours, ci, p, ours2, p2, fl, fl2;
  const bench::Env plain_env = {{"PATH", path_env}, {"LANG", "C.UTF-8"}};
  auto floor = [&](const std::string& name, std::size_t at_once) {
    return bench::tar_floor(xargs, tar, archives, root / name, root / (name + ".jobs"), at_once);
  };
  std::vector<testsupport::RecordedRequest> our_requests;
  Measured theirs;
  theirs.status = 0;
  for (std::size_t r = 1; r <= rounds; ++r) {
    const std::string n = std::to_string(r);
    ours.push_back(launcher.run(root / "work", log, varu_env("prefix-" + n), varu_args));
    report("varu-wiki pkg install", r, ours.back());
    if (r == 1) our_requests = server.requests();
    fs::create_directories(root / ("prefix-ci-" + n));
    fs::copy_file(root / ("prefix-" + n) / ".lock.json", root / ("prefix-ci-" + n) / ".lock.json");
    ci.push_back(launcher.run(root / "work", log, varu_env("prefix-ci-" + n), {binary, "pkg", "ci"}));
    report("varu-wiki pkg ci (its lockfile)", r, ci.back());
    if (r == 1 && with_npm) {
      theirs = launcher.run(root / "work", log, npm_env, npm_args);
      report("npm install (local tarballs)", r, theirs);
    }
    p.push_back(launcher.run(root / ("pnpm-" + n), log, pnpm_env("pnpm-" + n), pnpm_args("pnpm-" + n)));
    report("pnpm install (local tarballs)", r, p.back());
    fl.push_back(launcher.run(root / "work", log, plain_env, floor("floor-" + n, cores)));
    report("tar xzf, xargs -P " + std::to_string(cores), r, fl.back());
    ours2.push_back(launcher.run(root / "work", log, varu_env("prefix-2cores-" + n), pinned(varu_args)));
    report("varu-wiki pkg install, 2 cores", r, ours2.back());
    p2.push_back(launcher.run(root / ("pnpm-2cores-" + n), log, pnpm_env("pnpm-2cores-" + n),
                              pinned(pnpm_args("pnpm-2cores-" + n))));
    report("pnpm install, 2 cores", r, p2.back());
    fl2.push_back(launcher.run(root / "work", log, plain_env, pinned(floor("floor-2cores-" + n, 2))));
    report("tar xzf, xargs -P 2, 2 cores", r, fl2.back());
  }
  const Measured our_median = median(ours), ci_median = median(ci), p_median = median(p),
                 ours2_median = median(ours2), p2_median = median(p2), fl_median = median(fl),
                 fl2_median = median(fl2);
  if (rounds > 1) {
    std::printf("median of %zu rounds (peak RSS: the highest):\n", rounds);
    report("varu-wiki pkg install", 0, our_median);
    report("varu-wiki pkg ci (its lockfile)", 0, ci_median);
    report("pnpm install (local tarballs)", 0, p_median);
    report("varu-wiki pkg install, 2 cores", 0, ours2_median);
    report("pnpm install, 2 cores", 0, p2_median);
    report("tar xzf, xargs -P " + std::to_string(cores), 0, fl_median);
    report("tar xzf, xargs -P 2, 2 cores", 0, fl2_median);
  }

  const std::size_t our_files = count_files(root / "prefix-1" / "bench");
  const std::size_t ci_files = count_files(root / "prefix-ci-1" / "bench");
  const std::size_t their_files = count_files(root / "npm-target" / "node_modules");
  const std::size_t pnpm_files = count_files(root / "pnpm-1" / "node_modules" / ".pnpm");
  std::printf("files installed: varu-wiki %zu (ci %zu), npm %zu, pnpm %zu\n", our_files, ci_files, their_files,
              pnpm_files);
  std::size_t connections = 0;
  {
    std::vector<int> ports;
    for (const auto& r : our_requests)
      if (std::find(ports.begin(), ports.end(), r.remote_port) == ports.end()) ports.push_back(r.remote_port);
    connections = ports.size();
  }
  std::printf("varu-wiki requests: %zu over %zu connection(s)\n", our_requests.size(), connections);
  const bool all_ok = theirs.status == 0 && our_median.status == 0 && ci_median.status == 0 &&
                      p_median.status == 0 && ours2_median.status == 0 && p2_median.status == 0 &&
                      fl_median.status == 0 && fl2_median.status == 0;
  if (all_ok && p_median.seconds > 0 && p2_median.seconds > 0) {
    if (theirs.seconds > 0)
      std::printf("ratio (varu-wiki / npm): %.2f%s\n", our_median.seconds / theirs.seconds,
                  our_median.seconds < theirs.seconds ? "  (faster than npm)" : "  (slower than npm)");
    std::printf("ratio (varu-wiki / pnpm): %.2f  (aim: at most 0.50)\n", our_median.seconds / p_median.seconds);
    std::printf("ratio (varu-wiki ci / install): %.2f  (aim: about 1)\n", ci_median.seconds / our_median.seconds);
    std::printf("ratio on 2 cores (varu-wiki / pnpm): %.2f  (aim: at most 1.00)\n",
                ours2_median.seconds / p2_median.seconds);
    std::printf("ratio (varu-wiki / floor of %zu tar runs): %.2f  (aim: at most 1.10)\n", count,
                our_median.seconds / fl_median.seconds);
    std::printf("ratio on 2 cores (varu-wiki / floor): %.2f\n", ours2_median.seconds / fl2_median.seconds);
  } else {
    std::printf("a run failed; its output is in %s\n", log.c_str());
  }

  if (phases) {
    const std::string strace = bench::find_on_path("strace");
    if (strace.empty()) {
      std::printf("phases: strace is not on PATH\n");
    } else {
      const fs::path trace = root / "phases.trace";
      std::vector<std::string> traced = {strace, "-f", "-q", "--seccomp-bpf", "-ttt", "-s", "96", "-o", trace.string(),
                                         "-e", "trace=clone,clone3,vfork,wait4,sendto,rename,renameat,renameat2"};
      traced.insert(traced.end(), varu_args.begin(), varu_args.end());
      const Measured t = launcher.run(root / "work", log, varu_env("prefix-traced"), traced);
      if (t.status == 0) print_phases(trace);
      else std::printf("phases: the traced run failed; its output is in %s\n", log.c_str());
    }
  }

  if (!keep && all_ok) fs::remove_all(root);
  else std::printf("work directory kept: %s\n", root.c_str());
  return all_ok ? 0 : 1;
}
