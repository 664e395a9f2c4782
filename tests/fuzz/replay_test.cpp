// Replays every seed and every saved reproducer through its harness, so a
// fault a fuzzer once found stays fixed. pending/ holds reproducers of faults
// not fixed yet; they are not replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/archive_safety.hpp"
#include "core/fsutil.hpp"
#include "harness.hpp"
#include "support/run.hpp"
#include "tar_gz.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kHere = testsupport::source_dir() / "tests" / "fuzz";

std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> harness_names() {
  std::vector<std::string> names;
  for (const auto& e : fuzz::registry()) names.emplace_back(e.name);
  return names;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, SeedsAndReproducersRunClean) {
  fuzz::Harness run = fuzz::find(GetParam());
  ASSERT_NE(run, nullptr);
  auto seeds = inputs(kHere / "corpus" / GetParam());
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << GetParam();
  auto found = inputs(kHere / "reproducers" / GetParam());
  seeds.insert(seeds.end(), found.begin(), found.end());
  for (const auto& file : seeds) {
    SCOPED_TRACE(file.string());
    std::string bytes = core::fsutil::read_file(file);
    EXPECT_EQ(run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Harness, Replay, ::testing::ValuesIn(harness_names()),
                         [](const auto& info) { return info.param; });

// A folder under a name no harness has would never be replayed.
TEST(ReplayFolders, EveryFolderNamesAHarness) {
  for (const char* kind : {"corpus", "reproducers", "pending"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kHere / kind, ec))
      EXPECT_NE(fuzz::find(e.path().filename().string()), nullptr) << kind << "/" << e.path().filename();
  }
}

// The archive mutator must leave archives that the reader accepts as tar:
// a renamed member reaches the entry check instead of failing its checksum.
TEST(TarGzMutator, FixedChecksumsLetARenamedMemberReachTheCheck) {
  std::string gz = core::fsutil::read_file(kHere / "corpus" / "archive" / "package");
  auto tar = fuzz::tar_gz::gunzip(gz);
  ASSERT_TRUE(tar);
  ASSERT_NO_THROW(core::archive_safety::assert_safe_archive_bytes(gz, "seed.tgz"));

  std::string renamed = *tar;
  renamed.replace(0, 3, "../");
  auto message = [](const std::string& bytes) -> std::string {
    try {
      core::archive_safety::assert_safe_archive_bytes(bytes, "mutated.tgz");
    } catch (const zido::Error& e) {
      return e.display();
    }
    return "accepted";
  };
  // The first header's checksum no longer fits: no tar archive at all.
  EXPECT_EQ(message(fuzz::tar_gz::gzip(renamed)), "cannot inspect tarball mutated.tgz");
  fuzz::tar_gz::fix_checksums(renamed);
  EXPECT_NE(message(fuzz::tar_gz::gzip(renamed)).find("member escapes package dir: ../"), std::string::npos);
}

TEST(TarGzMutator, MutatesInsideTheGzipStream) {
  std::string gz = core::fsutil::read_file(kHere / "corpus" / "archive" / "package");
  std::vector<std::uint8_t> buf(gz.begin(), gz.end());
  buf.resize(gz.size() + 4096);
  // A stand-in for libFuzzer's mutator: flips the first byte of the first name.
  auto flip = [](std::uint8_t* data, std::size_t size, std::size_t) {
    data[0] ^= 0x20;
    return size;
  };
  std::size_t n = fuzz::tar_gz::mutate(buf.data(), gz.size(), buf.size(), 1, flip);
  auto tar = fuzz::tar_gz::gunzip(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
  ASSERT_TRUE(tar);
  auto original = fuzz::tar_gz::gunzip(gz);
  EXPECT_EQ((*tar)[0], (*original)[0] ^ 0x20);
  EXPECT_NO_THROW(core::archive_safety::assert_safe_archive_bytes(
      std::string_view(reinterpret_cast<const char*>(buf.data()), n), "mutated.tgz"));
}

}  // namespace
