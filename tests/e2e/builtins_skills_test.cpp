// End to end: the skills verbs. Every run here finds its skills locally (a
// source tree laid out next to a copy of the binary, or in the working
// directory), so nothing is fetched from the code host; the download path is
// tested in-process against the fake registry (tests/builtins).

#include <filesystem>

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::place_binary;
using testsupport::RunResult;
using testsupport::Sandbox;

namespace {

// Runs skills install, remove and list through a copied binary and checks the JSON answers and the
// files under the sandbox's home. Each SKILL.md text names the tree it was laid out in, so the
// installed copy shows which source was used. Within a test the runs share that home: what install
// writes is what list reports and remove deletes. The names below are in the order the program is
// expected to print them.
const std::vector<std::string> ALL = {"varu-wiki-cli", "publishing", "installing"};

class BuiltinsSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    // checkout/build/bin/varu-wiki: the skills live two levels above the binary.
    checkout = sb.root() / "checkout";
    exe = checkout / "build" / "bin" / "varu-wiki";
    fs::create_directories(exe.parent_path());
    place_binary(exe);
    for (const std::string& name : ALL) put(checkout, name, "# " + name + " from the checkout\n");
    // A `gh` that leaves a mark: local skills must not ask for a token.
    fs::create_directories(sb.root() / "stubs");
    sb.write_file(sb.root() / "stubs" / "gh", "#!/bin/sh\ntouch \"" + (sb.root() / "gh-ran").string() + "\"\necho t\n");
    // Without the execute bit the stub would be passed over in the PATH search and the check for
    // its mark would prove nothing.
    fs::permissions(sb.root() / "stubs" / "gh", fs::perms::owner_all);
    // The stub directory comes first, so it hides any real `gh` in the system directories.
    sb.env["PATH"] = (sb.root() / "stubs").string() + ":/usr/bin:/bin";
  }
  void put(const fs::path& base, const std::string& name, const std::string& text) {
    sb.write_file(base / "skills" / name / "SKILL.md", text);
  }
  // Adds --json last, so callers can read results with out_json() and err_json(). Taking the
  // binary as an argument lets a test start a copy that lies elsewhere.
  RunResult run(std::vector<std::string> args, const fs::path& binary) {
    args.push_back("--json");
    return sb.run_program(binary.string(), args);
  }
  RunResult run(std::vector<std::string> args) { return run(std::move(args), exe); }
  // The root for all installed skills, although its last part is also the name of one skill; that
  // skill therefore ends up in varu-wiki-cli/varu-wiki-cli.
  fs::path target() const { return sb.home() / ".claude" / "skills" / "varu-wiki-cli"; }

  Sandbox sb;
  fs::path checkout, exe;
};

TEST_F(BuiltinsSkills, InstallAllFromTheSourceTreeNearTheBinary) {
  put(sb.work(), "publishing", "# from the working directory\n");  // nearer the binary wins
  RunResult r = run({"skills", "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  // With no names given, all skills are installed, and the directory is shown with "~" in place of
  // the home path.
  EXPECT_EQ(env["data"], json({{"installed", ALL}, {"dir", "~/.claude/skills/varu-wiki-cli"}}));
  for (const std::string& name : ALL)
    EXPECT_EQ(sb.read_file(target() / name / "SKILL.md"), "# " + name + " from the checkout\n");
  EXPECT_FALSE(fs::exists(sb.root() / "gh-ran"));
}

TEST_F(BuiltinsSkills, InstallKeepsDuplicatesAndOtherFiles) {
  sb.write_file(target() / "publishing" / "notes.txt", "mine");
  sb.write_file(target() / "publishing" / "SKILL.md", "old");
  // A name given twice is reported twice, not merged. SKILL.md is overwritten, while a file the
  // user added beside it stays.
  RunResult r = run({"skills", "install", "publishing", "publishing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["installed"], json({"publishing", "publishing"}));
  EXPECT_EQ(sb.read_file(target() / "publishing" / "SKILL.md"), "# publishing from the checkout\n");
  EXPECT_EQ(sb.read_file(target() / "publishing" / "notes.txt"), "mine");
}

// An unusable skills root is reported with the directory that could not be
// made, not the bare system text.
TEST_F(BuiltinsSkills, InstallNamesTheDirectoryItCouldNotCreate) {
  // A regular file in the root's place makes creating a directory below it fail with ENOTDIR,
  // which is 20 on Linux.
  sb.write_file(target(), "a file where the skills root should be");
  RunResult r = run({"skills", "install", "publishing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            "creating " + (target() / "publishing").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(sb.read_file(target()), "a file where the skills root should be");
}

TEST_F(BuiltinsSkills, WorkingDirectoryIsTheLastPlaceLooked) {
  // This copy lies outside the checkout and has no skills directory laid out near it, so the
  // search has to fall through to the working directory.
  fs::path lone = sb.root() / "lone" / "varu-wiki";
  fs::create_directories(lone.parent_path());
  place_binary(lone);
  put(sb.work(), "installing", "# from the working directory\n");
  RunResult r = run({"skills", "install", "installing"}, lone);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.read_file(target() / "installing" / "SKILL.md"), "# from the working directory\n");
}

TEST_F(BuiltinsSkills, UnknownNameTouchesNothing) {
  for (const char* verb : {"install", "remove"}) {
    // The valid name comes first on purpose: if names were checked one by one while working,
    // "installing" would already be written when "nope" is refused.
    RunResult r = run({"skills", verb, "installing", "nope"});
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.err_json()["data"]["error"], "unknown skill 'nope'. Available: varu-wiki-cli, publishing, installing");
  }
  // Not even the parent directory may appear, so the names are checked before any directory is
  // made.
  EXPECT_FALSE(fs::exists(sb.home() / ".claude"));
}

TEST_F(BuiltinsSkills, ListShowsWhatIsInstalled) {
  RunResult r = run({"skills", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two adjacent raw strings form one JSON array; all three skills are listed even when none is
  // installed.
  EXPECT_EQ(r.out_json()["data"]["skills"],
            json::parse(R"([{"name":"varu-wiki-cli","installed":false},{"name":"publishing","installed":false},)"
                        R"({"name":"installing","installed":false}])"));
  ASSERT_EQ(run({"skills", "install", "varu-wiki-cli"}).status, 0);
  r = run({"skills", "list"});
  EXPECT_EQ(r.out_json()["data"]["skills"][0], json({{"name", "varu-wiki-cli"}, {"installed", true}}));
  EXPECT_EQ(r.out_json()["data"]["skills"][1]["installed"], false);
}

TEST_F(BuiltinsSkills, RemoveDeletesTheEmptySkillsDirectoryButNotItsParent) {
  ASSERT_EQ(run({"skills", "install", "installing"}).status, 0);
  RunResult r = run({"skills", "remove", "installing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"removed", {"installing"}}}));
  // The only installed skill is gone, so the skills root goes with it, but ~/.claude/skills, which
  // other tools may share, stays.
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(fs::exists(sb.home() / ".claude" / "skills"));

  // Removing with no names when nothing is installed succeeds with an empty list, even though the
  // root no longer exists.
  r = run({"skills", "remove"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"removed", json::array()}}));
}

TEST_F(BuiltinsSkills, RemoveKeepsADirectoryThatStillHoldsSomething) {
  ASSERT_EQ(run({"skills", "install"}).status, 0);
  // The names are given out of their usual order, and the answer keeps the order of the command
  // line.
  RunResult r = run({"skills", "remove", "publishing", "varu-wiki-cli"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["removed"], json({"publishing", "varu-wiki-cli"}));
  // The skill that was not named keeps the root from being empty, so the root must survive with
  // it.
  EXPECT_TRUE(fs::exists(target() / "installing" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(target() / "publishing"));
}

TEST_F(BuiltinsSkills, UsageErrors) {
  // Status 2 marks a malformed command line, here a missing verb and a surplus argument; an
  // unknown skill name is a failure of the command itself and gives 1.
  EXPECT_EQ(sb.run({"skills"}).status, 2);
  EXPECT_EQ(sb.run({"skills", "list", "extra"}).status, 2);
}

}  // namespace
