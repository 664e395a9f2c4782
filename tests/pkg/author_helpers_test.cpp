// The small operations behind the author verbs, with the shapes of input the
// end-to-end tests do not reach: odd registry answers, rounding edges and
// paths that would leave the tree they belong to.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <functional>

#include "commands/pkg/author.hpp"
#include "support/pkg_fixtures.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Opt = std::optional<std::string>;

namespace {

// Turns a refusal into its display text so that it can be compared in one expression. A call that
// throws nothing reaches the last return, which the tests below take as success. Only zido::Error
// is caught; any other exception escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const zido::Error& e) {
    return e.display();
  }
  return "";
}

// Owns a fresh directory for one test and deletes it with everything inside when the test ends,
// also when an ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that
    // outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "author-helpers-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const fs::path& rel, const std::string& bytes) const {
    fs::create_directories((path / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the caller goes on. Writing the same path again replaces the old content.
    std::ofstream(path / rel, std::ios::binary) << bytes;
  }
};

}  // namespace

TEST(SourceAheadSummary, OnlyTheFirstCompleteItemMakesASummary) {
  // Null data leaves the "data" key out altogether, which makes the incomplete item used below.
  auto item = [](const json& data) {
    json h = {{"code", "SOURCE_AHEAD_OF_RELEASE"}};
    if (!data.is_null()) h["data"] = data;
    return h;
  };
  struct Row {
    json body;
    Opt summary;
  };
  // The "v" is put in front of the version without looking at it, hence "vv1.4.0". Only a count of
  // exactly 1 gets the singular. The count must be a non-negative JSON integer, so "3", 3.0 and -1
  // give no summary, and the version must be a string. Entries with another code, or that are not
  // objects, are passed over.
  const std::vector<Row> rows = {
      {{{"hints", {item({{"commits_ahead", 1}, {"version", "1.4.0"}})}}}, "1 commit ahead of v1.4.0"},
      {{{"hints", {item({{"commits_ahead", 0}, {"version", "1.4.0"}})}}}, "0 commits ahead of v1.4.0"},
      {{{"hints", {item({{"commits_ahead", 3}, {"version", "v1.4.0"}})}}}, "3 commits ahead of vv1.4.0"},
      {{{"hints", {{{"code", "OTHER"}}, "text", item({{"commits_ahead", 2}, {"version", "2.0.0"}})}}},
       "2 commits ahead of v2.0.0"},
      {{{"hints", {item({{"commits_ahead", "3"}, {"version", "1.4.0"}})}}}, std::nullopt},
      {{{"hints", {item({{"commits_ahead", 3.0}, {"version", "1.4.0"}})}}}, std::nullopt},
      {{{"hints", {item({{"commits_ahead", -1}, {"version", "1.4.0"}})}}}, std::nullopt},
      {{{"hints", {item({{"commits_ahead", 3}, {"version", 140}})}}}, std::nullopt},
      // The first source-ahead item decides alone, even when incomplete.
      {{{"hints", {item(nullptr), item({{"commits_ahead", 3}, {"version", "1.4.0"}})}}}, std::nullopt},
      {{{"hints", {{{"code", "source_ahead_of_release"}, {"data", {{"commits_ahead", 1}, {"version", "1"}}}}}}},
       std::nullopt},
      {{{"hints", "SOURCE_AHEAD_OF_RELEASE"}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(commands::pkg::registry::source_ahead_summary(row.body), row.summary) << row.body.dump();
}

TEST(NeedsBuildHints, ToleratesAnyPlanShape) {
  namespace build = commands::pkg::build;
  struct Row {
    json plan;
    std::string action;
    Opt provenance;  // message of BUILD_PROVENANCE, when there is one
  };
  // The action used when the plan offers no steps that can be joined into a command.
  const std::string fixed = "run the steps in `recipe` from the unpacked source, then vouch the artifact";
  // Steps that are not strings are dropped and the rest are joined with " && ". Any "vouched"
  // value except null brings the second hint, with "someone" standing in for a missing builder.
  // The digest is cut to its first 12 characters, so 64 f's become 12, and single_vouch counts
  // only as the boolean true, not as the text "true".
  const std::vector<Row> rows = {
      {{{"recipe", {"make", "make install"}}}, "in the unpacked source, run: make && make install", std::nullopt},
      {{{"recipe", {1, "make"}}}, "in the unpacked source, run: make", std::nullopt},
      {{{"recipe", {""}}}, fixed, std::nullopt},
      {{{"recipe", "make"}}, fixed, std::nullopt},
      {{{"vouched", nullptr}}, fixed, std::nullopt},
      {{{"vouched", json::object()}}, fixed, "a vouched build exists (by someone, sha )"},
      {{{"vouched", {{"builder", "ann"}, {"sha256", "abc"}, {"single_vouch", "true"}}}}, fixed,
       "a vouched build exists (by ann, sha abc)"},
      {{{"vouched", {{"builder", "ann"}, {"sha256", std::string(64, 'f')}, {"single_vouch", true}}}}, fixed,
       "a single-vouch build exists (by ann, sha ffffffffffff): promoted on one build, no cross-builder consensus"},
      {{{"vouched", "yes"}}, fixed, "a vouched build exists (by someone, sha )"},
  };
  for (const Row& row : rows) {
    hints::Hints hs = build::needs_build_hints(row.plan, "acme/tool", "1.0.0");
    // This has to be an ASSERT, since the code below indexes the second hint whenever a provenance
    // message is expected.
    ASSERT_EQ(hs.size(), row.provenance ? 2u : 1u) << row.plan.dump();
    EXPECT_EQ(hs[0].code, "NEEDS_BUILD");
    EXPECT_EQ(hs[0].message, "no prebuilt binary for this platform; acme/tool@1.0.0 declares a build recipe to run from source");
    EXPECT_EQ(hs[0].action, row.action) << row.plan.dump();
    if (row.provenance) {
      EXPECT_EQ(hs[1].code, "BUILD_PROVENANCE");
      EXPECT_EQ(hs[1].message, *row.provenance);
      // The provenance hint only informs; the command to run belongs to the first hint.
      EXPECT_FALSE(hs[1].action.has_value());
    }
  }
}

TEST(ResolveOutput, TheOutputOrTheSameUnderTheOnlyDirectory) {
  namespace build = commands::pkg::build;
  TempDir t;
  t.write("src/dist/tool", "x");
  // A direct match is returned as it is, with no look into subdirectories, and "." stands for the
  // source root itself.
  EXPECT_EQ(build::resolve_output(t.path / "src", "dist/tool"), t.path / "src/dist/tool");
  EXPECT_EQ(build::resolve_output(t.path / "src", "."), t.path / "src");

  TempDir one;
  // The output is not directly under src, so the search goes one level down into tool-1.0, the
  // sole directory there.
  one.write("src/tool-1.0/dist/tool", "x");
  one.write("src/notes.txt", "a plain file does not count");
  EXPECT_EQ(build::resolve_output(one.path / "src", "dist/tool"), one.path / "src/tool-1.0/dist/tool");

  // A second directory makes the choice ambiguous, so the fallback is given up and the output is
  // reported as not found, even though tool-1.0 still holds it.
  one.write("src/other/x", "x");
  EXPECT_EQ(error_of([&] { build::resolve_output(one.path / "src", "dist/tool"); }),
            "build finished but the declared output 'dist/tool' was not found under " + (one.path / "src").string());
  // A source directory that does not exist gets the same message. A std::filesystem exception
  // would pass through error_of and fail the test.
  EXPECT_EQ(error_of([&] { build::resolve_output(one.path / "missing", "x"); }),
            "build finished but the declared output 'x' was not found under " + (one.path / "missing").string());
}

TEST(ExtractTgz, ACorruptArchiveFails) {
  TempDir t;
  t.write("bad.tgz", "not a gzip archive at all");
  fs::create_directories(t.path / "out");
  EXPECT_EQ(error_of([&] { commands::pkg::build::extract_tgz(t.path / "bad.tgz", t.path / "out"); }),
            "extracting source tarball failed");
  // The same call with a real archive succeeds, so the failure above comes from the bytes and not
  // from the set-up.
  t.write("good.tgz", testsupport::pkgfix::make_tarball({testsupport::pkgfix::TarEntry::file("a/b.txt", "b")}));
  commands::pkg::build::extract_tgz(t.path / "good.tgz", t.path / "out");
  EXPECT_TRUE(fs::exists(t.path / "out/a/b.txt"));

  // No tar to be found: the spawn itself fails, with the system's reason.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (t.path / "no-such-dir").c_str(), 1);
  // The error is kept as text so that PATH can be restored before anything is checked.
  const std::string err = error_of([&] { commands::pkg::build::extract_tgz(t.path / "good.tgz", t.path / "out"); });
  ::setenv("PATH", saved.c_str(), 1);
  // rfind with position 0 matches only at the start, which makes this a prefix test; the system's
  // reason follows it.
  EXPECT_EQ(err.rfind("spawning tar to extract source: ", 0), 0u) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

// A tar that started and ended badly for want of what the machine could not
// give (a signal, no fork for its decompressor) failed to extract: the
// error is "extracting source tarball failed", the want beneath it, and it
// stays the machine's. Only a tar that could not be started is "spawning".
TEST(ExtractTgz, ATarEndedByASignalOrWithoutItsDecompressorFailedToExtract) {
  TempDir t;
  t.write("good.tgz", testsupport::pkgfix::make_tarball({testsupport::pkgfix::TarEntry::file("a/b.txt", "b")}));
  fs::create_directories(t.path / "out");
  // Each tar is the body of a shell script that takes the place of the real program. The first
  // kills its own shell with signal 9. The second prints two complaints and exits with 2; the
  // expected cause quotes only the first of them, without its "tar (child): " prefix.
  const struct Case {
    const char* tar;
    const char* cause;
  } cases[] = {
      {"kill -KILL $$\n", "tar was ended by signal: 9 (SIGKILL)"},
      {"echo 'tar (child): gzip: Cannot exec: Resource temporarily unavailable' >&2\n"
       "echo 'tar: child process: Cannot fork: Resource temporarily unavailable' >&2\nexit 2\n",
       "tar could not run: gzip: Cannot exec: Resource temporarily unavailable"},
  };
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tar);
    // The absolute /bin/sh lets the script start although PATH will hold nothing but this bin
    // directory.
    t.write("bin/tar", std::string("#!/bin/sh\n") + c.tar);
    // A file made by ofstream has no execute bit. Without it the script could not be started, and
    // the error would be the "spawning" one instead.
    fs::permissions(t.path / "bin" / "tar", fs::perms::owner_all);
    ::setenv("PATH", (t.path / "bin").c_str(), 1);
    // error_of would keep only the display text, while outer() and machine() are needed here as
    // well. The checks are EXPECTs because an ASSERT would return before PATH is put back.
    try {
      commands::pkg::build::extract_tgz(t.path / "good.tgz", t.path / "out");
      ADD_FAILURE() << "extracted";
    } catch (const zido::Error& e) {
      EXPECT_EQ(e.outer(), "extracting source tarball failed");
      EXPECT_EQ(e.display(), std::string("extracting source tarball failed: ") + c.cause);
      EXPECT_TRUE(e.machine());
    }
    ::setenv("PATH", saved.c_str(), 1);
  }
}

TEST(DeclaredOutput, MustStayInsideTheSource) {
  // What counts is whether the path ever climbs above its start, not whether it contains "..".
  // "a/b/../../c" goes through depths 1, 2, 1, 0, 1 and is accepted; "a/../../x" reaches -1 at its
  // second ".." and is refused.
  for (const std::string ok : {".", "dist", "dist/app", "./dist", "a/../b", "dist/../dist/app", "a/b/../../c"})
    EXPECT_EQ(error_of([&] { commands::pkg::build::check_declared_output(ok); }), "") << ok;
  // Absolute paths are refused as well. The last entry needs the explicit length 3, because a
  // plain literal would end at the embedded NUL and become "a".
  for (const std::string& bad :
       std::vector<std::string>{"/", "/etc/passwd", "..", "../x", "a/../../x", "./../x", std::string("a\0b", 3)})
    EXPECT_NE(error_of([&] { commands::pkg::build::check_declared_output(bad); }), "") << bad;
}

TEST(RunPlatform, OnlyThisMachinesPlatform) {
  // The expected answers are written for linux-x64. Giving no platform is accepted, case is
  // ignored, and the system name alone is enough; "any" is not a wildcard.
  for (const Opt& ok : {Opt{}, Opt{"linux-x64"}, Opt{"Linux-X64"}, Opt{"linux"}})
    EXPECT_EQ(error_of([&] { commands::pkg::build::check_run_platform(ok); }), "") << ok.value_or("(none)");
  for (const Opt& bad : {Opt{"linux-arm64"}, Opt{"macos"}, Opt{""}, Opt{"any"}})
    EXPECT_NE(error_of([&] { commands::pkg::build::check_run_platform(bad); }), "") << *bad;
}

TEST(LinkRef, PlainOwnerAndNameOnly) {
  namespace dev = commands::pkg::dev;
  struct Row {
    std::string typed;
    std::string reference;
    Opt owner;
    std::string name;
  };
  // The version after "@" is dropped from the reference, but a leading "@" starts no version, so
  // "@scope" stays whole as the name. Without a slash there is no owner.
  for (const Row& row : std::vector<Row>{{"acme/tool@2.0.0", "acme/tool", "acme", "tool"},
                                         {"tool", "tool", std::nullopt, "tool"},
                                         {"acme/tool", "acme/tool", "acme", "tool"},
                                         {"@scope", "@scope", std::nullopt, "@scope"}}) {
    dev::LinkRef ref = dev::parse_link_ref(row.typed);
    EXPECT_EQ(ref.reference, row.reference);
    EXPECT_EQ(ref.owner, row.owner);
    EXPECT_EQ(ref.name, row.name);
  }
  // Refused are empty parts, the directory names "." and ".." on either side, and more than one
  // slash. A version at the end does not excuse a bad path before it.
  for (const std::string bad : {"", "acme/", "/tool", "//x", "a/..", "../x", ".", "acme/.", "a/b/c", "acme//x@1"})
    EXPECT_NE(error_of([&] { dev::parse_link_ref(bad); }), "") << bad;
}

TEST(MediaKb, RoundsHalvesAwayFromZeroAndCountsMissingFilesAsZero) {
  namespace local = commands::pkg::local;
  TempDir t;
  // The sizes sit on the rounding edges of 1024 bytes: 511 is just under half and gives 0, 512 is
  // exactly half and gives 1, and 1536 is one and a half and gives 2. Rounding halves to even
  // would turn 512 into 0.
  t.write("a", std::string(511, 'a'));
  t.write("b", std::string(512, 'b'));
  t.write("c", std::string(1536, 'c'));
  EXPECT_EQ(local::media_kb(t.path, {"a"}), 0u);
  EXPECT_EQ(local::media_kb(t.path, {"b"}), 1u);
  EXPECT_EQ(local::media_kb(t.path, {"c"}), 2u);
  EXPECT_EQ(local::media_kb(t.path, {"gone", "b"}), 1u);
  EXPECT_EQ(local::media_kb(t.path, {}), 0u);

  // The hint counts the names it was given, so "gone" is listed and makes 2 files, while the size
  // comes from "c" alone.
  auto h = commands::pkg::publish::media_excluded_hint(t.path, {"c", "gone"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->message, "kept 2 page-asset media file(s) (2 KB) out of the tarball: c, gone");
  // With nothing excluded there is no hint at all, rather than one about zero files.
  EXPECT_FALSE(commands::pkg::publish::media_excluded_hint(t.path, {}));
}

TEST(SkillFiles, OnlyExactSkillMdNamesCount) {
  // The two that count are "SKILL.md" and "skills/x/SKILL.md". The whole last path component must
  // match, including its case, so a longer name on either side does not.
  EXPECT_EQ(commands::pkg::local::count_skill_files(
                {"SKILL.md", "skills/x/SKILL.md", "skill.md", "skills/y/skill.md", "XSKILL.md", "a/SKILL.md.bak"}),
            2u);
}

