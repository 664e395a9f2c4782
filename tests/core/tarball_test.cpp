/*
 * Checks which of a package's files are shipped and how they are packed by the external tar
 * program. split_files sorts names into shipped files, two skill tiers and excluded media;
 * build_tarball applies such a split to a package directory and returns it together with the
 * archive's path. The fixture makes a small package and points TMPDIR at a separate scratch
 * directory, so temporary files left behind can be seen. Tests read the finished archive back and
 * compare its members with the split, or compare the error text and check that existing files kept
 * their contents.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/tarball.hpp"
#include "helpers.hpp"

namespace fs = std::filesystem;
namespace tb = core::tarball;
using coretest::error_of;
using coretest::manifest_of;
using coretest::names_in;
using coretest::read_file;
using coretest::write_file;
using json = nlohmann::ordered_json;
using Files = std::vector<std::string>;

namespace {

// Compared whole in NothingToPackage, so a change to the message has to be made here too.
const std::string kNothing =
    "nothing to package: no files matched after applying excludes / the 'files' whitelist (dev-skills/ and "
    "publish-skills/ never ship). Check your package.json 'files' field and .ovikignore.";

}  // namespace

TEST(TierSplit, SkillTiersAndMedia) {
  // The names probe the edges of the rules. A skill tier counts only at the root and only for
  // files below it, so plain "dev-skills" and "src/dev-skills/x.md" ship. "screenshots" matches by
  // exact case, with or without something below it, while video extensions match in either case.
  Files files = {"README.md",          "dev-skills/a/SKILL.md", "publish-skills/b/SKILL.md", "dev-skills",
                 "docs/hero.png",      "screenshots/a.png",     "Screenshots/a.png",         "intro.MP4",
                 "clips/demo.webm",    "x.mov",                 "screenshots",               "docs/shot.png",
                 "src/dev-skills/x.md"};
  // Leading "./" parts are stripped, however many there are, before a hero path is compared with
  // the file names.
  auto m = manifest_of(json::parse(R"({"hero": {"path": "./docs/hero.png", "screenshot": "././docs/shot.png"}})"));

  // The first flag ships all media; the second keeps only the files the manifest's hero names.
  auto split = tb::split_files(files, m, false, false);
  EXPECT_EQ(split.dev_skills, Files{"dev-skills/a/SKILL.md"});
  EXPECT_EQ(split.publish_skills, Files{"publish-skills/b/SKILL.md"});
  EXPECT_EQ(split.shipped, (Files{"README.md", "dev-skills", "Screenshots/a.png", "src/dev-skills/x.md"}));
  EXPECT_EQ(split.excluded_media, (Files{"docs/hero.png", "screenshots/a.png", "intro.MP4", "clips/demo.webm",
                                         "x.mov", "screenshots", "docs/shot.png"}));

  split = tb::split_files(files, m, false, true);
  // Kept hero files stay in their place in the input order instead of being appended.
  EXPECT_EQ(split.shipped, (Files{"README.md", "dev-skills", "docs/hero.png", "Screenshots/a.png", "docs/shot.png",
                                  "src/dev-skills/x.md"}));

  split = tb::split_files(files, m, true, false);
  EXPECT_TRUE(split.excluded_media.empty());
  // Of the 13 names only the two skill files are still held back, since including media does not
  // open the skill tiers: 13 - 2 = 11.
  EXPECT_EQ(split.shipped.size(), files.size() - 2);
}

TEST(TierSplit, KeptHeroInsideScreenshots) {
  // A hero path that is not a string is skipped without spoiling the other entry.
  auto m = manifest_of(json::parse(R"({"hero": {"screenshot": "screenshots/main.png", "path": 5}})"));
  EXPECT_EQ(tb::hero_files(m), Files{"screenshots/main.png"});
  // Being a hero file outranks lying in the excluded screenshots directory; its neighbour there
  // stays out.
  auto split = tb::split_files({"screenshots/main.png", "screenshots/other.png"}, m, false, true);
  EXPECT_EQ(split.shipped, Files{"screenshots/main.png"});
  EXPECT_EQ(split.excluded_media, Files{"screenshots/other.png"});
  // A hero that is a plain string and not an object names no files.
  EXPECT_TRUE(tb::hero_files(manifest_of(json::parse(R"({"hero": "docs/hero.png"})"))).empty());
}

// The package and the scratch directory are siblings under tmp, so temporary files never land
// among the files being packed. Both paths are built from tmp, which therefore has to be declared
// before them.
class BuildTarball : public testing::Test {
 protected:
  coretest::TempDir tmp;
  testsupport::ScopedEnv env;
  fs::path pkg = tmp / "pkg";
  fs::path scratch = tmp / "scratch";

  void SetUp() override {
    fs::create_directories(scratch);
    env.set("TMPDIR", scratch.string());
    write_file(pkg / "package.json", R"({"slug": "tool", "version": "1.0.0"})");
    write_file(pkg / "README.md", "# tool\n");
  }
  // Reads the manifest again on each call, so a test can rewrite package.json and then build. Slug
  // and version are passed separately and do not follow such a rewrite.
  tb::BuiltTarball build(std::optional<fs::path> out = std::nullopt, bool include_media = false) {
    auto m = core::manifest::Manifest::read_from(pkg);
    return tb::build_tarball(pkg, m, "tool", "1.0.0", out, include_media, false);
  }
};

TEST_F(BuildTarball, PacksAwkwardNamesVerbatim) {
  // On a command line tar would take this name and the next for options, and a list with one name
  // per line would break the name holding a newline in two.
  write_file(pkg / "--exclude=x", "option-like");
  write_file(pkg / "-C", "also option-like");
  write_file(pkg / "name with spaces.txt", "spaces");
  write_file(pkg / "new\nline.txt", "newline");
  write_file(pkg / "src/index.js", "js");
  write_file(pkg / "dev-skills/d/SKILL.md", "dev");
  write_file(pkg / "intro.mp4", "video");

  auto built = build(tmp / "out.tgz");
  EXPECT_EQ(built.path, tmp / "out.tgz");
  // The order is by byte value: "-" sorts before letters and capitals before small letters, so
  // "--exclude=x" precedes "-C" and "README.md" precedes "name with spaces.txt".
  Files want = {"--exclude=x", "-C", "README.md", "name with spaces.txt", "new\nline.txt", "package.json",
                "src/index.js"};
  EXPECT_EQ(built.split.shipped, want);
  EXPECT_EQ(coretest::tar_names(built.path), want);
  EXPECT_EQ(built.split.dev_skills, Files{"dev-skills/d/SKILL.md"});
  EXPECT_EQ(built.split.excluded_media, Files{"intro.mp4"});

  // Unpacked, the contents are the package's own.
  fs::create_directory(tmp / "x");
  ASSERT_EQ(std::system(("tar xzf " + built.path.string() + " -C " + (tmp / "x").string()).c_str()), 0);
  EXPECT_EQ(read_file(tmp / "x" / "--exclude=x"), "option-like");
  EXPECT_EQ(read_file(tmp / "x" / "new\nline.txt"), "newline");
  EXPECT_FALSE(fs::exists(tmp / "x" / "intro.mp4"));

  // The list file is gone.
  EXPECT_TRUE(names_in(scratch).empty());
}

TEST_F(BuildTarball, TheEnvironmentAddsNothingToTarsCommandLine) {
  // GNU tar reads TAR_OPTIONS as if it stood on its command line; passed on, this one would store
  // README.md as NOTES.md.
  env.set("TAR_OPTIONS", "--transform=s/README/NOTES/");
  // This variable makes GNU option parsing stop at the first argument that is not an option.
  env.set("POSIXLY_CORRECT", "1");
  auto built = build(tmp / "out.tgz");
  EXPECT_EQ(coretest::tar_names(built.path), (Files{"README.md", "package.json"}));
}

TEST_F(BuildTarball, FilesSharingAnInodeArePackedAsCopies) {
  write_file(pkg / "a.txt", "same");
  // By default tar stores the second name of an inode as a link to the first, not as a file with
  // contents.
  fs::create_hard_link(pkg / "a.txt", pkg / "b.txt");
  auto built = build(tmp / "out.tgz");
  // A hard-link member would list with an 'h' type; both must be files.
  FILE* listing = ::popen(("tar tvzf " + built.path.string()).c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, listing)) text.append(buf, n);
  ::pclose(listing);
  // The type letter opens each line of the listing. This search cannot see the first line, but
  // that one is README.md, and the member at risk is b.txt.
  EXPECT_EQ(text.find("\nh"), std::string::npos) << text;
  EXPECT_NE(text.find("b.txt"), std::string::npos) << text;
  EXPECT_EQ(text.find(" link to "), std::string::npos) << text;
}

TEST_F(BuildTarball, DefaultOutputIsANewTemporaryFile) {
  auto built = build();
  EXPECT_EQ(built.path.parent_path(), scratch);
  std::string name = built.path.filename().string();
  // The process id in the name keeps builds running at the same time apart.
  EXPECT_EQ(name.rfind("varu-wiki-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
  EXPECT_NE(name.find("-tool-1.0.0"), std::string::npos) << name;
  EXPECT_TRUE(name.ends_with(".tgz"));
  EXPECT_EQ(coretest::tar_names(built.path), (Files{"README.md", "package.json"}));
  EXPECT_EQ(names_in(scratch), Files{name});

  auto m = core::manifest::Manifest::read_from(pkg);
  // The slug becomes part of the temporary file's name, so "../../evil" would lead out of the
  // scratch directory. It is refused before a second file appears there.
  EXPECT_EQ(error_of([&] { tb::build_tarball(pkg, m, "../../evil", "1.0.0", std::nullopt, false, false); })
                .rfind("refusing slug '../../evil'", 0),
            0u);
  EXPECT_EQ(names_in(scratch), Files{name});
}

TEST_F(BuildTarball, ExistingOutputIsReplaced) {
  // Two tiny files compress to far less than 100000 bytes, so the size check below shows that no
  // old bytes remain behind the new archive.
  write_file(tmp / "out.tgz", std::string(100000, 'g'));
  auto built = build(tmp / "out.tgz");
  EXPECT_EQ(coretest::tar_names(built.path), (Files{"README.md", "package.json"}));
  EXPECT_LT(fs::file_size(tmp / "out.tgz"), 100000u);
}

TEST_F(BuildTarball, RefusesOutputPathsThatWouldHurt) {
  fs::create_directory(tmp / "outdir");
  EXPECT_EQ(error_of([&] { build(tmp / "outdir"); }),
            "refusing to write the tarball to " + (tmp / "outdir").string() + ": it is a directory");
  EXPECT_TRUE(fs::is_directory(tmp / "outdir"));

  // Writing there would destroy a file that is itself about to be packed.
  EXPECT_EQ(error_of([&] { build(pkg / "README.md"); }),
            "refusing to write the tarball to " + (pkg / "README.md").string() + ": it is the package file README.md");
  EXPECT_EQ(read_file(pkg / "README.md"), "# tool\n");

  // Also through another name for the same file.
  fs::create_symlink(pkg / "README.md", tmp / "alias.tgz");
  // The path text differs from the package file's, so the check has to compare the files
  // themselves, not their names.
  EXPECT_NE(error_of([&] { build(tmp / "alias.tgz"); }), "<no error>");
  EXPECT_EQ(read_file(pkg / "README.md"), "# tool\n");
}

TEST_F(BuildTarball, NothingToPackage) {
  // README.md has to go first: a whitelist puts it back even when its patterns do not match it.
  fs::remove(pkg / "README.md");
  write_file(pkg / "package.json", R"({"files": ["nothing/**"]})");
  write_file(pkg / ".gitignore", "package.json\n");  // protected: still there
  auto m = core::manifest::Manifest::read_from(pkg);
  EXPECT_EQ(tb::split_files(tb::collect_files(pkg, m), m, false, false).shipped, Files{"package.json"});

  // From here on the candidates are page.json, which .ovikignore excludes, and two skill files,
  // which never ship, so the shipped list ends up empty.
  fs::remove(pkg / "package.json");
  fs::remove(pkg / ".gitignore");
  write_file(pkg / "page.json", "{}");
  write_file(pkg / "dev-skills/a/SKILL.md", "a");
  write_file(pkg / "publish-skills/b/SKILL.md", "b");
  write_file(tmp / "out.tgz", "keep me");
  m = core::manifest::Manifest::read_from(pkg);
  write_file(pkg / ".ovikignore", "page.json\n");
  EXPECT_EQ(error_of([&] { tb::build_tarball(pkg, m, "tool", "1.0.0", tmp / "out.tgz", false, false); }), kNothing);
  EXPECT_EQ(read_file(tmp / "out.tgz"), "keep me");  // nothing touched
}

TEST_F(BuildTarball, TarFailures) {
  // tar itself starts and fails on opening its output, so the message carries tar's exit status
  // and not a system error.
  EXPECT_EQ(error_of([&] { build(tmp / "no/such/dir/out.tgz"); }), "tar exited with status exit status: 2");
  EXPECT_TRUE(names_in(scratch).empty());

  testsupport::ScopedEnv no_tar;
  // This directory is never created, so the search for tar finds nothing and starting it fails
  // with error 2, a different message from tar running and failing.
  no_tar.set("PATH", (tmp / "empty-path").string());
  EXPECT_EQ(error_of([&] { build(tmp / "out.tgz"); }),
            "failed to run `tar` (is it installed?): No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(scratch).empty());
}

// A name that is not UTF-8 is shown with U+FFFD but packed by its own bytes:
// tar finds it, and it unpacks under the name it had.
TEST_F(BuildTarball, ANameThatIsNotUtf8ShipsUnderItsOwnBytes) {
  // A lone 0xE9 is e-acute in Latin-1 but not valid UTF-8.
  const std::string raw = "caf\xE9.txt";
  write_file(pkg / raw, "latin-1 name");
  write_file(pkg / "dir\xFF/inner.txt", "below a latin-1 name");
  auto built = build(tmp / "out.tgz");
  // The names in the split are for display. "caf\xE9.txt" and "caf\xE8.txt" would look the same
  // there, so tar cannot be given these texts and needs the raw bytes.
  EXPECT_EQ(built.split.shipped,
            (Files{"README.md", "caf\xEF\xBF\xBD.txt", "dir\xEF\xBF\xBD/inner.txt", "package.json"}));
  EXPECT_EQ(coretest::tar_names(built.path), (Files{"README.md", raw, "dir\xFF/inner.txt", "package.json"}));
}

// A name the whitelist puts back is packed as what it is. A link that leads
// out of the package or names an absolute path, or a pipe, would make the
// package one the installer refuses: it is refused here, named, before tar
// runs. A relative link that stays inside, and a directory (packed alone,
// not what it holds), are fine.
TEST_F(BuildTarball, ANamePutBackByTheWhitelistMustBeOneAnInstallTakes) {
  // The whitelist covers only src, so README.md and LICENSE get in only by being put back.
  write_file(pkg / "package.json", R"({"slug": "tool", "version": "1.0.0", "files": ["src/**"]})");
  write_file(pkg / "src/a.js", "a");
  write_file(tmp / "outside.md", "not the package's");
  write_file(pkg / "docs/LICENSE.txt", "MIT");
  struct Case {
    const char* label;
    std::function<void()> place;  // puts README.md or LICENSE in place
    std::string error;            // empty: packed
    // In archive order: names put back come after the others, hence LICENSE behind src/a.js. A
    // directory is listed with a trailing slash.
    Files members;
  };
  const std::string refusing = "refusing to pack README.md: ";
  const std::vector<Case> cases = {
      // An absolute target is refused wherever it points, and said to be absolute.
      {"absolute link out", [&] { fs::create_symlink(tmp / "outside.md", pkg / "README.md"); },
       refusing + "it is a symbolic link to " + (tmp / "outside.md").string() +
           ", an absolute path, and an install refuses a package holding one. Put the file itself in its place.",
       {}},
      {"absolute link in", [&] { fs::create_symlink(pkg / "docs/LICENSE.txt", pkg / "README.md"); },
       refusing + "it is a symbolic link to " + (pkg / "docs/LICENSE.txt").string() +
           ", an absolute path, and an install refuses a package holding one. Put the file itself in its place.",
       {}},
      {"relative link out", [&] { fs::create_symlink("../outside.md", pkg / "README.md"); },
       refusing + "it is a symbolic link to ../outside.md, which leads outside the package, and an install refuses "
                  "a package holding one. Put the file itself in its place.",
       {}},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo((pkg / "README.md").c_str(), 0644), 0); },
       refusing + "it is a named pipe, not a file, and an install refuses a package holding one.", {}},
      {"link inside", [&] { fs::create_symlink("docs/LICENSE.txt", pkg / "LICENSE"); }, "",
       {"package.json", "src/a.js", "LICENSE"}},
      {"directory", [&] { write_file(pkg / "README.md/secret.txt", "held"); }, "",
       {"package.json", "src/a.js", "README.md/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An earlier case may have left README.md as a link, a pipe or a directory with a file in it,
    // so it is removed recursively. Removing a link leaves its target alone, and a missing name is
    // no error.
    fs::remove_all(pkg / "README.md");
    fs::remove(pkg / "LICENSE");
    fs::remove(tmp / "out.tgz");
    c.place();
    if (c.error.empty()) {
      EXPECT_EQ(coretest::tar_names(build(tmp / "out.tgz").path), c.members);
    } else {
      EXPECT_EQ(error_of([&] { build(tmp / "out.tgz"); }), c.error);
      // No archive, not even a partial one, may remain after a refusal.
      EXPECT_FALSE(fs::exists(tmp / "out.tgz"));
    }
    EXPECT_TRUE(names_in(scratch).empty());
  }
}
