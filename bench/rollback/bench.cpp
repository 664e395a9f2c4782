// Roll-back benchmark: an install of many packages with many files each,
// interrupted (SIGINT, as Ctrl-C sends) once most of them are placed. The
// package at --stop-at has an install script that waits; the signal goes once
// it runs, with every package before it placed and the look-ahead's
// packages after it unpacked. Measures the time from the signal to the end of
// the run (which takes back everything it placed) against the time `rm -rf`
// takes to remove the same packages, placed by an uninterrupted install of
// the packages before --stop-at, in the same round; --rounds rounds (3 by
// default). Prints each round, the medians, their ratio (the aim is at most
// 1) and what the run said on standard error, a second signal included
// (--second-after MS after the first). Not a test: nothing here fails on a
// number.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../measure.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace pkgfix = testsupport::pkgfix;

namespace {

std::string slug_of(std::size_t i) {
  char s[32];
  std::snprintf(s, sizeof s, "pkg-%04zu", i);
  return s;
}

// A package of `files` small files over a few directories; the one at
// `holder` waits in its install script once $HOME/hold exists.
pkgfix::PackageDef make_package(std::size_t i, std::size_t files, bool holder) {
  pkgfix::PackageDef d;
  d.owner = "roll";
  d.slug = slug_of(i);
  d.version = "1.0.0";
  d.files.push_back(pkgfix::TarEntry::file("package.json", "{\"slug\":\"" + d.slug + "\"}\n"));
  for (std::size_t f = 0; f < files; ++f)
    d.files.push_back(pkgfix::TarEntry::file("lib/d" + std::to_string(f % 16) + "/f" + std::to_string(f) + ".js",
                                             "module.exports = " + std::to_string(i * 100003 + f) + ";\n"));
  if (holder) {
    d.files.push_back(pkgfix::TarEntry::file(
        "install.sh", "if [ -e \"$HOME/hold\" ]; then : > \"$HOME/placed\"; sleep 60; fi\n"));
    d.scripts = json{{"install", "install.sh"}};
  }
  return d;
}

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Starts the binary with `env`, its standard error to `err`.
pid_t start(const std::vector<std::string>& args, const bench::Env& env, const fs::path& cwd, const fs::path& err) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    FILE* e = std::fopen(err.c_str(), "w");
    FILE* o = std::fopen("/dev/null", "w");
    if (e) ::dup2(fileno(e), 2);
    if (o) ::dup2(fileno(o), 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t packages = 300, files = 300, stop_at = 200;
  int second_after_ms = 200;
  int rounds = 3;
  std::string binary = VARU_WIKI_BINARY;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--packages" && i + 1 < argc) packages = std::stoul(argv[++i]);
    else if (key == "--files" && i + 1 < argc) files = std::stoul(argv[++i]);
    else if (key == "--stop-at" && i + 1 < argc) stop_at = std::stoul(argv[++i]);
    else if (key == "--second-after" && i + 1 < argc) second_after_ms = std::stoi(argv[++i]);
    else if (key == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
    else if (key == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (key == "--keep") keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--packages N] [--files N] [--stop-at N] [--second-after MS] [--rounds N] [--binary PATH] "
                   "[--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (stop_at < 1 || stop_at > packages) stop_at = packages;

  testsupport::FakeRegistry server;
  pkgfix::SigningKey key("rollback-key", 17);
  pkgfix::PackageRegistry reg(server, key);
  std::vector<std::string> all = {binary, "pkg", "install"}, before = {binary, "pkg", "install"};
  for (std::size_t i = 1; i <= packages; ++i) {
    reg.add(make_package(i, files, i == stop_at));
    all.push_back("roll/" + slug_of(i));
    if (i < stop_at) before.push_back(all.back());
  }
  reg.serve();

  char tmpl[] = "/tmp/varu-rollback-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  auto box = [&](const std::string& name) {
    const fs::path home = root / name;
    fs::create_directories(home / ".config");
    fs::create_directories(home / "work");
    return home;
  };

  std::printf("roll-back: %zu packages of %zu files, interrupted at package %zu, %d rounds\n", packages, files,
              stop_at, rounds);
  // The disk is shared: its speed changes from one minute to the next, so
  // each round measures the peer and the run back to back, and the medians
  // are compared.
  std::vector<double> rm_times, rollback_times;
  std::string said;
  bool second_sent = false;
  std::error_code ec;
  for (int round = 1; round <= rounds; ++round) {
    // The peer: removing with rm -rf what an install of the packages before
    // the waiting one placed.
    const fs::path peer_home = box("peer-" + std::to_string(round));
    const bench::Env peer_env = bench::varu_env(peer_home, server.url(), peer_home / "prefix");
    const bench::Measured placed = bench::run_measured(before, peer_env, peer_home / "work", peer_home / "log");
    if (placed.status != 0) {
      std::fprintf(stderr, "the uninterrupted install failed; see %s\n", (peer_home / "log").c_str());
      return 1;
    }
    const std::size_t entries = count_entries(peer_home / "prefix" / "roll");
    const bench::Measured rm = bench::run_measured({"/bin/rm", "-rf", (peer_home / "prefix" / "roll").string()},
                                                   bench::inherited_env(), peer_home, peer_home / "rm.log");

    // The interrupted run.
    const fs::path home = box("run-" + std::to_string(round));
    std::ofstream(home / "hold") << "";
    const bench::Env env = bench::varu_env(home, server.url(), home / "prefix");
    const fs::path err = home / "stderr";
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start(all, env, home / "work", err);
    while (!fs::exists(home / "placed")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double to_signal = seconds_since(started);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    second_sent = false;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (!second_sent && second_after_ms >= 0 && seconds_since(signalled) * 1000 >= second_after_ms) {
        ::kill(pid, SIGINT);
        second_sent = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double rollback = seconds_since(signalled);
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::size_t left =
        fs::exists(home / "prefix" / "roll", ec) ? count_entries(home / "prefix" / "roll") : std::size_t{0};
    std::printf("round %d: install of the %zu before it %6.2f s (%zu entries placed), rm -rf %6.2f s; "
                "the run: %6.2f s to the signal, %6.2f s from it to its end (exit %d, %zu entries left)\n",
                round, stop_at - 1, placed.seconds, entries, rm.seconds, to_signal, rollback, exit_status, left);
    rm_times.push_back(rm.seconds);
    rollback_times.push_back(rollback);
    said = slurp(err);
    if (!keep) {
      fs::remove_all(peer_home, ec);
      fs::remove_all(home, ec);
    }
  }
  const double rm_median = median(rm_times), rollback_median = median(rollback_times);
  std::printf("rm -rf of what was placed (median)      %8.2f s\n", rm_median);
  std::printf("from the signal to the end (median)     %8.2f s\n", rollback_median);
  std::printf("ratio (roll-back / rm -rf)              %8.2f\n", rm_median > 0 ? rollback_median / rm_median : 0.0);
  std::printf("what the last run said on standard error%s:\n%s", second_sent ? " (a second signal sent)" : "",
              said.c_str());
  if (!keep) fs::remove_all(root, ec);
  else std::printf("kept: %s\n", root.c_str());
  return 0;
}
