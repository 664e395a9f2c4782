// Through the real binary: memory that runs out inside the YAML library is
// the memory error, wherever it runs out: setting up its parser, reading,
// or making a scalar's text. `pkg lint` ends with it at once (never a
// signal, a loop on a parser that was not made, or "not strict-valid YAML"
// and success), and `pkg lint --fix` writes no half of a repair.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "support/concurrent.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(FrontmatterMemory, RunningOutInsideTheYamlLibraryIsTheMemoryError) {
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  const std::string plain = "---\nname: planner\ndescription: Plans the day.\n---\n\nBody.\n";
  // A scalar whose text the library makes when it is asked for it.
  const std::string escaped = "---\nname: planner\ndescription: \"Plans \\\"the\\\" day.\"\n---\n\nBody.\n";
  const std::string to_fix = "---\nname: planner\ndescription: Use when: the day needs a plan\n---\n\nBody.\n";
  struct Case {
    const char* why;
    const char* function;
    std::string skill_md;
    bool fix;
  } cases[] = {
      {"its diagnostics cannot be set up", "fy_diag_create", plain, false},
      {"the parser cannot be set up", "fy_parser_create", plain, false},
      // Here the library itself would follow the null pointer.
      {"its input cannot be set up", "fy_parser_set_string", plain, false},
      {"the parse runs out", "fy_parser_parse", plain, false},
      {"a scalar's text cannot be made", "fy_token_get_text", escaped, false},
      {"a repair: the parser cannot be set up", "fy_parser_create", to_fix, true},
      {"a repair: the parse runs out", "fy_parser_parse", to_fix, true},
  };
  // What a run of `c` left: its status, what it printed, its SKILL.md.
  struct Outcome {
    int status = 0;
    std::string out, err, skill_md;
  };
  // A run of `c` with the n-th allocation inside its function failing (none
  // with n = 0), and the number of allocations made there.
  auto run = [](const Case& c, std::size_t n, std::size_t* count) {
    testsupport::Sandbox sb;
    sb.write_file("package.json", json({{"slug", "planner"},
                                        {"version", "1.0.0"},
                                        {"type", "skill"},
                                        {"description", "Plans the work of a day in small steps."}})
                                      .dump(2));
    sb.write_file("SKILL.md", c.skill_md);
    sb.env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    sb.env["VARU_FAIL_ALLOC_IN"] = c.function;
    sb.env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
    sb.env["VARU_FAIL_ALLOC_MARK"] = (sb.root() / "failed").string();
    sb.env["VARU_FAIL_ALLOC_COUNT"] = (sb.root() / "count").string();
    std::vector<std::string> args = {"--json", "pkg", "lint"};
    if (c.fix) args.push_back("--fix");
    sb.timeout_seconds = 60;  // a loop that never ends would take the whole suite's time
    const testsupport::RunResult r = sb.run(args);
    if (count) *count = std::stoul(sb.read_file(sb.root() / "count"));
    if (n > 0) {
      EXPECT_TRUE(fs::exists(sb.root() / "failed")) << c.why << ": no allocation " << n;
    }
    return Outcome{r.status, r.out, r.err, sb.read_file("SKILL.md")};
  };
  std::vector<Outcome> reference(std::size(cases));
  std::vector<std::size_t> totals(std::size(cases));
  testsupport::for_each_concurrently(std::size(cases),
                                     [&](std::size_t i) { reference[i] = run(cases[i], 0, &totals[i]); });
  // Every allocation of each function, each failing in a run of its own:
  // the run ends with the memory error, its SKILL.md as it was or repaired
  // whole (the checks after a repair read it again), or (a failure the
  // library passes by, such as a smaller copy it goes without) as it would
  // have.
  std::vector<std::pair<std::size_t, std::size_t>> trials;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_GT(totals[i], 0u) << cases[i].why << ": no allocation inside " << cases[i].function;
    for (std::size_t n = 1; n <= totals[i]; ++n) trials.emplace_back(i, n);
  }
  std::atomic<std::size_t> memory_errors{0};
  testsupport::for_each_concurrently(trials.size(), [&](std::size_t t) {
    const auto [i, n] = trials[t];
    const Case& c = cases[i];
    const Outcome got = run(c, n, nullptr);
    SCOPED_TRACE(std::string(c.why) + ", allocation " + std::to_string(n));
    if (got.status == 1 && got.err.find("\"error\": \"out of memory\"") != std::string::npos) {
      ++memory_errors;
      EXPECT_TRUE(got.skill_md == c.skill_md || got.skill_md == reference[i].skill_md) << got.skill_md;
      return;
    }
    EXPECT_EQ(got.status, reference[i].status) << got.out << got.err;
    EXPECT_EQ(got.out, reference[i].out);
    EXPECT_EQ(got.err, reference[i].err);
    EXPECT_EQ(got.skill_md, reference[i].skill_md);
  });
  EXPECT_GT(memory_errors.load(), trials.size() / 2);
}

}  // namespace
