// The external UI linter for app packages, played by a stand-in script put
// first on PATH.

#include <cstdlib>
#include <fstream>

#include "lint_fixture.hpp"

namespace {

using namespace lint_test;

// Puts a temporary directory with a fake linter script at the front of PATH, lints small generated
// packages and compares the findings. A test calls stand_in before linting; the script saves its
// arguments beside itself, where a test can read them back.
class UiLinter : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    old_path_ = old ? old : "";
    bin_ = bins_.root();
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // A stand-in that records its arguments, prints `output` and exits with
  // `status`.
  void stand_in(const std::string& output, int status = 0, bool executable = true) {
    bins_.write("out.json", output);
    // The script finds its own directory through $0 and writes one argument per line. The stderr
    // noise must not disturb the parsing of the JSON on stdout.
    bins_.write("zazo-du-zerore", "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/args\"\n"
                                  "echo noise >&2\ncat \"$d/out.json\"\nexit " + std::to_string(status) + "\n");
    fs::permissions(bin_ / "zazo-du-zerore",
                    executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }

  std::vector<Finding> lint_app() {
    Pkg p;
    clean_package(p, "app");
    // Kept because p is gone after the return, while the argument check still needs its path.
    root_ = p.root();
    return p.lint();
  }

  Pkg bins_;
  fs::path bin_, root_;
  std::string old_path_;
};

TEST_F(UiLinter, MissingProgramIsIgnored) {
  EXPECT_EQ(lint_app(), std::vector<Finding>{});
  // This output would give a warning if the script ran, so an empty result shows it did not.
  stand_in(R"({"findings":[{"code":"CLI-1","message":"m"}]})", 0, /*executable=*/false);
  EXPECT_EQ(lint_app(), std::vector<Finding>{});
}

TEST_F(UiLinter, CliFindingsBecomeWarnings) {
  // E12, the dashless CLI and the entry without a code are dropped; a missing or non-string
  // message gets the default text. Exit status 3 does not discard the findings.
  stand_in(R"({"findings":[{"code":"CLI-001","message":"x"},{"code":"E12","message":"no"},{"code":"CLI-2"},)"
           R"({"code":"CLI-","message":5},{"code":"CLI"},{"message":"none"}],"issues":[{"code":"CLI-9"}]})",
           3);
  EXPECT_EQ(lint_app(), (std::vector<Finding>{W("CLI-001: x"), W("CLI-2: CLI-compliance issue"),
                                              W("CLI-: CLI-compliance issue")}));
  std::ifstream args(bin_ / "args");
  std::string all((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(all, "lint\n" + root_.string() + "\n--category\ncli-compliance\n--json\n");
}

TEST_F(UiLinter, IssuesOnlyWithoutFindings) {
  stand_in(R"({"issues":[{"code":"CLI-9","message":"nine"}]})");
  EXPECT_EQ(lint_app(), std::vector<Finding>{W("CLI-9: nine")});
  // A findings key that is not an array yields nothing, yet still keeps issues from being used.
  stand_in(R"({"findings":{"code":"CLI-1"},"issues":[{"code":"CLI-9"}]})");
  EXPECT_EQ(lint_app(), std::vector<Finding>{});
  stand_in("not json");
  EXPECT_EQ(lint_app(), std::vector<Finding>{});
}

TEST_F(UiLinter, OnlyAppsAreHandedOver) {
  stand_in(R"({"findings":[{"code":"CLI-1","message":"m"}]})");
  Pkg p;
  clean_package(p, "skill");
  EXPECT_EQ(p.lint(), std::vector<Finding>{});
}

// Its findings come after the license rule and before the discovery keys.
TEST_F(UiLinter, RunsBetweenLicenseAndDiscovery) {
  stand_in(R"({"findings":[{"code":"CLI-1","message":"m"}]})");
  Pkg p;
  clean_package(p, "app");
  json m = p.manifest_value();
  m["tags"] = {"oss"};
  m.erase("discovery_pitch");
  p.manifest(m);
  auto got = p.lint();
  ASSERT_EQ(got.size(), 3u);
  // The first 27 characters are the rule's code; the wording after it is left unchecked.
  EXPECT_EQ(got[0].message.substr(0, 27), "LICENSE_VISIBILITY_MISMATCH");
  EXPECT_EQ(got[1], W("CLI-1: m"));
  EXPECT_EQ(got[2], W("no discovery_pitch: add a one-line \"when to use this\" to page.json."));
}

}  // namespace
