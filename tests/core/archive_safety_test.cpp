/*
 * Checks which gzip'd tar archives are refused before unpacking, and which unpacked trees are
 * refused afterwards. Most archive tests build the bytes by hand, run them through the check and
 * compare the full text of the verdict, where "<no error>" stands for acceptance. Three kinds of
 * outcome are kept apart: an archive that cannot be read at all, a header that cannot be judged
 * exactly, and members or links that lead out of the package. Several tests run the real tar or
 * gzip as well, so the expected results are tied to what those programs do. The tree tests build
 * directories on disk, because links there are judged by where they lead and not by their text
 * alone.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/archive_safety.hpp"
#include "helpers.hpp"
#include "support/alloc_limit.hpp"
#include "support/colliding_names.hpp"
#include "support/raw_tar.hpp"

namespace fs = std::filesystem;
namespace as = core::archive_safety;
using coretest::dir;
using coretest::error_of;
using coretest::file;
using coretest::hardlink_to;
using coretest::Member;
using coretest::symlink_to;

namespace {

// Every offender follows this text on a line of its own, indented by two spaces. The tests compare
// the whole message, so the wording and the spacing both count.
const std::string kRefusal = "refusing to install unsafe tarball (path traversal / escaping link):";

// A packed archive in its own temporary directory. `tmp` comes before `path` because the path is
// built from it, and the file is written as soon as the object is constructed.
struct Archive {
  coretest::TempDir tmp;
  fs::path path = tmp / "pkg.tgz";
  explicit Archive(const std::vector<Member>& members, bool gzip = true) { coretest::write_tar(path, members, gzip); }
  // Gives the error text of the check, or "<no error>" when the archive is accepted.
  std::string check() const { return error_of([&] { as::assert_safe_archive(path); }); }
};

}  // namespace

TEST(ArchiveSafety, PathRule) {
  // A path is unsafe when one whole component is "..", so "a/..b" and "..." pass. A backslash
  // separates nothing here, which makes "a\..\b" a single plain name. A leading '/' or '~' and an
  // embedded NUL are refused; the NUL row needs its explicit length, or the string would end after
  // "a".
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
  // Covers the shapes an ordinary package may have, among them a hard link to an earlier member
  // and a newline within a name. Names and link targets may begin with "./".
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
  // In the archive check a link's target is judged by its text: "a/s" pointing at "../sibling" is
  // refused although it would stay inside the package. The walk over the unpacked tree, tested
  // further down, is the one that resolves links. The last row puts the link first in the archive,
  // yet the member is reported first.
  struct Case {
    const char* why;
    std::vector<Member> members;
    std::string offenders;
  } cases[] = {
      {"parent member", {file("../x")}, "member escapes package dir: ../x"},
      {"dot-slash is shown as listed", {file("./a/../../b")}, "member escapes package dir: ./a/../../b"},
      {"absolute member", {file("/etc/cron.d/x")}, "member escapes package dir: /etc/cron.d/x"},
      {"tilde member", {file("~root/x")}, "member escapes package dir: ~root/x"},
      {"tilde after repeated dot-slash", {file("././~root/x")}, "member escapes package dir: ././~root/x"},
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
  // Seven offenders go in and the message stops after the fifth, with no hint that more were
  // found.
  for (int i = 1; i <= 7; ++i) members.push_back(file("../f" + std::to_string(i)));
  Archive a(members);
  EXPECT_EQ(a.check(), kRefusal +
                           "\n  member escapes package dir: ../f1\n  member escapes package dir: ../f2\n  member "
                           "escapes package dir: ../f3\n  member escapes package dir: ../f4\n  member escapes "
                           "package dir: ../f5");
}

TEST(ArchiveSafety, UnreadableArchivesAreRefused) {
  coretest::TempDir tmp;
  // One path is reused for every bad file, so the expected message stays the same while the
  // content changes.
  auto path = tmp / "bad.tgz";
  auto cannot = "cannot inspect tarball " + path.string();

  // Plain text has no gzip header, so the check fails before any tar header is looked at.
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
  // Half of the compressed bytes still hold many complete entries with harmless names. They must
  // not be enough for an acceptance, since the rest of the archive is unknown.
  coretest::write_file(path, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(path); }), cannot);

  auto missing = tmp / "missing.tgz";
  // A file that cannot be opened gets the operating system's reason added, unlike one that opens
  // but cannot be read as an archive.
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
  // Both names share one inode, so tar stores the file once and writes the other name as a hard
  // link to it.
  fs::create_hard_link(tmp / "src/pkg/a", tmp / "src/pkg/b");
  auto good = tmp / "good.tgz";
  ASSERT_EQ(std::system(("tar czf " + good.string() + " -C " + (tmp / "src/pkg").string() + " .").c_str()), 0);
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(good); }), "<no error>");

  // "c" lies inside the package but shares its inode with a file outside. The command below names
  // "../outside" first, so tar stores that file as the member and "./c" as a hard link to it. Both
  // are then reported.
  fs::create_hard_link(tmp / "src/outside", tmp / "src/pkg/c");
  auto bad = tmp / "bad.tgz";
  // -P keeps the "../outside" name of the link's target as written.
  ASSERT_EQ(std::system(("cd " + (tmp / "src/pkg").string() + " && tar czPf " + bad.string() +
                         " ../outside ./c 2>/dev/null").c_str()),
            0);
  EXPECT_EQ(error_of([&] { as::assert_safe_archive(bad); }),
            kRefusal + "\n  member escapes package dir: ../outside\n  hardlink target escapes package dir: ../outside");
}

namespace {

using raw_tar::Header;
using raw_tar::Magic;

// Compresses hand-made tar bytes and judges them in memory. The name "pkg.tgz" is there for the
// messages; no such file is needed.
std::string judged(const std::string& tar) {
  return error_of([&] { as::assert_safe_archive_bytes(raw_tar::gzip(tar), "pkg.tgz"); });
}

std::string refusal(const std::string& offenders) { return kRefusal + "\n  " + offenders; }

}  // namespace

TEST(ArchiveSafety, ReadsNamesAndLinksTheWayTarAssemblesThem) {
  // In the rows that are refused, the name or link in the member's own header is mostly harmless
  // and the bad value comes from elsewhere: an extended header, a GNU long name or the prefix
  // field. A reader that looked at the plain fields alone would accept them. The prefix rows are a
  // pair: ".." and "x" join to "../x" under the POSIX magic, but the same bytes under the GNU
  // magic name just "x".
  struct Case {
    const char* why;
    std::string tar;
    std::string verdict;
  } cases[] = {
      {"an extended header's path stands over the name field",
       raw_tar::pax('x', {{"path", "../escape"}}) + raw_tar::entry({.name = "harmless"}, "x"),
       refusal("member escapes package dir: ../escape")},
      {"an extended header's linkpath stands over the link field",
       raw_tar::pax('x', {{"linkpath", "/etc"}}) + raw_tar::header({.name = "conf", .type = '2', .link = "inside"}),
       refusal("symlink target escapes package dir: /etc")},
      {"a long path inside the package",
       raw_tar::pax('x', {{"path", std::string(150, 'a') + "/file"}, {"mtime", "1700000000.5"}}) +
           raw_tar::entry({.name = "short"}, "x"),
       "<no error>"},
      {"a GNU long name", raw_tar::gnu_long('L', "../../long") + raw_tar::entry({.name = "short", .magic = Magic::Gnu}),
       refusal("member escapes package dir: ../../long")},
      {"a GNU long link",
       raw_tar::gnu_long('K', "/etc") + raw_tar::header({.name = "l", .type = '2', .link = "x", .magic = Magic::Gnu}),
       refusal("symlink target escapes package dir: /etc")},
      {"the POSIX prefix is part of the name", raw_tar::entry({.name = "x", .prefix = ".."}),
       refusal("member escapes package dir: ../x")},
      {"tar reads no prefix under the GNU magic", raw_tar::entry({.name = "x", .prefix = "..", .magic = Magic::Gnu}),
       "<no error>"},
      {"a global comment, as a source archive carries", raw_tar::pax('g', {{"comment", "abc123"}}) +
                                                            raw_tar::entry({.name = "a"}, "x"),
       "<no error>"},
  };
  // The end-of-archive blocks are added here, so the rows hold nothing but the members and their
  // headers.
  for (const auto& c : cases) EXPECT_EQ(judged(c.tar + raw_tar::end()), c.verdict) << c.why;
}

TEST(ArchiveSafety, RefusesHeadersItCannotJudgeExactly) {
  // The link and the file are harmless in themselves. Whatever is refused in the table is
  // therefore due to the header put before them.
  const std::string symlink = raw_tar::header({.name = "conf", .type = '2', .link = "inside"});
  const std::string file = raw_tar::entry({.name = "a"}, "x");
  // These archives are refused for their form, even where the values look harmless: a global size
  // of "0" or a second header naming "conf" is enough. Several kinds of header before one member
  // leave it open which value counts, so the check refuses the combination and does not pick one.
  struct Case {
    const char* why;
    std::string tar;
    std::string offender;
  } cases[] = {
      {"a global linkpath, which tar applies to every later link", raw_tar::pax('g', {{"linkpath", "/etc"}}) + symlink,
       "a global header that sets 'linkpath'"},
      {"a global path", raw_tar::pax('g', {{"path", "../x"}}) + file, "a global header that sets 'path'"},
      {"a global size, which moves every later header", raw_tar::pax('g', {{"size", "0"}}) + file,
       "a global header that sets 'size'"},
      {"a GNU long link followed by an extended header",
       raw_tar::gnu_long('K', "/etc") + raw_tar::pax('x', {{"path", "conf"}}) + symlink,
       "an extended header after another header for the same member"},
      {"an extended header followed by a GNU long link",
       raw_tar::pax('x', {{"path", "conf"}}) + raw_tar::gnu_long('K', "/etc") + symlink,
       "a long-link header after another header for the same member"},
      {"a GNU long name followed by an extended header",
       raw_tar::gnu_long('L', "a") + raw_tar::pax('x', {{"path", "b"}}) + file,
       "an extended header after another header for the same member"},
      {"a global header between a member's headers and the member",
       raw_tar::pax('x', {{"path", "a"}}) + raw_tar::pax('g', {{"comment", "c"}}) + file,
       "a global header between a member and its own headers"},
      {"an extended keyword that renames the member", raw_tar::pax('x', {{"GNU.sparse.name", "../x"}}) + file,
       "an extended header that sets 'GNU.sparse.name'"},
      {"an extended header that clears the path", raw_tar::pax('x', {{"path", ""}}) + file,
       "an extended header that clears 'path'"},
      {"a malformed extended record", raw_tar::entry({.name = "PaxHeaders/x", .type = 'x'}, "20 path=x\n") + file,
       "a malformed extended header"},
      {"headers with no member after them", raw_tar::gnu_long('L', "a"),
       "an extended or long-name header with no member after it"},
      {"a sparse member", raw_tar::entry({.name = "s", .type = 'S', .magic = Magic::Gnu}),
       "a member of type 'S': s"},
      {"a directory carrying data, which tar would read as headers",
       raw_tar::entry({.name = "d", .type = '5'}, raw_tar::header({.name = "/etc/x"})),
       "a link or directory that carries data: d"},
      {"a file named as a directory, which tar makes one of",
       raw_tar::entry({.name = "d/"}, raw_tar::header({.name = "/etc/x"})),
       "a file named as a directory that carries data: d/"},
      {"a damaged header, which tar skips to unpack what follows",
       file + [] {
         // The checksum is worked out for the name "a" and the first byte is changed afterwards.
         // The sum is then one too low for the header, since 'b' is one more than 'a'.
         std::string h = raw_tar::header({.name = "a"});
         h[0] = 'b';
         return h;
       }(),
       "a header with a wrong checksum"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judged(c.tar + raw_tar::end()), refusal("archive header not judged: " + c.offender)) << c.why;

  // The late member follows the end blocks, where a reader that stops at the end mark would not
  // see it. The archive is refused for having data there at all, so the name "../late" does not
  // appear in the message.
  EXPECT_EQ(judged(file + raw_tar::end() + raw_tar::entry({.name = "../late"}, "x")),
            refusal("archive header not judged: data after the end-of-archive blocks"));
}

namespace {

// `bytes` with the byte at `at` (from the end when negative) changed.
std::string flipped(std::string bytes, long at) {
  // A gzip member ends with four bytes of CRC and four of length. Counted from the end, -8 is thus
  // the first byte of the CRC and -4 the first of the length. Flipping one bit is certain to
  // change the byte, whatever it was.
  bytes[static_cast<std::size_t>(at < 0 ? static_cast<long>(bytes.size()) + at : at)] ^= 0x01;
  return bytes;
}

// What `gzip -d`, the program tar runs, makes of `bytes`: its output, or
// nothing when it fails (a warning included, as for bytes after a member).
std::optional<std::string> gzip_d(const std::string& bytes) {
  coretest::TempDir tmp;
  coretest::write_file(tmp / "in.gz", bytes);
  // The input goes in through a redirection, so gzip judges the bytes alone and no file name
  // matters to it.
  const std::string command = "gzip -d <" + (tmp / "in.gz").string() + " >" + (tmp / "out").string() + " 2>/dev/null";
  const int status = std::system(command.c_str());
  // gzip also ends with a nonzero status for a mere warning, such as trailing garbage it ignored.
  // The caller gets nothing in that case too, even if output was written.
  if (status != 0) return std::nullopt;
  return coretest::read_file(tmp / "out");
}

}  // namespace

TEST(ArchiveSafety, ReadsTheGzipLayerAsGzipDoes) {
  // A refusal that names "../b" shows the whole tar was read: its last
  // member's header is in the last gzip member.
  const std::string tar =
      raw_tar::entry({.name = "a"}, std::string(3000, 'x')) + raw_tar::entry({.name = "../b"}, "y") + raw_tar::end();
  // The outcome that counts as success here is a refusal. An acceptance would mean that the second
  // member was missed, so reading too little cannot pass for reading well.
  const std::string read_whole = refusal("member escapes package dir: ../b");
  const std::string cannot = "cannot inspect tarball pkg.tgz";
  const std::string head = tar.substr(0, 700), rest = tar.substr(700);
  const std::string whole = raw_tar::gzip(tar);
  const std::string two = raw_tar::gzip(head) + raw_tar::gzip(rest);
  // The flags 0x1e are the sum of 0x02 for the header CRC, 0x04 for the extra field, 0x08 for the
  // name and 0x10 for the comment. The extra field holds one subfield: the two letters "AB", a
  // length of 2 in two bytes, then "xy". Its length of 6 is given because it contains a NUL.
  const raw_tar::GzipHeader all_fields{
      .flags = 0x1e, .extra = std::string("AB\x02\0xy", 6), .name = "pkg.tar", .comment = "c"};
  struct Case {
    const char* why;
    std::string bytes;
    bool read;  // as gzip: all of it read, or refused
  };
  // Faults are placed in the second member as well as the first, since a reader that checks just
  // the first header or trailer would miss them. Zero bytes after the last member are allowed, but
  // one other byte after them spoils the file.
  const std::vector<Case> cases = {
      {"one member", whole, true},
      {"two members, split inside a tar header", two, true},
      {"an empty member between", raw_tar::gzip(head) + raw_tar::gzip("") + raw_tar::gzip(rest), true},
      {"stored blocks", raw_tar::gzip(head, {}, 0) + raw_tar::gzip(rest, {}, 0), true},
      {"a name, a comment, an extra field and the header's CRC",
       raw_tar::gzip(head, all_fields) + raw_tar::gzip(rest, all_fields), true},
      {"the text flag", raw_tar::gzip(tar, {.flags = 0x01}), true},
      {"zero bytes after the last member", two + std::string(1000, '\0'), true},
      {"a wrong header CRC", raw_tar::gzip(tar, {.flags = 0x02, .header_crc_off_by = 1}), false},
      {"a wrong header CRC in the second member",
       raw_tar::gzip(head) + raw_tar::gzip(rest, {.flags = 0x02, .header_crc_off_by = 1}), false},
      {"the encrypted flag", raw_tar::gzip(tar, {.flags = 0x20}), false},
      {"a reserved flag in the second member", raw_tar::gzip(head) + raw_tar::gzip(rest, {.flags = 0x80}), false},
      {"a method other than deflate", raw_tar::gzip(tar, {.method = 7}), false},
      {"a wrong CRC", flipped(whole, -8), false},
      {"a wrong length", flipped(whole, -4), false},
      {"a wrong CRC in the first of two members", flipped(raw_tar::gzip(head), -8) + raw_tar::gzip(rest), false},
      {"a damaged deflate stream", flipped(whole, 12), false},
      {"cut short in the data", whole.substr(0, whole.size() / 2), false},
      {"cut short in the trailer", whole.substr(0, whole.size() - 3), false},
      {"cut short in the second member's header", raw_tar::gzip(tar) + raw_tar::gzip("").substr(0, 6), false},
      {"a second member's magic alone", whole + "\x1f\x8b", false},
      {"other bytes after the last member", whole + "junk", false},
      {"other bytes after zero padding", whole + std::string(7, '\0') + "x", false},
      {"no bytes at all", "", false},
  };
  // Each row is judged twice, by the check and by the gzip program, against the same expected
  // flag. If the two ever disagree, the table cannot satisfy both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(error_of([&] { as::assert_safe_archive_bytes(c.bytes, "pkg.tgz"); }), c.read ? read_whole : cannot);
    // The table holds what gzip itself does.
    const auto by_gzip = gzip_d(c.bytes);
    EXPECT_EQ(by_gzip.has_value(), c.read);
    if (by_gzip) {
      // A zero status alone does not show that gzip read every member; the output has to equal the
      // whole tar.
      EXPECT_EQ(*by_gzip, tar);
    }
  }
}

namespace {

// Lengths of a complete literal/length code: 254 of 8 bits and 4 of 9, the
// end of the block among the latter.
std::vector<int> complete_literals() {
  // A code is complete when its lengths use up the whole space: 254 codes of 8 bits take 254/256,
  // and 4 codes of 9 bits take 4/512, or 2/256. Together that is exactly 1. Symbols 254 to 257 get
  // the long codes, so the end of the block, symbol 256, is one of them.
  std::vector<int> lengths(254, 8);
  lengths.resize(258, 9);
  return lengths;
}

// Literal/length code lengths: `length` bits for each symbol given, none
// for the others.
std::vector<int> literals_of(std::initializer_list<std::pair<int, int>> codes) {
  // 257 entries are the fewest a dynamic block can declare, as symbol 256, the end of the block,
  // must have a place.
  std::vector<int> lengths(257, 0);
  for (auto [symbol, length] : codes) lengths[static_cast<std::size_t>(symbol)] = length;
  return lengths;
}

// One way to fill in a dynamic block's three sets of code lengths. `length_code` describes the
// code in which the other two are written; it is left empty except in the row that tests it.
struct CodeCase {
  const char* why;
  std::vector<int> literals, distances, length_code;
  bool read;  // as gzip: all of it read, or refused
};

// A block whose codes leave room unused is refused by gzip unless nothing
// is coded or a single code of one bit is; the inflater takes any of them
// that the data never runs into.
const std::vector<CodeCase>& code_cases() {
  // Built on the first call and shared by the two tests that use it, which is why a reference can
  // be returned.
  static const std::vector<CodeCase> cases = {
      {"complete codes", complete_literals(), {1, 1}, {}, true},
      {"no distance code at all", complete_literals(), std::vector<int>(30, 0), {}, true},
      {"a single distance code of one bit", complete_literals(), {1}, {}, true},
      {"a single distance code of one bit, the last of 30", complete_literals(), [] {
         // Distance symbols run from 0 to 29. The one code sits at the far end, so a reader has to
         // go through all 30 lengths to find that a single one is used.
         std::vector<int> d(30, 0);
         d.back() = 1;
         return d;
       }(), {}, true},
      {"the end of the block alone, in one bit", literals_of({{256, 1}}), {0}, {}, true},
      {"a single distance code of two bits", complete_literals(), {2}, {}, false},
      {"distance codes of one and two bits", complete_literals(), {1, 2}, {}, false},
      {"too many distance codes", complete_literals(), {1, 1, 1}, {}, false},
      {"the end of the block alone, in two bits", literals_of({{256, 2}}), {0}, {}, false},
      {"two literal codes of two bits", literals_of({{'a', 2}, {256, 2}}), {0}, {}, false},
      {"one code of one bit and one of two", literals_of({{'a', 2}, {256, 1}}), {0}, {}, false},
      {"the code lengths' own code leaves room", complete_literals(), {0}, [] {
         // Lengths 0, 8 and 9 are the ones the block needs to write, and each gets a code of 2
         // bits. Three of the four possible 2-bit codes are used, which leaves a quarter of the
         // space open.
         std::vector<int> c(19, 0);
         c[0] = c[8] = c[9] = 2;
         return c;
       }(), false},
  };
  return cases;
}

}  // namespace

TEST(ArchiveSafety, JudgesEachBlocksCodesAsGzipDoes) {
  // The dynamic block adds no data of its own, so the output of the stream is still this tar,
  // carried by stored blocks. That leaves the block's codes as the one thing that can get the
  // stream refused.
  const std::string tar = raw_tar::entry({.name = "a"}, std::string(3000, 'x')) +
                          raw_tar::entry({.name = "../b"}, "y") + raw_tar::end();
  for (const auto& c : code_cases()) {
    SCOPED_TRACE(c.why);
    // The block comes first, after other blocks, and in a second member.
    const std::string block_first = raw_tar::gzip_member(
        raw_tar::Deflate().empty_dynamic(false, c.literals, c.distances, c.length_code).stored(true, tar).bytes(), tar);
    // Stored data comes first here, so the codes are judged when the inflater is already under way
    // and not at the start of a stream.
    const std::string block_after = raw_tar::gzip_member(raw_tar::Deflate()
                                                             .stored(false, tar.substr(0, 1000))
                                                             .empty_dynamic(false, c.literals, c.distances, c.length_code)
                                                             .stored(true, tar.substr(1000))
                                                             .bytes(),
                                                         tar);
    // Each gzip member has a trailer for its own data, so the CRC and length given here cover the
    // tar from byte 700 on and not the whole of it.
    const std::string in_second =
        raw_tar::gzip(tar.substr(0, 700)) +
        raw_tar::gzip_member(
            raw_tar::Deflate().empty_dynamic(false, c.literals, c.distances, c.length_code).stored(true, tar.substr(700)).bytes(),
            tar.substr(700));
    // The verdict must be the same in all three places, and the gzip program has to agree each
    // time.
    for (const auto& bytes : {block_first, block_after, in_second}) {
      EXPECT_EQ(error_of([&] { as::assert_safe_archive_bytes(bytes, "pkg.tgz"); }),
                c.read ? refusal("member escapes package dir: ../b") : "cannot inspect tarball pkg.tgz");
      // The table holds what gzip itself does.
      EXPECT_EQ(gzip_d(bytes).has_value(), c.read);
    }
  }
}

// A block's header that a piece of the file cuts anywhere is judged whole
// when the rest comes.
TEST(ArchiveSafety, JudgesABlockHeaderCutBetweenPieces) {
  coretest::TempDir tmp;
  const fs::path path = tmp / "pkg.tgz";
  // The 1,100,000 bytes of data exceed the piece size of 1,048,576, so stored blocks alone can
  // fill the file up to the end of the first piece.
  const std::string tar = raw_tar::entry({.name = "a"}, std::string(1100000, 'x')) +
                          raw_tar::entry({.name = "../b"}, "y") + raw_tar::end();
  const std::size_t piece = 1 << 20;  // what the file is read in
  for (const auto& c : code_cases()) {
    SCOPED_TRACE(c.why);
    // Built once on its own just to learn how many bytes it takes up; the stream below writes it
    // again in place.
    const std::string header = raw_tar::Deflate().empty_dynamic(false, c.literals, c.distances, c.length_code).bytes();
    // Stored blocks before it, of 5 bytes each beside their data, up to the
    // piece's end less `before` bytes of the header.
    for (std::size_t before = 0; before <= header.size(); before += 7) {
      // The size in the file of the stored blocks that go first. The 10 bytes taken off are the
      // gzip header. The block header then ends `before` bytes past the end of the piece: with 0
      // it just fits in, and with its full size it starts right at the next piece.
      const std::size_t stored = piece - 10 - header.size() + before;
      // Finds how much data fills `stored` bytes, as a stored block holds at most 65535 bytes and
      // costs 5 more. For 1,048,500 bytes that is 16 blocks and 80 bytes of cost, so 1,048,420
      // bytes of data. When the first estimate counts one block too many, the loop below adds the
      // few bytes still missing.
      std::size_t head = stored - 5 * ((stored + 65534) / 65535);
      while (head + 5 * ((head + 65534) / 65535) < stored) ++head;
      const std::string gz = raw_tar::gzip_member(raw_tar::Deflate()
                                                      .stored(false, tar.substr(0, head))
                                                      .empty_dynamic(false, c.literals, c.distances, c.length_code)
                                                      .stored(true, tar.substr(head))
                                                      .bytes(),
                                                  tar);
      coretest::write_file(path, gz);
      // This overload reads from the file, so the data really arrives in pieces; the second
      // argument is the name shown in messages.
      EXPECT_EQ(error_of([&] { as::assert_safe_archive(path, "pkg.tgz"); }),
                c.read ? refusal("member escapes package dir: ../b") : "cannot inspect tarball pkg.tgz")
          << before;
    }
  }
}

TEST(ArchiveSafety, GzipMembersMeetAnywhereInTheFilesPieces) {
  // A file is read in pieces of 1 MiB. The second member starts at every
  // offset around that mark, so that the piece ends in the first member's
  // trailer, in each part of the second member's header, or just after it.
  coretest::TempDir tmp;
  // About 40,000 bytes short of a piece. The extra field has to fill that gap, and gzip allows it
  // 65535 bytes at most, so the gap must not grow much larger.
  std::string data((1 << 20) - 40000, '\0');
  std::uint32_t seed = 7;
  // Pseudo-random bytes hardly compress, which keeps the compressed member nearly as long as its
  // data. The multiplication wraps around, as unsigned arithmetic may, and the top eight bits are
  // taken. The fixed seed gives the same bytes on every run.
  for (auto& c : data) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  const std::string tar = raw_tar::entry({.name = "a"}, data) + raw_tar::entry({.name = "../b"}, "y") + raw_tar::end();
  // The tar is longer than its data by the 512-byte header, so the first gzip member ends 512
  // bytes before the end of that data. The header of "../b" lies in the second one.
  const std::size_t split = data.size();
  const raw_tar::GzipHeader fields{.flags = 0x1e, .extra = "xy", .name = "n", .comment = "c"};
  const std::string second = raw_tar::gzip(tar.substr(split), fields);
  // The same header with its CRC off by one. It has the same length, so both versions can be tried
  // at the same offsets.
  raw_tar::GzipHeader bad_fields = fields;
  bad_fields.header_crc_off_by = 1;
  const std::string bad_second = raw_tar::gzip(tar.substr(split), bad_fields);
  // Adds up to 20 bytes. The name and the comment are one letter each and a closing NUL.
  const std::size_t second_header = 10 + 2 + 2 + 2 + 2 + 2;  // fixed, extra length and field, name, comment, CRC
  // The first member's extra field moves the second one byte by byte.
  const std::string first_member = raw_tar::gzip(tar.substr(0, split), {.flags = 0x04}, 1);
  const std::size_t piece = 1 << 20;
  // The subtraction for `extra` below is unsigned; with a longer first member it would wrap around
  // to a huge number.
  ASSERT_LT(first_member.size(), piece - 20);
  // Starts with the piece ending exactly at the end of the second header and moves that end back
  // one byte at a time. The header takes 20 steps and the first member's 8-byte trailer another 8;
  // the last step, 29, leaves the piece ending one byte before the trailer.
  for (std::size_t before = 0; before <= 8 + second_header + 1; ++before) {
    SCOPED_TRACE("the piece ends " + std::to_string(before) + " bytes before the second member's header ends");
    // Solved from the layout: first member, extra bytes and second header together have to come to
    // `piece + before` bytes.
    const std::size_t extra = piece + before - second_header - first_member.size();
    const fs::path path = tmp / "pkg.tgz";
    // Writes the file with the extra field spliced into the first member. The stream is closed
    // when the lambda returns, so the check that follows reads a complete file.
    auto write = [&](const std::string& second_member) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(first_member.data(), 10);
      // The length of the extra field goes in low byte first. It replaces the two length bytes at
      // offsets 10 and 11 of the built member, whose own extra field is empty; copying goes on
      // from offset 12.
      out.put(static_cast<char>(extra & 0xff)).put(static_cast<char>(extra >> 8));
      out << std::string(extra, 'e');
      out.write(first_member.data() + 12, static_cast<std::streamsize>(first_member.size() - 12));
      out << second_member;
    };
    write(second);
    EXPECT_EQ(error_of([&] { as::assert_safe_archive(path, "pkg.tgz"); }), refusal("member escapes package dir: ../b"));
    // With a good CRC alone, a reader that skipped the header CRC whenever the header was cut in
    // two would go unnoticed.
    write(bad_second);
    EXPECT_EQ(error_of([&] { as::assert_safe_archive(path, "pkg.tgz"); }), "cannot inspect tarball pkg.tgz");
  }
}

// Memory running out anywhere in the check (the inflater's state, the
// header reading, the verdict's text) is std::bad_alloc: never a verdict,
// neither "cannot inspect" nor an archive let through.
TEST(ArchiveSafety, MemoryRunningOutIsBadAllocWhereverItHappens) {
  // The test needs the test program's own allocator, which can be told to fail; under a sanitizer
  // there is none to steer.
  if (!testsupport::kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is not replaced";
  coretest::TempDir tmp;
  const fs::path path = tmp / "pkg.tgz";
  const std::string tar =
      raw_tar::entry({.name = "a"}, std::string(3000, 'x')) + raw_tar::entry({.name = "../b"}, "y") + raw_tar::end();
  coretest::write_file(path, raw_tar::gzip(tar.substr(0, 700)) + raw_tar::gzip(tar.substr(700)));
  const std::string verdict = refusal("member escapes package dir: ../b");
  // Declared outside the lambdas because the first one fills it in and the second one compares it.
  std::string got;
  // The first callback runs the check, and the second judges the run. A run told to have failed is
  // fine as it is; any other has to give the full verdict, or 4 is returned. The sweep as a whole
  // passes when it reports an empty string.
  EXPECT_EQ(testsupport::sweep_failing_allocations(
                [&] { got = error_of([&] { as::assert_safe_archive(path, "pkg.tgz"); }); },
                [&](bool failed) { return failed || got == verdict ? 0 : 4; }),
            "");
}

TEST(ArchiveSafety, TarItselfUnpacksTheGlobalLinkpathShape) {
  // The shape refused above is a real attack, not a reading of the format:
  // tar makes the link point where the global header says.
  coretest::TempDir tmp;
  coretest::write_file(tmp / "g.tgz", raw_tar::gzip(raw_tar::pax('g', {{"linkpath", "/etc"}}) +
                                                     raw_tar::header({.name = "conf", .type = '2', .link = "inside"}) +
                                                     raw_tar::end()));
  fs::create_directories(tmp / "out");
  // tar must succeed for the test to mean anything, so a nonzero status stops it here.
  ASSERT_EQ(std::system(("tar xzf " + (tmp / "g.tgz").string() + " -C " + (tmp / "out").string() +
                         " --warning=no-unknown-keyword 2>/dev/null")
                            .c_str()),
            0);
  // read_symlink gives the text of the link without following it. The text is "/etc" from the
  // global header, although the member's own link field says "inside".
  EXPECT_EQ(fs::read_symlink(tmp / "out/conf"), "/etc");
}

TEST(ArchiveSafety, WalksTheUnpackedTree) {
  // `make` fills an empty directory with a tree, and `verdict` is the full text expected from the
  // walk over it.
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
    std::string verdict;
  } cases[] = {
      {"plain files, directories and links that stay inside",
       [](const fs::path& d) {
         fs::create_directories(d / "bin/sub");
         coretest::write_file(d / "bin/tool", "x");
         fs::create_symlink("tool", d / "bin/current");
         // A target is taken from the directory that holds the link: from "bin/sub" this one leads
         // to "bin/bin/tool". Nothing is there, but the path stays inside, and like
         // "missing/later" below it is accepted.
         fs::create_symlink("../bin/tool", d / "bin/sub/up");
         fs::create_symlink("missing/later", d / "dangling");
       },
       "<no error>"},
      {"an absolute link", [](const fs::path& d) { fs::create_symlink("/etc", d / "conf"); },
       refusal("symlink leads outside the package: conf -> /etc")},
      {"a link that climbs out", [](const fs::path& d) {
         // From "a" the first ".." reaches the top of the package and the second one leaves it.
         fs::create_directories(d / "a");
         fs::create_symlink("../../x", d / "a/up");
       },
       refusal("symlink leads outside the package: a/up -> ../../x")},
      {"a '..' after a link to the top leaves the tree",
       [](const fs::path& d) {
         // "here" leads to the top itself, so "here/.." is the directory above. Shortening the
         // text first would turn "here/.." into "." and hide the way out.
         fs::create_symlink(".", d / "here");
         fs::create_symlink("here/..", d / "out");
       },
       refusal("symlink leads outside the package: out -> here/..")},
      {"targets down real directories, through a file and nothing, and back up",
       [](const fs::path& d) {
         fs::create_directories(d / "p/q/r");
         coretest::write_file(d / "p/q/file", "x");
         // Starting in "p", the path goes down to "p/q/r", back to "p/q", then through "file" and
         // "x" as if they were directories. Three steps up lead to "p", and the last step ends in
         // "p/q". A file or a missing name counts as one level, which the next ".." takes back.
         fs::create_symlink("q/r/../file/x/../../../q", d / "p/ok");
         fs::create_symlink("q", d / "p/to-q");
         // "to-q" leads to "p/q", so "r" is three levels deep. Four steps up then end one level
         // above the package.
         fs::create_symlink("to-q/r/../../../..", d / "p/out");
       },
       refusal("symlink leads outside the package: p/out -> to-q/r/../../../..")},
      {"long runs of directories, with links on the way",
       [](const fs::path& d) {
         // Nine levels down, with three more below. The links put here break up the long runs of
         // plain directories, so the depth has to be kept right when a path jumps in the middle.
         const fs::path nine = d / "d1/d2/d3/d4/d5/d6/d7/d8/d9";
         fs::create_directories(nine / "d10/d11/d12");
         fs::create_symlink("../..", nine / "up");
         fs::create_symlink("../../../../../../../../..", nine / "top");
         // From "d9" the link "up" leads back to "d7", and the path goes down again to a missing
         // name below "d12". It stays inside throughout.
         fs::create_symlink("d1/d2/d3/d4/d5/d6/d7/d8/d9/up/d8/d9/d10/d11/d12/missing", d / "in");
         // Three steps up from "d12" reach "d9", where "top" leads to the package's top directory;
         // "d1" from there is inside.
         fs::create_symlink("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/../../../top/d1", d / "back");
         // Goes down twelve levels and then up by more than twelve, so it ends outside. No link
         // lies on this path; the count of steps alone decides.
         fs::create_symlink("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/../../../../../../../../../../../../..", d / "out");
       },
       refusal("symlink leads outside the package: out -> d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/"
               "../../../../../../../../../../../../..")},
      {"at most 40 links in one resolution, the first included, as the kernel follows",
       [](const fs::path& d) {
         fs::create_directories(d / "dir");
         std::string previous = "dir";
         // "l1" points at the directory and each later link at the one before it. Resolving "l40"
         // follows 40 links and is accepted; "l41" needs 41 and is the only one reported.
         for (int i = 1; i <= 41; ++i) {
           const std::string name = "l" + std::to_string(i);
           fs::create_symlink(previous, d / name);
           previous = name;
         }
       },
       refusal("symlink leads outside the package: l41 -> l40")},
      {"a loop of links", [](const fs::path& d) {
         // Neither link ever arrives anywhere, so both are refused, with the same words as a link
         // that leads outside.
         fs::create_symlink("b", d / "a");
         fs::create_symlink("a", d / "b");
       },
       refusal("symlink leads outside the package: a -> b\n  symlink leads outside the package: b -> a")},
      {"a hard link", [](const fs::path& d) {
         // Both names are the same inode with a link count of 2, and nothing tells which was
         // first. The walk reports the two of them.
         coretest::write_file(d / "one", "x");
         fs::create_hard_link(d / "one", d / "two");
       },
       refusal("member is a hard link: one\n  member is a hard link: two")},
      {"a fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0); },
       refusal("member has an unsupported type (fifo): pipe")},
  };
  for (const auto& c : cases) {
    coretest::TempDir tmp;
    // The tree is one level below the temporary directory, so a link that climbs out of it still
    // points into the test's own space.
    fs::path root = tmp / "staged";
    fs::create_directories(root);
    c.make(root);
    EXPECT_EQ(error_of([&] { as::check_unpacked_tree(root); }), c.verdict) << c.why;
  }
}

// The walk files every directory and link of the tree by its name: names an
// archive chose to share one value of the standard hash (100,000 of them held
// a walk for 101 s) must land in buckets of their own, in one directory as
// across many.
TEST(ArchiveSafety, TheWalksIndexSpreadsNamesOfOneStandardHashValue) {
  // A thousand different names for which std::hash gives one and the same value.
  const auto names = testsupport::names_of_one_std_hash(1000);
  // Two ways for keys to pile up: many names in one directory, and one name in many directories.
  // The hash has to mix in both parts of the key to spread both maps.
  std::unordered_map<as::detail::TreeKey, int, as::detail::TreeKeyHash> in_one, in_many;
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    in_one.emplace(as::detail::TreeKey{0, names[i]}, 0);
    in_many.emplace(as::detail::TreeKey{i, names[0]}, 0);
  }
  for (const auto* index : {&in_one, &in_many}) {
    // Shows that no two keys were taken for equal; a map that had lost entries would have short
    // buckets for the wrong reason.
    ASSERT_EQ(index->size(), names.size());
    std::size_t longest = 0;
    for (std::size_t b = 0; b < index->bucket_count(); ++b) longest = std::max(longest, index->bucket_size(b));
    // With every key on one hash value a single bucket would hold all 1000. The limit of 12 leaves
    // room for the chance collisions of a good hash.
    EXPECT_LE(longest, 12u);
  }
}

namespace {

// The verdict on the tree at `root` (inside `tmp`) of a user other than root:
// the test's own when it is not root, else that of nobody, on a tree of
// nobody's, in a child. The modes of `closed` (paths below `root`) are set
// last, so that only the walk may open them again. Nothing when nobody
// cannot reach the tree here.
std::optional<std::string> verdict_of_another_user(const coretest::TempDir& tmp, const fs::path& root,
                                                   const std::vector<std::pair<std::string, mode_t>>& closed) {
  // Goes through the list backwards, as it names a directory before what lies in it. Closing "zz"
  // before "zz/closed" could bar a user other than root from reaching the inner one.
  const auto close_them = [&] {
    for (auto it = closed.rbegin(); it != closed.rend(); ++it)
      if (::chmod((root / it->first).c_str(), it->second) != 0) return false;
    return true;
  };
  // An ordinary user already meets the modes as set, so no child process is needed. A failure of
  // the preparation is returned as text, which then fails the comparison and shows its cause.
  if (::geteuid() != 0) {
    if (!close_them()) return "cannot set the modes";
    return error_of([&] { as::check_unpacked_tree(root); });
  }
  // Without such a user there is nobody to run the check as; the empty result makes the caller
  // skip the test.
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return std::nullopt;
  // Every directory above `tmp`, short of the file system's root, must let others pass. Their
  // modes are only looked at and not changed, so the test is skipped where one of them is closed.
  for (fs::path at = tmp.path().parent_path(); at != at.parent_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return std::nullopt;
  }
  // The temporary directory itself belongs to the test, so its mode may be changed to let the
  // other user in.
  if (::chmod(tmp.path().c_str(), 0755) != 0) return "cannot open the sandbox";
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot give away the tree";
  if (::lchown(root.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 || !close_them()) return "cannot set the modes";
  // The child has its own copy of the memory, so the verdict has to come back through a pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group goes first: once the user has been changed, the process no longer has the right to
    // change its group.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const std::string verdict = error_of([&] { as::check_unpacked_tree(root); });
    // A short write counts as a failure, so that a verdict cut in the middle is not compared as if
    // it were whole. The child leaves through _exit, which runs no destructors and no exit
    // handlers; the temporary directory stays in place for the parent.
    const bool written = ::write(pipe_fds[1], verdict.data(), verdict.size()) == static_cast<ssize_t>(verdict.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string verdict;
  char buf[512];
  // Reads until the end of the pipe, which comes when the last writing end is closed; this is why
  // the parent closes its own copy just above. Reading before waitpid also keeps a child with much
  // to write from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) verdict.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // A child that was killed or left with a code other than 0 has given no verdict that counts; the
  // raw status goes into the text instead.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed: " + std::to_string(status);
  return verdict;
}

}  // namespace

// A user other than root meets the archive's modes until the walk has made
// each directory ordinary. A link is judged by where it leads, never by
// whether a directory on its way was open yet when the walk came to the link:
// "a" sorts before "z" and "zz", and leads out of the tree through "z/l", or
// to a file inside through a directory nobody may search until the walk
// opens it.
TEST(ArchiveSafety, ALinksVerdictDoesNotDependOnTheModesTarGave) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
    // Paths below the root with the modes they get at the end, parents listed before what they
    // contain.
    std::vector<std::pair<std::string, mode_t>> closed;
    std::string verdict;
  } cases[] = {
      {"out through a directory that cannot be searched",
       [](const fs::path& d) {
         fs::create_directories(d / "z");
         // "z/l" leads to the top, so "a", which goes one step further up, leaves the tree. With
         // mode 0600 "z" cannot be searched, and where "z/l" leads is unknown until the walk has
         // opened it.
         fs::create_symlink("..", d / "z/l");
         fs::create_symlink("z/l/..", d / "a");
       },
       {{"z", 0600}},
       refusal("symlink leads outside the package: a -> z/l/..")},
      {"inside, through a directory of mode 0000",
       [](const fs::path& d) {
         // The opposite case: the target lies inside, behind two directories that must be opened
         // in turn. Refusing a link just because its target could not be reached yet would reject
         // a good package.
         fs::create_directories(d / "zz/closed");
         coretest::write_file(d / "zz/closed/f", "x");
         fs::create_symlink("zz/closed/f", d / "a");
       },
       {{"zz", 0500}, {"zz/closed", 0}},
       "<no error>"},
  };
  for (const auto& c : cases) {
    coretest::TempDir tmp;
    const fs::path root = tmp / "staged";
    fs::create_directories(root);
    c.make(root);
    // An empty result means that the other user could not be set up here, which is no failure of
    // the walk.
    const auto verdict = verdict_of_another_user(tmp, root, c.closed);
    if (!verdict) GTEST_SKIP() << "needs the user nobody, and others able to reach " << tmp.path();
    EXPECT_EQ(*verdict, c.verdict) << c.why;
  }
}

namespace {

// Needed as a string of one byte: the literal "\0" would be taken as empty when joined to others.
const std::string kNul(1, '\0');

}  // namespace

TEST(ArchiveSafety, ReadsTheChecksumAsTarDoes) {
  // Octal only, after one NUL and any white space, ended by white space, a
  // NUL or the field's end; tar skips any other header and reads its data as
  // headers.
  struct Case {
    const char* form;
    // Turns the right checksum into the eight bytes of the field. The value is correct in every
    // row; what differs is how it is written.
    std::function<std::string(unsigned)> field;
    bool read;
  } cases[] = {
      {"six digits, NUL, space", [](unsigned v) { return raw_tar::octal(v, 6) + kNul + " "; }, true},
      {"ended by a tab", [](unsigned v) { return raw_tar::octal(v, 6) + "\t "; }, true},
      {"beginning with a NUL", [](unsigned v) { return kNul + raw_tar::octal(v, 6) + " "; }, true},
      {"white space before", [](unsigned v) { return "\t " + raw_tar::octal(v, 5) + " "; }, true},
      {"eight digits", [](unsigned v) { return raw_tar::octal(v, 8); }, true},
      {"base-256", [](unsigned v) { return "\x80" + std::string(5, '\0') + char(v >> 8) + char(v & 0xff); }, false},
      {"two NULs before", [](unsigned v) { return kNul + kNul + raw_tar::octal(v, 5) + " "; }, false},
      {"a space, then a NUL", [](unsigned v) { return " " + kNul + raw_tar::octal(v, 5) + " "; }, false},
      {"a letter after the digits", [](unsigned v) { return raw_tar::octal(v, 6) + "X "; }, false},
  };
  // A good member comes first, so that the data is known to be a tar archive before the header
  // under test is reached.
  const std::string good = raw_tar::entry({.name = "a"}, "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // The name "../late" shows that the header was read: it is reported when the checksum is
    // accepted, and otherwise the header itself is.
    std::string h = raw_tar::with_checksum(raw_tar::header({.name = "../late"}), c.field);
    // Guards the table: a form of more or fewer than eight bytes could shift the rest of the
    // header.
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(judged(good + h + raw_tar::end()),
              refusal(c.read ? "member escapes package dir: ../late"
                             : "archive header not judged: a header with a wrong checksum"));
    // As the archive's first header: read, or no tar archive at all.
    EXPECT_EQ(judged(raw_tar::with_checksum(raw_tar::header({.name = "first"}), c.field) + raw_tar::end()),
              c.read ? "<no error>" : "cannot inspect tarball pkg.tgz");
  }
}

TEST(ArchiveSafety, ReadsTheSizeAsTarDoes) {
  // The member's data is followed by a header that only the right size
  // reaches; tar moves past the data by the size it reads.
  struct Case {
    const char* form;
    // The twelve bytes of the size field. In the rows that can be read they all say 5, the length
    // of "hello". Strings that contain NULs are given with their length.
    std::string field;
    std::string verdict;
  } cases[] = {
      {"octal", "00000000005 ", "member escapes package dir: ../next"},
      {"ended by a tab", std::string("0000000005\t") + '\0', "member escapes package dir: ../next"},
      {"after a NUL", std::string(1, '\0') + "00000000005", "member escapes package dir: ../next"},
      {"base-256", std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12), "member escapes package dir: ../next"},
      {"base-256 after white space", std::string(" \x80\0\0\0\0\0\0\0\0\0\x05", 12), "member escapes package dir: ../next"},
      {"blank", std::string(12, ' '), "archive header not judged: a header with an unreadable size"},
      {"negative base-256", std::string(12, '\xff'), "archive header not judged: a header with an unreadable size"},
      {"obsolete base-64", "+F" + std::string(10, '\0'), "archive header not judged: a header with a size in an unusual form"},
  };
  const std::string good = raw_tar::entry({.name = "a"}, "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // The size field begins at byte 124 of a tar header. Writing it over must leave a valid
    // checksum, or the header would be refused for that and not for its size.
    std::string h = raw_tar::with_field(raw_tar::header({.name = "data"}), 124, c.field);
    // Five bytes of text and 507 zero bytes make one full block of 512.
    std::string data = "hello" + std::string(507, '\0');
    // A size of 5 is rounded up to one block and leads straight to "../next". Read as 0, it would
    // make the block with "hello" the next header, and the verdict would be about its checksum.
    EXPECT_EQ(judged(good + h + data + raw_tar::entry({.name = "../next"}) + raw_tar::end()), refusal(c.verdict));
  }
  // A hard link has no data, whatever its size field holds.
  EXPECT_EQ(judged(good + raw_tar::with_field(raw_tar::header({.name = "h", .type = '1', .link = "a"}), 124, "junk") +
                   raw_tar::end()),
            "<no error>");
}

TEST(ArchiveSafety, ReadsLongNamesAsTarDoes) {
  using raw_tar::Magic;
  // tar copies a long name's blocks whole and reads up to the first NUL,
  // whatever the counted size says.
  auto counted = [](char type, const std::string& text, std::size_t size) {
    // Builds a long-name member whose counted size need not match its text. The text is padded to
    // a full block, so everything past the counted size is still there for tar to copy.
    std::string block = text;
    block.resize(512, '\0');
    return raw_tar::header({.name = "././@LongLink", .type = type, .size = size, .magic = Magic::Gnu}) + block;
  };
  const std::string member = raw_tar::entry({.name = "short", .magic = Magic::Gnu}, "x");
  const std::string link = raw_tar::header({.name = "l", .type = '2', .link = "x", .magic = Magic::Gnu});
  // With a counted size of 1, a reader that trusts it would see just "x" or "." and accept the
  // member. The row with the NUL goes the other way: eight bytes are counted, but the name ends
  // after "ok" and the "/../x" behind it has no effect. Of two headers of one kind the later
  // counts, so an unsafe first one does no harm.
  struct Case {
    const char* why;
    std::string tar;
    std::string verdict;
  } cases[] = {
      {"a name past its counted size", counted('L', "x/../../victim", 1) + member,
       refusal("member escapes package dir: x/../../victim")},
      {"a link past its counted size", counted('K', "x/../../victim", 1) + link,
       refusal("symlink target escapes package dir: x/../../victim")},
      {"a link to '.' that goes on", counted('K', "./../lib/x.js", 1) + link,
       refusal("symlink target escapes package dir: ./../lib/x.js")},
      {"a NUL inside the counted size ends it", counted('L', std::string("ok\0/../x", 8), 8) + member, "<no error>"},
      {"two long names: the last one counts", raw_tar::gnu_long('L', "../first") + raw_tar::gnu_long('L', "second") + member,
       "<no error>"},
      {"two long names: an unsafe last one", raw_tar::gnu_long('L', "first") + raw_tar::gnu_long('L', "../second") + member,
       refusal("member escapes package dir: ../second")},
      {"two long links: the last one counts", raw_tar::gnu_long('K', "/etc") + raw_tar::gnu_long('K', "x") + link,
       "<no error>"},
  };
  // Each row ends with the member or link that the long header belongs to; the end blocks are
  // added here.
  for (const auto& c : cases) EXPECT_EQ(judged(c.tar + raw_tar::end()), c.verdict) << c.why;
}

TEST(ArchiveSafety, TellsArchivesFromOtherGzipData) {
  // A minimal archive that is accepted by itself, so each refusal below comes from what is added
  // around it.
  const std::string archive = raw_tar::entry({.name = "a"}, "x") + raw_tar::end();
  auto check = [](const std::string& bytes) {
    return error_of([&] { as::assert_safe_archive_bytes(bytes, "pkg.tgz"); });
  };
  // Zero bytes after the last gzip member are padding gzip reads past.
  EXPECT_EQ(check(raw_tar::gzip(archive) + std::string(1000, '\0')), "<no error>");
  EXPECT_EQ(check(raw_tar::gzip(archive) + std::string(1, '\0')), "<no error>");
  // Anything after them, even another member, is no gzip'd archive.
  EXPECT_EQ(check(raw_tar::gzip(archive) + std::string(3, '\0') + "junk"), "cannot inspect tarball pkg.tgz");
  // Two zero bytes part the members. Joined directly, as in the gzip tests above, several members
  // are read as one stream; after padding, another one is treated like any other stray data.
  EXPECT_EQ(check(raw_tar::gzip(raw_tar::entry({.name = "a"}, "x")) + std::string(2, '\0') + raw_tar::gzip(archive)),
            "cannot inspect tarball pkg.tgz");
  // gzip of something else: text, or a block whose checksum is no header's.
  EXPECT_EQ(check(raw_tar::gzip(std::string(600, 't'))), "cannot inspect tarball pkg.tgz");
  // Five bytes do not fill even one tar block, so there is no header to look at.
  EXPECT_EQ(check(raw_tar::gzip("hello")), "cannot inspect tarball pkg.tgz");
}

TEST(ArchiveSafety, ReadingHandsOverEveryMember) {
  std::vector<as::Member> seen;
  // Copies each member, so the list can still be looked at after the reading has ended.
  auto visit = [&](const as::Member& m) { seen.push_back(m); };
  // The return value is the reason why the reading stopped. Members before that point have been
  // handed over by then, so a caller must look at this value and not at the members alone.
  auto stopped = as::read_archive_bytes(
      raw_tar::gzip(raw_tar::entry({.name = "a"}, "xyz") + raw_tar::gnu_long('K', "a") +
                    raw_tar::header({.name = "l", .type = '2', .magic = raw_tar::Magic::Gnu}) +
                    raw_tar::header({.name = "s", .type = 'S'}) + raw_tar::end()),
      "pkg.tgz", visit);
  // Two and not three: the member of type 'S' is named in the reason but is not handed to the
  // visitor. The assertion also guards the indexing below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "a");
  EXPECT_EQ(seen[0].size, 3u);
  EXPECT_EQ(seen[1].type, '2');
  // The link's own field is empty. The target comes from the long-link header before it, which is
  // joined to its member and not handed over by itself.
  EXPECT_EQ(seen[1].link, "a");
  EXPECT_EQ(stopped, "a member of type 'S': s");
}

TEST(ArchiveSafety, MakesTheUnpackedTreeTheInstallersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away takes root";
  coretest::TempDir tmp;
  const fs::path root = tmp / "staged";
  fs::create_directories(root / "lib");
  fs::create_directories(root / "share");
  // Two directories that their owner could not work with later: "closed" is without write
  // permission and "sealed" without any.
  fs::create_directories(root / "closed");
  fs::create_directories(root / "sealed");
  coretest::write_file(root / "closed" / "inside", "x");
  coretest::write_file(root / "sealed" / "inside", "x");
  coretest::write_file(root / "bin-suid", "x");
  coretest::write_file(root / "writable", "x");
  // The link points at a file whose owner is changed as well, so the check at the end has to look
  // at the link itself.
  fs::create_symlink("writable", root / "link");
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "bin-suid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((root / "lib").c_str(), 02775), 0);
  ASSERT_EQ(::chmod((root / "share").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((root / "writable").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((root / "closed" / "inside").c_str(), 0664), 0);
  ASSERT_EQ(::chmod((root / "closed").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((root / "sealed").c_str(), 0), 0);
  for (const char* name : {"", "lib", "bin-suid", "writable", "link", "share", "closed", "sealed"})
    ASSERT_EQ(::lchown((root / name).c_str(), 1000, 1000), 0) << name;

  EXPECT_EQ(error_of([&] { as::check_unpacked_tree(root); }), "<no error>");
  // Write permission goes from group and others, as do the setuid and setgid bits, while the
  // sticky bit stays: 01777 becomes 01755. Directories get full rights for their owner, so 0500
  // and 0 both become 0700. Files lose rights but gain none here: 0666 becomes 0644.
  struct Want {
    const char* name;
    mode_t mode;
  } wants[] = {{"", 0755},         {"lib", 0755},          {"share", 01755},          {"bin-suid", 0755},
               {"writable", 0644}, {"closed", 0700},       {"closed/inside", 0644},   {"sealed", 0700}};
  for (const auto& w : wants) {
    struct stat st {};
    // The empty name stands for the root of the tree, which has to be taken over like everything
    // in it.
    ASSERT_EQ(::lstat((root / w.name).c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison; 0777 would drop
    // them and let a leftover bit pass.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << w.name;
    EXPECT_EQ(st.st_gid, ::getegid()) << w.name;
  }
  struct stat link {};
  ASSERT_EQ(::lstat((root / "link").c_str(), &link), 0);
  // Just the owner is looked at, since Linux does not use a link's own mode bits.
  EXPECT_EQ(link.st_uid, ::geteuid());
}

TEST(ArchiveSafety, ABuildsSourceMayHoldHardLinks) {
  coretest::TempDir tmp;
  const fs::path root = tmp / "src";
  fs::create_directories(root);
  coretest::write_file(root / "one", "x");
  fs::create_hard_link(root / "one", root / "two");
  // The same pair of names is refused by the walk's default, as the table further up shows; here
  // the caller lifts that rule.
  EXPECT_EQ(error_of([&] { as::check_unpacked_tree(root, as::HardLinks::Allow); }), "<no error>");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  // The exception covers hard links alone. The fifo is still refused, and the two linked files are
  // missing from the message.
  EXPECT_EQ(error_of([&] { as::check_unpacked_tree(root, as::HardLinks::Allow); }),
            refusal("member has an unsupported type (fifo): pipe"));
}
