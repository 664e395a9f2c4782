// SIGINT, SIGTERM and SIGHUP during `pkg uninstall`, and what a run that
// takes itself back says: an uninstall ends every child its scripts started
// and puts its removal back (or finishes it once its records are saved), a
// run rolling back says so on standard error, and nothing else changes in
// what it prints or how it ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/pkg_e2e.hpp"
#include "support/page_tree.hpp"

using namespace pkge2e;
using testsupport::snapshot;

namespace {

// Every line of `text` that begins with `start`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) found.push_back(line);
  return found;
}

// A component with a skill whose uninstall script (or install script, with
// $HOME/hold-install there) leaves a job running in the background, holding
// the program's standard streams, and writes both process ids down once it
// waits.
const std::string kHolding =
    "sleep 60 &\n"
    "echo \"$$ $!\" > \"$HOME/pids.tmp\"; mv \"$HOME/pids.tmp\" \"$HOME/pids\"\n"
    "wait\n";

struct SignalEnv : PkgEnv {
  // Everything the installer keeps: the prefix (its lock and cache left out)
  // and the skills root. The files of the hundreds of bulk/ packages are read
  // apart, as snapshot() would give them, but through a stream whose buffer
  // is small: snapshot's reader takes a large one a file, which under
  // AddressSanitizer costs a mapping of its own each time.
  std::map<std::string, std::string> state() const { return state(sb); }
  static std::map<std::string, std::string> state(const testsupport::Sandbox& in) {
    std::vector<std::string> bulk_files;
    auto tree = snapshot(in.prefix(), {.skip = [&](const std::string& rel) {
                           if (rel == ".cache" || rel == ".install.lock") return true;
                           if (rel.rfind("bulk/", 0) != 0 || !fs::is_regular_file(fs::symlink_status(in.prefix() / rel)))
                             return false;
                           bulk_files.push_back(rel);
                           return true;
                         }});
    for (const auto& rel : bulk_files) tree[rel] = "file " + slurp(in.prefix() / rel);
    for (const auto& [rel, what] : snapshot(skills_of(in))) tree["skills/" + rel] = what;
    return tree;
  }
  static fs::path skills_of(const testsupport::Sandbox& in) { return in.home() / ".claude" / "skills"; }
};

}  // namespace

// A signal while uninstall.sh runs: the script and the job it left in the
// background are ended (a caller reading the program's streams is not kept
// waiting for them), nothing is removed, and the run ends with 128 + the
// signal.
TEST_F(SignalEnv, ASignalDuringAnUninstallScriptEndsItsChildrenAndRemovesNothing) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer holds a signal until the thread it reached next passes
  // through one of its wrappers, and a run waiting on its child passes none
  // until the child ends: the signal would be seen only a minute later.
  GTEST_SKIP() << "the thread sanitizer delays signals past a wait for a child";
#endif
  PackageDef held = component("acme", "held", "1.0.0",
                              {TarEntry::file("uninstall.sh", kHolding), TarEntry::file("skills/held-skill/SKILL.md", "s")});
  reg.add(held);
  reg.add(with_files("acme", "other", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/held", "acme/other"}), 0));
  const auto before = state();
  // The background job would hold the streams for a minute.
  sb.timeout_seconds = 30;

  const auto start = std::chrono::steady_clock::now();
  auto r = sb.run_until({"pkg", "uninstall", "acme/other", "acme/held"}, [&] { return fs::exists(sb.home() / "pids"); },
                        SIGTERM);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_LT(took, 20.0) << "the streams were held by what the script started";
  EXPECT_EQ(r.out, "");
  const std::vector<pid_t> children = testsupport::pids_in(sb.home() / "pids");
  ASSERT_EQ(children.size(), 2u);
  for (pid_t child : children) EXPECT_TRUE(testsupport::process_ends(child)) << child;
  fs::remove(sb.home() / "pids");
  EXPECT_EQ(state(), before) << r.err;
}

// A signal while an uninstall moves its module directories aside puts them
// all back (its records still name the packages). One once its records are
// saved ends the run at once: the uninstall is done and says so, with its
// result, and what is left to delete is deleted by the next run that takes
// the install lock. Either way the run ends with 128 + the signal. The run
// is stopped (SIGSTOP) as its first directory is moved, or as its records
// are saved, and the signal sent only while some are still to be moved or
// deleted.
TEST_F(SignalEnv, ASignalDuringAnUninstallPutsItsRemovalBackOrFinishesIt) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer holds a signal until the thread it reached next passes
  // through one of its wrappers, and moving directories passes none: the
  // signal would be seen only once the removal is done.
  GTEST_SKIP() << "the thread sanitizer delays signals past the directory moves";
#endif
  PackageDef comp = component("acme", "comp", "1.0.0", {TarEntry::file("skills/comp-skill/SKILL.md", "skill")});
  reg.add(comp);
  reg.serve();
  std::vector<std::string> names = {"acme/comp"};
  for (int i = 0; i < 300; ++i) names.push_back("bulk/p" + std::to_string(i));
  std::vector<std::string> args = {"pkg", "uninstall"};
  args.insert(args.end(), names.begin(), names.end());

  // acme/comp installed, and the others recorded as installed without a
  // download: made once, and copied afresh into a sandbox of its own for
  // each attempt. The cases go one at a time: side by side, the runs' starts
  // and the listings of the three copies cost more than the second they
  // save.
  ASSERT_TRUE(exited(pkg({"install", "acme/comp"}), 0));
  {
    json records = installed();
    for (std::size_t i = 1; i < names.size(); ++i) {
      const std::string slug = names[i].substr(names[i].find('/') + 1);
      records[names[i]] = json{{"version", "1.0.0"}, {"type", "app"}, {"owner", "bulk"}, {"slug", slug}};
      fs::create_directories(sb.prefix() / "bulk" / slug);
      std::ofstream(sb.prefix() / "bulk" / slug / "README.md") << slug;
    }
    std::ofstream(sb.prefix() / ".installed.json", std::ios::trunc) << records.dump(2);
  }

  struct Case {
    int sig;
    bool put_back;  // else: sent once the records are saved
  };
  for (const Case& c : {Case{SIGINT, true}, Case{SIGTERM, false}, Case{SIGHUP, true}}) {
    SCOPED_TRACE("signal " + std::to_string(c.sig));
    bool caught = false;  // stopped with directories still to move
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
      testsupport::Sandbox own;
      own.copy_from(sb);
      const auto read = [&](const char* name) { return read_json(own.prefix() / name); };
      const auto before = state(own);
      const fs::path last = own.prefix() / "bulk" / names.back().substr(5);
      const fs::path comp_dir = own.prefix() / "acme" / "comp";
      struct stat records_before {};
      ASSERT_EQ(::stat((own.prefix() / ".installed.json").c_str(), &records_before), 0);

      bool sent = false;
      auto r = own.run_watching(args, [&](int pid) {
        if (sent) return;
        if (c.put_back) {
          // Moved aside (renamed to a .tmp-rm- name beside it): a look at
          // one name, not a listing, every few milliseconds.
          std::error_code ec;
          if (fs::exists(comp_dir, ec) || ec) return;
          ::kill(pid, SIGSTOP);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!testsupport::process_stopped(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
          caught = testsupport::process_stopped(pid) && fs::exists(last);
        } else {
          // The records are read again only once they are a file of their
          // own (saved whole, by rename), not every few milliseconds.
          struct stat now {};
          if (::stat((own.prefix() / ".installed.json").c_str(), &now) != 0 || now.st_ino == records_before.st_ino)
            return;
          try {
            if (read(".installed.json").contains("acme/comp")) return;
          } catch (...) {
            return;
          }
          // Stopped while some of what it set aside is still to delete.
          ::kill(pid, SIGSTOP);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!testsupport::process_stopped(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
          caught = testsupport::process_stopped(pid) && !names_in(own.prefix() / "bulk").empty();
        }
        ::kill(pid, c.sig);
        ::kill(pid, SIGCONT);
        sent = true;
      });
      if (!caught) continue;
      EXPECT_EQ(r.status, 128 + c.sig) << r.err;
      if (c.put_back) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(state(own), before);
        EXPECT_EQ(lines_starting(r.err, "interrupted: putting back what this run set aside").size(), 1u) << r.err;
      } else {
        EXPECT_EQ(r.out.rfind("{\n  \"removed\": [", 0), 0u) << r.out;
        EXPECT_EQ(lines_starting(r.err, "the uninstall is done; what is left of it to delete is deleted by the next "
                                        "run that takes the install lock")
                      .size(),
                  1u)
            << r.err;
        EXPECT_TRUE(lines_starting(r.err, "interrupted:").empty()) << r.err;
        ASSERT_TRUE(exited(own.run({"pkg", "uninstall", "nothing-here"}), 1));
        EXPECT_EQ(read(".installed.json"), json::object());
        EXPECT_EQ(read(".lock.json")["packages"], json::object());
        EXPECT_EQ(names_in(own.prefix() / "acme"), std::vector<std::string>{});
        EXPECT_EQ(names_in(own.prefix() / "bulk"), std::vector<std::string>{});
        EXPECT_EQ(names_in(skills_of(own)), std::vector<std::string>{});
        EXPECT_EQ(names_in(own.prefix()), (std::vector<std::string>{".cache", ".install.lock", ".installed.json",
                                                                    ".lock.json", "acme", "bulk"}));
      }
    }
    EXPECT_TRUE(caught) << "the run was never stopped in time";
  }
}

// A run that takes itself back after a signal says so once, at once, and
// answers each further signal that it still is; what it prints on standard
// output and its exit status are those of any signalled run.
TEST_F(SignalEnv, ARunTakingItselfBackSaysSoAndAnswersAFurtherSignal) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer holds a signal until the thread it reached next passes
  // through one of its wrappers, and a run waiting on its child passes none
  // until the child ends: the signal would be seen only a minute later.
  GTEST_SKIP() << "the thread sanitizer delays signals past a wait for a child";
#endif
  reg.add(with_files("acme", "first", "1.0.0", {}));
  PackageDef held = with_files("acme", "held", "1.0.0", {TarEntry::file("install.sh", kHolding)});
  held.scripts = json{{"install", "install.sh"}};
  reg.add(held);
  reg.serve();
  const auto before = state();

  // The second signal comes while the run is still ending the job the script
  // left (which ignores Ctrl-C, as background jobs of scripts do, and is
  // given a second before it is killed).
  std::optional<std::chrono::steady_clock::time_point> first;
  bool second = false;
  auto r = sb.run_watching({"pkg", "install", "acme/first", "acme/held"}, [&](int pid) {
    if (!first && fs::exists(sb.home() / "pids")) {
      ::kill(pid, SIGINT);
      first = std::chrono::steady_clock::now();
    } else if (first && !second && std::chrono::steady_clock::now() - *first > std::chrono::milliseconds(100)) {
      ::kill(pid, SIGINT);
      second = true;
    }
  });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines_starting(r.err, "interrupted: ").size(), 1u) << r.err;
  EXPECT_EQ(lines_starting(r.err, "interrupted: taking back what this run placed").size(), 1u) << r.err;
  ASSERT_TRUE(second);
  EXPECT_EQ(lines_starting(r.err, "still taking back what this run placed").size(), 1u) << r.err;
  for (pid_t child : testsupport::pids_in(sb.home() / "pids")) EXPECT_TRUE(testsupport::process_ends(child));
  fs::remove(sb.home() / "pids");
  EXPECT_EQ(state(), before);
}
