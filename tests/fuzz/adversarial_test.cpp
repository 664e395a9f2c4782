// The adversarial seeds of the secret scan (long runs of white space, long
// repeats of each pattern's prefix), grown to about 1 MB each and linted as
// every file the linter reads: the run ends with its findings, no pattern
// giving up. How fast it runs is bench/lint's business; the bound here only
// tells a hang from a slow machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/fsutil.hpp"
#include "core/lint/lint.hpp"
#include "core/manifest.hpp"
#include "harness.hpp"
#include "support/concurrent.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

// Under the secret scan's 1 MiB; a quarter of it under a sanitizer, which
// runs the linter tens of times slower (the address sanitizer maps and
// poisons each of the glob matcher's large buffers). Either is hundreds of
// times the text at which a backtracking pattern gave up.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kGrown = 250000;
#else
constexpr std::size_t kGrown = 1000000;
#endif
constexpr double kHangSeconds = 120;

std::string grown(const std::string& text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(kGrown);
  while (out.size() + text.size() <= kGrown) out += text;
  return out;
}

// Each seed in a package of its own, side by side: the lints share nothing.
TEST(AdversarialTexts, LargeOnesAreLintedWhole) {
  std::vector<fs::path> seeds;
  for (const auto& e : fs::directory_iterator(testsupport::source_dir() / "tests" / "fuzz" / "corpus" / "secrets"))
    if (e.path().filename().string().rfind("adversarial-", 0) == 0) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GT(seeds.size(), 0u);
  testsupport::for_each_concurrently(seeds.size(), [&](std::size_t i) {
    const std::string name = seeds[i].filename().string();
    SCOPED_TRACE(name);
    const std::string text = grown(core::fsutil::read_file(seeds[i]).substr(1));
    ASSERT_GT(text.size(), kGrown / 2);

    const fs::path dir = fuzz::fresh_dir(name);
    fuzz::write_file(dir / "package.json",
                     R"({"slug": "x", "version": "1.0.0", "type": "skill", "tags": ["cli"]})");
    for (const char* file : {"README.md", "SKILL.md", "install.sh", "a.js", "a.py", "notes.txt", ".gitignore"})
      fuzz::write_file(dir / file, text);
    fuzz::write_file(dir / "skills" / "x" / "SKILL.md", "---\nname: " + text + "\ndescription: d\n---\n");
    const core::manifest::Manifest manifest = core::manifest::Manifest::read_from(dir);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(core::lint::run_pre_publish(dir, manifest));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), kHangSeconds);
    fs::remove_all(dir);
  });
}

}  // namespace
