// Kill campaign: the installer is killed (SIGKILL to its whole process
// group, scripts included) at a random moment of `pkg install`, an upgrade
// of the component packages (`pkg install` of their 2.0.0), `pkg update`,
// `pkg uninstall` and `pkg ci` over 20 packages with install scripts,
// uninstall scripts and component skills served by the fake registry (and
// camp/extra, installed beside them, which no scenario touches). Each kill
// is followed by one of six kinds of command that take the install lock,
// in turn: the same command again, an install of another package, `pkg
// update`, an uninstall of an installed package and of one that is not,
// and `pkg ci`. What that next run ends with is compared with what the same
// next run makes of the scenario's starting point and of the uninterrupted
// run's end: it must be one of the two (the exit status, the records
// without time stamps, the lockfile, the module files, the delivered
// skills, as support/install_state.hpp compares them), with no journal and
// nothing else of a run left behind.
//
// With --at-calls the kills come at calls instead of moments, over 3
// packages: the I/O-failing library (tests/support/io_fail) kills the
// installer at every rename, unlink, mkdir and sync, before and after it,
// each kill followed by every kind of next run, and the settling run itself
// killed at each of its calls (kill_at_calls).
//
// Then the same with a signal the installer takes over (SIGINT, SIGTERM or
// SIGHUP, to the installer alone) during `pkg install`, `pkg update` and
// `pkg ci`: the run must end with 128 + the signal, leave no process of its
// group running, and have rolled back its records and module files (or,
// when the signal came after it saved its records, have kept them), with
// nothing left behind; the re-run must then end like the uninterrupted run.
//
// Prints the violations by kind out of the trials, by scenario and next
// run. Not a test: run by hand.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil.hpp"
#include "support/fake_registry.hpp"
#include "support/install_state.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace pkgfix = testsupport::pkgfix;

namespace {

std::string slug_of(int i) {
  char s[16];
  std::snprintf(s, sizeof s, "p%02d", i);
  return s;
}

// Every third package is a component with two skills; a later version
// drops one and ships another, and changes its files.
pkgfix::PackageDef make_package(int i, const std::string& version) {
  const bool v2 = version == "2.0.0";
  pkgfix::PackageDef d;
  d.owner = "camp";
  d.slug = slug_of(i);
  d.version = version;
  d.type = i % 3 == 0 ? "component" : "app";
  d.scripts = json{{"install", "install.sh"}};
  std::vector<pkgfix::TarEntry> files = {
      pkgfix::TarEntry::file("package.json", "{\"slug\":\"" + d.slug + "\",\"version\":\"" + version + "\"}\n"),
      pkgfix::TarEntry::file("README.md", "# " + d.slug + " " + version + "\n"),
      pkgfix::TarEntry::file("install.sh", "echo \"installed $(basename \"$PWD\")\" > installed.txt\nsleep 0.0$((RANDOM % 3))\n"),
      pkgfix::TarEntry::file("uninstall.sh", "echo \"$(basename \"$PWD\")\" >> \"$HOME/uninstalled.log\"\n"),
  };
  for (int f = 0; f < 30; ++f)
    files.push_back(pkgfix::TarEntry::file("lib/f" + std::to_string(f) + (v2 ? ".v2" : ".v1"),
                                           d.slug + " " + version + " " + std::to_string(f)));
  if (d.type == "component") {
    std::vector<std::string> skills = v2 ? std::vector<std::string>{"a", "c"} : std::vector<std::string>{"a", "b"};
    for (const auto& s : skills) {
      const std::string name = d.slug + "-" + s;
      files.push_back(pkgfix::TarEntry::file("skills/" + name + "/SKILL.md", "---\nname: " + name + "\n---\n" + version));
      files.push_back(pkgfix::TarEntry::file("skills/" + name + "/ref.md", "reference " + version));
    }
  }
  d.files = std::move(files);
  return d;
}

// camp/extra: a plain package beside the campaign's, for the next runs that
// install or uninstall another package.
pkgfix::PackageDef make_extra() {
  pkgfix::PackageDef d;
  d.owner = "camp";
  d.slug = "extra";
  d.version = "1.0.0";
  d.type = "app";
  d.files = {pkgfix::TarEntry::file("package.json", "{\"slug\":\"extra\",\"version\":\"1.0.0\"}\n"),
             pkgfix::TarEntry::file("README.md", "# extra\n")};
  return d;
}

// One sandbox: a home (with the skills), a prefix, a working directory.
struct Box {
  fs::path root;
  fs::path home() const { return root / "home"; }
  fs::path prefix() const { return root / "prefix"; }
  fs::path work() const { return root / "work"; }
  fs::path skills() const { return home() / ".claude" / "skills"; }
};

std::map<std::string, std::string> env_for(const Box& b, const std::string& registry) {
  const char* path = std::getenv("PATH");
  return {{"PATH", path && *path ? path : "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", b.home().string()},
          {"XDG_CONFIG_HOME", (b.root / "config").string()},
          {"TMPDIR", (b.root / "tmp").string()},
          {"VARU_ZIDO_PREFIX", b.prefix().string()},
          {"VARU_ZIDO_REGISTRY", registry},
          {"VARU_ZIDO_NO_TELEMETRY", "1"},
          {"LANG", "C.UTF-8"}};
}

// Starts the binary in a process group of its own; output goes to a log,
// or standard output to `out` when given. `extra` adds to its environment
// (a preloaded library and its settings).
pid_t start(const std::string& binary, const Box& b, const std::string& registry,
            const std::vector<std::string>& args, const std::string& out = {},
            const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> env_strings;
  std::map<std::string, std::string> env = env_for(b, registry);
  for (const auto& [k, v] : extra) env[k] = v;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> words = {binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = (b.root / "run.log").string();
  const std::string cwd = b.work().string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    FILE* f = std::fopen(log.c_str(), "a");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    if (!out.empty())
      if (FILE* o = std::fopen(out.c_str(), "w")) ::dup2(fileno(o), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// Whether anything of the process group that `pid` led still runs, a
// moment after it ended.
bool group_outlived(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    if (::kill(-pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int wait_for(pid_t pid, bool* outlived = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (outlived) *outlived = group_outlived(pid);
  // Scripts the run left behind in its group go too, before anything looks.
  ::kill(-pid, SIGKILL);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int run(const std::string& binary, const Box& b, const std::string& registry, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& extra = {}) {
  return wait_for(start(binary, b, registry, args, {}, extra));
}

void copy_box(const Box& from, const Box& to) {
  fs::remove_all(to.root);
  fs::copy(from.root, to.root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// What a run leaves (support/install_state.hpp says what is compared),
// with its exit status.
struct State {
  testsupport::InstallState s;
  int status = 0;
};

State capture(const Box& b, int status) { return {testsupport::capture_install(b.prefix(), b.skills()), status}; }

// The staging directories of process `pid` still in the prefix:
// "<name>.tmp-<pid>" beside a module directory.
std::vector<std::string> staging_of(const Box& b, pid_t pid) {
  std::vector<std::string> found;
  const std::string suffix = ".tmp-" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(b.prefix(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) found.push_back(fs::relative(it->path(), b.prefix()));
    // Module directories lie one or two levels down; what is in them is not looked at.
    if (it.depth() >= 1) it.disable_recursion_pending();
  }
  return found;
}

// What a roll back restores: the records, the module files and the skill
// folders.
bool same_install(const State& a, const State& b) {
  return a.s.records == b.s.records && a.s.prefix == b.s.prefix && a.s.skills == b.s.skills;
}

std::vector<std::string> differences(const State& want, const State& got) {
  std::vector<std::string> kinds;
  if (want.status != got.status) kinds.push_back("exit status");
  if (want.s.records != got.s.records) kinds.push_back("records");
  if (want.s.lockfile != got.s.lockfile) kinds.push_back("lockfile");
  if (want.s.prefix != got.s.prefix) kinds.push_back("module files");
  if (want.s.skills != got.s.skills) kinds.push_back("skills");
  if (want.s.cache != got.s.cache) kinds.push_back("cache");
  if (!got.s.left.empty()) kinds.push_back("leftovers");
  return kinds;
}

struct Scenario {
  std::string name;
  std::function<void(const Box&)> prepare;  // builds the starting point
  std::vector<std::string> args;
  bool signals = true;  // the run takes SIGINT, SIGTERM and SIGHUP over
};

struct Tally {
  int trials = 0, bad = 0;
  std::map<std::string, int> by_kind;

  void add(const std::vector<std::string>& kinds) {
    ++trials;
    if (kinds.empty()) return;
    ++bad;
    for (const auto& k : kinds) ++by_kind[k];
  }
  void print() const {
    std::printf(": %d ended elsewhere", bad);
    for (const auto& [k, n] : by_kind) std::printf("; %s %d", k.c_str(), n);
    std::printf("\n");
  }
};


// A kind of locked run that comes after a kill, with what it makes of the
// scenario's starting point and of the uninterrupted run's end.
struct Next {
  std::string name;
  std::vector<std::string> args;
  State from_start, from_end;
};

std::vector<Next> next_runs(const std::string& binary, const std::string& url, const Scenario& sc, const Box& start_box,
                            const Box& end_box, const std::function<Box(const std::string&)>& fresh) {
  std::vector<Next> nexts = {{"same", sc.args, {}, {}},
                             {"install-other", {"pkg", "install", "camp/other"}, {}, {}},
                             {"update", {"pkg", "update"}, {}, {}},
                             {"uninstall-other", {"pkg", "uninstall", "camp/extra"}, {}, {}},
                             {"uninstall-absent", {"pkg", "uninstall", "camp/absent"}, {}, {}},
                             {"ci", {"pkg", "ci"}, {}, {}}};
  for (Next& n : nexts) {
    Box from = fresh(sc.name + "-next-" + n.name);
    copy_box(start_box, from);
    n.from_start = capture(from, run(binary, from, url, n.args));
    copy_box(end_box, from);
    n.from_end = capture(from, run(binary, from, url, n.args));
    fs::remove_all(from.root);
  }
  return nexts;
}

// What is wrong with what a next run left: it must end as it ends from the
// starting point or from the uninterrupted run's end (exit status, records,
// lockfile, module files, skills), with nothing of a run left behind. A run
// after a killed settling run is judged without its exit status: the killed
// run may have done its own command's work (an uninstall of a package that
// the one after it then finds gone).
std::vector<std::string> settled(const State& got, const Next& n, bool status_counts = true) {
  std::vector<std::string> wrong;
  const bool as_start = (!status_counts || got.status == n.from_start.status) && got.s.same_install(n.from_start.s);
  const bool as_end = (!status_counts || got.status == n.from_end.status) && got.s.same_install(n.from_end.s);
  if (!as_start && !as_end) {
    if (status_counts && got.status != n.from_start.status && got.status != n.from_end.status)
      wrong.push_back("exit " + std::to_string(got.status) + " where it ends " + std::to_string(n.from_start.status) +
                      " from the start and " + std::to_string(n.from_end.status) + " from the end");
    for (const std::string& u : testsupport::unsettled(got.s, n.from_start.s, n.from_end.s, testsupport::Settled::Whole)) wrong.push_back(u);
    if (wrong.empty()) wrong.push_back("the exit status of one end and the state of the other");
  }
  for (const std::string& left : got.s.left) wrong.push_back("left " + left);
  return wrong;
}

// The kills at calls.
struct CallKills {
  bool on = false;
  std::size_t stride = 1;         // every stride-th call of each kind
  std::size_t settle_every = 10;  // the settling run killed after every settle_every-th kill
  std::size_t settle_stride = 1;  // at every settle_stride-th of its calls
  std::size_t lanes = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::string shim, report;
};

const std::vector<std::string> kKillKinds = {"rename", "unlink", "mkdir", "sync"};

std::map<std::string, std::size_t> read_counts(const fs::path& file) {
  std::map<std::string, std::size_t> counts;
  std::istringstream in(core::fsutil::read_file_if_exists(file).value_or(""));
  std::string kind;
  for (std::size_t n; in >> kind >> n;) counts[kind] = n;
  return counts;
}

// What the runs in a box said (their standard output and error).
std::string said(const Box& b) { return core::fsutil::read_file_if_exists(b.root / "run.log").value_or(""); }

std::string first_line(const fs::path& file) {
  const std::string text = core::fsutil::read_file_if_exists(file).value_or("");
  return text.substr(0, text.find('\n'));
}

// Kills the scenario's run at every stride-th rename, unlink (or rmdir),
// mkdir and sync, before the call and after it, with the I/O-failing
// library's kill mode (the program leads its process group, so its scripts
// and tar go with it); each killed run is followed by each kind of next
// run, and after every settle_every-th kill the settling run (a next run of
// each kind in turn) is itself killed at each of its calls and followed by
// one more run of its kind. Prints the tallies; returns how many ended
// elsewhere.
std::size_t kill_at_calls(const CallKills& c, const std::string& binary, const std::string& url,
                          testsupport::FakeRegistry& server, const Scenario& sc,
                          const std::function<Box(const std::string&)>& fresh, const fs::path& root) {
  Box start_box = fresh(sc.name + "-start");
  sc.prepare(start_box);
  Box ref = fresh(sc.name + "-ref");
  copy_box(start_box, ref);
  if (run(binary, ref, url, sc.args, {{"LD_PRELOAD", c.shim}, {"VARU_FAIL_IO_COUNT", (ref.root / "count").string()}}) != 0)
    throw std::runtime_error("the uninterrupted " + sc.name + " failed");
  const std::map<std::string, std::size_t> counts = read_counts(ref.root / "count");
  const std::vector<Next> nexts = next_runs(binary, url, sc, start_box, ref, fresh);

  struct Point {
    std::string kind;
    std::size_t n;
    const char* when;
  };
  std::vector<Point> points;
  for (const std::string& kind : kKillKinds)
    for (std::size_t n = 1; n <= counts.at(kind); n += c.stride)
      for (const char* when : {"before", "after"}) points.push_back({kind, n, when});
  auto kill_env = [&](const Point& p, const Box& b) {
    return std::map<std::string, std::string>{{"LD_PRELOAD", c.shim},
                                              {"VARU_FAIL_IO_KIND", p.kind},
                                              {"VARU_FAIL_IO_AT", std::to_string(p.n)},
                                              {"VARU_FAIL_IO_KILL", p.when},
                                              {"VARU_FAIL_IO_MARK", (b.root / "mark").string()}};
  };

  std::mutex mu;
  std::map<std::string, Tally> by_next;
  Tally settles;
  std::size_t missed = 0, settle_missed = 0, bad = 0;
  std::ofstream report;
  if (!c.report.empty()) report.open(c.report, std::ios::app);
  auto note = [&](const json& line, Tally& tally, const std::vector<std::string>& wrong) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> kinds;
    for (const std::string& w : wrong) {
      const std::string kind = w.rfind("left ", 0) == 0 ? "leftovers" : w.rfind("exit ", 0) == 0 ? "exit status" : "not settled";
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    tally.add(kinds);
    if (wrong.empty()) return;
    ++bad;
    if (report.is_open()) {
      json l = line;
      l["wrong"] = wrong;
      report << l.dump() << "\n";
      report.flush();
    }
  };
  // Each next run goes where the killed run went, in its very folders: a
  // copy elsewhere would be a moved prefix, and a copy in place would give
  // its folders other identities. So the killed run is made again for each.
  std::atomic<std::size_t> next_point{0};
  auto lane = [&](std::size_t id) {
    const Box b{root / (sc.name + "-lane" + std::to_string(id))};
    // The scenario killed at `p` in `b`; false when the run made fewer such calls.
    auto killed = [&](const Point& p) {
      copy_box(start_box, b);
      return run(binary, b, url, sc.args, kill_env(p, b)) == 128 + SIGKILL;
    };
    for (std::size_t i; (i = next_point++) < points.size();) {
      const Point& p = points[i];
      json line = {{"scenario", sc.name}, {"kind", p.kind}, {"n", p.n}, {"when", p.when}};
      for (const Next& n : nexts) {
        if (!killed(p)) {
          std::lock_guard<std::mutex> lock(mu);
          ++missed;
          continue;
        }
        line["call"] = first_line(b.root / "mark");
        const std::size_t logged = said(b).size();
        const State got = capture(b, run(binary, b, url, n.args));
        line["next"] = n.name;
        line["said"] = said(b).substr(logged, 600);
        note(line, by_next[n.name], settled(got, n));
      }
      line.erase("said");
      if (i % c.settle_every == 0) {
        // The settling run, killed at each of its calls.
        const Next& n = nexts[(i / c.settle_every) % nexts.size()];
        if (!killed(p)) continue;
        run(binary, b, url, n.args, {{"LD_PRELOAD", c.shim}, {"VARU_FAIL_IO_COUNT", (b.root / "count").string()}});
        const std::map<std::string, std::size_t> settle_counts = read_counts(b.root / "count");
        line["next"] = n.name;
        for (const std::string& kind : kKillKinds)
          for (std::size_t m = 1; m <= settle_counts.at(kind); m += c.settle_stride) {
            const Point q{kind, m, m % 2 ? "before" : "after"};
            if (!killed(p)) continue;
            line["call"] = first_line(b.root / "mark");
            if (run(binary, b, url, n.args, kill_env(q, b)) != 128 + SIGKILL) {
              std::lock_guard<std::mutex> lock(mu);
              ++settle_missed;
              continue;
            }
            line["settle"] = {{"kind", q.kind}, {"n", q.n}, {"when", q.when}, {"call", first_line(b.root / "mark")}};
            const std::size_t logged = said(b).size();
            const State got = capture(b, run(binary, b, url, n.args));
            line["said"] = said(b).substr(logged, 600);
            note(line, settles, settled(got, n, false));
          }
      }
      server.clear_requests();
    }
    fs::remove_all(b.root);
  };
  std::vector<std::thread> threads;
  for (std::size_t id = 1; id < c.lanes; ++id) threads.emplace_back(lane, id);
  lane(0);
  for (auto& t : threads) t.join();

  std::printf("%-10s %zu kill points (", sc.name.c_str(), points.size());
  for (const std::string& kind : kKillKinds) std::printf("%s %zu%s", kind.c_str(), counts.at(kind), &kind == &kKillKinds.back() ? "" : ", ");
  std::printf(" calls, each before and after; %zu not reached)\n", missed);
  for (const Next& n : nexts) {
    std::printf("  %-10s kill, then %-16s %4d trials", sc.name.c_str(), n.name.c_str(), by_next[n.name].trials);
    by_next[n.name].print();
  }
  std::printf("  %-10s settling run killed, then one more %4d trials (%zu not reached)", sc.name.c_str(), settles.trials,
              settle_missed);
  settles.print();
  std::fflush(stdout);
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  int trials = 30;  // per scenario
  std::string binary = VARU_WIKI_BINARY;
  bool keep = false;
  std::string only;  // one scenario, by name
  unsigned seed = std::random_device{}();
  CallKills calls;
  int packages = 0;  // 20, or 3 for the kills at calls
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--trials" && i + 1 < argc) trials = std::stoi(argv[++i]);
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (key == "--keep") keep = true;
    else if (key == "--only" && i + 1 < argc) only = argv[++i];
    else if (key == "--packages" && i + 1 < argc) packages = std::stoi(argv[++i]);
    else if (key == "--at-calls") calls.on = true;
    else if (key == "--stride" && i + 1 < argc) calls.stride = std::stoul(argv[++i]);
    else if (key == "--settle-every" && i + 1 < argc) calls.settle_every = std::stoul(argv[++i]);
    else if (key == "--settle-stride" && i + 1 < argc) calls.settle_stride = std::stoul(argv[++i]);
    else if (key == "--lanes" && i + 1 < argc) calls.lanes = std::stoul(argv[++i]);
    else if (key == "--shim" && i + 1 < argc) calls.shim = argv[++i];
    else if (key == "--report" && i + 1 < argc) calls.report = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--trials N per scenario] [--seed S] [--binary PATH] [--keep] [--only SCENARIO] "
                   "[--packages N]\n"
                   "       %s --at-calls [--stride N] [--settle-every N] [--settle-stride N] [--lanes N] [--shim PATH] "
                   "[--report FILE] [--binary PATH] [--keep] [--only SCENARIO] [--packages N]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  if (packages <= 0) packages = calls.on ? 3 : 20;
  // The build puts the I/O-failing library beside the tests, below the program.
  if (calls.shim.empty()) calls.shim = (fs::path(binary).parent_path() / "tests" / "libvaru_io_fail.so").string();
  std::mt19937 rng(seed);

  testsupport::FakeRegistry server(testsupport::FakeRegistry::Options{.workers = 4 * calls.lanes + 8});
  pkgfix::SigningKey key("campaign-key", 13);
  pkgfix::PackageRegistry reg(server, key);
  std::vector<std::string> at_v1, names, components_v2;
  for (int i = 1; i <= packages; ++i) {
    reg.add(make_package(i, "1.0.0"));
    reg.add(make_package(i, "2.0.0"));
    names.push_back("camp/" + slug_of(i));
    at_v1.push_back(names.back() + "@1.0.0");
    if (i % 3 == 0) components_v2.push_back(names.back() + "@2.0.0");
  }
  reg.add(make_extra());
  reg.add([] {
    pkgfix::PackageDef d = make_extra();
    d.slug = "other";
    return d;
  }());
  reg.serve();
  const std::string url = server.url();

  char tmpl[] = "/tmp/varu-kill-campaign-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  auto fresh = [&](const std::string& name) {
    Box b{root / name};
    fs::remove_all(b.root);
    for (const auto& d : {b.home(), b.work(), b.root / "config", b.root / "tmp"}) fs::create_directories(d);
    return b;
  };
  std::vector<std::string> install_args = {"pkg", "install"};
  install_args.insert(install_args.end(), at_v1.begin(), at_v1.end());
  // Every starting point has camp/extra installed.
  auto with_extra = [&](const Box& b) {
    if (run(binary, b, url, {"pkg", "install", "camp/extra"}) != 0) throw std::runtime_error("preparing: extra failed");
  };
  auto installed_v1 = [&](const Box& b) {
    with_extra(b);
    if (run(binary, b, url, install_args) != 0) throw std::runtime_error("preparing: install failed");
  };
  std::vector<std::string> upgrade_args = {"pkg", "install"};
  upgrade_args.insert(upgrade_args.end(), components_v2.begin(), components_v2.end());
  std::vector<std::string> uninstall_args = {"pkg", "uninstall"};
  uninstall_args.insert(uninstall_args.end(), names.begin(), names.end());
  const std::vector<Scenario> scenarios = {
      {"install", with_extra, install_args},
      {"upgrade", installed_v1, upgrade_args},
      {"update", installed_v1, {"pkg", "update"}},
      {"uninstall", installed_v1, uninstall_args, false},
      // A machine that has only the lockfile: ci brings back everything.
      {"ci",
       [&](const Box& b) {
         installed_v1(b);
         for (const auto& e : fs::directory_iterator(b.prefix()))
           if (e.path().filename() != ".lock.json") fs::remove_all(e.path());
         fs::remove_all(b.skills());
       },
       {"pkg", "ci"}},
  };

  if (calls.on) {
    std::printf("kill campaign at calls: every %zu-th rename, unlink/rmdir, mkdir and sync, before and after it, %d "
                "packages; the settling run killed at every %zu-th of its calls after every %zu-th kill\n",
                calls.stride, packages, calls.settle_stride, calls.settle_every);
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t bad = 0;
    for (const auto& sc : scenarios)
      if (only.empty() || sc.name == only) bad += kill_at_calls(calls, binary, url, server, sc, fresh, root);
    std::printf("%zu kills ended elsewhere; %.0f s\n", bad,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!keep) fs::remove_all(root);
    else std::printf("work directory kept: %s\n", root.c_str());
    return bad == 0 ? 0 : 1;
  }

  std::printf("kill campaign: %d trials per scenario and way, %d packages, seed %u\n", trials, packages, seed);
  Tally all_kills, all_signals;
  for (const auto& sc : scenarios) {
    if (!only.empty() && sc.name != only) continue;
    Box start_box = fresh(sc.name + "-start");
    sc.prepare(start_box);
    const State start_state = capture(start_box, 0);
    Box ref = fresh(sc.name + "-ref");
    copy_box(start_box, ref);
    const auto t0 = std::chrono::steady_clock::now();
    const int ref_status = run(binary, ref, url, sc.args);
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const State want = capture(ref, ref_status);
    if (!want.s.left.empty())
      std::printf("  (the uninterrupted %s leaves %zu leftovers)\n", sc.name.c_str(), want.s.left.size());
    std::uniform_real_distribution<double> moment(0.0, span);

    std::vector<Next> nexts = next_runs(binary, url, sc, start_box, ref, fresh);
    std::map<std::string, Tally> by_next;
    std::size_t next_turn = 0;

    // Only a run that the kill or the signal cut short counts as a trial;
    // one that had already ended when it came, or had printed its result
    // (it was done, only not yet gone), is tried again at another moment.
    // `stop` sends it; `check` judges what the run left before the re-run.
    auto campaign = [&](const char* way, const std::function<int(pid_t)>& stop,
                        const std::function<std::vector<std::string>(const Box&, pid_t, int, bool)>& check) {
      Tally tally;
      int too_late = 0, printed = 0;
      while (tally.trials < trials && too_late + printed < 3 * trials) {
        Box b{root / (sc.name + "-trial")};
        copy_box(start_box, b);
        const fs::path result = b.root / "stopped-run.out";
        const pid_t pid = start(binary, b, url, sc.args, result.string());
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(rng)));
        const int sig = stop(pid);
        bool outlived = false;
        const int status = wait_for(pid, &outlived);
        if (status != 128 + sig) {
          ++too_late;
          continue;
        }
        // A run stopped before it opened its output has printed nothing.
        if (!core::fsutil::read_file_if_exists(result).value_or("").empty()) {
          ++printed;
          continue;
        }
        std::vector<std::string> kinds = check(b, pid, sig, outlived);
        if (sig != SIGKILL) {
          const int again = run(binary, b, url, sc.args);
          for (const auto& k : differences(want, capture(b, again))) kinds.push_back(k);
        }
        tally.add(kinds);
        if (!kinds.empty() && keep)
          copy_box(b, Box{root / (sc.name + "-" + way + "-violation-" + std::to_string(tally.trials))});
      }
      std::printf("%-10s %-7s %3d trials stopped mid-run (%d more ended before, %d had printed their result; a run "
                  "takes %.2f s)",
                  sc.name.c_str(), way, tally.trials, too_late, printed, span);
      tally.print();
      std::fflush(stdout);
      return tally;
    };

    auto merge = [](Tally& into, const Tally& t) {
      into.trials += t.trials;
      into.bad += t.bad;
      for (const auto& [k, n] : t.by_kind) into.by_kind[k] += n;
    };

    merge(all_kills, campaign(
                         "kill",
                         [](pid_t pid) {
                           ::kill(-pid, SIGKILL);
                           return SIGKILL;
                         },
                         [&](const Box& b, pid_t pid, int, bool) {
                           // Whichever kind of locked run comes next settles
                           // what the killed one left, then does its own.
                           const Next& n = nexts[next_turn++ % nexts.size()];
                           const State got = capture(b, run(binary, b, url, n.args));
                           std::vector<std::string> kinds;
                           if (!staging_of(b, pid).empty()) kinds.push_back("staging left");
                           if (fs::exists(b.prefix() / ".install-journal.json")) kinds.push_back("journal left");
                           for (const std::string& w : settled(got, n))
                             if (w.rfind("left ", 0) != 0) {
                               kinds.push_back("not settled by " + n.name);
                               break;
                             }
                           if (!got.s.left.empty()) kinds.push_back("leftovers after " + n.name);
                           by_next[n.name].add(kinds);
                           return kinds;
                         }));
    for (const Next& n : nexts) {
      auto it = by_next.find(n.name);
      if (it == by_next.end()) continue;
      std::printf("  %-10s kill, then %-16s %3d trials", sc.name.c_str(), n.name.c_str(), it->second.trials);
      it->second.print();
    }
    if (!sc.signals) continue;
    std::uniform_int_distribution<int> which(0, 2);
    merge(all_signals, campaign(
                           "signal",
                           [&](pid_t pid) {
                             const int sig = std::vector<int>{SIGINT, SIGTERM, SIGHUP}[which(rng)];
                             ::kill(pid, sig);
                             return sig;
                           },
                           [&](const Box& b, pid_t, int, bool outlived) {
                             std::vector<std::string> kinds;
                             if (outlived) kinds.push_back("a child outlived the run");
                             const State after = capture(b, 0);
                             // Rolled back, or past the point where it
                             // saved its records.
                             if (!same_install(after, start_state) && !same_install(after, want))
                               kinds.push_back("not rolled back");
                             if (!after.s.left.empty()) kinds.push_back("left behind by the signalled run");
                             return kinds;
                           }));
  }
  std::printf("all kills   %3d trials", all_kills.trials);
  all_kills.print();
  std::printf("all signals %3d trials", all_signals.trials);
  all_signals.print();
  const int total_bad = all_kills.bad + all_signals.bad;
  if (!keep) fs::remove_all(root);
  else std::printf("work directory kept: %s\n", root.c_str());
  return total_bad == 0 ? 0 : 1;
}
