// The installer's journal: a skill folder is taken as a package's own only
// while it holds exactly what the package placed, and a journal that names
// paths this prefix never makes changes nothing outside it.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "commands/pkg/install.hpp"
#include "e2e/pkg_e2e.hpp"
#include "support/concurrent.hpp"
#include "support/page_tree.hpp"

using namespace pkge2e;
using testsupport::snapshot;

namespace {

// An install script that kills the installer the first time it runs, and
// ends only once it has died (the script is handed to another parent).
const std::string kKillOnce =
    "if [ ! -e \"$HOME/killed-once\" ]; then touch \"$HOME/killed-once\"; kill -9 $PPID;\n"
    "  while [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$PPID\" ]; do :; done; fi\n";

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
    PackageDef kit = with_files("acme", "kit", "1.0.0",
                                {TarEntry::file("skills/x/SKILL.md", "package copy"),
                                 TarEntry::file("skills/alpha/SKILL.md", "alpha skill")});
    kit.type = "component";
    reg.add(kit);
    // Installed after kit (it depends on it).
    PackageDef late = with_files("acme", "late", "1.0.0", {TarEntry::file("install.sh", script)});
    late.scripts = json{{"install", "install.sh"}};
    late.dependencies = json{{"acme/kit", "1.0.0"}};
    reg.add(late);
    reg.serve();
  }

  // The user's own folder x, made once the package's is gone.
  void user_makes_x() const {
    fs::remove_all(skills() / "x");
    fs::create_directories(skills() / "x");
    std::ofstream(skills() / "x" / "mine.md") << "the user's notes";
  }

  // Installing `what` leaves the user's x alone and delivers alpha.
  void expect_x_left_alone(const std::string& what) const {
    auto again = pkg_json({"install", what});
    ASSERT_TRUE(exited(again, 0));
    EXPECT_EQ(hint_codes(again.out_json()), (std::vector<std::string>{"SKILL_COLLISION", "SKILLS_DELIVERED"}));
    EXPECT_EQ(again.out_json()["hints"][0]["message"],
              "skill 'x' already exists and wasn't delivered by acme/kit; left it untouched");
    EXPECT_EQ(installed()["acme/kit"]["delivered_skills"], json::parse(R"(["alpha"])"));
    EXPECT_EQ(slurp(skills() / "alpha" / "SKILL.md"), "alpha skill");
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
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"made anew", [&] { user_makes_x(); }},
      {"added to", [&] { std::ofstream(skills() / "x" / "mine.md") << "the user's notes"; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sb.prefix());
    fs::remove_all(skills());
    fs::remove(sb.home() / "killed-once");
    auto killed = pkg_json({"install", "acme/late"});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
    ASSERT_TRUE(fs::exists(skills() / "x" / "SKILL.md"));
    c.make();
    const auto x_before = snapshot(skills() / "x");
    expect_x_left_alone("acme/kit");
    EXPECT_EQ(snapshot(skills() / "x"), x_before);
  }
}

// Entries naming paths outside what this prefix makes, or in forms it never
// writes: none is acted on by a command that takes the install lock, they
// are reported once, and the journal no longer holds them afterwards.
TEST_F(PkgEnv, AJournalThatNamesPathsThisPrefixNeverMakesChangesNothing) {
  PackageDef kit = with_files("acme", "kit", "1.0.0", {TarEntry::file("skills/s/SKILL.md", "skill")});
  kit.type = "component";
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
        {"a relative module directory", removal("x", "notes", "notes.tmp-rm-1")},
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
    // Reported once: the next locked command finds nothing to say.
    auto next = own.run({"pkg", "install", "acme/kit"});
    ASSERT_TRUE(exited(next, 0));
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
  PackageDef kit = with_files("acme", "kit", "1.0.0", {TarEntry::file("skills/s/SKILL.md", "skill")});
  kit.type = "component";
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
