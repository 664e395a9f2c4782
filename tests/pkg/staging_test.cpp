// Installer options, staging directories, lifecycle scripts and the two
// update hints.
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/pkg/install.hpp"
#include "core/fsutil.hpp"
#include "support/env.hpp"

namespace install = commands::pkg::install;
namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(Opts, SafetySwitchesCountOnlyTheExactTextOne) {
  struct Case {
    std::map<std::string, std::string> env;
    bool flag_unsigned, flag_sudo, flag_ignore;
    bool allow_unsigned, allow_sudo, ignore_scripts;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false, false, false, false},
      {{{"ZEVEREV_ALLOW_UNSIGNED", "true"}}, false, false, false, false, false, false},
      {{{"ZEVEREV_ALLOW_UNSIGNED", "1"}}, false, false, false, true, false, false},
      {{{"ZEVEREV_ALLOW_UNSIGNED", " 1"}}, false, false, false, false, false, false},
      {{{"ZEVEREV_ALLOW_UNSIGNED", "01"}}, false, false, false, false, false, false},
      {{{"ZEVEREV_ALLOW_SUDO", "true"}}, false, false, false, false, false, false},
      {{{"ZEVEREV_ALLOW_SUDO", "0"}, {"VARU_ZIDO_ALLOW_SUDO", "1"}}, false, false, false, false, true, false},
      {{{"ZEVEREV_ALLOW_SUDO", "yes"}, {"VARU_ZIDO_ALLOW_SUDO", "yes"}}, false, false, false, false, false, false},
      {{{"ZEVEREV_IGNORE_SCRIPTS", "1"}}, false, false, false, false, false, true},
      {{}, true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const char* v : {"ZEVEREV_ALLOW_UNSIGNED", "ZEVEREV_ALLOW_SUDO", "VARU_ZIDO_ALLOW_SUDO", "ZEVEREV_IGNORE_SCRIPTS"})
      env.unset(v);
    for (const auto& [k, v] : c.env) env.set(k, v);
    install::InstallArgs args;
    args.allow_unsigned = c.flag_unsigned;
    args.allow_sudo = c.flag_sudo;
    args.ignore_scripts = c.flag_ignore;
    args.org = "acme";
    args.platform = "plan9";
    const auto o = install::Opts::from_args(args);
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases.data()));
    EXPECT_EQ(o.allow_unsigned, c.allow_unsigned);
    EXPECT_EQ(o.allow_sudo, c.allow_sudo);
    EXPECT_EQ(o.ignore_scripts, c.ignore_scripts);
    EXPECT_EQ(o.org, std::optional<std::string>("acme"));
    EXPECT_EQ(o.platform, std::optional<std::string>("plan9"));
  }
}

TEST(Staging, TmpDirIsASiblingNamedWithTheProcessId) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(install::tmp_dir_for("/p/acme/tool"), fs::path("/p/acme/tool.tmp-" + pid));
  EXPECT_EQ(install::tmp_dir_for(fs::path("/p/acme/") / std::string("t\xff") ),
            fs::path("/p/acme/t\xEF\xBF\xBD.tmp-" + pid));
  EXPECT_EQ(install::tmp_dir_for("/p/acme/"), fs::path("/p/acme/pkg.tmp-" + pid));
}

TEST(Staging, SweepRemovesOnlyWhatAStagingStepOfThatPackageMakes) {
  TempDir dir;
  const fs::path module = dir / "tool";
  // Names a staging step of "tool" gives, each with a process id.
  const std::vector<std::string> swept = {"tool.tmp-1", "tool.tmp-old-22", "tool.tmp-old-22-3", "tool.tmp-rm-4"};
  // Anything else, even when it starts alike: another package's directory
  // (tool.tmp-x installed as a package of its own), or a recorded one that
  // happens to carry a staging form (kept below).
  const std::vector<std::string> kept = {"tool.tmp-anything", "tool.tmp-x",    "tool.tmp-old", "tool.tmp-old-1-",
                                         "tool.tmp-rm-",      "tool.tmp-12a",  "tool.tmpx",    "tool-tmp-1",
                                         "tools.tmp-1",       "tool",          "tool.tmp-77"};
  for (const auto& d : swept) fs::create_directories(dir / d / "inner");
  for (const auto& d : kept) fs::create_directories(dir / d / "inner");
  write(dir / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(dir / "outside", dir / "tool.tmp-5");
  write(dir / "tool.tmp-6", "a regular file stays");

  install::sweep_stale_tmp_dirs(module, {dir / "tool.tmp-77"});

  for (const auto& d : swept) EXPECT_FALSE(fs::exists(dir / d)) << d;
  for (const auto& d : kept) EXPECT_TRUE(fs::exists(dir / d / "inner")) << d;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tool.tmp-5")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt")) << "a linked staging name must not be followed";
  EXPECT_TRUE(fs::is_regular_file(dir / "tool.tmp-6"));
}

TEST(Scripts, RunsWithBashInTheModuleDirectoryEvenWithoutTheExecuteBit) {
  TempDir dir;
  const fs::path script = dir / "install.sh";
  write(script, "pwd > ran.txt\n");
  ::chmod(script.c_str(), 0644);
  install::run_script(script, dir.path(), false);
  std::ifstream in(dir / "ran.txt");
  std::string cwd;
  std::getline(in, cwd);
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir.path()));
  struct stat st {};
  ::stat(script.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Scripts, FailuresCarryTheExitStatusOrTheSystemErrorNamingTheScript) {
  TempDir dir;
  const fs::path script = dir / "fail.sh";
  write(script, "exit 3\n");
  try {
    install::run_script(script, dir.path(), false);
    FAIL() << "no error";
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "script exited with exit status: 3: " + script.string());
  }
  try {
    install::run_script(dir / "missing.sh", dir.path(), false);
    FAIL() << "no error";
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "running " + (dir / "missing.sh").string() + ": No such file or directory (os error 2)");
  }
  // No shell to run it with: the system's words say which program and script.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "no-such-dir").c_str(), 1);
  try {
    install::run_script(script, dir.path(), false);
    ADD_FAILURE() << "no error";
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "cannot start bash to run " + script.string() + ": No such file or directory (os error 2)");
  }
  ::setenv("PATH", saved.c_str(), 1);
  write(dir / "kill.sh", "kill -9 $$\n");
  try {
    install::run_script(dir / "kill.sh", dir.path(), false);
    FAIL() << "no error";
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "script exited with signal: 9 (SIGKILL): " + (dir / "kill.sh").string());
  }
}

TEST(Hints, ScriptFailedNamesTheSelfUpdateOnlyForTheClientsOwnPackage) {
  for (const char* own : {"varu/varu-wiki-cli", "acme/varu-wiki-cli"}) {
    auto h = install::script_failed_hint(own, "boom");
    EXPECT_EQ(h.to_json()["level"], "warn");
    EXPECT_EQ(h.message, std::string(own) + ": install script failed -- skipped (boom)");
    EXPECT_EQ(h.cmd, std::optional<std::string>("varu-wiki self-update"));
  }
  auto other = install::script_failed_hint("varu-wiki-cli", "boom");
  EXPECT_FALSE(other.cmd);
  EXPECT_EQ(other.action, std::optional<std::string>(
                              "skipped; the rest of the update continued -- re-run its install or check its install.sh"));

  // 300 characters, multi-byte ones among them: cut at 120 characters.
  std::string long_error;
  for (int i = 0; i < 100; ++i) long_error += "é";
  long_error += std::string(200, 'x');
  auto cut = install::script_failed_hint("a/b", long_error);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "é";
  expected += std::string(20, 'x');
  EXPECT_EQ(cut.message, "a/b: install script failed -- skipped (" + expected + ")");
}

TEST(Hints, StaleInstallSuggestsARenameOnlyForOwnedSlugsWithoutThePrefix) {
  struct Case {
    const char* name;
    const char* action;
    const char* cmd;
  };
  const Case cases[] = {
      {"acme/tool", "likely renamed (June slug consolidation) -- try reinstalling as acme/varu-tool, or search to confirm the current name",
       "varu-wiki discover search -q tool"},
      {"acme/varu-tool", "reinstall under its current name, or search to find it", "varu-wiki discover search -q varu-tool"},
      {"tool", "reinstall under its current name, or search to find it", "varu-wiki discover search -q tool"},
      {"/tool", "reinstall under its current name, or search to find it", "varu-wiki discover search -q tool"},
  };
  for (const auto& c : cases) {
    auto h = install::stale_install_hint(c.name);
    EXPECT_EQ(h.code, "STALE_INSTALL");
    EXPECT_EQ(h.message, std::string(c.name) + " is installed but the registry no longer resolves it -- skipped");
    EXPECT_EQ(h.action, std::optional<std::string>(c.action)) << c.name;
    EXPECT_EQ(h.cmd, std::optional<std::string>(c.cmd)) << c.name;
  }
}

TEST(RemoveTree, NeverFollowsALink) {
  TempDir dir;
  write(dir / "checkout" / "src.txt", "mine");
  fs::create_directory_symlink(dir / "checkout", dir / "module");
  core::fsutil::remove_tree(dir / "module");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "module")));
  EXPECT_TRUE(fs::exists(dir / "checkout" / "src.txt"));

  fs::create_directories(dir / "tree" / "sub");
  fs::create_directory_symlink(dir / "checkout", dir / "tree" / "sub" / "link");
  core::fsutil::remove_tree(dir / "tree");
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "checkout" / "src.txt"));
  core::fsutil::remove_tree(dir / "never-there");
}

// The index a run keeps of the records must find every record the full scan
// of the document finds, and report the same one first; also after the run
// has filed new records and changed old ones.
TEST(RecordIndex, NamesTheSameCollisionsAsTheFullScan) {
  install::json installed = install::json::parse(R"({
    "acme/tool": {"owner": "acme", "slug": "tool"},
    "tool": {"owner": null, "slug": "tool"},
    "acme": {"slug": "acme"},
    "zed/x": {},
    "e": {"owner": "", "slug": "e"},
    "bad": {"owner": "..", "slug": "q"}
  })");
  install::RecordIndex index(installed);
  auto outcome = [&](const std::string& key, const std::optional<std::string>& owner, const std::string& slug,
                     const install::RecordIndex* with) -> std::string {
    try {
      install::check_names(key, owner, slug, "1.0.0", installed, with);
      return "";
    } catch (const zido::Error& e) {
      return e.what();
    }
  };
  struct Case {
    std::string key;
    std::optional<std::string> owner;
    std::string slug;
    std::string names;  // the installed package the error names; empty: none
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key + " as " + c.owner.value_or("-") + "/" + c.slug);
      const std::string full = outcome(c.key, c.owner, c.slug, nullptr);
      EXPECT_EQ(outcome(c.key, c.owner, c.slug, &index), full);
      if (c.names.empty()) EXPECT_EQ(full, "");
      else EXPECT_TRUE(full.ends_with("installed package " + c.names)) << full;
    }
  };
  check({
      {"new", "acme", "tool", "acme/tool"},
      {"new", std::nullopt, "acme", "acme/tool"},  // holds it, and is "acme": the first in the document
      {"new", "tool", "a", "tool"},
      {"new", std::nullopt, "zed", "zed/x"},
      {"new", std::nullopt, "e", "e"},
      {"new", "", "e", "e"},
      {"new", "x", "q", ""},
      {"acme/tool", "acme", "tool", "acme"},  // not itself, but the package "acme" it lies in
      {"new", "other", "x", ""},
  });

  installed["late"] = {{"owner", "q"}, {"slug", "r"}};
  index.update("late", installed["late"]);
  installed["acme/tool"] = {{"owner", "acme"}, {"slug", "other"}};
  index.update("acme/tool", installed["acme/tool"]);
  check({
      {"new", "q", "r", "late"},
      {"new", std::nullopt, "q", "late"},
      {"new", "acme", "tool", "acme"},
      {"new", "acme", "other", "acme/tool"},
      {"new", std::nullopt, "acme", "acme/tool"},
  });
}

// A run's own settling removes what is left of its staging directories
// (placed or removed by then, unless a removal failed) and the owner
// directory it made for them, then forgets them: the journal goes.
TEST(StagingJournal, TheRunsOwnSettlingRemovesWhatIsLeftAndForgetsIt) {
  TempDir dir;
  ScopedEnv env;
  const fs::path prefix = dir / "prefix";
  env.set("ZEVEREV_PREFIX", prefix.string());
  const fs::path owner = prefix / "acme";
  const fs::path staged = owner / ("kit.tmp-" + std::to_string(::getpid()));
  const fs::path journal = prefix / ".install-journal.json";
  install::StagingJournal staging;
  staging.add(staged);
  staging.write();
  write(staged / "left.txt", "not removed");
  const nlohmann::ordered_json records = nlohmann::ordered_json::object();

  ASSERT_TRUE(fs::exists(journal));
  EXPECT_TRUE(install::settle_journal(&records));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(owner)) << "made for the staging directory, and empty";
}

// Each write of the journal's staging entry adds what the run put in flight
// since the last, and every owner directory it made with a staging
// directory of its own (an entry naming an owner none of its directories is
// in is not acted on): a run that dies leaves nothing the next one does not
// remove.
TEST(StagingJournal, AWriteNamesWhatIsInFlightAndEveryOwnerDirectoryTheRunMade) {
  TempDir tmp;
  ScopedEnv env;
  env.unset("ZEVEREV_PREFIX").set("VARU_ZIDO_PREFIX", (tmp / "prefix").string()).set("HOME", tmp.path().string());
  const fs::path prefix = tmp / "prefix";
  fs::create_directories(prefix / "old");
  const std::string pid = std::to_string(::getpid());
  const fs::path x = prefix / "new" / ("x.tmp-" + pid), y = prefix / "old" / ("y.tmp-" + pid),
                 z = prefix / "old" / ("z.tmp-" + pid);
  // The staging entries of the journal's lines, the last line first.
  auto entry = [&] {
    std::ifstream in(prefix / ".install-journal.json");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines.empty() ? install::json() : install::json::parse(lines.back())["staging"];
  };
  // Written relative to the prefix.
  auto strings = [&](std::initializer_list<fs::path> paths) {
    install::json list = install::json::array();
    for (const auto& p : paths) list.push_back(p.lexically_relative(prefix).string());
    return list;
  };

  install::StagingJournal journal;
  journal.add(x);
  journal.add(z);
  journal.write();
  ASSERT_EQ(entry().size(), 1u);
  EXPECT_EQ(entry()[0]["dirs"], strings({x, z}));
  EXPECT_EQ(entry()[0]["made"], strings({prefix / "new"}));

  // x and z are done with; y is staged twice under one name (a package
  // listed twice), once of which is done.
  journal.drop(x);
  journal.drop(z);
  journal.add(y);
  journal.add(y);
  journal.drop(y);
  journal.write();
  EXPECT_EQ(entry()[0]["dirs"], strings({y}));
  EXPECT_EQ(entry()[0]["made"], strings({}));

  // The process dies with y unpacked and the owner directory made for x
  // left empty: the next run removes both.
  write(y / "file", "partial");
  fs::create_directories(prefix / "new");
  install::take_install_lock();
  EXPECT_FALSE(fs::exists(y));
  EXPECT_FALSE(fs::exists(prefix / "new"));
  EXPECT_TRUE(fs::exists(prefix / "old"));
  EXPECT_FALSE(fs::exists(prefix / ".install-journal.json"));
}
