// Ctrl-C, a termination or a hang-up: by default the guarded partial file
// goes and the process ends at once, with the signal in the exit status; a
// run that took the signals over ends its children and then itself.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using core::interrupt::RemoveOnSignal;

namespace {

// A child process with SIGINT, SIGTERM and SIGHUP at their defaults: a suite
// started in the background of a script has SIGINT ignored, and a signal
// ignored on entry stays ignored by the code under test.
pid_t fork_run() {
  const pid_t pid = ::fork();
  if (pid == 0)
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  return pid;
}

// Runs `body` in a child process, which then raises `sig`; gives its exit code
// (or 1000 + the signal when it died of one).
int in_child(int sig, const std::function<void()>& body) {
  pid_t pid = fork_run();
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
    const fs::path receiver = dir / "receiver";
    fs::remove(receiver);
    pid_t run = fork_run();
    if (run == 0) {
#ifdef __SANITIZE_THREAD__
      // ThreadSanitizer holds a signal until the thread it reached passes
      // through one of its wrappers, which a thread waiting on its child
      // does not until the child ends. The signal goes to a thread of its
      // own that passes through one every millisecond, so that it is seen
      // at once, as it is elsewhere, and not when the child ends by itself.
      std::thread([receiver] {
        std::ofstream(receiver.string() + ".tmp") << ::gettid();
        fs::rename(receiver.string() + ".tmp", receiver);
        for (;;) ::usleep(1000);
      }).detach();
      while (!fs::exists(receiver)) ::usleep(1000);
#endif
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
    for (int i = 0; i < 6000 && !fs::exists(pids); ++i) ::usleep(10000);
    ASSERT_TRUE(fs::exists(pids));
#ifdef __SANITIZE_THREAD__
    const std::vector<pid_t> to = testsupport::pids_in(receiver);
    ASSERT_EQ(to.size(), 1u);
    ::syscall(SYS_tgkill, run, to[0], sig);
#else
    ::kill(run, sig);
#endif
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

namespace {

// The state letter of a process ("S" while it sleeps in a call).
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Whether a signal waits to be handled by the process.
bool signal_pending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (line.find_first_not_of('0', line.find_first_not_of(" \t", 7)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// A second signal while the run ends (its scope left, the children still
// being ended) changes nothing: a child that ignores the signal is still
// ended before the process is.
TEST(TakeOver, ASecondSignalWhileTheRunEndsStillEndsEveryChild) {
  testsupport::TempDir dir;
  const fs::path pids = dir / "pids";
  // The run says on this pipe that it is leaving its scope: waited for as
  // an event, since a loaded machine may take a while to get there.
  int leaving[2];
  ASSERT_EQ(::pipe(leaving), 0);
  pid_t run = fork_run();
  if (run == 0) {
    ::close(leaving[0]);
    {
      core::interrupt::TakeOver over;
      // Left behind, ignoring the signal: only the SIGKILL that follows it,
      // a second later, ends it.
      try {
        core::process::run({"sh", "-c", "trap '' INT TERM HUP; sleep 60 >/dev/null 2>&1 & echo $! > " +
                                            pids.string() + ".tmp; mv " + pids.string() + ".tmp " + pids.string()});
      } catch (const core::interrupt::Interrupted&) {
        // The signal came before the shell was reaped.
      }
      // Until the signal is in, however long the test takes to send it.
      for (int i = 0; i < 120000 && !core::interrupt::taken(); ++i) ::usleep(1000);
      [[maybe_unused]] const ssize_t n = ::write(leaving[1], "l", 1);
    }
    ::_exit(4);
  }
  ::close(leaving[1]);
  // A run that never gets there is not left behind by the failed test.
  const auto give_up = [&] {
    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
    ::close(leaving[0]);
  };
  for (int i = 0; i < 6000 && !fs::exists(pids); ++i) ::usleep(10000);
  if (!fs::exists(pids)) give_up();
  ASSERT_TRUE(fs::exists(pids));
  ::kill(run, SIGINT);
  pollfd left_scope{leaving[0], POLLIN, 0};
  const bool reached = ::poll(&left_scope, 1, 60000) == 1;
  if (!reached) give_up();
  ASSERT_TRUE(reached) << "the run never left its scope";
  ::kill(run, SIGTERM);
  ::close(leaving[0]);
  int wstatus = 0;
  ::waitpid(run, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
  EXPECT_EQ(WEXITSTATUS(wstatus), 130) << "the first signal";
  const std::vector<pid_t> left = testsupport::pids_in(pids);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(testsupport::process_ends(left[0]));
  ::kill(left[0], SIGKILL);
}

// What a child leaves running as the signal ends it comes to the run, and
// is sent the signal as it comes, so that it may end itself (here, a job
// that ends its own child on SIGTERM) rather than wait for the SIGKILL.
TEST(TakeOver, WhatAChildLeavesBehindIsSentTheSignalToo) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer holds a signal until the thread it reached next passes
  // through one of its wrappers, and a run waiting on its child passes none
  // until the child ends: the signal would be seen only a minute later.
  GTEST_SKIP() << "the thread sanitizer delays signals past a wait for a child";
#endif
  testsupport::TempDir dir;
  const fs::path pids = dir / "pids";
  const fs::path mark = dir / "ended";
  const fs::path job = dir / "job.sh";
  std::ofstream(job) << "trap 'echo ended > \"$1/ended\"; kill $!; exit 0' TERM\n"
                        "sleep 60 &\n"
                        "echo $$ $! > \"$1/pids.tmp\"; mv \"$1/pids.tmp\" \"$1/pids\"\n"
                        "wait\n";
  pid_t run = fork_run();
  if (run == 0) {
    core::interrupt::TakeOver over;
    try {
      core::process::run({"sh", "-c", "sh \"$0\" \"$1\" & wait", job.string(), dir.path().string()});
    } catch (const core::interrupt::Interrupted&) {
    }
    core::interrupt::finish_if_taken();
    ::_exit(4);
  }
  for (int i = 0; i < 3000 && !fs::exists(pids); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(pids));
  ::kill(run, SIGTERM);
  int wstatus = 0;
  ::waitpid(run, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
  EXPECT_EQ(WEXITSTATUS(wstatus), 143);
  EXPECT_TRUE(fs::exists(mark)) << "the job was killed before it could end itself";
  for (pid_t child : testsupport::pids_in(pids)) EXPECT_TRUE(testsupport::process_ends(child)) << child;
}

// Under a TakeOver the handler returns, and a slow call it cut goes on: a
// read waiting on a pipe gets its byte instead of failing with EINTR.
TEST(TakeOver, ACallTheSignalCutGoesOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  testsupport::TempDir dir;
  const fs::path reading = dir / "reading";
  pid_t run = fork_run();
  if (run == 0) {
    ::close(fds[1]);
    core::interrupt::TakeOver over;
    std::ofstream(reading) << "reading";
    char byte = 0;
    const ssize_t n = ::read(fds[0], &byte, 1);
    if (n != 1 || byte != 'x') ::_exit(5);
    core::interrupt::finish_if_taken();
    ::_exit(4);
  }
  ::close(fds[0]);
  for (int i = 0; i < 10000 && !(fs::exists(reading) && state_of(run) == 'S'); ++i) ::usleep(1000);
  ASSERT_EQ(state_of(run), 'S');
  ::kill(run, SIGINT);
  // The handler has run once the signal is no longer pending and the
  // process sleeps again (in the read, or gone when the read failed).
  for (int i = 0; i < 10000 && (signal_pending(run) || state_of(run) == 'R'); ++i) ::usleep(1000);
  // A read that failed has ended the process (no reader left to write to).
  if (state_of(run) != 'Z') {
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
  }
  ::close(fds[1]);
  int wstatus = 0;
  ::waitpid(run, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
  EXPECT_EQ(WEXITSTATUS(wstatus), 130);
}

// A step that holds the signals is not cut by one sent to the process
// meanwhile, also once the watcher runs: the signal waits for the run's own
// thread and comes as the step lets go, both under a TakeOver (it is taken
// then) and after one (it ends the process then). A watcher that took it
// would cut the step, and under the thread sanitizer would never see it.
TEST(HoldSignals, ASignalSentMeanwhileWaitsForTheStepAlsoWithTheWatcherRunning) {
  testsupport::TempDir dir;
  for (const bool under_take_over : {true, false}) {
    SCOPED_TRACE(under_take_over ? "under a TakeOver" : "after one");
    const fs::path step = dir / "step";
    fs::remove(step);
    int holding[2], sent[2];
    ASSERT_EQ(::pipe(holding), 0);
    ASSERT_EQ(::pipe(sent), 0);
    pid_t run = fork_run();
    if (run == 0) {
      ::close(holding[0]);
      ::close(sent[1]);
      auto over = std::make_unique<core::interrupt::TakeOver>();
      if (!under_take_over) over.reset();
      {
        const core::interrupt::HoldSignals held;
        char byte = 0;
        if (::write(holding[1], "h", 1) != 1 || ::read(sent[0], &byte, 1) != 1) ::_exit(6);
        if (core::interrupt::taken()) ::_exit(5);
        std::ofstream(step) << "done";
      }
      // Taken as the step let go; the bound only ends a run that never sees it.
      for (int i = 0; i < 120000 && !core::interrupt::taken(); ++i) ::usleep(1000);
      core::interrupt::finish_if_taken();
      ::_exit(4);
    }
    ::close(holding[1]);
    ::close(sent[0]);
    char byte = 0;
    EXPECT_EQ(::read(holding[0], &byte, 1), 1);
    ::kill(run, SIGTERM);
    EXPECT_EQ(::write(sent[1], "s", 1), 1);
    ::close(holding[0]);
    ::close(sent[1]);
    int wstatus = 0;
    ::waitpid(run, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
    EXPECT_EQ(WEXITSTATUS(wstatus), 143) << "5: the signal came through the hold";
    EXPECT_TRUE(fs::exists(step)) << "the held step was cut";
  }
}
