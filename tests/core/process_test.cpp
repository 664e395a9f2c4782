#include "core/process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
