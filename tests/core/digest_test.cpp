/*
 * Checks the SHA-256 helpers against known digests and against each other, so that text, files and
 * piecewise input all give the same result for the same bytes.
 */
#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "helpers.hpp"

namespace ig = core::integrity;
using coretest::error_of;

TEST(Integrity, KnownDigests) {
  // sha256_bytes puts "sha256-" before the digest, while sha256_hex returns the bare digits.
  EXPECT_EQ(ig::sha256_bytes(""), "sha256-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ig::sha256_bytes("abc"), "sha256-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ig::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Integrity, FileDigestStreamsAcrossBlocks) {
  coretest::TempDir tmp;
  // Larger than one read block and not a multiple of it.
  std::string content;
  content.reserve(3 * (1 << 20) + 7);
  // The pattern repeats every 251 bytes, which does not divide a power of two, so blocks of such a
  // size differ and a swapped or repeated one changes the digest.
  for (std::size_t i = 0; i < 3 * (1 << 20) + 7; ++i) content.push_back(static_cast<char>((i * 131) % 251));
  coretest::write_file(tmp / "big.bin", content);
  EXPECT_EQ(ig::sha256_file(tmp / "big.bin"), ig::sha256_bytes(content));

  coretest::write_file(tmp / "empty", "");
  EXPECT_EQ(ig::sha256_file(tmp / "empty"), ig::sha256_bytes(""));
}

TEST(Integrity, FileErrorsNameThePath) {
  coretest::TempDir tmp;
  auto missing = tmp / "nope.tgz";
  EXPECT_EQ(error_of([&] { ig::sha256_file(missing); }),
            "reading " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { ig::sha256_file(tmp.path()); }),
            "reading " + tmp.path().string() + ": Is a directory (os error 21)");
}

TEST(Integrity, IncrementalMatchesOneShot) {
  ig::Sha256 h;
  h.update("hello ");
  // An empty update must leave the running state as it was.
  h.update("");
  h.update("world");
  EXPECT_EQ("sha256-" + h.finish_hex(), ig::sha256_bytes("hello world"));
}
