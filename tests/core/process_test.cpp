#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "util/error.hpp"

namespace pr = core::process;

TEST(Process, CapturesOutputAndStatus) {
  pr::Result r = pr::run({"sh", "-c", "printf 'a\\nb'; echo err >&2; exit 3"}, pr::quiet_capture());
  EXPECT_EQ(r.out, "a\nb");
  EXPECT_FALSE(pr::succeeded(r.status));
  EXPECT_EQ(pr::describe_status(r.status), "exit status: 3");
  EXPECT_TRUE(pr::succeeded(pr::run({"true"}).status));
}

TEST(Process, KeepsAtMostTheCaptureLimitAndStillWaits) {
  pr::Options options = pr::quiet_capture();
  options.capture_limit = 10;
  pr::Result r = pr::run({"sh", "-c", "head -c 1000000 /dev/zero; exit 0"}, options);
  EXPECT_EQ(r.out.size(), 10u);
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(pr::succeeded(r.status));
}

TEST(Process, RunsInTheGivenDirectoryAndNamesASignal) {
  pr::Options options = pr::quiet_capture();
  options.cwd = "/";
  EXPECT_EQ(pr::run({"pwd"}, options).out, "/\n");
  pr::Result killed = pr::run({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(pr::describe_status(killed.status), "signal: 9 (SIGKILL)");
}

// The program ignores SIGXFSZ for itself, so that its own writes past a
// file-size limit fail with an error; a program it runs gets the default,
// as from a shell.
TEST(Process, TheChildGetsTheDefaultForTheFileSizeSignalThisProcessIgnores) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  const std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/varu-xfsz-" +
                           std::to_string(::getpid());
  pr::Result r = pr::run({"sh", "-c", "ulimit -f 1; exec head -c 4096 /dev/zero > \"$0\"", file}, pr::quiet_capture());
  ::sigaction(SIGXFSZ, &before, nullptr);
  ::unlink(file.c_str());
  EXPECT_EQ(pr::describe_status(r.status), "signal: 25 (SIGXFSZ)");
}

TEST(Process, AProgramThatCannotStartThrows) {
  EXPECT_THROW(pr::run({"varu-wiki-no-such-program-here"}), zido::Error);
  EXPECT_THROW(pr::run({}), zido::Error);
}

TEST(Process, TheChildInheritsNothingButTheStandardStreams) {
  // Descriptors this process holds open without close-on-exec, as a
  // connection or a lock can be.
  int kept_file = ::open("/dev/null", O_RDONLY);
  int sockets[2] = {-1, -1};
  ASSERT_GE(kept_file, 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // `ls` adds one of its own, 3, to read the directory.
  pr::Result r = pr::run({"ls", "/proc/self/fd"}, pr::quiet_capture());
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
  ::close(kept_file);
  ::close(sockets[0]);
  ::close(sockets[1]);
}

// The end of what the child says on standard error is kept, and all of it
// still goes where it would, while its standard output is captured too:
// much on both streams at once never leaves either side waiting.
TEST(Process, KeepsTheEndOfStandardErrorAndStillPassesItOn) {
  char name[] = "/tmp/varu-process-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  pr::Options options;
  options.capture_output = true;
  options.error_fd = fd;
  options.error_tail = 16;
  const pr::Result r = pr::run(
      {"sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done; echo last-words >&2"},
      options);
  EXPECT_TRUE(pr::succeeded(r.status));
  EXPECT_EQ(r.error_tail, "1999\nlast-words\n");
  EXPECT_TRUE(r.error_cut);
  EXPECT_EQ(r.out.substr(r.out.size() - 9), "out-1999\n");
  const off_t passed = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  std::size_t said = std::string("last-words\n").size();
  for (int i = 0; i < 2000; ++i) said += ("err-" + std::to_string(i) + "\n").size();
  EXPECT_EQ(static_cast<std::size_t>(passed), said);

  // Discarded, it is kept all the same; short, it is kept whole.
  pr::Options quiet = pr::quiet_capture();
  quiet.error_tail = 64;
  const pr::Result q = pr::run({"sh", "-c", "echo said >&2; exit 2"}, quiet);
  EXPECT_EQ(q.error_tail, "said\n");
  EXPECT_FALSE(q.error_cut);
}

TEST(Process, TheChildGetsTheVariablesSetInPlaceOfItsOwnAndNotThoseUnset) {
  ::setenv("VARU_PROCESS_TEST_SET", "parent", 1);
  ::setenv("VARU_PROCESS_TEST_GONE", "parent", 1);
  pr::Options options = pr::quiet_capture();
  options.set_env = {"VARU_PROCESS_TEST_SET=child", "VARU_PROCESS_TEST_NEW=new"};
  options.unset_env = {"VARU_PROCESS_TEST_GONE"};
  const pr::Result r = pr::run({"sh", "-c", "env | grep '^VARU_PROCESS_TEST_' | sort"}, options);
  ::unsetenv("VARU_PROCESS_TEST_SET");
  ::unsetenv("VARU_PROCESS_TEST_GONE");
  EXPECT_EQ(r.out, "VARU_PROCESS_TEST_NEW=new\nVARU_PROCESS_TEST_SET=child\n");
}

// No descriptor, or no process, to be had is the machine's failure, named
// as such; a program that is not there is not.
TEST(Process, WhatTheMachineCannotGiveIsAResourceFailure) {
  try {
    pr::run({"varu-wiki-no-such-program-here"});
    ADD_FAILURE() << "started";
  } catch (const pr::ResourceFailure& e) {
    ADD_FAILURE() << e.display();
  } catch (const zido::Error&) {
  }

  // Processes: a user of its own allowed none but the one asking, in a
  // process of the test's own (root alone may take another user's id).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t id = static_cast<uid_t>(3000000 + ::getppid());
    const rlimit one{1, 1};
    if (::setgid(id) != 0 || ::setuid(id) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(3);
    try {
      pr::run({"true"});
    } catch (const pr::ResourceFailure& e) {
      ::_exit(e.display().rfind("no process could be had for true: Resource temporarily unavailable", 0) == 0 ? 0 : 1);
    } catch (...) {
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pr::describe_status(status);
}

// Descriptors: as many as are open now, so that no pipe can be made. The
// error is made while none is left, where UndefinedBehaviorSanitizer's
// check of an object's type, which reads memory through a pipe of its own,
// reports a fault that is not there: its build leaves this to the others.
TEST(Process, NoDescriptorForAPipeIsAResourceFailure) {
  if (testsupport::kTypesCheckedThroughAPipe)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer checks types through a pipe, which a process out of descriptors "
                    "cannot make";
  const std::exception_ptr failure =
      testsupport::with_no_descriptor_left([] { pr::run({"true"}, pr::quiet_capture()); });
  std::string said = "started";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const pr::ResourceFailure& e) {
    said = e.display();
  } catch (const zido::Error& e) {
    said = "not a ResourceFailure: " + e.display();
  }
  EXPECT_EQ(said.rfind("no pipe could be had for true: Too many open files", 0), 0u) << said;
}
