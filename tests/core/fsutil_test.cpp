// File helpers of the package core that the other tests reach only through
// the commands: here the edge cases that need a process of their own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "helpers.hpp"
#include "support/run.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
namespace fsu = core::fsutil;
using coretest::TempDir;
using coretest::write_file;

namespace {

// Makes `depth` nested directories "d/d/d/..." below `top`, holding one
// descriptor at a time, with a file and a link to `outside` at the bottom;
// every seventh level also holds a file, and a sibling "e" with a link to
// `outside` in it.
void make_deep_tree(const fs::path& top, int depth, const fs::path& outside) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << i;
    if (i % 7 == 0) {
      ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(::mkdirat(fd, "e", 0755), 0) << "level " << i;
      int sibling = ::openat(fd, "e", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(sibling, 0) << "level " << i;
      ASSERT_EQ(::symlinkat(outside.c_str(), sibling, "link"), 0);
      ::close(sibling);
    }
    int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0) << "level " << i;
    fd = child;
  }
  ::close(::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::symlinkat(outside.c_str(), fd, "link"), 0);
  ::close(fd);
}

// Gives the tree `top` to a user of its own (`base` plus this process's
// id) and runs `check` as that user in a child, whose exit status is what
// `check` gives: 0 when every expectation held.
void as_another_user(const fs::path& top, uid_t base, const std::function<int()>& check) {
  const uid_t user = base + static_cast<uid_t>(::getpid());
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), user, user), 0);
  ASSERT_EQ(::lchown(top.c_str(), user, user), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(90);
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

// A tree far deeper than the process may hold descriptors (as an archive can
// unpack) is still removed whole, and none of its links is followed.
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

// Every temporary name a writer makes carries this process's id where the
// sweep reads it; names that only look alike carry none.
TEST(TempNames, TheSweepReadsTheOwnerOfEveryWritersName) {
  TempDir dir;
  const long self = ::getpid();
  const std::string long_name(250, 'n');  // a valid name, past the limit once decorated
  for (fsu::TempForm form : {fsu::TempForm::Rewrite, fsu::TempForm::Staged}) {
    for (const std::string& target : {std::string("installed.json"), long_name}) {
      fs::path temp;
      int fd = fsu::create_temp_beside(dir / target, form, 0600, temp);
      ASSERT_GE(fd, 0);
      ::close(fd);
      EXPECT_EQ(temp.parent_path(), dir.path());
      EXPECT_EQ(fsu::temp_owner(temp.filename().string()), std::optional<long>(self)) << temp;
    }
  }
  EXPECT_EQ(fsu::temp_owner("tool-1.0.0.tgz.tmp-" + std::to_string(self)), std::optional<long>(self));

  for (const char* name : {"notes.tmp-x", ".notes.varu-x-k3k3k3k3", ".a.varu-wiki-12-abc", ".a.varu-12-abcdef",
                           "installed.json", ".tmp-12", ".a.varu-wiki-1234567890-abcdef"})
    EXPECT_EQ(fsu::temp_owner(name), std::nullopt) << name;
}

// A hard-linked file is written in place; when its new length cannot be had
// (here past the process's file-size limit) it is refused before a byte
// changes, naming the file, and both names still read the old text.
TEST(RewriteInPlace, ALengthThatCannotBeHadLeavesTheFileAsItWas) {
  TempDir dir;
  write_file(dir / "package.json", "{\"version\": \"1.0.0\"}");
  ASSERT_EQ(::link((dir / "package.json").c_str(), (dir / "other.json").c_str()), 0);
  const std::string grown = "{\"version\": \"1.0.1\", \"pad\": \"" + std::string(8192, 'x') + "\"}";

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    std::string said = "no error";
    try {
      fsu::rewrite_file(dir / "package.json", grown);
    } catch (const std::exception& e) {
      said = e.what();
    }
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, (dir / "package.json").string() + ": File too large (os error 27)");
  EXPECT_EQ(coretest::read_file(dir / "package.json"), "{\"version\": \"1.0.0\"}");
  EXPECT_EQ(coretest::read_file(dir / "other.json"), "{\"version\": \"1.0.0\"}");
}

// A text file of a package is read whole up to its bound; one longer is
// refused by its length, naming it, before a byte is read, and never taken
// for a missing file. Nothing there, or no regular file, is no file.
TEST(PackageTextLimit, ALongerFileIsRefusedNamingItAMissingOneIsNoFile) {
  TempDir dir;
  const fs::path readme = dir / "README.md";
  write_file(readme, "# Tool\n");
  ASSERT_EQ(::truncate(readme.c_str(), off_t{100} << 30), 0);
  EXPECT_EQ(coretest::error_of([&] { fsu::read_package_text(readme, "README.md"); }),
            "README.md: larger than 32 MiB, the most this program reads of a package's text file");
  ASSERT_EQ(::truncate(readme.c_str(), off_t{32} << 20), 0);
  const std::optional<std::string> whole = fsu::read_package_text(readme, "README.md");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), std::size_t{32} << 20);
  EXPECT_EQ(whole->substr(0, 7), "# Tool\n");
  EXPECT_EQ(fsu::read_package_text(dir / "missing.md", "missing.md"), std::nullopt);
  EXPECT_EQ(fsu::read_package_text(dir.path(), "a directory"), std::nullopt);
}

// A JSON file the program reads is held to the reader's limit before it
// costs memory: a sparse file far larger is refused by its length, and a
// pipe that never ends is read no further than past the limit.
TEST(JsonTextLimit, ALongerFileIsRefusedWithoutBeingRead) {
  TempDir dir;
  const fs::path sparse = dir / "state.json";
  write_file(sparse, "{}");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{100} << 30), 0);
  const std::string too_large = "JSON text larger than 32 MiB";
  auto error_of = [](auto&& read) {
    try {
      read();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of([&] { fsu::read_file(sparse); }), too_large);
  EXPECT_EQ(error_of([&] { fsu::read_file_if_exists(sparse); }), too_large);
  EXPECT_EQ(error_of([&] { fsu::read_user_file(sparse, "package.json", fsu::InputFile::Accept::RegularOnly,
                                               fsu::json_text_limit()); }),
            "package.json: " + too_large);
  EXPECT_EQ(fsu::read_regular_file(sparse, fsu::json_text_limit()), std::nullopt);

  // Exactly at the limit is read.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{32} << 20), 0);
  EXPECT_EQ(fsu::read_file(sparse).size(), std::size_t{32} << 20);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    static char zeros[65536];
    while (::write(fds[1], zeros, sizeof zeros) > 0) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string endless = "/proc/self/fd/" + std::to_string(fds[0]);
  EXPECT_EQ(error_of([&] { fsu::read_user_file(endless, "notes", fsu::InputFile::Accept::FileOrPipe,
                                               fsu::json_text_limit()); }),
            "notes: " + too_large);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// A directory reached below a root one step at a time, no link followed,
// and held open: what is done through it is done where the walk checked,
// even once a step of the path has been swapped for a link since.
TEST(Beneath, WhatWasCheckedIsWhatIsActedOn) {
  TempDir tmp;
  const fs::path root = tmp / "root", outside = tmp / "outside";
  write_file(root / "owner" / "x.tmp-1" / "f", "the run's");
  write_file(outside / "x.tmp-1" / "f", "someone else's");
  fs::create_directory_symlink(outside, root / "link");
  write_file(root / "file", "");

  const fsu::Fd top = fsu::open_dir(root);
  ASSERT_TRUE(top);
  fsu::Reach reach{};
  EXPECT_FALSE(fsu::open_beneath(top.get(), "link", &reach));
  EXPECT_EQ(reach, fsu::Reach::Refused);
  EXPECT_FALSE(fsu::open_beneath(top.get(), "file", &reach));
  EXPECT_EQ(reach, fsu::Reach::Refused);
  EXPECT_FALSE(fsu::open_beneath(top.get(), "owner/..", &reach));
  EXPECT_EQ(reach, fsu::Reach::Refused);
  EXPECT_FALSE(fsu::open_beneath(top.get(), "gone/x", &reach));
  EXPECT_EQ(reach, fsu::Reach::Missing);

  const fsu::Fd owner = fsu::open_beneath(top.get(), "owner", &reach);
  ASSERT_TRUE(owner);
  EXPECT_EQ(reach, fsu::Reach::Real);
  const auto id = fsu::file_id_at(owner.get(), "x.tmp-1");
  ASSERT_TRUE(id);
  EXPECT_EQ(id, fsu::file_id(root / "owner" / "x.tmp-1"));
  // The owner directory swapped for a link to the other place.
  fs::rename(root / "owner", root / "moved");
  fs::create_directory_symlink(outside, root / "owner");
  fsu::remove_tree_at(owner.get(), "x.tmp-1");
  EXPECT_FALSE(fs::exists(root / "moved" / "x.tmp-1"));
  EXPECT_TRUE(fs::exists(outside / "x.tmp-1" / "f"));
  // A link is removed itself, what it leads to untouched.
  fs::create_directory_symlink(outside, root / "moved" / "l");
  EXPECT_TRUE(fsu::remove_tree_at_quietly(owner.get(), "l"));
  EXPECT_TRUE(fs::exists(outside / "x.tmp-1" / "f"));
  EXPECT_EQ(fsu::rename_at(owner.get(), "nothing", "else"), ENOENT);
}

// Whether a tree may be removed by this user: it and every directory in it
// that holds anything may be written and searched. Run as a user of its
// own, for root may remove anything.
TEST(Beneath, ATreeIsRemovableOnlyWhereEveryDirectoryThatHoldsAnythingMayBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  TempDir tmp;
  const fs::path root = tmp / "root";
  write_file(root / "open" / "sub" / "f", "");
  write_file(root / "shut" / "f", "");
  write_file(root / "deep" / "shut" / "f", "");
  fs::create_directories(root / "empty-shut");
  write_file(root / "plain", "");
  for (const fs::path& shut : {root / "shut", root / "deep" / "shut", root / "empty-shut"})
    fs::permissions(shut, fs::perms(0555));
  as_another_user(tmp.path(), 3500000, [&] {
    const fsu::Fd top = fsu::open_dir(root);
    int fails = 0;
    auto expect = [&](const char* name, bool removable) {
      if (fsu::removable_at(top.get(), name) != removable) fails = fails * 10 + 1;
    };
    expect("open", true);
    expect("plain", true);
    expect("empty-shut", true);
    expect("shut", false);
    expect("deep", false);
    expect("missing", false);
    return fails;
  });
}

// A look into a directory that may not be searched says nothing of what is
// there: it is thrown, naming the entry, never taken for "not there". Only
// an entry that is missing (or a path through a file) gives nothing. Run as
// a user of its own, for root may search anything.
TEST(Beneath, AnIdentityThatCannotBeReadIsThrownNotTakenForAbsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  TempDir tmp;
  write_file(tmp / "shut" / "x" / "f", "");
  write_file(tmp / "open" / "file", "");
  fs::permissions(tmp / "shut", fs::perms(0644));
  as_another_user(tmp.path(), 3600000, [&] {
    int fails = 0;
    const fsu::Fd shut = fsu::open_dir(tmp / "shut");
    const fsu::Fd open = fsu::open_dir(tmp / "open");
    if (!shut || !open) return 91;
    try {
      fsu::file_id_at(shut.get(), "x");
      fails += 1;
    } catch (const zido::Error& e) {
      if (e.os_errno() != EACCES || e.display() != "looking at x: " + zido::os_error_text(EACCES)) fails += 2;
    }
    if (fsu::file_id_at(open.get(), "missing") || fsu::file_id_at(open.get(), "file/x")) fails += 4;
    if (!fsu::file_id_at(open.get(), "file")) fails += 8;
    return fails;
  });
}

// No descriptor left to look into the tree is the machine's want, thrown as
// such: never a "may not be removed", which would leave the folder in place
// as a permission does and call the run a success.
TEST(Beneath, NoDescriptorToLookIntoATreeIsThrownNotTakenForANo) {
  if (testsupport::kTypesCheckedThroughAPipe)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer checks types through a pipe, which a process out of descriptors "
                    "cannot make";
  TempDir tmp;
  write_file(tmp / "tree" / "sub" / "f", "");
  const fsu::Fd top = fsu::open_dir(tmp.path());
  ASSERT_TRUE(top);
  bool answer = false;
  const std::exception_ptr failure =
      testsupport::with_no_descriptor_left([&] { answer = fsu::removable_at(top.get(), "tree"); });
  std::string said = answer ? "yes" : "no";
  bool machine = false;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const zido::Error& e) {
    said = e.display();
    machine = e.machine();
  }
  EXPECT_EQ(said, zido::os_error_text(EMFILE));
  EXPECT_TRUE(machine);
  EXPECT_TRUE(fsu::removable_at(top.get(), "tree"));
}

// A folder gone and a new one made in its place, which the file system
// gives the same inode number (ext4 does, mostly at once): the identity
// recorded of the first is not the second's, whether it is read by name, by
// an open descriptor or through a look. One recorded without its marks (as
// an earlier version's journal holds it) still names the folder it named.
TEST(Identity, ANewFolderGivenAnOldInodeNumberIsNotTheOldFolder) {
  TempDir tmp;
  const fs::path x = tmp / "x";
  ASSERT_EQ(::mkdir(x.c_str(), 0755), 0);
  const std::optional<fsu::FileId> old = fsu::file_id(x);
  ASSERT_TRUE(old);
  {
    const fsu::Fd open = fsu::open_dir(x);
    ASSERT_TRUE(open);
    EXPECT_EQ(fsu::file_id_of(open.get()), *old);
  }
  EXPECT_EQ(fsu::look(x).id(), old);
  const fsu::FileId inode_only{old->dev, old->ino, std::nullopt, std::nullopt};
  EXPECT_EQ(inode_only, *old);

  constexpr int kAttempts = 64;
  bool reused = false;
  for (int i = 0; i < kAttempts && !reused; ++i) {
    ASSERT_EQ(::rmdir(x.c_str()), 0);
    ASSERT_EQ(::mkdir(x.c_str(), 0755), 0);
    reused = fsu::look(x).st.st_ino == old->ino;
  }
  if (!reused)
    GTEST_SKIP() << "the file system gave " << x << " no inode number again in " << kAttempts << " attempts";
  ASSERT_TRUE(old->born || old->handle) << "this file system tells neither a birth time nor a handle";
  const std::optional<fsu::FileId> now = fsu::file_id(x);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->ino, old->ino);
  EXPECT_NE(now, old);
  const fsu::Fd top = fsu::open_dir(tmp.path());
  EXPECT_NE(fsu::file_id_at(top.get(), "x"), old);
  const fsu::Fd open = fsu::open_dir(x);
  EXPECT_NE(fsu::file_id_of(open.get()), *old);
  EXPECT_EQ(fsu::file_id_of(open.get()), *now);
  EXPECT_EQ(inode_only, *now) << "an identity without marks is as good as its inode";
}
