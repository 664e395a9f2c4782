// In-process tests of the dispatcher's own commands: the pure rules (token
// masking, login lookup, version choice, names) and the pieces that touch
// the disk or a host other than the registry (binary replacement, skill
// downloads against the fake registry on 127.0.0.1).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/auth.hpp"
#include "commands/breadcrumb.hpp"
#include "commands/secret.hpp"
#include "commands/self_update.hpp"
#include "commands/skills.hpp"
#include "commands/system.hpp"
#include "core/lint/lint.hpp"
#include "support/env.hpp"
#include "support/fake_registry.hpp"
#include "support/run.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::Reply;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// A file that cannot be opened reads as empty, so a missing file appears as a text mismatch
// instead of an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default mode includes the execute bit, which the fake `gh` script needs. The temporary
// stream closes at the end of its own statement, so the content is written out before the mode
// changes and before a script is run.
void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

}  // namespace

TEST(AuthMask, ShowsEndsOfLongTokensAndOnlyTheLengthOfShortOnes) {
  struct Case {
    std::string token, shown;
  };
  // The border lies between 8 and 9 bytes. Up to 8, the result is one star per byte; from 9 on, it
  // is the first 4 and last 4 bytes around an ellipsis. With 8 bytes the two ends would together
  // show the whole token.
  const std::vector<Case> cases = {
      {"abcd0123456789012345678901234567890wxyz", "abcd\u2026wxyz"},
      {"abcd5wxyz", "abcd\u2026wxyz"},  // 9 bytes: only the middle byte is hidden
      {"12345678", "********"},
      {"x", "*"},
      {"", ""},
      {"ab\u00e9cd", "******"},  // counted in bytes: 6
  };
  for (const Case& c : cases) EXPECT_EQ(commands::auth::mask(c.token), c.shown) << c.token;
}

TEST(AuthMask, NeverSplitsACharacter) {
  // The cut after byte 4 and before the last 4 bytes both fall inside "é".
  std::string shown = commands::auth::mask("abc\u00e9defgh\u00e9xyz");
  // Each end gives up its half character instead of widening to take it in: the head shrinks from
  // 4 bytes to "abc", the tail from 4 to "xyz".
  EXPECT_EQ(shown, "abc\u2026xyz");
  // Four bytes would be one euro sign and a third of the next, so each end shrinks to the 3 bytes
  // of a single sign.
  shown = commands::auth::mask("\u20ac\u20ac\u20ac\u20ac");  // 12 bytes of 3-byte characters
  EXPECT_EQ(shown, "\u20ac\u2026\u20ac");
}

TEST(WhoamiLogin, FirstExistingKeyDecides) {
  struct Case {
    json account;
    std::optional<std::string> login;
  };
  // A "user" object is searched in place of the top level, so "Ann" beats the outer username. The
  // first key present settles the answer even when its value is unusable: username 7 gives no
  // login, although a good name follows it. A "user" that is no object is passed over, and the
  // top-level keys are read.
  const std::vector<Case> cases = {
      {json{{"user", {{"name", "Ann"}}}, {"username", "top"}}, "Ann"},
      {json{{"user", {{"username", 7}, {"name", "Ann"}}}}, std::nullopt},
      {json{{"user", {{"handle", "h"}}}}, "h"},
      {json{{"user", "not an object"}, {"username", "u"}}, "u"},
      {json{{"name", "n"}}, "n"},
      {json{{"name", nullptr}, {"username", "u"}}, "u"},  // username is looked at before name
      {json{{"id", 1}}, std::nullopt},
      {json::array({"x"}), std::nullopt},
  };
  // The account is dumped into the failure message because the rows carry no names.
  for (const Case& c : cases) EXPECT_EQ(commands::system::login_name(c.account), c.login) << c.account.dump();
}

TEST(WatchState, FirstFlagWins) {
  using commands::system::watch_state;
  // With several flags set, the order is all, ignore, participating. With none set the result is
  // empty, not a default state.
  EXPECT_EQ(watch_state(true, true, true), "all");
  EXPECT_EQ(watch_state(false, true, true), "ignore");
  EXPECT_EQ(watch_state(false, false, true), "participating");
  EXPECT_EQ(watch_state(false, false, false), std::nullopt);
}

TEST(SecretValue, OnlyTrailingLineEndingsAreRemoved) {
  using commands::secret::trim_line_endings;
  // The whole run of CR and LF at the end goes, in whatever order the two appear.
  EXPECT_EQ(trim_line_endings("v\r\n\n"), "v");
  // Blanks and tabs may belong to the secret, so the trailing tab survives although the newline
  // after it is cut.
  EXPECT_EQ(trim_line_endings("  v \t\n"), "  v \t");
  EXPECT_EQ(trim_line_endings("a\nb\n"), "a\nb");
  EXPECT_EQ(trim_line_endings("\n\r"), "");
}

TEST(BreadcrumbPendingHint, FollowsTheAnswer) {
  using commands::breadcrumb::pending_hint;
  // Only the JSON boolean true counts as pending. The text "true" does not, and an answer that is
  // no object gives no hint instead of throwing.
  EXPECT_FALSE(pending_hint(json{{"pending", "true"}}));
  EXPECT_FALSE(pending_hint(json{{"pending", false}}));
  EXPECT_FALSE(pending_hint(json::array()));

  // canApprove must be a real boolean too. "yes" is treated as not allowed, so the hint tells the
  // user to wait and offers no command to run.
  auto other = pending_hint(json{{"pending", true}, {"canApprove", "yes"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->level, hints::HintLevel::Warn);
  EXPECT_EQ(other->code, "BREADCRUMB_PENDING");
  EXPECT_EQ(other->action,
            "it stays pending until the page owner or their org approves it (they run: varu-wiki breadcrumb approve "
            "<id>)");
  EXPECT_FALSE(other->cmd);

  // The command comes from the answer's approveCmd and appears twice: inside the sentence for
  // people and alone in `cmd` for programs.
  auto own = pending_hint(json{{"pending", true}, {"canApprove", true}, {"approveCmd", "varu-wiki breadcrumb approve 7"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->action, "you own/co-own the target page, so you can approve it yourself: varu-wiki breadcrumb approve 7");
  EXPECT_EQ(own->cmd, "varu-wiki breadcrumb approve 7");
}

TEST(SelfUpdateVersions, ReleaseVersionReadsOnlyTextVersions) {
  using commands::self_update::release_version;
  // The version must be a text under "version". A number or null is not converted, "tag" is no
  // substitute, and a bare JSON string is not taken as the version itself.
  EXPECT_EQ(release_version(json{{"version", "1.4.2"}, {"tag", "x"}}), "1.4.2");
  EXPECT_FALSE(release_version(json{{"version", 142}}));
  EXPECT_FALSE(release_version(json{{"version", nullptr}}));
  EXPECT_FALSE(release_version(json{{"tag", "v1"}}));
  EXPECT_FALSE(release_version(json("1.4.2")));
}

TEST(SelfUpdateVersions, HighestByPrecedenceLaterOfEqualWins) {
  using commands::self_update::highest_version;
  // Wraps the entries in the {"releases": [...]} shape that highest_version reads.
  auto list = [](std::vector<json> items) { return json{{"releases", items}}; };
  // The parts compare as numbers. Compared as text, "1.0.9" would win over "1.0.50".
  EXPECT_EQ(highest_version(list({{{"version", "1.0.9"}}, {{"version", "1.0.50"}}, {{"version", "1.0.48"}}})), "1.0.50");
  // Build metadata after "+" has no weight in semantic versioning, so these two tie and the later
  // entry is taken.
  EXPECT_EQ(highest_version(list({{{"version", "2.0.0+a"}}, {{"version", "2.0.0+b"}}, {{"version", "1.0.0"}}})),
            "2.0.0+b");
  // A pre-release ranks below the release with the same numbers.
  EXPECT_EQ(highest_version(list({{{"version", "1.0.0-rc.1"}}, {{"version", "1.0.0"}}})), "1.0.0");
  // An entry without a version, or one that is no object, is skipped; when nothing usable remains
  // there is no result.
  EXPECT_FALSE(highest_version(list({{{"tag", "v1"}}, json(3)})));
  EXPECT_FALSE(highest_version(json{{"releases", "none"}}));
  EXPECT_FALSE(highest_version(json::object()));
}

TEST(SelfUpdateReplacement, SiblingTakesTheNewExtension) {
  using commands::self_update::replacement_path;
  // The new extension replaces an existing one, so a program with and without ".bin" shares the
  // same sibling name.
  EXPECT_EQ(replacement_path("/opt/bin/varu-wiki"), fs::path("/opt/bin/varu-wiki.new"));
  EXPECT_EQ(replacement_path("/opt/bin/varu-wiki.bin"), fs::path("/opt/bin/varu-wiki.new"));
  // Never the executable itself: clearing the sibling would delete it first.
  EXPECT_EQ(replacement_path("/opt/bin/varu-wiki.new"), fs::path("/opt/bin/varu-wiki.new.new"));
}

TEST(SelfUpdateReplacement, WritesExecutableAndLeavesNoSibling) {
  TempDir dir;
  fs::path exe = dir / "varu-wiki";
  // The old binary starts without an execute bit, so the mode checked at the end cannot be left
  // over from it.
  write(exe, "old", fs::perms::owner_read | fs::perms::owner_write);
  // A leftover link under the sibling's name must be replaced, not written through.
  fs::path victim = dir / "victim";
  // The link created next points here. Writing through it would overwrite this text, which the
  // last check would notice.
  write(victim, "keep me");
  fs::create_symlink(victim, dir / "varu-wiki.new");

  ::mode_t old_mask = ::umask(077);
  // Under umask 077 a file created with mode 0755 ends up as 0700. The 0755 expected below
  // therefore requires the mode to be set explicitly after creation.
  commands::self_update::install_binary("new build", dir / "varu-wiki.new", exe);
  ::umask(old_mask);

  EXPECT_EQ(slurp(exe), "new build");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // symlink_status looks at the name itself and does not follow a link, so even a dangling link
  // would count as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "varu-wiki.new")));
  EXPECT_EQ(slurp(victim), "keep me");
}

TEST(SelfUpdateReplacement, FailedRenameLeavesTheExecutable) {
  TempDir dir;
  // The sibling goes into `dir`, which exists, so it can be written. The rename is the step that
  // fails, because the target's directory was not created.
  fs::path exe = dir / "missing-dir" / "varu-wiki";
  try {
    commands::self_update::install_binary("new", dir / "varu-wiki.new", exe);
    FAIL() << "rename into a missing directory succeeded";
  } catch (const zido::Error& e) {
    // Just the outermost text is compared, since the cause below it comes from the operating
    // system.
    EXPECT_EQ(e.outer(), "replacing " + exe.string());
  }
}

TEST(SkillsNames, ResolvesAgainstTheKnownTable) {
  using commands::skills::resolve_names;
  // No names means every known skill, in the order of the table.
  EXPECT_EQ(resolve_names({}), (std::vector<std::string>{"varu-wiki-cli", "publishing", "installing"}));
  // Repeated names are passed through as given, not merged.
  EXPECT_EQ(resolve_names({"publishing", "publishing"}), (std::vector<std::string>{"publishing", "publishing"}));
  // Both lists give the same message: the first unknown name is reported, so "other" is not
  // mentioned.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"installing", "nope", "other"}, std::vector<std::string>{"nope"}}) {
    try {
      resolve_names(names);
      FAIL();
    } catch (const zido::Error& e) {
      EXPECT_EQ(e.display(), "unknown skill 'nope'. Available: varu-wiki-cli, publishing, installing");
    }
  }
  EXPECT_THROW(resolve_names({"Publishing"}), zido::Error);
}

// The checkout carries the text of every skill that `skills install` knows,
// and each loads under a strict YAML reader with its own name.
TEST(SkillsSource, TheCheckoutShipsEveryKnownSkill) {
  const fs::path checkout = testsupport::source_dir();
  for (const char* name : commands::skills::KNOWN_SKILLS) {
    SCOPED_TRACE(name);
    const fs::path file = checkout / "skills" / name / "SKILL.md";
    // Checked before reading, because slurp would turn a missing file into empty text and hide the
    // real cause.
    ASSERT_TRUE(fs::is_regular_file(file));
    std::optional<core::lint::FmReport> fm = core::lint::analyze_frontmatter(slurp(file));
    ASSERT_TRUE(fm.has_value());
    EXPECT_TRUE(fm->strict);
    // The name in the front matter must equal the directory name, which is how the skill is looked
    // up here.
    EXPECT_EQ(fm->name, std::optional<std::string>(name));
    EXPECT_TRUE(fm->description.has_value());
  }
}

TEST(SkillsDir, FollowsHomeAndCountsAnyEntryAsInstalled) {
  TempDir home;
  ScopedEnv env;
  // Must come before the calls below, which derive their paths from HOME.
  env.set("HOME", home.path().string());
  EXPECT_EQ(commands::skills::skills_dir(), home / ".claude/skills/varu-wiki-cli");
  EXPECT_FALSE(commands::skills::is_installed("publishing"));
  // SKILL.md is made as a directory on purpose: is_installed asks whether the entry exists, not
  // whether it is a readable file.
  fs::create_directories(home / ".claude/skills/varu-wiki-cli/publishing/SKILL.md");  // a directory
  EXPECT_TRUE(commands::skills::is_installed("publishing"));
  json rows = commands::skills::skill_entries({"varu-wiki-cli", "publishing"});
  // The directory varu-wiki-cli exists by now, as the parent of publishing, yet the skill of that
  // name is reported as not installed: the shared parent does not count for it.
  EXPECT_EQ(rows, json::parse(R"([{"name":"varu-wiki-cli","installed":false},{"name":"publishing","installed":true}])"));
}

TEST(SkillsRemote, ContentsAddressOfTheClientsOwnRepository) {
  // The host is the build setting; the path shape is fixed.
  EXPECT_EQ(commands::skills::remote_base(),
            std::string(VARU_SKILLS_REMOTE_BASE) + "/repos/varu/varu-zido/contents/skills");
}

// The remote source is reached through fetch_remote_skill with an explicit
// base, so these tests point it at the fake registry on 127.0.0.1 instead of
// the code host that the build setting names. `gh` is replaced by a script
// of the test's own, first on PATH.
class SkillsDownload : public ::testing::Test {
 protected:
  // The test's own directory leads PATH, so its `gh` is found before an installed one; the system
  // directories stay for the commands a script may need. One skill gets a reply here, and tests
  // that want a refusal ask for another.
  void SetUp() override {
    env_.set("PATH", (bin_ / "").string() + ":/usr/bin:/bin");
    registry_.on("GET", "/repos/varu/varu-zido/contents/skills/publishing/SKILL.md",
                 Reply::text(200, "---\nname: publishing\n---\nbody\n", "text/plain"));
  }
  // Relies on the default mode of write() to make the script executable; a second call replaces
  // the script.
  void gh(const std::string& script) { write(bin_ / "gh", "#!/bin/sh\n" + script); }
  std::string base() const { return registry_.url() + "/repos/varu/varu-zido/contents/skills"; }

  TempDir bin_;
  ScopedEnv env_;
  FakeRegistry registry_;
};

TEST_F(SkillsDownload, SendsTheGhTokenAndRawMediaType) {
  // The blanks and the newline around the token must be gone from the header, or the Authorization
  // value checked below would differ.
  gh("printf '  tok-123 \\n'\n");
  EXPECT_EQ(commands::skills::fetch_remote_skill(base(), "publishing"), "---\nname: publishing\n---\nbody\n");
  auto req = registry_.only_request();
  EXPECT_EQ(req.method, "GET");
  // This media type makes GitHub's contents API return the file itself instead of JSON with the
  // content in base64.
  EXPECT_EQ(req.header("Accept"), "application/vnd.github.raw+json");
  EXPECT_EQ(req.header("User-Agent"), "varu-wiki-cli");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-123");
  EXPECT_FALSE(req.header("X-Varu-Platform"));
}

TEST_F(SkillsDownload, GoesWithoutATokenWhenGhFailsOrIsMissing) {
  // The script prints to standard output and then fails, so the exit status has to decide:
  // "not-a-token" must not be sent.
  gh("echo not-a-token; echo 'not logged in' >&2; exit 1\n");
  commands::skills::fetch_remote_skill(base(), "publishing");
  fs::remove(bin_ / "gh");
  commands::skills::fetch_remote_skill(base(), "publishing");
  auto reqs = registry_.requests();
  // Asserted first, since the loop below would pass without checking anything if no request had
  // arrived.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) EXPECT_FALSE(req.header("Authorization"));
}

TEST_F(SkillsDownload, RefusalNamesTheSkillAndTheStatus) {
  try {
    // SetUp registered no reply for this skill, so the fake registry answers 404.
    commands::skills::fetch_remote_skill(base(), "installing");
    FAIL();
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.display(), "failed to download skill 'installing': HTTP 404 Not Found");
  }
}

TEST_F(SkillsDownload, TransportFailureNamesTheUrl) {
  // Replaces the good reply from SetUp with a dropped connection, so the failure has no HTTP
  // status to report.
  registry_.on("GET", "/repos/varu/varu-zido/contents/skills/publishing/SKILL.md", Reply::drop());
  try {
    commands::skills::fetch_remote_skill(base(), "publishing");
    FAIL();
  } catch (const zido::Error& e) {
    EXPECT_EQ(e.outer(), "fetching " + base() + "/publishing/SKILL.md");
    // The cause must stay in the chain below the URL; its wording is left open because it comes
    // from the transport.
    EXPECT_GT(e.chain().size(), 1u);
  }
}
