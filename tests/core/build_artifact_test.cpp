/*
 * Pins, down to the byte, the archive and digest that core::build_artifact derives from a build
 * output. A single file is hashed as it stands, while a directory is packed by canonical_archive,
 * and canonical_digest must then report the SHA-256 and length of that gzip stream. The tests undo
 * the compression with gunzip, then compare the tar with expected_header, which is put together
 * without the code under test, or list its members with member_names. Trees are written to a
 * temporary directory, so each test sets up its own input.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include "core/build_artifact.hpp"
#include "core/integrity.hpp"
#include "helpers.hpp"

namespace fs = std::filesystem;
namespace ba = core::build_artifact;
using coretest::error_of;
using coretest::write_file;

namespace {

std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window size of 15 bits makes zlib accept a gzip wrapper only, so raw deflate
  // or zlib-wrapped data fails here.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  // Each pass yields at most 64 KiB, and Z_OK means more may follow. Truncated input ends the loop
  // with Z_BUF_ERROR once inflate can make no progress, and the check for Z_STREAM_END then
  // reports it.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);  // one member, nothing after it
  inflateEnd(&zs);
  return out;
}

// The header every builder must write, put together field by field.
std::string expected_header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  char size_field[16];
  // Eleven octal digits, so 5 becomes "00000000005"; the twelfth byte of the field stays NUL from
  // the initial fill. This form holds only sizes below 8 GiB.
  std::snprintf(size_field, sizeof size_field, "%011llo", static_cast<unsigned long long>(size));
  std::memcpy(h.data() + 124, size_field, 11);
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar  ", 7);  // magic "ustar " then version " \0"
  unsigned sum = 0;
  // The checksum covers the whole header with its own eight bytes counted as spaces, since their
  // value is not known yet. The cast keeps bytes above 0x7F from being added as negative numbers.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(h[i]);
  char chk[16];
  std::snprintf(chk, sizeof chk, "%07o", sum);
  std::memcpy(h.data() + 148, chk, 7);
  return h;
}

std::vector<std::string> member_names(const std::string& tar) {
  std::vector<std::string> names;
  for (std::size_t off = 0; off + 512 <= tar.size();) {
    // A name of exactly 100 bytes fills its field and has no terminating NUL, hence the bounded
    // length.
    std::string name(tar.c_str() + off, strnlen(tar.c_str() + off, 100));
    // A zero block, as at the end of the archive, reads as an empty name.
    if (name.empty()) break;
    names.push_back(name);
    std::uint64_t size = std::stoull(std::string(tar, off + 124, 11), nullptr, 8);
    // Skips the header and the content rounded up to whole blocks: a size of 5 advances by 512 +
    // 512, a size of 0 by the header alone.
    off += 512 + (size + 511) / 512 * 512;
  }
  return names;
}

}  // namespace

TEST(BuildArtifact, SingleFileIsItsOwnDigest) {
  coretest::TempDir tmp;
  write_file(tmp / "tool", "binary bytes");
  auto d = ba::canonical_digest(tmp / "tool");
  EXPECT_EQ(d.digest, core::integrity::sha256_hex("binary bytes"));
  EXPECT_EQ(d.size, 12u);
  EXPECT_EQ(ba::bare_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A link given as the output itself is followed.
  fs::create_symlink(tmp / "tool", tmp / "link");
  EXPECT_EQ(ba::canonical_digest(tmp / "link").digest, d.digest);
}

TEST(BuildArtifact, ExactArchiveBytes) {
  coretest::TempDir tmp;
  write_file(tmp / "out/bin/tool", "hello");
  std::string gz = ba::canonical_archive(tmp / "out");
  // Ten bytes of gzip header and eight of trailer are the least that the substr calls below rely
  // on.
  ASSERT_GE(gz.size(), 18u);
  // Flags and time are zero and the system byte is 0xFF for "unknown", so nothing about the
  // builder's clock or machine gets in. The explicit length keeps the NUL bytes in the string.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  std::string tar = gunzip(gz);
  ASSERT_EQ(tar.size(), 512u + 512u + 1024u);
  EXPECT_EQ(tar.substr(0, 512), expected_header("bin/tool", 5));
  EXPECT_EQ(tar.substr(512, 5), "hello");
  // After the header and five content bytes come 507 bytes of padding and the two closing blocks,
  // 1531 zeros in all.
  EXPECT_EQ(tar.substr(517), std::string(512 - 5 + 1024, '\0'));

  // Trailer: CRC-32 and length of the tar stream, little-endian.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(tar.data()), static_cast<uInt>(tar.size()));
  std::string trailer = gz.substr(gz.size() - 8);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(trailer[i]), (crc >> (8 * i)) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(trailer[4 + i]), (tar.size() >> (8 * i)) & 0xFF);
  }

  auto d = ba::canonical_digest(tmp / "out");
  EXPECT_EQ(d.digest, core::integrity::sha256_hex(gz));
  EXPECT_EQ(d.size, gz.size());

  // The standard tools read it too.
  auto path = tmp / "canon.tgz";
  write_file(path, gz);
  EXPECT_EQ(std::system(("tar tzf " + path.string() + " >/dev/null").c_str()), 0);
}

TEST(BuildArtifact, KnownTreeKnownDigest) {
  // Builders only agree when their deflate output is byte-identical; a
  // different encoder or level shows up here first.
  coretest::TempDir tmp;
  write_file(tmp / "o/bin/tool", "hello");
  std::string data;
  for (int i = 0; i < 500; ++i) data += "abcdefgh";
  write_file(tmp / "o/data.txt", data);
  auto d = ba::canonical_digest(tmp / "o");
  EXPECT_EQ(d.digest, "ce7d1e1859c16cb8a8aa89af067af84e65671d3f6b5a03425ee089244b91d5b3");
  // The tar stream is 6656 bytes: 512 + 512 for the tool, 512 + 4096 for the 4000 bytes of data,
  // and 1024 at the end. The size reported is the compressed one.
  EXPECT_EQ(d.size, 143u);
}

TEST(BuildArtifact, EmptyDirectoryIsTwoZeroBlocks) {
  coretest::TempDir tmp;
  fs::create_directory(tmp / "empty");
  std::string gz = ba::canonical_archive(tmp / "empty");
  EXPECT_EQ(gunzip(gz), std::string(1024, '\0'));
  EXPECT_EQ(ba::canonical_digest(tmp / "empty").digest, core::integrity::sha256_hex(gz));
}

TEST(BuildArtifact, SameTreeSameDigest) {
  coretest::TempDir tmp;
  // Same files, written in another order, with other modes and times.
  write_file(tmp / "a/z.txt", "z");
  write_file(tmp / "a/sub/y.txt", "y");
  write_file(tmp / "a/x.txt", std::string(1000, 'x'));
  write_file(tmp / "b/x.txt", std::string(1000, 'x'));
  write_file(tmp / "b/sub/y.txt", "y");
  write_file(tmp / "b/z.txt", "z");
  fs::permissions(tmp / "b/z.txt", fs::perms(0755));
  // Access and modification times both become 1000 seconds after the epoch, far from those in "a".
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (tmp / "b/x.txt").c_str(), times, 0);
  // Symbolic links and empty directories change nothing.
  fs::create_directories(tmp / "b/empty/deeper");
  fs::create_symlink("x.txt", tmp / "b/link");
  fs::create_directory_symlink("sub", tmp / "b/linkdir");

  auto a = ba::canonical_digest(tmp / "a");
  auto b = ba::canonical_digest(tmp / "b");
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.size, b.size);
  // And again: the same bytes every run.
  EXPECT_EQ(ba::canonical_archive(tmp / "a"), ba::canonical_archive(tmp / "a"));

  // The new content has the same length, so only the bytes can tell the trees apart.
  write_file(tmp / "b/z.txt", "Z");
  EXPECT_NE(ba::canonical_digest(tmp / "b").digest, a.digest);
}

TEST(BuildArtifact, MemberOrderAndNames) {
  coretest::TempDir tmp;
  write_file(tmp / "o/a/b", "1");
  write_file(tmp / "o/a-b", "2");
  write_file(tmp / "o/back\\slash", "3");
  write_file(tmp / "o/B", "4");
  write_file(tmp / "o/bad\xff", "5");
  // Members are ordered by the bytes of the full path: "B" precedes lower case, and "a-b" precedes
  // "a/b" because '-' is 0x2D and '/' is 0x2F. Sorting each directory separately would put "a/b"
  // first. A backslash turns into a slash, and the invalid byte into U+FFFD.
  EXPECT_EQ(member_names(gunzip(ba::canonical_archive(tmp / "o"))),
            (std::vector<std::string>{"B", "a-b", "a/b", "back/slash", "bad\xEF\xBF\xBD"}));
}

TEST(BuildArtifact, PathLengthLimit) {
  coretest::TempDir tmp;
  // 50 + 1 + 49 makes 100 bytes, the most the name field holds; the longer name below has 101.
  std::string hundred = std::string(50, 'd') + "/" + std::string(49, 'f');
  write_file(tmp / "o" / hundred, "x");
  EXPECT_EQ(member_names(gunzip(ba::canonical_archive(tmp / "o"))), (std::vector<std::string>{hundred}));
  std::string long_name = std::string(50, 'd') + "/" + std::string(50, 'g');
  write_file(tmp / "o" / long_name, "x");
  auto err = error_of([&] { ba::canonical_digest(tmp / "o"); });
  EXPECT_EQ(err.rfind("tar path " + long_name + ": ", 0), 0u) << err;
}

TEST(BuildArtifact, Errors) {
  coretest::TempDir tmp;
  EXPECT_EQ(error_of([&] { ba::canonical_digest(tmp / "missing"); }),
            "build output '" + (tmp / "missing").string() + "' does not exist: No such file or directory (os error 2)");
  // A pipe has no writer here, so a plain open for reading would block instead of failing.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { ba::canonical_digest(tmp / "fifo"); }),
            "build output '" + (tmp / "fifo").string() + "' is neither a file nor a directory");
}

TEST(BuildArtifact, SizesFromEightGiBUseBase256) {
  // 2^33 - 1 is the largest value eleven octal digits can express, at three bits each.
  std::string small = ba::member_header("f", (std::uint64_t{1} << 33) - 1);
  EXPECT_EQ(small.substr(124, 12), std::string("77777777777\0", 12));
  std::string big = ba::member_header("f", (std::uint64_t{1} << 33) + 5);
  // The high bit of the first byte marks a big-endian binary number: 2^33 + 5 is 0x200000005, so
  // its last five bytes are 02 00 00 00 05.
  std::string want("\x80\0\0\0\0\0\0\x02\0\0\0\x05", 12);
  EXPECT_EQ(big.substr(124, 12), want);
}
