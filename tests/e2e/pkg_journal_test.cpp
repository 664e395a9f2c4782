// The installer's journal: a skill folder is taken as a package's own only
// while it holds exactly what the package placed, a folder an upgrade
// replaced comes back when the upgrade does not stand (rolled back, or
// killed), a journal that names paths this prefix never makes, or paths
// through a link, changes nothing outside it, a journal that cannot be
// written is named, and whatever ends a run the next locked run settles it
// by the records.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "commands/pkg/install.hpp"
#include "e2e/pkg_e2e.hpp"
#include "e2e/settling.hpp"
#include "support/concurrent.hpp"
#include "support/page_tree.hpp"
#include "util/error.hpp"

using namespace pkge2e;
using namespace settling;
using testsupport::snapshot;

namespace {

std::vector<std::string> hint_codes(const json& envelope) {
  std::vector<std::string> codes;
  for (const auto& h : envelope["hints"]) codes.push_back(h["code"]);
  return codes;
}

// The id of a process that has ended.
std::string dead_pid() {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  return std::to_string(gone);
}

std::uint64_t file_dev(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}
std::uint64_t file_ino(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// A component shipping the skills x and alpha, installed in the same run
// before a package whose script fails (or kills the run): x is the folder at
// stake, alpha one that nobody touches.
struct SkillClaims : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    PackageDef kit = component("acme", "kit", "1.0.0",
                               {TarEntry::file("skills/x/SKILL.md", "package copy"),
                                TarEntry::file("skills/alpha/SKILL.md", "alpha skill")});
    reg.add(kit);
    // Installed after kit (it depends on it).
    PackageDef late = with_files("acme", "late", "1.0.0", {TarEntry::file("install.sh", script)});
    late.scripts = json{{"install", "install.sh"}};
    late.dependencies = json{{"acme/kit", "1.0.0"}};
    reg.add(late);
    reg.serve();
  }

  static fs::path skills_of(const testsupport::Sandbox& at) { return at.home() / ".claude" / "skills"; }

  // The user's own folder x, made once the package's is gone.
  void user_makes_x() const { user_makes_x(sb); }
  static void user_makes_x(const testsupport::Sandbox& at) {
    fs::remove_all(skills_of(at) / "x");
    fs::create_directories(skills_of(at) / "x");
    std::ofstream(skills_of(at) / "x" / "mine.md") << "the user's notes";
  }

  // Installing `what` leaves the user's x alone and delivers alpha.
  void expect_x_left_alone(const std::string& what) const { expect_x_left_alone(sb, what); }
  static void expect_x_left_alone(const testsupport::Sandbox& at, const std::string& what) {
    auto again = at.run({"--json", "pkg", "install", what});
    ASSERT_TRUE(exited(again, 0));
    EXPECT_EQ(hint_codes(again.out_json()), (std::vector<std::string>{"SKILL_COLLISION", "SKILLS_DELIVERED"}));
    EXPECT_EQ(again.out_json()["hints"][0]["message"],
              "skill 'x' already exists and wasn't delivered by acme/kit; left it untouched");
    EXPECT_EQ(read_json(at.prefix() / ".installed.json")["acme/kit"]["delivered_skills"], json::parse(R"(["alpha"])"));
    EXPECT_EQ(slurp(skills_of(at) / "alpha" / "SKILL.md"), "alpha skill");
  }

  std::string script = "exit 1\n";
};

TEST_F(SkillClaims, ARolledBackRunDropsItsClaimsOnTheFoldersItWithdrew) {
  auto failed = pkg_json({"install", "acme/late"});
  ASSERT_TRUE(exited(failed, 1));
  EXPECT_FALSE(fs::exists(skills() / "x")) << "withdrawn by the roll back";
  EXPECT_FALSE(fs::exists(sb.prefix() / ".install-journal.json")) << "and no longer claimed";
  user_makes_x();
  expect_x_left_alone("acme/kit");
  EXPECT_EQ(slurp(skills() / "x" / "mine.md"), "the user's notes");
}

struct KilledSkillClaims : SkillClaims {
  void SetUp() override {
    script = kKillOnce;
    SkillClaims::SetUp();
  }
};

TEST_F(KilledSkillClaims, FoldersPlacedByAKilledRunAreTakenAsItsOwnByTheReRun) {
  fs::create_directories(skills() / "x");
  std::ofstream(skills() / "x" / "SKILL.md") << "the user's own";
  auto killed = pkg_json({"install", "acme/late"});
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  ASSERT_TRUE(fs::exists(skills() / "alpha" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(sb.prefix() / ".installed.json"));

  // alpha is the killed run's own; the user's folder is still a stranger's.
  expect_x_left_alone("acme/late");
  EXPECT_EQ(slurp(skills() / "x" / "SKILL.md"), "the user's own");
  EXPECT_EQ(names_in(sb.prefix() / "acme"), (std::vector<std::string>{"kit", "late"}));
  EXPECT_FALSE(fs::exists(sb.prefix() / ".install-journal.json"));

  // Recorded, so uninstalling withdraws it, and only it.
  ASSERT_TRUE(exited(pkg({"uninstall", "acme/late", "acme/kit"}), 0));
  EXPECT_FALSE(fs::exists(skills() / "alpha"));
  EXPECT_EQ(slurp(skills() / "x" / "SKILL.md"), "the user's own");
}

// The claim of a run killed before it placed the folder, or whose folder
// the user has filled since: a folder that holds anything else is the
// user's.
TEST_F(KilledSkillClaims, AClaimTakesNoFolderThatHoldsAnythingButWhatThePackagePlaced) {
  struct Change {
    std::string what;
    std::function<void(const testsupport::Sandbox&)> make;
  };
  const std::vector<Change> changes = {
      {"made anew", [](const testsupport::Sandbox& at) { user_makes_x(at); }},
      {"added to",
       [](const testsupport::Sandbox& at) { std::ofstream(skills_of(at) / "x" / "mine.md") << "the user's notes"; }},
  };
  // Each in a copy of the sandbox as it starts, side by side.
  each_in_a_copy(changes.size(), [&](testsupport::Sandbox& own, std::size_t i) {
    const Change& c = changes[i];
    SCOPED_TRACE(c.what);
    auto killed = own.run({"--json", "pkg", "install", "acme/late"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    ASSERT_TRUE(fs::exists(skills_of(own) / "x" / "SKILL.md"));
    c.make(own);
    const auto x_before = snapshot(skills_of(own) / "x");
    expect_x_left_alone(own, "acme/kit");
    EXPECT_EQ(snapshot(skills_of(own) / "x"), x_before);
  });
}

// Entries naming paths outside what this prefix makes, or in forms it never
// writes: none is acted on by a command that takes the install lock, they
// are reported once, and the journal no longer holds them afterwards.
TEST_F(PkgEnv, AJournalThatNamesPathsThisPrefixNeverMakesChangesNothing) {
  PackageDef kit = component("acme", "kit", "1.0.0", {TarEntry::file("skills/s/SKILL.md", "skill")});
  reg.add(kit);
  reg.serve();
  // Every case starts from acme/kit installed: installed once here, and
  // copied into each case's own sandbox, where the cases run side by side.
  ASSERT_TRUE(exited(pkg({"install", "acme/kit"}), 0));
  const std::string D = dead_pid();
  auto removal = [](json name, json dir, json aside, json skills = json::array()) {
    return json{{"removals", json::array({json{{"name", name}, {"dir", dir}, {"aside", aside}, {"skills", skills}}})}};
  };
  auto staging = [&](json dirs, json made) {
    return json{{"staging", json::array({json{{"pid", std::stoi(D)}, {"dirs", dirs}, {"made", made}}})}};
  };

  struct Case {
    std::string what;
    json journal;
  };
  // P is the case's prefix, O a directory beside it.
  auto cases = [&](const std::string& P, const std::string& O) -> std::vector<Case> {
    return {
        {"a removal outside", removal("x", O + "/notes", O + "/notes.tmp-rm-1")},
        {"a removal put back outside, for a package the records hold",
         removal("acme/kit", O + "/proj", O + "/proj.tmp-rm-7")},
        {"a set-aside copy beside another directory", removal("x", P + "/acme/kit", O + "/kit.tmp-rm-1")},
        {"a module directory climbing out", removal("x", P + "/../outside/notes", P + "/../outside/notes.tmp-rm-1")},
        {"a skill name climbing out of the skills root",
         removal("x", nullptr, nullptr, {{{"name", "../../outside/notes"}, {"digest", "00"}}})},
        {"skill folders named without what they held", removal("ghost", nullptr, nullptr, {"my-notes"})},
        {"a staging directory outside", staging({O + "/notes.tmp-" + D}, json::array())},
        {"an owner directory it did not make", staging({P + "/acme/kit.tmp-" + D}, {O})},
        {"a staging name of another process", staging({P + "/acme/kit.tmp-1"}, json::array())},
        {"a skill claim climbing out",
         json{{"skills", json::array({json{{"package", "acme/kit"},
                                           {"skill", "../../../outside"},
                                           {"digests", {"00"}},
                                           {"pid", std::stoi(D)}}})}}},
        {"a list that is no list",
         json{{"removals", removal("x", O + "/notes", O + "/notes.tmp-rm-1")["removals"][0]}}},
        {"a journal that is no object", json::array({removal("x", O + "/notes", O + "/notes.tmp-rm-1")})},
    };
  };
  const auto copy_options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  testsupport::for_each_concurrently(cases("", "").size(), [&](std::size_t i) {
    testsupport::Sandbox own;
    own.use_registry(server.url());
    const fs::path outside = own.root() / "outside";
    const fs::path own_skills = own.home() / ".claude" / "skills";
    const Case c = cases(own.prefix().string(), outside.string())[i];
    SCOPED_TRACE(c.what);
    fs::copy(sb.prefix(), own.prefix(), copy_options);
    fs::create_directories(own_skills);
    fs::copy(skills(), own_skills, copy_options);
    for (const std::string& dir :
         std::vector<std::string>{"notes", "notes.tmp-rm-1", "notes.tmp-" + D, "kit.tmp-rm-1", "proj.tmp-rm-7"})
      fs::create_directories(outside / dir);
    std::ofstream(outside / "notes" / "keep.txt") << "outside";
    std::ofstream(outside / "proj.tmp-rm-7" / "keep.txt") << "outside";
    fs::create_directories(own_skills / "my-notes");
    std::ofstream(own_skills / "my-notes" / "mine.md") << "the user's notes";
    const auto outside_before = snapshot(outside);
    std::ofstream(own.prefix() / ".install-journal.json") << c.journal.dump();

    auto r = own.run({"pkg", "uninstall", "acme/kit"});
    ASSERT_TRUE(exited(r, 0));
    EXPECT_EQ(count_of(r.err, "warning: "), 1u) << r.err;
    EXPECT_NE(r.err.find((own.prefix() / ".install-journal.json").string()), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(slurp(own_skills / "my-notes" / "mine.md"), "the user's notes");
    EXPECT_FALSE(fs::exists(own_skills / "s")) << "the package's own skill still goes";
    EXPECT_FALSE(fs::exists(own.prefix() / ".install-journal.json"));
    // Reported once: the next locked command finds nothing to say. The
    // uninstall again, which takes the lock before it finds nothing to
    // remove: no download or unpacking besides.
    auto next = own.run({"--json", "pkg", "uninstall", "acme/kit"});
    ASSERT_TRUE(exited(next, 1));
    EXPECT_EQ(next.err_json()["data"]["error"], "acme/kit is not installed");
    EXPECT_EQ(next.err.find("warning: "), std::string::npos) << next.err;
  });
}

// A removal the journal names for a package never installed, with a folder
// of the user's that holds something else: nothing goes, and the name is
// not reported as removed.
TEST_F(PkgEnv, AJournalledRemovalOfANameNeverInstalledRemovesNothing) {
  reg.serve();
  fs::create_directories(sb.prefix());
  fs::create_directories(skills() / "my-notes");
  std::ofstream(skills() / "my-notes" / "mine.md") << "the user's notes";
  const json skill = {{"name", "my-notes"}, {"digest", std::string(64, '0')}};
  const json journal = {{"removals", json::array({json{
                                         {"name", "ghost"}, {"dir", nullptr}, {"aside", nullptr}, {"skills", {skill}}}})}};
  std::ofstream(sb.prefix() / ".install-journal.json") << journal.dump();
  auto ghost = pkg_json({"uninstall", "ghost"});
  ASSERT_TRUE(exited(ghost, 1));
  EXPECT_EQ(ghost.err_json()["data"]["error"], "ghost is not installed");
  EXPECT_EQ(slurp(skills() / "my-notes" / "mine.md"), "the user's notes");
}

// A claim the journal gives for a folder the package does not ship is not
// honoured: its delivery would remove the folder as one this version
// dropped.
TEST_F(PkgEnv, AClaimOnAFolderThePackageDoesNotShipTakesNothing) {
  PackageDef kit = component("acme", "kit", "1.0.0", {TarEntry::file("skills/s/SKILL.md", "skill")});
  reg.add(kit);
  reg.serve();
  fs::create_directories(skills() / "my-notes");
  std::ofstream(skills() / "my-notes" / "mine.md") << "the user's notes";
  const auto digest = commands::pkg::install::skill_digest(skills() / "my-notes");
  ASSERT_TRUE(digest);
  fs::create_directories(sb.prefix());
  const json claim = {{"package", "acme/kit"}, {"skill", "my-notes"}, {"digests", {*digest}}, {"pid", nullptr}};
  std::ofstream(sb.prefix() / ".install-journal.json") << json{{"skills", json::array({claim})}}.dump();

  auto r = pkg_json({"install", "acme/kit"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(hint_codes(r.out_json()), std::vector<std::string>{"SKILLS_DELIVERED"});
  EXPECT_EQ(slurp(skills() / "my-notes" / "mine.md"), "the user's notes");
  EXPECT_EQ(installed()["acme/kit"]["delivered_skills"], json::parse(R"(["s"])"));
}

// acme/comp 1.0.0 ships the skills x (with notes) and y; 2.0.0 ships only
// x, anew. acme/later, installed after it in the same run, has a script
// that says it runs and then waits: it exits 4 once $HOME/go exists, 0 once
// $HOME/pass does, and ends when the installer is gone (its parent is no
// longer the installer, even when that died before the script started).
struct ReplacedSkills : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    PackageDef v1 = component("acme", "comp", "1.0.0",
                              {TarEntry::file("skills/x/SKILL.md", "x 1.0.0"),
                               TarEntry::file("skills/x/notes.md", "notes of 1.0.0"),
                               TarEntry::file("skills/y/SKILL.md", "y 1.0.0")});
    reg.add(v1);
    PackageDef v2 = component("acme", "comp", "2.0.0", {TarEntry::file("skills/x/SKILL.md", "x 2.0.0")});
    reg.add(v2);
    PackageDef later = with_files(
        "acme", "later", "1.0.0",
        {TarEntry::file("install.sh",
                        "touch \"$HOME/later-running\"\n"
                        "n=0\n"
                        "while [ \"$(cat /proc/$(cut -d' ' -f4 /proc/$$/stat)/comm)\" = varu-wiki ] && [ $n -lt 500 ]; do\n"
                        "  if [ -e \"$HOME/go\" ]; then exit 4; fi\n"
                        "  if [ -e \"$HOME/pass\" ]; then exit 0; fi\n"
                        "  n=$((n + 1)); sleep 0.02\n"
                        "done\n"
                        "exit 4\n")});
    later.scripts = json{{"install", "install.sh"}};
    reg.add(later);
    reg.serve();
    ASSERT_TRUE(exited(pkg({"install", "acme/comp@1.0.0"}), 0));
    before = snapshot(skills());
    ASSERT_EQ(before.count("x/notes.md"), 1u);
    for (const auto& [from, to] : copies()) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // The prefix and the skills directory as 1.0.0's install left them, and
  // where they are kept.
  std::vector<std::pair<fs::path, fs::path>> copies() const {
    return {{sb.prefix(), sb.root() / "prefix-1.0.0"}, {skills(), sb.root() / "skills-1.0.0"}};
  }
  // Back to where 1.0.0's install left things.
  void restore() const {
    for (const auto& [at, kept] : copies()) {
      fs::remove_all(at);
      fs::copy(kept, at, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

  bool later_running() const { return fs::exists(sb.home() / "later-running"); }
  RunResult upgrade_until(const std::function<bool()>& when, int signal) const {
    return sb.run_until({"pkg", "install", "acme/comp@2.0.0", "acme/later"}, when, signal);
  }

  std::map<std::string, std::string> before;
};

// A failing script of a later package, or Ctrl-C while it runs: the
// upgrade is rolled back, and with it the skill folders it replaced (x) or
// dropped (y), each exactly as it was.
TEST_F(ReplacedSkills, ARolledBackUpgradeGivesBackTheSkillFoldersItReplaced) {
  struct Case {
    std::string what;
    int signal;  // 0: the script fails
    int status;
  };
  for (const Case& c : {Case{"the later script exits 4", 0, 1}, Case{"SIGINT during it", SIGINT, 130}}) {
    SCOPED_TRACE(c.what);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer holds a signal until the thread it reached next passes
    // through one of its wrappers; a run waiting on its script passes none.
    if (c.signal != 0) continue;
#endif
    fs::remove(sb.home() / "later-running");
    if (c.signal == 0) std::ofstream(sb.home() / "go") << "";
    else fs::remove(sb.home() / "go");
    auto r = c.signal == 0 ? pkg({"install", "acme/comp@2.0.0", "acme/later"})
                           : upgrade_until([&] { return later_running(); }, c.signal);
    ASSERT_TRUE(exited(r, c.status));
    EXPECT_EQ(snapshot(skills()), before);
    EXPECT_EQ(installed()["acme/comp"]["version"], "1.0.0");
    EXPECT_EQ(installed()["acme/comp"]["delivered_skills"], json::parse(R"(["x","y"])"));
    EXPECT_EQ(slurp(module("acme", "comp") / "README.md"), "# comp 1.0.0\n");
  }
}

// Killed outright while the later script runs (the folders the upgrade
// replaced wait aside meanwhile): the next run that takes the install lock,
// whatever it does, puts them back, and the re-run of the upgrade delivers
// over them.
TEST_F(ReplacedSkills, AKilledUpgradeGivesBackTheSkillFoldersOnTheNextLockedRun) {
  auto killed = upgrade_until([&] { return later_running(); }, SIGKILL);
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  ASSERT_TRUE(exited(pkg({"uninstall", "nothing-here"}), 1));
  EXPECT_EQ(snapshot(skills()), before);
  EXPECT_EQ(installed()["acme/comp"]["version"], "1.0.0");

  std::ofstream(sb.home() / "pass") << "";
  ASSERT_TRUE(exited(pkg({"install", "acme/comp@2.0.0", "acme/later"}), 0));
  EXPECT_EQ(snapshot(skills()), (std::map<std::string, std::string>{{"x", "dir"}, {"x/SKILL.md", "file x 2.0.0"}}));
}

// What a kill leaves after the upgrade saved its records, or just before:
// 2.0.0's folder in place, 1.0.0's set aside by a process that died, and
// the journal's word on both. Whether the set-aside folder comes back is
// for the records to say: it does unless they hold the record that run was
// filing.
TEST_F(ReplacedSkills, AFolderADeadRunSetAsideComesBackUnlessItsRecordsWereSaved) {
  std::ofstream(sb.home() / "pass") << "";
  ASSERT_TRUE(exited(pkg({"install", "acme/comp@2.0.0", "acme/later"}), 0));
  const auto upgraded = snapshot(skills());
  const json record = installed()["acme/comp"];
  const auto placed = commands::pkg::install::skill_digest(skills() / "x");
  ASSERT_TRUE(placed);
  const std::string D = dead_pid();
  for (bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "saved" : "not saved");
    const fs::path aside = skills() / (".x.tmp-old-" + D);
    fs::remove_all(aside);
    fs::copy(sb.root() / "skills-1.0.0" / "x", aside, fs::copy_options::recursive);
    const json entry = {{"package", "acme/comp"},
                        {"skill", "x"},
                        {"pid", std::stoi(D)},
                        {"integrity", record["integrity"]},
                        {"installedAt", saved ? record["installedAt"] : json("2000-01-01T00:00:00.000Z")},
                        {"digest", *commands::pkg::install::skill_digest(aside)}};
    // The folder the dead run placed: its staging folder renamed into place.
    const json claim = {{"package", "acme/comp"},
                        {"skill", "x"},
                        {"digests", {*placed}},
                        {"pid", std::stoi(D)},
                        {"staged", {file_dev(skills() / "x"), file_ino(skills() / "x")}},
                        {"integrity", entry["integrity"]},
                        {"installedAt", entry["installedAt"]}};
    std::ofstream(sb.prefix() / ".install-journal.json")
        << json{{"skills", json::array({claim})}}.dump() << "\n"
        << json{{"asides", json::array({entry})}}.dump() << "\n";

    ASSERT_TRUE(exited(pkg({"uninstall", "nothing-here"}), 1));
    auto want = saved ? upgraded : before;
    want.erase("y");
    want.erase("y/SKILL.md");
    EXPECT_EQ(snapshot(skills()), want);
  }
}

// The journal's reader takes the installer's own rule for module
// directories: no owner or slug begins with ".". So a removal set aside
// beside ".hidden", and staging directories beside ".hidden" and inside
// ".cache" (here a link to a folder outside the prefix) are entries like
// any other bad one: reported, dropped, and never acted on.
TEST_F(PkgEnv, AJournalNamingHiddenOrLinkedPathsActsOnNone) {
  reg.serve();
  const std::string D = dead_pid();
  const fs::path P = sb.prefix();
  const fs::path outside = sb.root() / "outside";
  fs::create_directories(P);
  for (const fs::path& dir : {P / ".hidden", P / ".hidden.tmp-rm-3", P / (".hidden.tmp-" + D), outside / ("x.tmp-" + D)})
    fs::create_directories(dir / "kept");
  fs::create_directory_symlink(outside, P / ".cache");
  const json journal = {
      {"removals",
       json::array({json{{"name", "ghost"},
                         {"dir", (P / ".hidden").string()},
                         {"aside", (P / ".hidden.tmp-rm-3").string()},
                         {"skills", json::array()}}})},
      {"staging", json::array({json{{"pid", std::stoi(D)},
                                    {"dirs", {(P / (".hidden.tmp-" + D)).string(), (P / ".cache" / ("x.tmp-" + D)).string()}},
                                    {"made", json::array()}}})},
  };
  std::ofstream(P / ".install-journal.json") << journal.dump();
  const auto prefix_before = snapshot(P);
  const auto outside_before = snapshot(outside);

  auto r = pkg({"uninstall", "nothing-here"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(count_of(r.err, "warning: "), 1u) << r.err;
  EXPECT_NE(r.err.find("ignored 2 entries of " + (P / ".install-journal.json").string()), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(outside), outside_before);
  auto prefix_after = snapshot(P);
  prefix_after.erase(".install.lock");
  auto prefix_want = prefix_before;
  prefix_want.erase(".install-journal.json");
  EXPECT_EQ(prefix_after, prefix_want);
}

namespace {

// Sets and, when it goes, clears the immutable flag of a directory: nothing
// in it can be made, renamed or removed meanwhile. False when the file
// system or the process's privileges do not allow it.
class Immutable {
 public:
  explicit Immutable(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

}  // namespace

// A journal that cannot be written ends the run before anything is placed,
// with an error that names it as every other write names its file.
TEST_F(TwoPackages, AJournalThatCannotBeWrittenIsNamedInTheError) {
  ASSERT_TRUE(exited(pkg({"install", "acme/one"}), 0));
  const fs::path journal = sb.prefix() / ".install-journal.json";
  struct Case {
    std::string what;
    std::function<std::unique_ptr<Immutable>()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a directory in its place",
       [&] {
         fs::create_directories(journal / "inside");
         return nullptr;
       },
       "Is a directory (os error 21)"},
      {"a prefix that takes no new file", [&] { return std::make_unique<Immutable>(sb.prefix()); },
       "Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(journal);
    auto guard = c.make();
    const auto before = snapshot(sb.prefix());
    if (guard && !guard->set()) {
      std::cout << "[  SKIPPED ] " << c.what << ": the file system or the privileges allow no immutable flag\n";
      continue;
    }
    auto r = pkg_json({"install", "acme/two"});
    guard.reset();
    ASSERT_TRUE(exited(r, 1));
    // After the warning that the journal in its place cannot be read, if any.
    const auto envelope = r.err.find("{\n");
    ASSERT_NE(envelope, std::string::npos) << r.err;
    EXPECT_EQ(json::parse(r.err.substr(envelope))["data"]["error"], "writing .install-journal.json: " + c.reason);
    auto after = snapshot(sb.prefix());
    after.erase(".install.lock");
    auto want = before;
    want.erase(".install.lock");
    EXPECT_EQ(after, want) << "nothing placed, nothing left";
  }
}

// What a journal names is reached from the prefix one directory at a time,
// never through a link, and a skill folder is acted on only where it is
// what the dead run itself placed or set aside (its name with that run's
// id, holding what it recorded): an owner directory that is a link to a
// folder outside, and the user's own folders merely named like a run's, are
// never touched. The entries naming a path through a link are reported.
TEST_F(PkgEnv, AJournalActsThroughNoLinkAndOnNoFolderMerelyNamedLikeARunsOwn) {
  reg.serve();
  const std::string D = dead_pid();
  const fs::path P = sb.prefix();
  const fs::path outside = sb.root() / "outside";
  fs::create_directories(P);
  for (const std::string& dir : {"x.tmp-" + D, std::string("x.tmp-rm-5"), std::string("x")})
    fs::create_directories(outside / dir / "kept");
  fs::create_directory_symlink(outside, P / "lnk");
  // The user's own folders in the skills root.
  for (const std::string& name : {std::string("mine"), ".mine.tmp-old-" + D, ".mine.tmp-" + D, ".mine.tmp-rm-" + D}) {
    fs::create_directories(skills() / name);
    std::ofstream(skills() / name / "notes.md") << "the user's " << name;
  }
  const std::string mine = *commands::pkg::install::skill_digest(skills() / "mine");
  const int pid = std::stoi(D);
  const json journal = {
      {"staging", json::array({json{{"pid", pid}, {"dirs", {(P / "lnk" / ("x.tmp-" + D)).string()}}, {"made", json::array()}}})},
      {"removals",
       json::array({json{{"name", "lnk/x"}, {"dir", (P / "lnk" / "x").string()}, {"aside", (P / "lnk" / "x.tmp-rm-5").string()},
                         {"skills", json::array()}},
                    json{{"name", "ghost"}, {"dir", nullptr}, {"aside", nullptr},
                         {"skills", json::array({json{{"name", "mine"}, {"digest", mine}}})}},
                    json{{"name", "ghost2"}, {"dir", nullptr}, {"aside", nullptr}, {"pid", pid},
                         {"skills", json::array({json{{"name", "mine"}, {"digest", mine}}})}}})},
      {"asides", json::array({json{{"package", "acme/kit"}, {"skill", "mine"}, {"pid", pid}, {"integrity", "sha512-x"},
                                   {"installedAt", "2000-01-01T00:00:00.000Z"}, {"digest", std::string(64, '0')}}})},
      {"skills", json::array({json{{"package", "acme/kit"}, {"skill", "mine"}, {"digests", {mine}}, {"pid", pid},
                                   {"integrity", "sha512-x"}, {"installedAt", "2000-01-01T00:00:00.000Z"}}})},
  };
  std::ofstream(P / ".install-journal.json") << journal.dump();
  const auto outside_before = snapshot(outside);
  const auto skills_before = snapshot(skills());

  for (const char* name : {"ghost", "ghost2"}) {
    auto r = pkg({"uninstall", name});
    ASSERT_TRUE(exited(r, 1));
    EXPECT_NE(r.err.find(std::string(name) + " is not installed"), std::string::npos) << r.err;
    if (std::string(name) == "ghost") {
      EXPECT_NE(r.err.find("warning: ignored 2 entries of " + (P / ".install-journal.json").string()), std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(snapshot(outside), outside_before);
  EXPECT_EQ(snapshot(skills()), skills_before);
  EXPECT_FALSE(fs::exists(P / ".install-journal.json"));
}

// The single pretty document earlier versions wrote, followed by anything
// else: the journal is reported as one that could not be read whole, and
// what its document names (a dead run's staging directory) is still
// settled.
TEST_F(PkgEnv, AnOldJournalFollowedByJunkIsReportedAndWhatCanBeReadIsSettled) {
  reg.serve();
  const std::string D = dead_pid();
  const fs::path P = sb.prefix();
  const fs::path staged = P / "acme" / ("kit.tmp-" + D);
  fs::create_directories(staged / "tree");
  const json doc = {{"staging", json::array({json{{"pid", std::stoi(D)}, {"dirs", {staged.string()}}, {"made", json::array()}}})}};
  std::ofstream(P / ".install-journal.json") << doc.dump(2) << "\n{\"staging\": [junk\n";

  auto r = pkg({"uninstall", "nothing-here"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_NE(r.err.find("warning: the install journal cannot be read whole (failed to parse " +
                       (P / ".install-journal.json").string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("name a path this install prefix does not make"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(P / ".install-journal.json"));
  auto again = pkg({"uninstall", "nothing-here"});
  EXPECT_EQ(again.err.find("warning:"), std::string::npos) << again.err;
}

// ---- whatever ends a run, the next locked run settles it ----
//
// Whatever ends a run, the next run that takes the install lock settles it
// by the records, whatever that run was asked to do: a package whose new
// record was saved keeps its new files, any other gets its old ones back,
// and what the dead run placed that no record names is withdrawn. Once the
// records are committed the run stands: a lockfile that cannot be written
// keeps the packages, and memory gone for good still prints the result.

// Killed while a later package's script runs, after the upgrade of a
// component placed its files and skill folders (x replaced, y dropped, z
// new): each kind of locked run that comes next leaves everything as it
// was before the upgrade, and the same command again as it would have left
// it uninterrupted. No journal, no staging or set-aside name is left.
TEST_F(Settling, AKilledUpgradeOfAComponentIsSettledByWhicheverLockedRunComesNext) {
  Outcome upgraded = before;
  upgraded.versions["acme/comp"] = "2.0.0";
  upgraded.versions["acme/later"] = "1.0.0";
  upgraded.skills = skills_holding({{"x", "x 2.0.0"}, {"z", "z 2.0.0"}});

  struct Next {
    std::string what;
    std::vector<std::string> args;
    int status;
    bool upgrades;  // ends as the uninterrupted upgrade
  };
  const std::vector<Next> nexts = {
      {"the same command", {"pkg", "install", "acme/comp@2.0.0", "acme/later"}, 0, true},
      {"an install of another package", {"pkg", "install", "acme/third"}, 0, false},
      {"an update of another package", {"pkg", "update", "acme/other"}, 0, false},
      {"an uninstall of another package", {"pkg", "uninstall", "acme/other"}, 0, false},
      {"an uninstall of a name never installed", {"pkg", "uninstall", "nothing-here"}, 1, false},
      {"ci", {"pkg", "ci"}, 0, false},
  };
  // Each killed in a copy of its own: the journal names the prefix's paths,
  // and its directories by their identity.
  each_in_a_copy(nexts.size(), [&](testsupport::Sandbox& own, std::size_t i) {
    const Next& n = nexts[i];
    SCOPED_TRACE(n.what);
    auto killed = own.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    ASSERT_TRUE(fs::exists(own.home() / ".claude" / "skills" / "z")) << "killed before the skills were placed";
    ASSERT_TRUE(exited(own.run(n.args), n.status));
    Outcome got = outcome_of(own);
    // What the next run itself changed, besides settling.
    got.drop("acme/third").drop("acme/other");
    Outcome want = n.upgrades ? upgraded : before;
    want.drop("acme/other");
    if (n.upgrades) {
      EXPECT_EQ(got.versions, want.versions);
      EXPECT_EQ(got.skills, want.skills) << describe(got);
      EXPECT_EQ(slurp(own.prefix() / "acme" / "comp" / "README.md"), "# comp 2.0.0\n");
      EXPECT_TRUE(got.left.empty()) << describe(got);
    } else {
      EXPECT_EQ(got, want) << describe(got);
      EXPECT_EQ(slurp(own.prefix() / "acme" / "comp" / "README.md"), "# comp 1.0.0\n");
    }
  });
}

// A journal the system cannot read (here: one this user may not read)
// still holds what a dead run did: the locked run ends naming it, before it
// changes anything, and once it can be read the next locked run settles it.
TEST_F(Settling, AJournalThatCannotBeReadEndsTheRunAndIsKept) {
  auto killed = sb.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  if (!sb.run_as_other_user(1024)) GTEST_SKIP() << "needs root, to run the program as another user";
  const fs::path journal = sb.prefix() / ".install-journal.json";
  const std::string written = slurp(journal);
  const Outcome left = outcome_of(sb);
  fs::permissions(journal, fs::perms::none);
  auto next = sb.run({"pkg", "uninstall", "acme/other"});
  EXPECT_TRUE(exited(next, 1));
  EXPECT_NE(next.err.find("the install journal cannot be read: " + journal.string() + ": " +
                          zido::os_error_text(EACCES)),
            std::string::npos)
      << next.err;
  std::error_code gone;
  fs::permissions(journal, fs::perms(0644), gone);
  ASSERT_FALSE(gone) << "the journal was removed";
  EXPECT_EQ(slurp(journal), written);
  EXPECT_EQ(outcome_of(sb), left) << describe(outcome_of(sb));
  ASSERT_TRUE(exited(sb.run({"pkg", "uninstall", "nothing-here"}), 1));
  EXPECT_EQ(outcome_of(sb), before) << describe(outcome_of(sb));
}

// A new journal's name that the prefix cannot make durable (its fsync
// fails) leaves the first line as unsure as a failed write of it: the step
// it announces is not taken, and nothing changes.
TEST_F(Settling, AJournalWhoseNameCannotBeMadeDurableChangesNothing) {
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitized build cannot take a preloaded library";
  testsupport::Sandbox own;
  own.copy_from(sb);
  for (const auto& [k, v] : testsupport::io_fail_preload()) own.env[k] = v;
  // The first sync is the line's own, the second the prefix's.
  own.env["VARU_FAIL_IO_KIND"] = "sync";
  own.env["VARU_FAIL_IO_AT"] = "2";
  own.env["VARU_FAIL_IO_MARK"] = (own.root() / "mark").string();
  auto r = own.run({"pkg", "uninstall", "acme/comp"});
  EXPECT_EQ(slurp(own.root() / "mark").rfind("sync fsync " + own.prefix().string() + "\n", 0), 0u)
      << slurp(own.root() / "mark");
  EXPECT_TRUE(exited(r, 1));
  EXPECT_NE(r.err.find("writing .install-journal.json: " + zido::os_error_text(EIO)), std::string::npos) << r.err;
  EXPECT_EQ(outcome_of(own), before) << describe(outcome_of(own));
}

// A look that fails (a folder of the prefix that this user may not search)
// says nothing of what a dead run left there: the locked run ends with that
// error and leaves the journal as it was; once the folder may be searched
// again, the next locked run settles it as ever.
TEST_F(Settling, AStepThatCannotBeLookedAtStaysInTheJournal) {
  auto killed = sb.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  if (!sb.run_as_other_user(1024)) GTEST_SKIP() << "needs root, to run the program as another user";
  const fs::path journal = sb.prefix() / ".install-journal.json";
  const std::string written = slurp(journal);
  const fs::path owner = sb.prefix() / "acme";
  fs::permissions(owner, fs::perms(0644));
  auto next = sb.run({"pkg", "uninstall", "nothing-here"});
  fs::permissions(owner, fs::perms(0755));
  EXPECT_TRUE(exited(next, 1));
  // The latest step first: acme/later's.
  EXPECT_NE(next.err.find("settling " + (owner / "later").string() + ": looking at later: " +
                          zido::os_error_text(EACCES)),
            std::string::npos)
      << next.err;
  EXPECT_EQ(slurp(journal), written);
  ASSERT_TRUE(exited(sb.run({"pkg", "uninstall", "nothing-here"}), 1));
  EXPECT_EQ(outcome_of(sb), before) << describe(outcome_of(sb));
}

// A folder set aside whose contents cannot be hashed (the user put a link
// in the folder the package delivered) is told by its identity: a killed
// upgrade's next locked run puts it back as the user left it.
TEST_F(Settling, AFolderSetAsideThatCannotBeHashedIsPutBackByItsIdentity) {
  const fs::path x = sb.home() / ".claude" / "skills" / "x";
  fs::create_symlink("SKILL.md", x / "mine");
  const Outcome linked = outcome_of(sb);
  auto killed = sb.run({"pkg", "install", "acme/comp@2.0.0", "acme/later"});
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  ASSERT_TRUE(fs::exists(sb.home() / ".claude" / "skills" / "z")) << "killed before the skills were placed";
  auto next = sb.run({"pkg", "uninstall", "nothing-here"});
  ASSERT_TRUE(exited(next, 1));
  EXPECT_EQ(next.err.find("warning:"), std::string::npos) << next.err;
  EXPECT_EQ(outcome_of(sb), linked) << describe(outcome_of(sb));
  EXPECT_EQ(fs::read_symlink(x / "mine"), "SKILL.md");
}

// A skills folder that is a link to the real one (as a dotfile manager
// makes it) is the same folder to the journal: an uninstall removes the
// folders it delivered by their identity, one that cannot be hashed too.
TEST_F(Settling, ASkillsFolderReachedThroughALinkIsJudgedByIdentity) {
  const fs::path skills = sb.home() / ".claude" / "skills", real = sb.home() / ".claude" / "skills-real";
  fs::rename(skills, real);
  fs::create_directory_symlink("skills-real", skills);
  fs::create_symlink("SKILL.md", real / "x" / "mine");
  ASSERT_TRUE(exited(sb.run({"pkg", "uninstall", "acme/comp"}), 0));
  EXPECT_EQ(names_in(real), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(sb.prefix() / ".install-journal.json"));
}

// The rename that puts .lock.json in place fails once the records are
// saved: the run ends with that error, but the packages the saved records
// name stay placed, and the lockfile waits, journalled, for the next locked
// run to put it in place.
TEST_F(Settling, ALockfileThatCannotBeRenamedKeepsWhatTheSavedRecordsName) {
  const std::vector<std::string> args = {"--json", "pkg", "install", "acme/comp@2.0.0", "acme/third"};
  // Every rename from the lockfile's on fails (a disk that fails from
  // then on): found by where the first failed rename lands.
  std::unique_ptr<testsupport::Sandbox> box;
  RunResult r;
  for (int n = 1; n < 64 && !box; ++n) {
    auto b = std::make_unique<testsupport::Sandbox>();
    b->copy_from(sb);
    for (const auto& [k, v] : testsupport::io_fail_preload()) b->env[k] = v;
    b->env["VARU_FAIL_IO_KIND"] = "rename";
    b->env["VARU_FAIL_IO_AT"] = std::to_string(n);
    b->env["VARU_FAIL_IO_ON"] = "1";
    b->env["VARU_FAIL_IO_MARK"] = (b->root() / "mark").string();
    r = b->run(args);
    if (slurp(b->root() / "mark").ends_with("-> " + (b->prefix() / ".lock.json").string() + "\n")) box = std::move(b);
  }
  ASSERT_TRUE(box) << "no rename put the lockfile in place";
  testsupport::Sandbox& own = *box;
  ASSERT_TRUE(exited(r, 1));
  EXPECT_NE(r.err.find("writing .lock.json: Input/output error"), std::string::npos) << r.err;
  const Outcome got = outcome_of(own);
  EXPECT_EQ(got.versions, (std::map<std::string, std::string>{
                              {"acme/comp", "2.0.0"}, {"acme/other", "1.0.0"}, {"acme/third", "1.0.0"}}));
  EXPECT_EQ(slurp(own.prefix() / "acme" / "comp" / "README.md"), "# comp 2.0.0\n");
  EXPECT_EQ(slurp(own.prefix() / "acme" / "third" / "README.md"), "# third 1.0.0\n");
  EXPECT_EQ(slurp(own.home() / ".claude" / "skills" / "z" / "SKILL.md"), "z 2.0.0");
  // The journal, and the lockfile it waits to put in place.
  ASSERT_EQ(got.left.size(), 2u) << describe(got);
  EXPECT_EQ(got.left[0].rfind("prefix/..lock.json.varu-wiki-", 0), 0u) << got.left[0];
  EXPECT_EQ(got.left[1], "prefix/.install-journal.json");
  EXPECT_EQ(read_json(own.prefix() / ".lock.json")["packages"]["acme/comp"]["version"], "1.0.0");

  own.env.erase("LD_PRELOAD");
  ASSERT_TRUE(exited(own.run({"pkg", "uninstall", "nothing-here"}), 1));
  EXPECT_EQ(read_json(own.prefix() / ".lock.json")["packages"]["acme/comp"]["version"], "2.0.0");
  EXPECT_EQ(read_json(own.prefix() / ".lock.json")["packages"]["acme/third"]["version"], "1.0.0");
  // And the folder 2.0.0 dropped, which the failing disk kept, goes.
  const Outcome settled = outcome_of(own);
  EXPECT_EQ(settled.versions, got.versions);
  EXPECT_EQ(settled.skills, skills_holding({{"x", "x 2.0.0"}, {"z", "z 2.0.0"}})) << describe(settled);
  EXPECT_TRUE(settled.left.empty()) << describe(settled);
  for (const auto& name : names_in(own.prefix())) EXPECT_EQ(name.find("varu-wiki-"), std::string::npos) << name;
}

// Memory gone for good from the first allocation after the records are
// committed (found by halving: before it the run is taken back, from it on
// it stands): the run still ends in success and prints its one result, an
// install's as an uninstall's; what it could not tidy, the next locked run
// does, changing nothing else.
TEST_F(Settling, MemoryGoneOnceTheRecordsAreCommittedStillEndsInSuccess) {
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitized build cannot take a preloaded library";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string result;  // how the result on standard output begins
  };
  const std::vector<Case> cases = {
      {"install", {"--json", "pkg", "install", "acme/comp@2.0.0", "acme/third"}, "{\n  \"status\": \"ok\""},
      {"uninstall", {"--json", "pkg", "uninstall", "acme/comp", "acme/other"}, "{\n  \"status\": \"ok\""},
  };
  testsupport::for_each_concurrently(cases.size(), [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    auto fresh = [&] {
      auto b = std::make_unique<testsupport::Sandbox>();
      b->copy_from(sb);
      b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
      return b;
    };
    auto ref = fresh();
    ref->env["VARU_FAIL_ALLOC_COUNT"] = (ref->root() / "count").string();
    ASSERT_TRUE(exited(ref->run(c.args), 0));
    const Outcome done = outcome_of(*ref);
    std::size_t lo = 1, hi = std::stoul(slurp(ref->root() / "count")) + 1;
    // The smallest N whose run's records are committed.
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      auto b = fresh();
      b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(mid);
      b->env["VARU_FAIL_ALLOC_ON"] = "1";
      b->run(c.args);
      Outcome got = outcome_of(*b);
      got.left.clear();
      Outcome want = done;
      want.left.clear();
      if (got == want) hi = mid;
      else lo = mid + 1;
    }
    // The count moves a little from run to run (the look-ahead's and the
    // resolver's threads): the first run from there on whose records are
    // committed is the one judged.
    for (std::size_t n = lo; n < lo + 256; ++n) {
      auto b = fresh();
      b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
      b->env["VARU_FAIL_ALLOC_ON"] = "1";
      b->env["VARU_FAIL_ALLOC_TRACE"] = (b->root() / "trace").string();
      const RunResult r = b->run(c.args);
      Outcome got = outcome_of(*b);
      got.left.clear();
      Outcome want = done;
      want.left.clear();
      if (got != want) continue;
      EXPECT_TRUE(exited(r, 0)) << "with every allocation from " << n << " on failing; the first:\n"
                                << slurp(b->root() / "trace");
      EXPECT_EQ(r.out.rfind(c.result, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
      b->env.erase("LD_PRELOAD");
      ASSERT_TRUE(exited(b->run({"pkg", "uninstall", "nothing-here"}), 1));
      EXPECT_EQ(outcome_of(*b), done) << describe(outcome_of(*b));
      return;
    }
    ADD_FAILURE() << "no run from allocation " << lo << " on had its records committed";
  });
}
