// File helpers of the package core that the other tests reach only through
// the commands: here the edge cases that need a process of their own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "helpers.hpp"

namespace fs = std::filesystem;
namespace fsu = core::fsutil;
using coretest::TempDir;
using coretest::write_file;

namespace {

// Makes `depth` nested directories "d/d/d/..." below `top`, holding one
// descriptor at a time, with a file and a link to `outside` at the bottom.
void make_deep_tree(const fs::path& top, int depth, const fs::path& outside) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << i;
    if (i % 7 == 0) ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0) << "level " << i;
    fd = child;
  }
  ::close(::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::symlinkat(outside.c_str(), fd, "link"), 0);
  ::close(fd);
}

}  // namespace

// A tree far deeper than the process may hold descriptors (as an archive can
// unpack) is still removed whole, and the link at its bottom is not followed.
TEST(RemoveTree, ATreeDeeperThanTheDescriptorLimitIsRemoved) {
  TempDir dir;
  write_file(dir / "outside" / "keep.txt", "mine");
  const fs::path tree = dir / "tree";
  make_deep_tree(tree, 2000, dir / "outside");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    try {
      fsu::remove_tree(tree);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "remove_tree: %s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fsu::exists_nofollow(tree));
  EXPECT_EQ(coretest::read_file(dir / "outside" / "keep.txt"), "mine");
  // Whatever the child left, without a limit.
  fsu::remove_tree_quietly(tree);
}
