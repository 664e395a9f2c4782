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
  // An anchor name that only a YAML 1.2 reader takes: the text is scanned
  // for it before it is parsed.
  const std::string anchored = "---\nname: &n.1 planner\ndescription: *n.1\n---\n\nBody.\n";
  const std::string to_fix = "---\nname: planner\ndescription: Use when: the day needs a plan\n---\n\nBody.\n";
  struct Case {
    const char* why;
    const char* function;
    std::string skill_md;
    bool fix;
  } cases[] = {
      {"the parser cannot be set up", "yaml_parser_initialize", plain, false},
      {"the scanner cannot be set up", "yaml_parser_initialize", anchored, false},
      {"the parse runs out", "yaml_parser_parse", plain, false},
      {"the scan runs out", "yaml_parser_scan", anchored, false},
      {"a repair: the parser cannot be set up", "yaml_parser_initialize", to_fix, true},
      {"a repair: the parse runs out", "yaml_parser_parse", to_fix, true},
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
