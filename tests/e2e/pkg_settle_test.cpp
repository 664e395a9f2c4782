// What a failed or dead run leaves is settled only as far as the disk shows
// it settled: a step that could not be taken back stays in the journal for
// the next run that takes the install lock (and the failed run says so), a
// dead run is known by the lock and not by whether its process id is free,
// the journal settles the prefix wherever it is found, folders are known by
// their identity, and the lockfile is in step with the records however a
// run ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/pkg_e2e.hpp"
#include "e2e/settling.hpp"
#include "support/concurrent.hpp"

using namespace pkge2e;
using namespace settling;

namespace {

// A copy of `from`, its files and settings, in a sandbox of its own.
std::unique_ptr<testsupport::Sandbox> copy_of(const testsupport::Sandbox& from) {
  auto b = std::make_unique<testsupport::Sandbox>();
  b->copy_from(from);
  return b;
}

// A run with the library that fails file system calls preloaded, its
// settings `env` added: what it ended with, and the call that failed (the
// library's mark: "<kind> <function> <path>[ -> <path>]"; empty when none
// did).
struct Faulted {
  RunResult run;
  std::string call;
};
Faulted run_faulted(testsupport::Sandbox& box, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  const auto plain = box.env;
  for (const auto& [k, v] : testsupport::io_fail_preload()) box.env[k] = v;
  for (const auto& [k, v] : env) box.env[k] = v;
  box.env["VARU_FAIL_IO_MARK"] = (box.root() / "mark").string();
  Faulted f{box.run(args), {}};
  std::error_code ec;
  if (fs::exists(box.root() / "mark", ec)) f.call = slurp(box.root() / "mark");
  fs::remove(box.root() / "mark", ec);
  box.env = plain;
  return f;
}

// How many calls of `kind` the run makes in `box` (which it changes).
std::size_t calls_of(testsupport::Sandbox& box, const std::vector<std::string>& args, const std::string& kind) {
  const fs::path count = box.root() / "count";
  run_faulted(box, args, {{"VARU_FAIL_IO_COUNT", count.string()}});
  std::ifstream in(count);
  std::string k;
  for (std::size_t n; in >> k >> n;)
    if (k == kind) return n;
  return 0;
}

// Each call of `kind` the run makes from `start`, failing with every one
// after it (as a dying disk keeps failing), or, with `skills_read_only`,
// the skills folder turning read-only (EROFS) from it on: `judge` is handed
// each run, side by side, once the next run that takes the install lock
// (an uninstall of a name never installed, the disk working again) has
// settled it.
void from_each_call(const testsupport::Sandbox& start, const std::vector<std::string>& args, const std::string& kind,
                    bool skills_read_only,
                    const std::function<void(const Faulted&, const testsupport::Sandbox&)>& judge) {
  const std::size_t total = calls_of(*copy_of(start), args, kind);
  ASSERT_GT(total, 0u);
  testsupport::for_each_concurrently(total, [&](std::size_t i) {
    auto b = copy_of(start);
    std::map<std::string, std::string> env = {{"VARU_FAIL_IO_KIND", kind}, {"VARU_FAIL_IO_AT", std::to_string(i + 1)}};
    if (skills_read_only) {
      env["VARU_FAIL_IO_READONLY"] = (b->home() / ".claude" / "skills").string();
      env["VARU_FAIL_IO_ERRNO"] = "EROFS";
    } else {
      env["VARU_FAIL_IO_ON"] = "1";
    }
    const Faulted f = run_faulted(*b, args, env);
    SCOPED_TRACE(kind + " " + std::to_string(i + 1) + " of " + std::to_string(total) + ": " + f.call);
    ASSERT_TRUE(f.run.status == 0 || f.run.status == 1) << f.run.err;
    ASSERT_TRUE(exited(b->run({"pkg", "uninstall", "nothing-here"}), 1));
    judge(f, *b);
  });
}

// `args` run in a copy of `start`, made ready there by `prepare` (so that
// the folders a journal names are its own, identities and all), killed at
// each unlink and each rename it makes (`when`: "before" or "after" the
// call); `judge` is handed each copy once the run is killed.
void kill_at_each_call(const testsupport::Sandbox& start, const std::function<void(testsupport::Sandbox&)>& prepare,
                       const std::vector<std::string>& args, const std::string& when,
                       const std::function<void(testsupport::Sandbox&)>& judge) {
  for (const std::string kind : {"unlink", "rename"}) {
    auto counted = copy_of(start);
    prepare(*counted);
    const std::size_t total = calls_of(*counted, args, kind);
    ASSERT_GT(total, 0u) << kind;
    testsupport::for_each_concurrently(total, [&](std::size_t i) {
      auto b = copy_of(start);
      prepare(*b);
      const Faulted f = run_faulted(
          *b, args, {{"VARU_FAIL_IO_KIND", kind}, {"VARU_FAIL_IO_AT", std::to_string(i + 1)}, {"VARU_FAIL_IO_KILL", when}});
      SCOPED_TRACE(f.call);
      ASSERT_EQ(f.run.status, 128 + 9);
      judge(*b);
    });
  }
}

// The error of a run in JSON mode; empty when there is none.
std::string error_of(const RunResult& r) { return wholeruns::error_of(r.err).value_or(""); }

// `text` with the process id `dead` made `live` wherever it follows one of
// `marks` and no digit follows it.
std::string with_pid(std::string text, const std::vector<std::string>& marks, const std::string& dead,
                     const std::string& live) {
  for (const std::string& mark : marks) {
    const std::string from = mark + dead;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      const auto end = at + from.size();
      if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) continue;
      text.replace(at + mark.size(), dead.size(), live);
    }
  }
  return text;
}

// The process id a killed run's set-aside copy carries.
std::string pid_in_names(const fs::path& dir, const std::string& base) {
  for (const auto& name : names_in(dir))
    if (name.rfind(base, 0) == 0) return name.substr(base.size());
  return "";
}

}  // namespace

// ---- a step leaves the journal only once the disk shows it settled ----

// Every rename from one on fails, for each one an uninstall of two packages
// makes (the road: the second package's cannot go aside, and the first's
// cannot come back). A run that fails leaves each package, with its files
// and skill folders, as it was once the next locked run has put back what
// it could not, and says that its roll-back was not whole; one that
// succeeds is whole.
TEST_F(Settling, AnUninstallWhoseRollBackFailsIsPutBackByTheNextLockedRun) {
  const std::vector<std::string> args = {"--json", "pkg", "uninstall", "acme/comp", "acme/other"};
  auto whole = copy_of(sb);
  ASSERT_TRUE(exited(whole->run(args), 0));
  const Outcome removed = outcome_of(*whole);
  bool road = false;
  std::mutex mu;
  from_each_call(sb, args, "rename", false, [&](const Faulted& f, const testsupport::Sandbox& b) {
    const Outcome got = outcome_of(b);
    EXPECT_EQ(got, f.run.status == 0 ? removed : before) << describe(got);
    if (f.call.find("-> " + (b.prefix() / "acme" / "other.tmp-rm-").string()) == std::string::npos) return;
    EXPECT_EQ(f.run.status, 1);
    EXPECT_NE(error_of(f.run).find("the roll-back was not whole"), std::string::npos) << f.run.err;
    EXPECT_NE(error_of(f.run).find("moving " + (b.prefix() / "acme" / "other").string() + " aside"), std::string::npos)
        << f.run.err;
    std::lock_guard<std::mutex> lock(mu);
    road = true;
  });
  EXPECT_TRUE(road) << "no run failed at the second package's rename aside";
}

// The skills folder turns read-only (EROFS) at each rename of an install
// of a component, fresh and as an upgrade (x replaced, y dropped, z new),
// and is writable again for the next locked run: that run leaves the
// skills folder as it was before (nothing the failed run placed, no
// staging or set-aside folder), or as the whole run leaves it.
TEST_F(Settling, ASkillsFolderTurnedReadOnlyWhileFoldersArePlacedIsSettledOnceWritable) {
  struct Case {
    std::string what;
    bool fresh;  // from an empty prefix and skills folder
    std::string placing;  // the folder whose placing the road fails
  };
  for (const Case& c : {Case{"a fresh install", true, "y"}, Case{"an upgrade", false, "z"}}) {
    SCOPED_TRACE(c.what);
    auto start = copy_of(sb);
    if (c.fresh) {
      fs::remove_all(start->prefix());
      fs::remove_all(start->home() / ".claude");
    }
    const Outcome from = outcome_of(*start);
    const std::vector<std::string> args = {"--json", "pkg", "install", c.fresh ? "acme/comp@1.0.0" : "acme/comp@2.0.0"};
    auto whole = copy_of(*start);
    ASSERT_TRUE(exited(whole->run(args), 0));
    const Outcome done = outcome_of(*whole);
    bool road = false;
    std::mutex mu;
    from_each_call(*start, args, "rename", true, [&](const Faulted& f, const testsupport::Sandbox& b) {
      const Outcome got = outcome_of(b);
      EXPECT_EQ(got, f.run.status == 0 ? done : from) << describe(got);
      const fs::path placing = b.home() / ".claude" / "skills" / c.placing;
      if (f.call.find("-> " + placing.string() + "\n") == std::string::npos) return;
      // What it placed before could not be withdrawn either: the next
      // locked run did it.
      EXPECT_NE(error_of(f.run).find("placing " + placing.string() + ": Read-only file system"), std::string::npos)
          << f.run.err;
      EXPECT_NE(error_of(f.run).find("the roll-back was not whole"), std::string::npos) << f.run.err;
      std::lock_guard<std::mutex> lock(mu);
      road = true;
    });
    EXPECT_TRUE(road) << "no run failed placing " << c.placing;
  }
}

// An upgrade that drops the skill folder y, where every rename from one on
// fails (the road: y cannot go aside, and then the records cannot take
// their place): nothing a failed run must give back is deleted before its
// records are committed, so y is there whenever 1.0.0's record is.
TEST_F(Settling, AFailedUpgradeGivesBackTheSkillFolderItDropped) {
  const std::vector<std::string> args = {"--json", "pkg", "install", "acme/comp@2.0.0"};
  auto whole = copy_of(sb);
  ASSERT_TRUE(exited(whole->run(args), 0));
  const Outcome upgraded = outcome_of(*whole);
  from_each_call(sb, args, "rename", false, [&](const Faulted& f, const testsupport::Sandbox& b) {
    // A run whose lockfile could not follow its committed records stands.
    const Outcome got = outcome_of(b);
    const bool stands = got.versions == upgraded.versions;
    EXPECT_TRUE(stands || f.run.status == 1);
    EXPECT_EQ(got, stands ? upgraded : before) << describe(got);
    if (!stands) {
      EXPECT_EQ(slurp(b.home() / ".claude" / "skills" / "y" / "SKILL.md"), "y 1.0.0");
    }
  });
}

// The first line of an uninstall's journal cannot be written: the run ends
// naming the journal, and the file it could not start leaves no trace that
// a later locked run would stumble on.
TEST_F(Settling, AJournalWhoseFirstLineCannotBeWrittenLeavesNothing) {
  auto b = copy_of(sb);
  const Faulted f = run_faulted(*b, {"--json", "pkg", "uninstall", "acme/comp"},
                                {{"VARU_FAIL_IO_KIND", "write"}, {"VARU_FAIL_IO_AT", "1"}, {"VARU_FAIL_IO_ERRNO", "ENOSPC"}});
  ASSERT_TRUE(exited(f.run, 1));
  EXPECT_EQ(f.call.rfind("write write " + (b->prefix() / ".install-journal.json").string(), 0), 0u) << f.call;
  EXPECT_EQ(error_of(f.run), "writing .install-journal.json: No space left on device (os error 28)");
  for (int i = 0; i < 2; ++i) {
    auto next = b->run({"pkg", "uninstall", "nothing-here"});
    ASSERT_TRUE(exited(next, 1));
    EXPECT_EQ(next.err.find("warning"), std::string::npos) << next.err;
  }
  EXPECT_EQ(outcome_of(*b), before) << describe(outcome_of(*b));
}

// After its records are committed, a run's deletion of what they no longer
// name stops part-way (every unlink from one on failing): the next locked
// run finishes it, whatever the folder still holds (an upgrade's set-aside
// copies and dropped folder, an uninstall's module directory and skill
// folders).
TEST_F(Settling, ADeletionCutShortAfterTheCommitIsFinishedByTheNextLockedRun) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "pkg", "install", "acme/comp@2.0.0"},
                                               std::vector<std::string>{"--json", "pkg", "uninstall", "acme/comp"}}) {
    SCOPED_TRACE(args[2]);
    auto whole = copy_of(sb);
    ASSERT_TRUE(exited(whole->run(args), 0));
    const Outcome done = outcome_of(*whole);
    from_each_call(sb, args, "unlink", false, [&](const Faulted& f, const testsupport::Sandbox& b) {
      const Outcome got = outcome_of(b);
      EXPECT_EQ(got, f.run.status == 0 ? done : before) << describe(got);
    });
  }
}

// ---- a dead run is known by the lock ----

// A run killed while it upgrades acme/comp (2.0.0's files and skill
// folders placed), whose process id another process then holds for as long
// as it lives (in a container the installer is process 2, and on the host
// process 2 always lives): the next locked run settles it all the same, an
// install of 1.0.0 finds it current with 1.0.0's files, and nothing changes
// once that id is free again.
TEST_F(Settling, ADeadRunWhoseProcessIdIsTakenIsSettledByTheNextLockedRun) {
  auto killed = sb.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  const std::string dead = pid_in_names(sb.prefix() / "acme", "comp.tmp-old-");
  ASSERT_FALSE(dead.empty());
  // A process that lives meanwhile, and the dead run's steps made its.
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string L = std::to_string(live);
  const std::vector<std::string> in_name = {".tmp-", ".tmp-old-", ".tmp-rm-"};
  const fs::path journal = sb.prefix() / ".install-journal.json";
  const std::string text = with_pid(with_pid(slurp(journal), {"\"pid\":"}, dead, L), in_name, dead, L);
  std::ofstream(journal, std::ios::trunc) << text;
  std::vector<fs::path> named;
  for (const fs::path& root : {sb.prefix(), skills()})
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
      if (with_pid(it->path().filename().string(), in_name, dead, L) != it->path().filename().string())
        named.push_back(it->path());
  for (const fs::path& p : named) fs::rename(p, p.parent_path() / with_pid(p.filename().string(), in_name, dead, L));

  EXPECT_TRUE(exited(pkg({"uninstall", "nothing-here"}), 1));
  EXPECT_EQ(outcome_of(sb), before) << describe(outcome_of(sb));
  auto again = pkg_json({"install", "acme/comp@1.0.0"});
  ASSERT_TRUE(exited(again, 0));
  EXPECT_FALSE(again.out_json().contains("hints")) << "found current, its skills all there";
  EXPECT_EQ(slurp(module("acme", "comp") / "README.md"), "# comp 1.0.0\n");
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_TRUE(exited(pkg({"uninstall", "nothing-here"}), 1));
  EXPECT_EQ(outcome_of(sb), before) << describe(outcome_of(sb));
  EXPECT_EQ(slurp(skills() / "x" / "SKILL.md"), "x 1.0.0");
}

// ---- the journal settles its prefix wherever it is found ----

// A run killed while it upgrades acme/comp; the prefix is then moved,
// copied (and the original dropped), restored from a copy with the home
// folder (every folder's identity new), or was reached through a link by
// the killed run and by its real path by the next: the next locked run there
// settles it, and an install of 1.0.0 then finds 1.0.0 with its skills.
TEST_F(Settling, APrefixMovedCopiedOrReachedThroughALinkIsSettledWhereItIsFound) {
  struct Case {
    std::string what;
    std::function<fs::path(testsupport::Sandbox&)> kill_and_carry;  // gives the prefix's place now
  };
  auto kill = [](testsupport::Sandbox& own) {
    auto killed = own.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  };
  const std::vector<Case> cases = {
      {"moved",
       [&](testsupport::Sandbox& own) {
         kill(own);
         const fs::path moved = own.root() / "moved";
         fs::rename(own.prefix(), moved);
         return moved;
       }},
      {"copied",
       [&](testsupport::Sandbox& own) {
         kill(own);
         const fs::path copied = own.root() / "copied";
         fs::copy(own.prefix(), copied, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::remove_all(own.prefix());
         return copied;
       }},
      {"restored from a copy, with the skills folder",
       [&](testsupport::Sandbox& own) {
         kill(own);
         for (const fs::path& dir : {own.prefix(), own.home()}) {
           fs::rename(dir, dir.string() + ".old");
           fs::copy(dir.string() + ".old", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
           fs::remove_all(dir.string() + ".old");
         }
         return own.prefix();
       }},
      {"named through a link",
       [&](testsupport::Sandbox& own) {
         const fs::path link = own.root() / "link";
         fs::create_directory_symlink(own.prefix(), link);
         own.env["VARU_ZIDO_PREFIX"] = link.string();
         kill(own);
         own.env.erase("VARU_ZIDO_PREFIX");
         return own.prefix();
       }},
  };
  each_in_a_copy(cases.size(), [&](testsupport::Sandbox& own, std::size_t i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path P = cases[i].kill_and_carry(own);
    own.env["VARU_ZIDO_PREFIX"] = P.string();
    auto next = own.run({"pkg", "uninstall", "nothing-here"});
    ASSERT_TRUE(exited(next, 1));
    EXPECT_EQ(next.err.find("warning"), std::string::npos) << next.err;
    Outcome want = before;
    Outcome got = outcome_of(own, P);
    EXPECT_EQ(got, want) << describe(got);
    auto again = own.run({"--json", "pkg", "install", "acme/comp@1.0.0"});
    ASSERT_TRUE(exited(again, 0));
    EXPECT_FALSE(again.out_json().contains("hints")) << again.out;
    EXPECT_EQ(slurp(P / "acme" / "comp" / "README.md"), "# comp 1.0.0\n");
    EXPECT_EQ(outcome_of(own, P), want);
  });
}

// The state letter /proc gives the process of that id ('\0' once it is
// gone).
char state_of(const std::string& pid) {
  const std::string stat = slurp("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// A dead run's staging directory in the owner directory acme; the settling
// run checks the way to it one directory at a time, and a writer in the
// prefix swaps acme for a link to a folder elsewhere right after the
// settling opened it: nothing elsewhere is touched. strace stops the run
// (SIGSTOP) as the settling's open of acme returns, the descriptor made;
// the swap is made while it is stopped, and then it goes on.
TEST_F(PkgEnv, ASettlingActsWhereItCheckedThoughADirectorySwappedForALink) {
  reg.serve();
  if (sb.run_program("strace", {"-o", "/dev/null", "true"}).status != 0) GTEST_SKIP() << "needs strace";
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string D = std::to_string(gone);
  const fs::path P = sb.prefix(), outside = sb.root() / "outside", log = sb.root() / "strace.log";
  fs::create_directories(P / "acme" / ("kit.tmp-" + D) / "tree");
  fs::create_directories(outside / ("kit.tmp-" + D));
  std::ofstream(outside / ("kit.tmp-" + D) / "keep.txt") << "elsewhere";
  const json staging = {{"pid", gone}, {"dirs", {(P / "acme" / ("kit.tmp-" + D)).string()}}, {"made", json::array()}};
  std::ofstream(P / ".install-journal.json") << json{{"staging", json::array({staging})}}.dump() << "\n";

  // The opens at the prefix (-P: of it, or relative to a descriptor of it)
  // come in pairs, the prefix and then acme in it: the first pair is the
  // reading's own check of the journal's paths, the second the settling's,
  // whose open of acme (the fourth) stops the run.
  std::atomic<bool> done{false};
  std::atomic<bool> held{false};
  std::thread writer([&] {
    while (!done) {
      // strace's line "<pid> --- stopped by SIGSTOP ---".
      std::string pid;
      std::istringstream lines(slurp(log));
      for (std::string line; pid.empty() && std::getline(lines, line);)
        if (line.ends_with(" --- stopped by SIGSTOP ---")) pid = line.substr(0, line.find(' '));
      if (pid.empty() || (state_of(pid) != 't' && state_of(pid) != 'T')) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", ec))
        held = held || fs::read_symlink(fd.path(), ec) == P / "acme";
      fs::rename(P / "acme", sb.root() / "acme-real");
      fs::create_directory_symlink(outside, P / "acme");
      ::kill(std::stoi(pid), SIGCONT);
      return;
    }
  });
  const RunResult r = sb.run_program("strace", {"-f", "-o", log.string(), "-P", P.string(), "-e", "trace=openat",
                                                "-e", "inject=openat:signal=SIGSTOP:when=4", testsupport::binary_path(),
                                                "pkg", "uninstall", "nothing-here"});
  done = true;
  writer.join();
  ASSERT_TRUE(exited(r, 1)) << slurp(log);
  EXPECT_TRUE(fs::is_symlink(P / "acme")) << "the writer swapped it\n" << slurp(log);
  EXPECT_TRUE(held) << "stopped holding acme open\n" << slurp(log);
  EXPECT_EQ(slurp(outside / ("kit.tmp-" + D) / "keep.txt"), "elsewhere");
}

// ---- settling is safe to die in ----

// A run killed while it upgrades acme/comp; the next locked run, settling
// it, is itself killed at each unlink and rename it makes (once the call is
// made): the run after it leaves everything as it was before the upgrade,
// whatever the first left half done (the folder the dead run placed
// emptied, say).
TEST_F(Settling, ASettlingKilledAtAnyStepIsFinishedByTheNextLockedRun) {
  const std::vector<std::string> settle = {"pkg", "uninstall", "nothing-here"};
  const auto killed_upgrade = [](testsupport::Sandbox& b) {
    auto killed = b.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  };
  kill_at_each_call(sb, killed_upgrade, settle, "after", [&](testsupport::Sandbox& b) {
    ASSERT_TRUE(exited(b.run(settle), 1));
    EXPECT_EQ(outcome_of(b), before) << describe(outcome_of(b));
  });
}

// ---- the lockfile is committed with the records ----

// Six packages, each at 1.0.0 and 2.0.0.
struct SixPackages : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    std::vector<std::string> at_v1 = {"install"};
    for (int i = 1; i <= 6; ++i) {
      for (const char* v : {"1.0.0", "2.0.0"})
        reg.add(with_files("acme", "p" + std::to_string(i), v, {TarEntry::file("data/f", std::string("v") + v)}));
      at_v1.push_back("acme/p" + std::to_string(i) + "@1.0.0");
    }
    reg.serve();
    ASSERT_TRUE(exited(pkg(at_v1), 0));
  }
};

// `pkg update` killed before each unlink and each rename it makes (the
// road: while it deletes the copies the records no longer name), then any
// locked run: the lockfile names each package at the version its record
// does, so that `ci` replays what is installed.
TEST_F(SixPackages, TheLockfileIsInStepWithTheRecordsWhereverAnUpdateIsKilled) {
  kill_at_each_call(sb, [](testsupport::Sandbox&) {}, {"pkg", "update"}, "before", [](testsupport::Sandbox& b) {
    ASSERT_TRUE(exited(b.run({"pkg", "uninstall", "nothing-here"}), 1));
    const json records = read_json(b.prefix() / ".installed.json");
    const json lock = read_json(b.prefix() / ".lock.json");
    std::set<std::string> versions;
    for (auto it = records.begin(); it != records.end(); ++it) {
      versions.insert(it.value()["version"].get<std::string>());
      EXPECT_EQ(lock["packages"][it.key()]["version"], it.value()["version"]) << it.key();
    }
    EXPECT_EQ(versions.size(), 1u) << records.dump();
  });
}
