#include <gtest/gtest.h>

#include "core/archive_safety.hpp"
#include "helpers.hpp"

namespace fs = std::filesystem;
namespace as = core::archive_safety;
using coretest::dir;
using coretest::error_of;
using coretest::file;
using coretest::hardlink_to;
using coretest::Member;
using coretest::symlink_to;

namespace {

const std::string kRefusal = "refusing to install unsafe tarball (path traversal / escaping link):";

struct Archive {
  coretest::TempDir tmp;
  fs::path path = tmp / "pkg.tgz";
  explicit Archive(const std::vector<Member>& members, bool gzip = true) { coretest::write_tar(path, members, gzip); }
  std::string check() const { return error_of([&] { as::assert_safe_archive(path); }); }
};

}  // namespace

TEST(ArchiveSafety, PathRule) {
  struct Case {
    std::string path;
    bool unsafe;
  } cases[] = {
      {"", false},          {"a/b", false},        {"a/..b", false},   {"...", false},
      {"a\\..\\b", false},  {"./a", false},        {"..", true},       {"../x", true},
      {"a/../b", true},     {"a/..", true},        {"/etc", true},     {"~/x", true},
      {"~", true},          {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(as::is_unsafe_archive_path(c.path), c.unsafe) << c.path;
}

TEST(ArchiveSafety, AcceptsWellFormedPackages) {
  Archive a({dir("./"), dir("./bin"), file("./bin/tool", "#!/bin/sh"), file("README.md"), symlink_to("./current", "bin/tool"),
             hardlink_to("./bin/tool-copy", "./bin/tool"), file("a/..b"), file("weird name\nwith newline")});
  EXPECT_EQ(a.check(), "<no error>");
  Archive empty({});
  EXPECT_EQ(empty.check(), "<no error>");
  // A gzip stream of no bytes at all lists as empty too.
  coretest::TempDir tmp;
  ASSERT_EQ(std::system((": | gzip > " + (tmp / "nothing.tgz").string()).c_str()), 0);
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(tmp / "nothing.tgz"); }), "<no error>");
}

TEST(ArchiveSafety, RefusesEscapingEntries) {
  struct Case {
    const char* why;
    std::vector<Member> members;
    std::string offenders;
  } cases[] = {
      {"parent member", {file("../x")}, "member escapes package dir: ../x"},
      {"dot-slash is shown as listed", {file("./a/../../b")}, "member escapes package dir: ./a/../../b"},
      {"absolute member", {file("/etc/cron.d/x")}, "member escapes package dir: /etc/cron.d/x"},
      {"tilde member", {file("~root/x")}, "member escapes package dir: ~root/x"},
      {"absolute symlink", {symlink_to("passwd", "/etc/passwd")}, "symlink target escapes package dir: /etc/passwd"},
      {"parent symlink, even inside", {dir("a"), symlink_to("a/s", "../sibling")},
       "symlink target escapes package dir: ../sibling"},
      {"hard link to an absolute path", {hardlink_to("shadow", "/etc/shadow")},
       "hardlink target escapes package dir: /etc/shadow"},
      {"hard link to a parent path", {hardlink_to("x", "../outside")}, "hardlink target escapes package dir: ../outside"},
      {"device", {coretest::special(Member::Kind::CharDevice, "dev/null")},
       "member has an unsupported type (character device): dev/null"},
      {"fifo", {coretest::special(Member::Kind::Fifo, "pipe")}, "member has an unsupported type (fifo): pipe"},
      {"members before links",
       {symlink_to("l", "/x"), file("../m")},
       "member escapes package dir: ../m\n  symlink target escapes package dir: /x"},
  };
  for (const auto& c : cases) {
    Archive a(c.members);
    EXPECT_EQ(a.check(), kRefusal + "\n  " + c.offenders) << c.why;
  }
}

TEST(ArchiveSafety, ListsTheFirstFiveOffenders) {
  std::vector<Member> members;
  for (int i = 1; i <= 7; ++i) members.push_back(file("../f" + std::to_string(i)));
  Archive a(members);
  EXPECT_EQ(a.check(), kRefusal +
                           "\n  member escapes package dir: ../f1\n  member escapes package dir: ../f2\n  member "
                           "escapes package dir: ../f3\n  member escapes package dir: ../f4\n  member escapes "
                           "package dir: ../f5");
}

TEST(ArchiveSafety, UnreadableArchivesAreRefused) {
  coretest::TempDir tmp;
  auto path = tmp / "bad.tgz";
  auto cannot = "cannot inspect tarball " + path.string();

  coretest::write_file(path, "this is not an archive");
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(path); }), cannot);

  // Uncompressed tar: not what the installer unpacks.
  coretest::write_tar(path, {file("a")}, false);
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(path); }), cannot);

  // Cut short in the middle of the entries: nothing read after the cut can be
  // judged, so the whole archive is refused.
  std::vector<Member> many;
  for (int i = 0; i < 50; ++i) many.push_back(file("f" + std::to_string(i), std::string(4096, char('a' + i % 26))));
  coretest::write_tar(path, many);
  std::string bytes = coretest::read_file(path);
  coretest::write_file(path, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(path); }), cannot);

  auto missing = tmp / "missing.tgz";
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(missing); }),
            "cannot inspect tarball " + missing.string() + ": No such file or directory (os error 2)");
}

TEST(ArchiveSafety, ArchivesMadeByTarItself) {
  // Hard links as GNU tar writes them, which its verbose listing shows as
  // "link to" rather than "->".
  coretest::TempDir tmp;
  fs::create_directories(tmp / "src/pkg");
  coretest::write_file(tmp / "src/outside", "secret");
  coretest::write_file(tmp / "src/pkg/a", "a");
  fs::create_hard_link(tmp / "src/pkg/a", tmp / "src/pkg/b");
  auto good = tmp / "good.tgz";
  ASSERT_EQ(std::system(("tar czf " + good.string() + " -C " + (tmp / "src/pkg").string() + " .").c_str()), 0);
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(good); }), "<no error>");

  fs::create_hard_link(tmp / "src/outside", tmp / "src/pkg/c");
  auto bad = tmp / "bad.tgz";
  // -P keeps the "../outside" name of the link's target as written.
  ASSERT_EQ(std::system(("cd " + (tmp / "src/pkg").string() + " && tar czPf " + bad.string() +
                         " ../outside ./c 2>/dev/null").c_str()),
            0);
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(bad); }),
            kRefusal + "\n  member escapes package dir: ../outside\n  hardlink target escapes package dir: ../outside");
}
