#include "core/process.hpp"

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
