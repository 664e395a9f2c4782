// Ctrl-C, a termination or a hang-up: by default the guarded partial file
// goes and the process ends at once, with the signal in the exit status; a
// run that took the signals over ends its children and then itself.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using core::interrupt::RemoveOnSignal;

namespace {

// Runs `body` in a child process, which then raises `sig`; gives its exit code
// (or 1000 + the signal when it died of one).
int in_child(int sig, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::raise(sig);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace

TEST(RemoveOnSignal, TheArmedFileGoesAndTheExitStatusNamesTheSignal) {
  testsupport::TempDir dir;
  for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    SCOPED_TRACE(sig);
    const fs::path partial = dir / "partial";
    const fs::path finished = dir / "finished";
    const fs::path other = dir / "other";
    for (const auto& p : {partial, finished, other}) std::ofstream(p) << "bytes";
    EXPECT_EQ(in_child(sig,
                       [&] {
                         static RemoveOnSignal armed(partial);
                         static RemoveOnSignal done(finished);
                         done.disarm();
                       }),
              status);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(finished)) << "a disarmed guard removes nothing";
    EXPECT_TRUE(fs::exists(other));
    fs::remove(finished);
    fs::remove(other);
  }
}

// A tree the run made goes whole, however deep, with every kind of entry in
// it; a link in it is removed itself, never followed.
TEST(RemoveOnSignal, AnArmedTreeGoesWithEverythingInIt) {
  testsupport::TempDir dir;
  const fs::path made = dir / "made";
  fs::path deep = made;
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "file") << "bytes";
  std::ofstream(made / "top") << "bytes";
  fs::create_directories(made / "empty");
  std::ofstream(dir / "outside") << "keep";
  fs::create_directories(dir / "outside-dir");
  std::ofstream(dir / "outside-dir/kept") << "keep";
  fs::create_symlink(dir / "outside", made / "link-to-file");
  fs::create_symlink(dir / "outside-dir", made / "link-to-dir");
  ASSERT_EQ(::mkfifo((made / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(in_child(SIGTERM, [&] { static RemoveOnSignal tree(made, RemoveOnSignal::What::Tree); }), 143);
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  EXPECT_TRUE(fs::exists(dir / "outside"));
  EXPECT_TRUE(fs::exists(dir / "outside-dir/kept"));
}

// A run that took the signals over: the signal ends the child it waits for
// and what that child left running (a background job ignores SIGINT, so it
// takes the SIGKILL that follows), the wait throws, the run takes its work
// back on its own thread, and only then does the process end with 128 + the
// signal.
TEST(TakeOver, ASignalEndsEveryChildAndTheRunEndsOnlyOnceItHasTakenItsWorkBack) {
  testsupport::TempDir dir;
  for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    SCOPED_TRACE(sig);
    const fs::path pids = dir / "pids";
    const fs::path took_back = dir / "took-back";
    const fs::path partial = dir / "partial";
    fs::remove(pids);
    fs::remove(took_back);
    std::ofstream(partial) << "bytes";
    pid_t run = ::fork();
    if (run == 0) {
      core::interrupt::TakeOver over;
      static RemoveOnSignal armed(partial);
      bool woken = false;
      core::interrupt::Waker waker([&] { woken = true; });
      try {
        core::process::run({"sh", "-c", "sleep 60 & echo $! > " + pids.string() + ".tmp; echo $$ >> " +
                                            pids.string() + ".tmp; mv " + pids.string() + ".tmp " + pids.string() +
                                            "; exec sleep 60"});
        ::_exit(1);  // ended by itself: the signal did not reach it
      } catch (const core::interrupt::Interrupted& e) {
        if (e.signal() != sig || !woken || !fs::exists(partial)) ::_exit(2);
        // No child starts once the signal is in.
        try {
          core::process::run({"true"});
          ::_exit(3);
        } catch (const core::interrupt::Interrupted&) {
        }
        std::ofstream(took_back) << "done";
      }
      core::interrupt::finish_if_taken();
      ::_exit(4);
    }
    for (int i = 0; i < 1000 && !fs::exists(pids); ++i) ::usleep(10000);
    ASSERT_TRUE(fs::exists(pids));
    ::kill(run, sig);
    int wstatus = 0;
    ::waitpid(run, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
    EXPECT_EQ(WEXITSTATUS(wstatus), status);
    EXPECT_TRUE(fs::exists(took_back));
    EXPECT_FALSE(fs::exists(partial));
    const std::vector<pid_t> children = testsupport::pids_in(pids);
    ASSERT_EQ(children.size(), 2u);
    for (pid_t child : children) EXPECT_TRUE(testsupport::process_ends(child)) << child;
  }
}
