// A package author's verbs over files made to cost unbounded work or to slip
// past the file selection: each verb ends, and what it ships or reports is
// decided by the text alone.
#include "e2e/pkg_author_e2e.hpp"

using namespace authore2e;
using testsupport::FakeRegistry;
using testsupport::Sandbox;

namespace {

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_registry(reg.url());
    sb.set_token("tok-hostile-0017");
    write_package(sb, ".", app_manifest("tool", "1.0.0"));
  }
  RunResult pkg(std::vector<std::string> args) {
    args.insert(args.begin(), {"--json", "pkg"});
    reg.clear_requests();
    return sb.run(args);
  }
  // The members of the packed tarball, sorted.
  Lines packed() {
    RunResult r = pkg({"pack"});
    EXPECT_EQ(r.status, 0) << r.err;
    return tgz_members(sb, sb.work() / "tool-1.0.0.tgz");
  }
  FakeRegistry reg;
  Sandbox sb;
};

// "---,\n---": a stray comma at document level once sent the YAML reader
// into an endless loop that ate memory.
TEST_F(HostileFiles, FrontMatterThatLoopedTheYamlReaderIsReportedNotStrict) {
  const std::string skill = "---,\n---";
  ASSERT_EQ(skill.size(), 8u);
  sb.write_file("SKILL.md", skill);
  const std::string finding =
      "SKILL.md: frontmatter would load as 0 bytes (name and description not recoverable even by a tolerant "
      "parser). Make name and description non-empty.";

  for (const std::vector<std::string>& words : {std::vector<std::string>{"lint"}, {"lint", "--fix"}}) {
    SCOPED_TRACE(words.back());
    RunResult r = pkg(words);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err_json()["data"]["errors"].dump().find(finding), std::string::npos) << r.err;
    EXPECT_EQ(slurp(sb.work() / "SKILL.md"), skill);
  }
  RunResult r = pkg({"publish"});
  ASSERT_EQ(r.status, 1) << r.err;
  for (const auto& req : reg.requests()) EXPECT_NE(req.method, "POST") << req.target;
}

// A line feed in a name is one more character for "**": it neither hides a
// file from an ignored tree nor keeps it out of a `files` pattern.
TEST_F(HostileFiles, TwoStarsTakeLineFeedsInIgnoreRulesAndFilesPatterns) {
  sb.write_file(".gitignore", "private/**\n");
  sb.write_file("private/a\nb", "secret");
  sb.write_file("private/x/\n", "secret");
  sb.write_file("bin/a\nb", "shipped");
  EXPECT_EQ(packed(), (Lines{".gitignore", "README.md", "SKILL.md", "bin/a\\nb", "bin/tool", "install.sh",
                             "package.json", "uninstall.sh"}));

  json m = app_manifest("tool", "1.0.0");
  m["files"] = json::array({"bin/**", "private/**/b", "*.sh", "SKILL.md"});
  sb.write_file("package.json", m.dump(2) + "\n");
  EXPECT_EQ(packed(), (Lines{"README.md", "SKILL.md", "bin/a\\nb", "bin/tool", "install.sh", "package.json",
                             "uninstall.sh"}));
}

// Patterns with many stars against long names: a backtracking matcher runs
// for minutes and then gives up, and giving up once let an ignored file ship.
TEST_F(HostileFiles, StarHeavyIgnoreRulesEndAndStillExclude) {
  std::string rules;
  for (int i = 0; i < 60; ++i) rules += "*a*a*a*a*a*a*a*a*a*a*a*a" + std::to_string(i % 10) + "b\n";
  rules += "*a*a*a*a*a*a*a*a*a*a*a*b\n";
  sb.write_file(".gitignore", rules);
  const std::string longname(200, 'a');
  for (int i = 0; i < 20; ++i) sb.write_file("data/" + longname + std::to_string(i), "x");
  sb.write_file(longname + "/aaaaaaaaaaaab", "ignored");

  Lines members = packed();
  EXPECT_EQ(std::count_if(members.begin(), members.end(), [](const std::string& m) { return m.starts_with("data/"); }),
            20);
  for (const auto& m : members) EXPECT_EQ(m.find("aaaaaaaaaaaab"), std::string::npos) << m;

  RunResult r = pkg({"lint"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
