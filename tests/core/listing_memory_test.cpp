// Memory running out while a directory is listed (the prefix and its cache
// swept at lock time, a package's skill folders) is std::bad_alloc, as it is
// anywhere else: never an end of the process from inside the listing. And
// a file rewritten through a temporary name when memory runs out is left as
// it was, the temporary file gone; and a member filed by key when memory
// runs out is filed whole or not at all, with the process going on.

#include <cstdlib>
#include <fstream>
#include <new>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json_keys.hpp"
#include "core/state.hpp"
#include "support/alloc_limit.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;

using testsupport::allocation_failed;
using testsupport::limit_allocations;

TEST(ListingWhenMemoryRunsOut, EveryAllocationThatFailsIsBadAlloc) {
  if (!testsupport::kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is not replaced";
  testsupport::TempDir dir;
  const fs::path prefix = dir / "prefix";
  fs::create_directories(prefix / ".cache");
  for (int i = 0; i < 40; ++i) {
    std::ofstream(prefix / ("file-" + std::to_string(i))) << "x";
    std::ofstream(prefix / ".cache" / ("cached-" + std::to_string(i) + ".tgz")) << "x";
  }
  testsupport::ScopedEnv env;
  env.unset("ZEVEREV_PREFIX").set("VARU_ZIDO_PREFIX", prefix.string());

  EXPECT_EQ(testsupport::sweep_failing_allocations(
                [&] {
                  core::state::sweep_stale_temp_files();
                  core::fsutil::list_dir(prefix / ".cache");
                },
                [](bool) { return 0; }),
            "");
}

TEST(RewriteWhenMemoryRunsOut, EveryAllocationThatFailsLeavesTheOldFileAndNoTemporaryFile) {
  if (!testsupport::kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is not replaced";
  using core::fsutil::AtPath;
  struct Case {
    const char* name;
    AtPath at;
    bool fixed_temp;  // the caller's one temporary name instead of a fresh one
  };
  for (const Case& c : {Case{"follow", AtPath::Follow, false}, Case{"replace", AtPath::Replace, false},
                        Case{"fixed temporary name", AtPath::Replace, true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path file = dir / "state.json";
    const fs::path temp = c.fixed_temp ? dir / "state.json.new" : fs::path();
    std::ofstream(file) << "old";
    bool done = false;
    for (long n = 0; n < 1000 && !done; ++n) {
      bool thrown = false;
      limit_allocations(n);
      try {
        core::fsutil::rewrite_file(file, "new", c.at, std::nullopt, temp);
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      testsupport::lift_allocation_limit();
      done = !allocation_failed();
      EXPECT_EQ(allocation_failed(), thrown) << "allocation " << n;
      const std::vector<std::string> names = core::fsutil::list_dir(dir.path());
      EXPECT_TRUE(names.size() == 1 && names[0] == "state.json") << "allocation " << n << ": " << names.size() << " names, the last "
                                                            << (names.empty() ? "" : names.back());
      EXPECT_EQ(core::fsutil::read_file(file), done ? "new" : "old") << "allocation " << n;
      if (HasFailure()) return;
    }
    EXPECT_TRUE(done);
  }
}

// The members already filed hold objects, which the JSON library's own
// destructor asks memory to take apart: a failure there, growing the
// members or replacing one, would end the process.
TEST(KeysWhenMemoryRunsOut, AMemberIsFiledWholeOrNotAtAll) {
  if (!testsupport::kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator is not replaced";
  using json = nlohmann::ordered_json;
  const std::string key = "a key long enough to be held outside the string itself";
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "replacing a member" : "a new member");
    bool done = false;
    for (long n = 0; n < 1000 && !done; ++n) {
      json doc = json::object();
      for (const char* k : {"a", "b", "c", key.c_str()})
        doc[k] = json{{"version", "1.0.0"}, {"dependencies", json{{"x", "1"}}}};
      if (!again) doc.erase(key);
      doc.get_ref<json::object_t&>().shrink_to_fit();  // a new member needs a larger array
      core::json_keys::Keys keys(doc);
      const json value = json{{"version", "2.0.0"}, {"files", json::array({"a", "b"})}};
      bool thrown = false;
      json given = value;
      limit_allocations(n);
      try {
        keys.put(key, std::move(given));
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      testsupport::lift_allocation_limit();
      done = !allocation_failed();
      EXPECT_EQ(allocation_failed(), thrown) << "allocation " << n;
      const json* filed = keys.find(key);
      if (done) {
        ASSERT_NE(filed, nullptr);
        EXPECT_EQ(*filed, value);
      } else if (!again) {
        EXPECT_EQ(filed, nullptr) << "allocation " << n;
      }
      EXPECT_EQ(doc.size(), 4u - (again || done ? 0 : 1)) << "allocation " << n;
      for (const char* k : {"a", "b", "c"}) EXPECT_NE(keys.find(k), nullptr) << k << ", allocation " << n;
      if (HasFailure()) return;
    }
    EXPECT_TRUE(done);
  }
}
