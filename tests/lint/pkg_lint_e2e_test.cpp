// Through the real binary: the linter's findings reach `pkg lint` in rule
// order with their levels, and a front-matter repair is seen by the checks
// that follow it.

#include <gtest/gtest.h>

#include "support/fake_registry.hpp"
#include "support/run.hpp"

namespace {

using json = nlohmann::ordered_json;

// Assembled here so that no file of the repository holds a credential.
std::string aws_key() { return std::string("AK") + "IA" + "QWERTYUIOP123456"; }

struct PkgLint : ::testing::Test {
  testsupport::FakeRegistry server;
  testsupport::Sandbox sb;

  void SetUp() override {
    sb.use_registry(server.url());
    json m = {{"slug", "planner"},
              {"version", "1.0.0"},
              {"type", "skill"},
              {"description", "Plans the work of a day in small steps."},
              {"dependencies", json::object()},
              {"scripts", {{"install", "./install.sh"}, {"uninstall", "./uninstall.sh"}}},
              {"tags", {"planning"}},
              {"discovery_triggers", {"plan my day"}},
              {"discovery_pitch", "When the day needs a plan."},
              {"sample_prompts", json::array({{{"label", "Plan"}, {"prompt", "plan my day please"}}})}};
    sb.write_file("package.json", m.dump(2) + "\n");
    sb.write_file("install.sh", "#!/bin/sh\nln -sfn \"$PWD\" ~/.claude/skills/planner\n");
    sb.write_file("uninstall.sh", "#!/bin/sh\nrm -f ~/.claude/skills/planner\n");
    sb.write_file("README.md", "# Planner\n\n" + std::string(220, 'p') +
                                   "\n\n![a](docs/a.png)\n![b](docs/b.png)\n\nhttps://vimeo.com/1\n");
    sb.write_file("docs/hero.png", "png");
    sb.write_file("SKILL.md", "---\nname: planner\ndescription: Use when: the user asks for a plan\n---\n\nBody.\n");
  }

  static std::vector<std::string> texts(const json& a) { return a.get<std::vector<std::string>>(); }
};

const std::string kNotStrict =
    "SKILL.md: frontmatter is not strict-valid YAML (likely an unquoted value with a colon-space). It parses via "
    "fallback, but strict readers can still 0-byte it. Run `varu-wiki pkg lint --fix` to rewrite the field as a "
    "block scalar without changing the text.";

TEST_F(PkgLint, FindingsInRuleOrderThenTheRepairSeenByTheChecks) {
  sb.write_file("config/app.env", "KEY=" + aws_key() + "\n");
  sb.write_file("keys/id.key", "k");

  auto r = sb.run({"--json", "pkg", "lint"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  json data = r.err_json()["data"];
  EXPECT_EQ(texts(data["errors"]),
            (std::vector<std::string>{
                "AWS access key id pattern detected in config/app.env. Rotate the secret and remove it from this file "
                "before publishing.",
                "Private key file (.pem/.key) detected in keys/id.key. Move it outside the publish tree or add it to "
                ".ovikignore."}));
  EXPECT_EQ(texts(data["warnings"]), std::vector<std::string>{kNotStrict});

  // Left out of the publish tree, the files are not scanned; the repair runs
  // before the checks, which then find nothing.
  sb.write_file(".ovikignore", "config/\n*.key\n");
  r = sb.run({"--json", "pkg", "lint", "--fix"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  data = r.out_json()["data"];
  EXPECT_EQ(data, json::parse(R"({"errors":[],"warnings":[],"fixed":["SKILL.md"]})"));
  EXPECT_EQ(sb.read_file("SKILL.md"),
            "---\nname: planner\ndescription: >-\n  Use when: the user asks for a plan\n---\n\nBody.\n");
}

}  // namespace
