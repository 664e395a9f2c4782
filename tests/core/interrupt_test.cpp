// A partial file guarded against signals: Ctrl-C, a termination or a hang-up
// removes it before the process ends, with the signal in the exit status.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/interrupt.hpp"
#include "support/env.hpp"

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
