// Through the real binary: the linter's findings reach `pkg lint` in rule
// order with their levels, a front-matter repair is seen by the checks that
// follow it, and no text or ignore file stops the verbs that select and
// lint the package's files.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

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

// A repair that would make a SKILL.md longer than the linter reads (so that
// the next lint or publish would refuse it) is refused, naming the file,
// before any SKILL.md is written: the one it could repair is left too.
TEST_F(PkgLint, ARepairTooLongToReadBackIsRefusedAndNothingIsWritten) {
  const std::string skill = sb.read_file("SKILL.md");
  const std::string head = "---\nname: helper\ndescription: Use when: helping\n---\n\n";
  const std::string helper = head + std::string((std::size_t{32} << 20) - 2 - head.size(), 'h');
  sb.write_file("skills/helper/SKILL.md", helper);
  auto r = sb.run({"--json", "pkg", "lint", "--fix"});
  ASSERT_EQ(r.status, 1) << r.out;
  // The repair writes ">-", a line feed and two spaces more.
  EXPECT_EQ(r.err_json()["data"]["error"],
            "skills/helper/SKILL.md: its repaired text would be " + std::to_string(helper.size() + 5) +
                " bytes, more than the 32 MiB this program reads of a package's text file; no file was changed");
  EXPECT_EQ(sb.read_file("SKILL.md"), skill);
  const std::filesystem::path big = sb.work() / "skills/helper/SKILL.md";
  EXPECT_EQ(std::filesystem::file_size(big), helper.size());
  std::string start(head.size(), '\0');
  std::ifstream(big, std::ios::binary).read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(start, head);
}

// All or none, as an ordinary user: a SKILL.md that can be written neither
// beside itself (its directory takes no new name) nor in place (it is
// read-only) stops the repair before any file is written, the root SKILL.md
// it could repair included, and nothing is left beside either.
TEST_F(PkgLint, ARepairThatCannotBeWrittenWritesNoFile) {
  const std::string skill = sb.read_file("SKILL.md");
  const std::string review = "---\nname: review\ndescription: Use when: reviewing\n---\n";
  sb.write_file("skills/review/SKILL.md", review);
  if (!sb.run_as_other_user(1024)) GTEST_SKIP() << "needs root, to run the program as another user";
  const std::filesystem::path dir = sb.work() / "skills/review";
  ASSERT_EQ(::chmod((dir / "SKILL.md").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

  auto r = sb.run({"--json", "pkg", "lint", "--fix"});
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const std::string error = r.err_json()["data"]["error"];
  EXPECT_NE(error.find("skills/review/SKILL.md"), std::string::npos) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_EQ(sb.read_file("SKILL.md"), skill);
  EXPECT_EQ(sb.read_file("skills/review/SKILL.md"), review);
  for (const std::filesystem::path& d : {sb.work(), dir})
    for (const auto& entry : std::filesystem::directory_iterator(d))
      EXPECT_EQ(entry.path().filename().string().find(".SKILL.md."), std::string::npos) << entry.path();
}

// An import keyword followed by a long run of white space once made a lint
// pattern give up, which stopped lint and publish (with --skip-lint too);
// an ignore file that is a named pipe made them wait for ever, and one
// linked to /dev/zero was read until memory ran out. Neither is opened now:
// it gives no rules, like a missing one.
TEST_F(PkgLint, LongWhiteSpaceAndIgnoreFilesThatAreNoFilesStopNoVerb) {
  sb.write_file("tool.js", "import" + std::string(200000, ' ') + "\nconst x = require('left-pad')\n");
  ASSERT_EQ(::mkfifo((sb.work() / ".gitignore").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", sb.work() / ".ovikignore");
  sb.timeout_seconds = 60;
  const std::string undeclared =
      "DEPS_UNDECLARED: 1 imported module(s) are not declared in dependencies: left-pad. Declare each as an "
      "owner-qualified dependency (<owner>/<slug>) or remove the import. (Relative paths and built-ins are "
      "ignored; globally-provided modules may be false positives.)";

  auto r = sb.run({"--json", "pkg", "lint"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(texts(r.out_json()["data"]["warnings"]), (std::vector<std::string>{kNotStrict, undeclared}));

  r = sb.run({"--json", "pkg", "pack"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  sb.set_token("tok-lint-0001");
  server.on("POST", "/api/packages/planner/publish",
            testsupport::Reply::json_body(201, {{"name", "acme/planner"}, {"url", "/acme/planner/"}}));
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--skip-lint"}}) {
    std::vector<std::string> args = {"--json", "pkg", "publish", "--yes"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = sb.run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(server.requests().back().target, "/api/packages/planner/publish");
}

// How many times each of the files named was opened, by its path relative to
// the first directory watched: inotify sees every open, the program's and its
// children's alike.
class Opens {
 public:
  Opens(const std::vector<std::filesystem::path>& dirs, std::vector<std::string> names)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), names_(std::move(names)) {
    EXPECT_GE(fd_, 0);
    for (const auto& d : dirs) {
      const int wd = ::inotify_add_watch(fd_, d.c_str(), IN_OPEN);
      EXPECT_GE(wd, 0) << d;
      prefix_[wd] = d == dirs.front() ? "" : d.lexically_relative(dirs.front()).string() + "/";
    }
  }
  ~Opens() { ::close(fd_); }

  // The opens since the last call, 0 for a file not opened.
  std::map<std::string, int> take() {
    std::map<std::string, int> counts;
    for (const auto& n : names_) counts[n] = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0) {
          auto it = counts.find(prefix_[e->wd] + e->name);
          if (it != counts.end()) ++it->second;
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    return counts;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
  std::map<int, std::string> prefix_;
};

// Each text file a rule reads whole, and each ignore file, is opened once a
// run: by `pkg lint` (a repair included) and by `pkg publish`, whose packing
// follows the ignore rules its linting read. Only tar opens the shipped ones
// once more, to pack them.
TEST_F(PkgLint, EachTextFileIsOpenedOnceARun) {
  sb.write_file(".gitignore", "*.log\n");
  sb.write_file(".ovikignore", "notes/\n");
  sb.write_file("skills/helper/SKILL.md", "---\nname: helper\ndescription: Use when: helping\n---\n");
  Opens opens({sb.work(), sb.work() / "skills" / "helper"},
              {".gitignore", ".ovikignore", "README.md", "SKILL.md", "install.sh", "skills/helper/SKILL.md"});
  const std::map<std::string, int> once = {{".gitignore", 1}, {".ovikignore", 1}, {"README.md", 1},
                                           {"SKILL.md", 1},   {"install.sh", 1},  {"skills/helper/SKILL.md", 1}};

  auto r = sb.run({"--json", "pkg", "lint", "--fix"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(texts(r.out_json()["data"]["fixed"]), (std::vector<std::string>{"SKILL.md", "skills/helper/SKILL.md"}));
  EXPECT_EQ(opens.take(), once);

  sb.set_token("tok-lint-0001");
  server.on("POST", "/api/packages/planner/publish",
            testsupport::Reply::json_body(201, {{"name", "acme/planner"}, {"url", "/acme/planner/"}}));
  r = sb.run({"--json", "pkg", "publish", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, int> packed = once;
  for (auto& [name, count] : packed)
    if (name != ".ovikignore") ++count;  // tar's
  EXPECT_EQ(opens.take(), packed);
}

}  // namespace
