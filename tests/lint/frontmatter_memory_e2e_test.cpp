// Through the real binary: memory that runs out inside the YAML library is
// the memory error, whether the library could not set up its parser or ran
// out in the middle of reading. `pkg lint` ends with it at once (never a
// loop on a parser that was not made, never "not strict-valid YAML" and
// success), and `pkg lint --fix` rewrites nothing.

#include <gtest/gtest.h>

#include <filesystem>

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testsupport::Sandbox sb;
    sb.write_file("package.json", json({{"slug", "planner"},
                                        {"version", "1.0.0"},
                                        {"type", "skill"},
                                        {"description", "Plans the work of a day in small steps."}})
                                      .dump(2));
    sb.write_file("SKILL.md", c.skill_md);
    sb.env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    sb.env["VARU_FAIL_ALLOC_IN"] = c.function;
    sb.env["VARU_FAIL_ALLOC_AT"] = "1";
    sb.env["VARU_FAIL_ALLOC_MARK"] = (sb.root() / "failed").string();
    std::vector<std::string> args = {"--json", "pkg", "lint"};
    if (c.fix) args.push_back("--fix");
    sb.timeout_seconds = 60;  // a loop that never ends would take the whole suite's time
    const testsupport::RunResult r = sb.run(args);
    ASSERT_TRUE(fs::exists(sb.root() / "failed")) << "no such allocation";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("\"error\": \"out of memory\""), std::string::npos) << r.err;
    EXPECT_EQ(sb.read_file("SKILL.md"), c.skill_md);
  }
}

}  // namespace
