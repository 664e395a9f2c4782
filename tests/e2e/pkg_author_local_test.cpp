// The verbs a package author runs in a source directory, end to end: init of
// every type and archetype, pack, version, lint (with --fix), and link and
// unlink of a local checkout.
#include "e2e/pkg_author_e2e.hpp"
#include "support/concurrent.hpp"
#include "support/verb_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

using namespace authore2e;
using testsupport::FakeRegistry;
using testsupport::Sandbox;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Author : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_registry(reg.url());
    sb.set_token("tok-author-0002");
  }
  RunResult pkg(std::vector<std::string> args) {
    args.insert(args.begin(), {"--json", "pkg"});
    reg.clear_requests();
    return sb.run(args);
  }
  json manifest_on_disk() const { return json::parse(slurp(sb.work() / "package.json")); }
  FakeRegistry reg;
  Sandbox sb;
};

// ---- init ----

const Lines kScriptFiles = {"package.json", "README.md", "docs/HERO.md", "install.sh", "uninstall.sh", "SKILL.md"};
const Lines kPlainFiles = {"package.json", "README.md", "docs/HERO.md"};
const Lines kAppKeys = {"slug", "title", "type", "version", "description", "tags", "dependencies", "discovery_triggers",
                        "discovery_pitch", "sample_prompts", "metadata", "scripts", "hero"};
const Lines kSkillKeys = {"slug", "title", "type", "version", "description", "tags", "dependencies",
                          "discovery_triggers", "discovery_pitch", "sample_prompts", "scripts", "hero"};
const Lines kPlainKeys = {"slug", "title", "type", "version", "description", "tags", "dependencies", "hero"};

const char* const kHeroDoc =
    "Put a 1200x630 `hero.png` in this folder. It is the billboard reused on the page header, the homepage, and the "
    "screensaver. Until it exists, `varu-wiki pkg lint` reports the hero as the one outstanding item.\n";
const char* const kInstallSh =
    "#!/bin/sh\nset -e\n\n# Symlink your install targets back into the module dir so edits\n"
    "# propagate and reinstalls do not clobber, e.g.:\n#   ln -sfn \"$PWD/bin/run\" \"$HOME/.local/bin/run\"\n"
    "echo \"installed\"\n";
const char* const kUninstallSh =
    "#!/bin/sh\nset -e\n\n# Undo what install.sh did (remove the symlinks you created).\necho \"uninstalled\"\n";

TEST_F(Author, InitScaffoldsEveryTypeAndArchetype) {
  struct Row {
    std::vector<std::string> args;  // slug first
    std::string type;
    json archetype;
    std::string tag;
    Lines keys;
    Lines files;
    Lines codes;
  };
  auto with_family = [](Lines keys) {
    keys.insert(keys.end() - 1, "family");
    return keys;
  };
  const std::vector<Row> rows = {
      {{"my-tool"}, "app", nullptr, "cli", kAppKeys, kScriptFiles, {"NEXT_STEP"}},
      {{"my-app", "--type", "app"}, "app", nullptr, "cli", kAppKeys, kScriptFiles, {"NEXT_STEP"}},
      {{"my-skill", "--type", "skill"}, "skill", nullptr, "skill", kSkillKeys, kScriptFiles,
       {"NEXT_STEP", "APP_SKILL_LOCATION"}},
      {{"my-board", "--type", "component"}, "component", nullptr, "hardware", kPlainKeys, kPlainFiles, {"NEXT_STEP"}},
      {{"my-boot", "--type", "bootstrap"}, "bootstrap", nullptr, "meta", kPlainKeys, kPlainFiles, {"NEXT_STEP"}},
      {{"my-page", "--archetype", "page"}, "app", "page", "cli", kAppKeys, kScriptFiles, {"NEXT_STEP"}},
      {{"my-page2", "--archetype", "page", "--type", "component"}, "component", "page", "hardware", kPlainKeys,
       kPlainFiles, {"NEXT_STEP"}},
      {{"my-pack", "--archetype", "skillpack", "--type", "component"}, "skill", "skillpack", "skill", kSkillKeys,
       kScriptFiles, {"NEXT_STEP", "APP_SKILL_LOCATION"}},
      {{"my-pack2", "--archetype", "skillpack", "--type", "nonsense"}, "skill", "skillpack", "skill", kSkillKeys,
       kScriptFiles, {"NEXT_STEP", "APP_SKILL_LOCATION"}},
      {{"my-fam", "--archetype", "family", "--type", "bootstrap"}, "bootstrap", "family", "meta",
       with_family(kPlainKeys), kPlainFiles, {"NEXT_STEP", "FAMILY_WIRING_PENDING"}},
      {{"my-fam2", "--archetype", "family"}, "app", "family", "cli", with_family(kAppKeys), kScriptFiles,
       {"NEXT_STEP", "FAMILY_WIRING_PENDING"}},
      {{"a--b", "--type", "skill"}, "skill", nullptr, "skill", kSkillKeys, kScriptFiles, {"NEXT_STEP", "APP_SKILL_LOCATION"}},
  };
  testsupport::in_lanes(sb, reg, rows.size(), [&](Sandbox& lane, FakeRegistry& lane_reg, std::size_t i) {
    const Row& row = rows[i];
    std::vector<std::string> args = {"--json", "pkg", "init"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = lane.run(args);
    const std::string label = ::testing::PrintToString(row.args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    const std::string slug = row.args[0];
    const fs::path dir = lane.work() / slug;

    json env = r.out_json();
    json want = json::object();
    want["created"] = dir.string();
    want["slug"] = slug;
    want["type"] = row.type;
    want["archetype"] = row.archetype;
    want["files"] = row.files;
    EXPECT_EQ(env["data"], want) << label;
    EXPECT_EQ(codes(env), row.codes) << label;
    EXPECT_TRUE(lane_reg.requests().empty()) << label;

    // Exactly these files, nothing else.
    Lines on_disk;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) on_disk.push_back(fs::relative(e.path(), dir).string());
    Lines sorted_files = row.files;
    std::sort(on_disk.begin(), on_disk.end());
    std::sort(sorted_files.begin(), sorted_files.end());
    EXPECT_EQ(on_disk, sorted_files) << label;

    const std::string text = slurp(dir / "package.json");
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n") << label;
    json m = json::parse(text);
    EXPECT_EQ(keys_of(m), row.keys) << label;
    EXPECT_EQ(m["type"], row.type) << label;
    EXPECT_EQ(m["tags"], json::array({row.tag})) << label;
    if (m.contains("family")) {
      EXPECT_EQ(m["family"], json::parse(R"({"members":[]})"));
    }

    EXPECT_EQ(slurp(dir / "docs/HERO.md"), kHeroDoc);
    EXPECT_EQ(slurp(dir / "docs/HERO.md").size(), 208u);
    if (row.files.size() == 6) {
      EXPECT_EQ(slurp(dir / "install.sh"), kInstallSh);
      EXPECT_EQ(slurp(dir / "uninstall.sh"), kUninstallSh);
      EXPECT_EQ(slurp(dir / "install.sh").size(), 199u);
      EXPECT_EQ(slurp(dir / "uninstall.sh").size(), 99u);
      EXPECT_EQ(mode_of(dir / "install.sh"), 0755u) << label;
      EXPECT_EQ(mode_of(dir / "uninstall.sh"), 0755u) << label;
    }
  });
}

TEST_F(Author, InitWritesTheTemplatesWithSlugAndTitle) {
  RunResult r = pkg({"init", "my-cli-tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path dir = sb.work() / "my-cli-tool";
  EXPECT_EQ(slurp(dir / "package.json"), R"({
  "slug": "my-cli-tool",
  "title": "My CLI Tool",
  "type": "app",
  "version": "0.1.0",
  "description": "Describe my-cli-tool: what it does, who it is for, and how to use it.",
  "tags": [
    "cli"
  ],
  "dependencies": {},
  "discovery_triggers": [
    "use my-cli-tool",
    "replace with a few short everyday phrasings a user would actually say"
  ],
  "discovery_pitch": "One line: when should an agent reach for my-cli-tool?",
  "sample_prompts": [
    {
      "label": "Example",
      "prompt": "a real user utterance that should surface my-cli-tool"
    }
  ],
  "metadata": {
    "activate": {
      "kind": "bridge",
      "skill": "my-cli-tool",
      "requires": [],
      "verbPrefixes": []
    }
  },
  "scripts": {
    "install": "./install.sh",
    "uninstall": "./uninstall.sh"
  },
  "hero": {
    "headline": "My CLI Tool",
    "subhead": "A one-line tagline (replace me).",
    "screenshot": "docs/hero.png"
  }
}
)");
  EXPECT_EQ(slurp(dir / "README.md"),
            "# My CLI Tool\n\nmy-cli-tool is a new app on the Varu wiki. Replace this with a real description of what it "
            "does, who it is for, and how to use it. Add at least two screenshots of it in action, and add the "
            "billboard image described in docs/HERO.md.\n\n## Usage\n\nDescribe how to install and use my-cli-tool "
            "here.\n");
  EXPECT_EQ(slurp(dir / "SKILL.md"),
            "---\nname: my-cli-tool\ndescription: When to invoke this skill (Claude reads this to decide). Replace "
            "me.\n---\n\n# My CLI Tool\n\nWhat this skill does and how to use it.\n");
  EXPECT_EQ(r.out_json()["hints"], json::parse(R"([{"level":"info","code":"NEXT_STEP",
    "message":"scaffolded app 'my-cli-tool' in ./my-cli-tool/",
    "action":"add a 1200x630 docs/hero.png, fill in the README and description, then lint",
    "cmd":"cd my-cli-tool && varu-wiki pkg lint"}])"));

  // A given title goes everywhere the title does, as typed.
  r = pkg({"init", "x1", "--type", "skill", "--title", "Über Tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json m = json::parse(slurp(sb.work() / "x1/package.json"));
  EXPECT_EQ(m["title"], "Über Tool");
  EXPECT_EQ(m["hero"]["headline"], "Über Tool");
  EXPECT_EQ(slurp(sb.work() / "x1/README.md").substr(0, 13), "# Über Tool\n");
  EXPECT_NE(slurp(sb.work() / "x1/SKILL.md").find("\n# Über Tool\n"), std::string::npos);
  json h = hint(r.out_json(), "APP_SKILL_LOCATION");
  EXPECT_EQ(h["level"], "info");
  EXPECT_EQ(h["message"].get<std::string>().rfind(
                "'x1' is a STANDALONE skill package (its own wiki page). If you actually want a skill FOR an app you're "
                "building, do NOT make a separate package -- put it in that app's repo as skills/x1/SKILL.md and it "
                "ships with the app. Standalone skill packages are only for reusable, cross-app skills (e.g. ",
                0),
            0u);
  EXPECT_EQ(h["action"],
            "app skill -> move it into <app>/skills/<name>/SKILL.md and delete this package; reusable cross-app skill "
            "-> keep this");
}

TEST_F(Author, InitRefusesBadInputBeforeWritingAnything) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{"My-Tool"}, "slug must be lowercase kebab-case (a-z, 0-9, -): got 'My-Tool'"},
      {{"my_tool"}, "slug must be lowercase kebab-case (a-z, 0-9, -): got 'my_tool'"},
      {{"my.tool"}, "slug must be lowercase kebab-case (a-z, 0-9, -): got 'my.tool'"},
      {{"../up"}, "slug must be lowercase kebab-case (a-z, 0-9, -): got '../up'"},
      {{""}, "slug must be lowercase kebab-case (a-z, 0-9, -): got ''"},
      {{"caf\xc3\xa9"}, "slug must be lowercase kebab-case (a-z, 0-9, -): got 'caf\xc3\xa9'"},
      {{"ok", "--archetype", "Family"}, "unknown --archetype 'Family'. Use page | skillpack | family."},
      {{"ok", "--type", "App"}, "--type must be one of: app, skill, component, bootstrap (got 'App')"},
      {{"ok", "--type", "App", "--archetype", "x"}, "unknown --archetype 'x'. Use page | skillpack | family."},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = pkg(args);
    ASSERT_EQ(r.status, 1) << ::testing::PrintToString(row.args) << r.err;
    EXPECT_EQ(r.err_json()["data"]["error"], row.error);
    EXPECT_TRUE(entries(sb.work()).empty()) << ::testing::PrintToString(row.args);
  }
}

TEST_F(Author, InitIntoAnExistingDirectoryNeedsForceUnlessItIsEmpty) {
  fs::create_directories(sb.work() / "empty");
  ASSERT_EQ(pkg({"init", "empty"}).status, 0);

  sb.write_file("full/.keep", "mine");
  sb.write_file("full/README.md", "my own readme");
  RunResult r = pkg({"init", "full"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            (sb.work() / "full").string() + " already exists and is not empty. Re-run with --force to scaffold into it.");
  EXPECT_EQ(entries(sb.work() / "full"), (Lines{".keep", "README.md"}));

  r = pkg({"init", "full", "--force", "--type", "component"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(sb.work() / "full"), (Lines{".keep", "README.md", "docs", "package.json"}));
  EXPECT_EQ(slurp(sb.work() / "full/.keep"), "mine");
  EXPECT_EQ(slurp(sb.work() / "full/README.md").substr(0, 7), "# Full\n");
}

// ---- pack ----

TEST_F(Author, PackWritesTheInstallTarballAndReportsItsDigest) {
  write_package(sb, ".", app_manifest("tool", "1.2.0"));
  RunResult r = pkg({"pack"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path tarball = sb.work() / "tool-1.2.0.tgz";
  ASSERT_TRUE(fs::exists(tarball));
  const std::string bytes = slurp(tarball);

  // The hero image is a page asset: pack keeps it out.
  EXPECT_EQ(tgz_members(sb, tarball), (Lines{"README.md", "SKILL.md", "bin/tool", "install.sh", "package.json", "uninstall.sh"}));

  json env = r.out_json();
  json want = json::object();
  want["tarball"] = tarball.string();
  want["files"] = 6;
  want["size_bytes"] = bytes.size();
  want["sha256"] = testsupport::pkgfix::integrity_of(bytes);
  want["excluded_media"] = json::array({"docs/hero.png"});
  EXPECT_EQ(env["data"], want);
  EXPECT_EQ(codes(env), (Lines{"SKILL_LAYOUT", "DECLARE_DEPS", "MEDIA_EXCLUDED"}));
  EXPECT_EQ(hint(env, "MEDIA_EXCLUDED"), json::parse(R"({"level":"info","code":"MEDIA_EXCLUDED",
    "message":"kept 1 page-asset media file(s) (0 KB) out of the tarball: docs/hero.png",
    "action":"hero/screenshots/videos are page assets, not install payload; --include-media to keep them"})"));
  EXPECT_TRUE(reg.requests().empty());

  // Packing again replaces the tarball and never packs the old one.
  sb.write_file("bin/extra", "x");
  r = pkg({"pack"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["files"], 7);
  for (const auto& member : tgz_members(sb, tarball)) EXPECT_EQ(member.find(".tgz"), std::string::npos) << member;
  EXPECT_EQ(r.out_json()["data"]["sha256"], testsupport::pkgfix::integrity_of(slurp(tarball)));
}

TEST_F(Author, PackKeepsMediaOutUnlessAskedAndCountsSkills) {
  json m = app_manifest("tool", "1.0.0");
  m["org"] = "acme";
  m.erase("hero");
  write_package(sb, ".", m);
  fs::remove(sb.work() / "docs/hero.png");
  sb.write_file("screenshots/a.png", std::string(2048, 'p'));
  sb.write_file("demo.mp4", std::string(1000, 'v'));
  sb.write_file("SKILL.md", "---\nname: tool\ndescription: Use the tool.\n---\n");
  sb.write_file("skills/x/SKILL.md", "---\nname: x\ndescription: X things.\n---\n");
  sb.write_file("dev-skills/y/SKILL.md", "---\nname: y\ndescription: Y things.\n---\n");
  sb.write_file("notes/skill.md", "not a skill file");

  RunResult r = pkg({"pack"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  json excluded = env["data"]["excluded_media"];
  ASSERT_EQ(excluded.size(), 2u) << excluded;
  const std::string list = excluded[0].get<std::string>() + ", " + excluded[1].get<std::string>();
  EXPECT_EQ(hint(env, "MEDIA_EXCLUDED")["message"],
            "kept 2 page-asset media file(s) (3 KB) out of the tarball: " + list);
  json layout = hint(env, "SKILL_LAYOUT");
  EXPECT_EQ(layout["data"], json::parse(R"({"user":2,"dev":1,"publish":0})"));
  EXPECT_EQ(layout["cmd"], "varu-wiki repo push acme/tool --files dev-skills -m \"add dev/publish skills\"");
  EXPECT_EQ(codes(env), (Lines{"SKILL_LAYOUT", "DECLARE_DEPS", "MEDIA_EXCLUDED"}));

  r = pkg({"pack", "--include-media"});
  ASSERT_EQ(r.status, 0) << r.err;
  env = r.out_json();
  EXPECT_EQ(env["data"]["excluded_media"], json::array());
  EXPECT_TRUE(hint(env, "MEDIA_EXCLUDED").is_null());
  RunResult listing = sb.run_program("tar", {"tzf", env["data"]["tarball"].get<std::string>()});
  EXPECT_NE(listing.out.find("screenshots/a.png"), std::string::npos);
  EXPECT_NE(listing.out.find("demo.mp4"), std::string::npos);
  EXPECT_EQ(listing.out.find("dev-skills"), std::string::npos);
}

TEST_F(Author, PackOutPathsAndRefusals) {
  write_package(sb, ".", app_manifest("tool", "1.0.0"));

  RunResult r = pkg({"pack", "--out", "dist/pkg.tgz"});
  EXPECT_EQ(r.status, 1) << "dist/ is not created";
  fs::create_directories(sb.work() / "dist");
  r = pkg({"pack", "--out", "dist/pkg.tgz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["tarball"], (sb.work() / "dist/pkg.tgz").string());
  const fs::path abs = sb.tmp() / "x.tgz";
  r = pkg({"pack", "--out", abs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["tarball"], abs.string());
  EXPECT_TRUE(fs::exists(abs));

  // A manifest that fails validation: its problems, and no tarball.
  json bad = app_manifest("tool", "1.0.0");
  bad.erase("description");
  write_package(sb, ".", bad);
  fs::remove(sb.work() / "tool-1.0.0.tgz");
  r = pkg({"pack"});
  ASSERT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["data"], json::parse(R"({"stage":"validate"})"));
  ASSERT_FALSE(codes(env).empty());
  for (const json& h : env["hints"]) {
    EXPECT_EQ(h["code"], "VALIDATION");
    EXPECT_EQ(h["level"], "error");
    EXPECT_EQ(keys_of(h), (Lines{"level", "code", "message"}));
  }
  EXPECT_FALSE(fs::exists(sb.work() / "tool-1.0.0.tgz"));

  fs::remove(sb.work() / "package.json");
  r = pkg({"pack"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "no package.json or page.json in " + sb.work().string() +
                                               ". Run `varu-wiki pkg init <slug>` to scaffold one.");
}

// A text file that publishing reads whole is held to publishing's bound by
// pack as well: one longer is refused by name before tar runs, and no
// tarball is built that publish would refuse to send.
TEST_F(Author, PackRefusesATextFileTooLongForPublish) {
  write_package(sb, ".", app_manifest("tool", "1.0.0"));
  for (const char* name : {"README.md", "SKILL.md", "install.sh", "skills/review/SKILL.md"}) {
    SCOPED_TRACE(name);
    const fs::path file = sb.work() / name;
    const std::string kept = fs::exists(file) ? slurp(file) : "";
    sb.write_file(name, "#\n");
    ASSERT_EQ(::truncate(file.c_str(), (off_t{32} << 20) + 1), 0);
    RunResult r = pkg({"pack"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["data"]["error"],
              std::string(name) + ": larger than 32 MiB, the most this program reads of a package's text file");
    EXPECT_FALSE(fs::exists(sb.work() / "tool-1.0.0.tgz"));
    if (kept.empty()) fs::remove(file);
    else sb.write_file(name, kept);
  }
  ASSERT_EQ(pkg({"pack"}).status, 0);
}

// ---- version ----

TEST_F(Author, VersionBumpsPackageJsonInPlace) {
  struct Row {
    std::string before;  // package.json text
    std::string kind;
    std::string from, to;
    std::string after;   // "" when the file stays as it was
  };
  const std::vector<Row> rows = {
      {R"({"slug":"tool","version":"1.2.3","x":[1]})", "patch", "1.2.3", "1.2.4",
       "{\n  \"slug\": \"tool\",\n  \"version\": \"1.2.4\",\n  \"x\": [\n    1\n  ]\n}\n"},
      {R"({"slug":"tool"})", "minor", "0.0.0", "0.1.0", "{\n  \"slug\": \"tool\",\n  \"version\": \"0.1.0\"\n}\n"},
      {R"({"version":3,"slug":"tool"})", "major", "0.0.0", "1.0.0",
       "{\n  \"version\": \"1.0.0\",\n  \"slug\": \"tool\"\n}\n"},
      {R"({"version":"1.0.0"})", "0.9.0", "1.0.0", "0.9.0", "{\n  \"version\": \"0.9.0\"\n}\n"},
      {R"({"version":"1.0.0"})", "prerelease", "1.0.0", "1.0.1-beta.0", "{\n  \"version\": \"1.0.1-beta.0\"\n}\n"},
      {"null", "patch", "0.0.0", "0.0.1", "{\n  \"version\": \"0.0.1\"\n}\n"},
  };
  for (const Row& row : rows) {
    sb.write_file("package.json", row.before);
    RunResult r = pkg({"version", row.kind});
    ASSERT_EQ(r.status, 0) << row.before << " " << row.kind << r.err;
    EXPECT_EQ(r.out_json()["data"], (json{{"from", row.from}, {"to", row.to}}));
    EXPECT_FALSE(r.out_json().contains("hints"));
    EXPECT_EQ(slurp(sb.work() / "package.json"), row.after) << row.before;
    // Written through a temporary file that is gone again.
    EXPECT_EQ(entries(sb.work()), (Lines{"package.json"}));
  }
}

TEST_F(Author, VersionRefusesAndLeavesTheFileAlone) {
  struct Row {
    std::string before;
    std::string kind;
    std::string error;  // whole message, or its beginning when it ends in "..."
  };
  const std::vector<Row> rows = {
      {R"({"version":"banana"})", "patch", "current version 'banana' is not valid semver"},
      {R"({"version":"1.0.0"})", "sideways",
       "unknown version bump kind: 'sideways'. Use patch/minor/major/premajor/preminor/prepatch/prerelease or an "
       "explicit semver like 1.2.3."},
      {R"({"version":)", "patch", "failed to parse package.json: ..."},
      {R"(["1.0.0"])", "patch", "package.json holds a JSON array, not an object: there is no place for a version in it"},
  };
  for (const Row& row : rows) {
    sb.write_file("package.json", row.before);
    RunResult r = pkg({"version", row.kind});
    ASSERT_EQ(r.status, 1) << row.before;
    const std::string err = r.err_json()["data"]["error"];
    if (row.error.size() > 3 && row.error.substr(row.error.size() - 3) == "...") {
      EXPECT_EQ(err.rfind(row.error.substr(0, row.error.size() - 3), 0), 0u) << err;
    } else {
      EXPECT_EQ(err, row.error);
    }
    EXPECT_EQ(slurp(sb.work() / "package.json"), row.before);
    EXPECT_EQ(entries(sb.work()), (Lines{"package.json"}));
  }

  fs::remove(sb.work() / "package.json");
  sb.write_file("page.json", R"({"version":"1.0.0"})");
  RunResult r = pkg({"version", "patch"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            "no package.json in " + sb.work().string() + ". Run this from a package source directory.");
}

// ---- lint ----

TEST_F(Author, LintReportsFindingsAndAsksForThePage) {
  write_package(sb, ".", app_manifest("tool", "1.0.0"));
  RunResult r = pkg({"lint"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "ok");
  EXPECT_EQ(env["data"]["errors"], json::array());
  EXPECT_EQ(env["data"]["fixed"], json::array());
  ASSERT_FALSE(env["data"]["warnings"].empty());
  ASSERT_EQ(env["hints"].size(), env["data"]["warnings"].size());
  for (size_t i = 0; i < env["hints"].size(); ++i) {
    EXPECT_EQ(env["hints"][i], (json{{"level", "warn"}, {"code", "LINT"}, {"message", env["data"]["warnings"][i]}}));
  }
  EXPECT_EQ(request_lines(reg), (Lines{"GET /api/pages/tool"}));

  // The page named by org, else owner, else the slug alone; none without a slug.
  struct Row {
    json extra;
    Lines requests;
  };
  const std::vector<Row> rows = {
      {{{"org", "acme"}, {"owner", "bob"}}, {"GET /api/pages/acme/tool"}},
      {{{"owner", "bob"}}, {"GET /api/pages/bob/tool"}},
      {{{"slug", 5}}, {}},
  };
  for (const Row& row : rows) {
    json m = app_manifest("tool", "1.0.0");
    for (auto it = row.extra.begin(); it != row.extra.end(); ++it) m[it.key()] = it.value();
    write_package(sb, ".", m);
    pkg({"lint"});
    EXPECT_EQ(request_lines(reg), row.requests) << row.extra.dump();
  }

  // The page's answer feeds the license check; a missing page does not.
  json closed = app_manifest("tool", "1.0.0");
  closed["tags"] = json::array({"cli", "closed-source"});
  write_package(sb, ".", closed);
  r = pkg({"lint"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mismatch = "LICENSE_VISIBILITY_MISMATCH: tagged \"closed-source\" but the source axis is PUBLIC";
  EXPECT_EQ(r.out.find(mismatch), std::string::npos);
  reg.on("GET", "/api/pages/tool", Reply::json_body(200, {{"source_visibility", "public"}}));
  r = pkg({"lint"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out_json()["data"]["warnings"].back().get<std::string>().find(mismatch), std::string::npos);
}

TEST_F(Author, LintErrorsFailWithEveryFinding) {
  json m = app_manifest("tool", "1.0.0");
  m.erase("description");
  write_package(sb, ".", m);
  fs::remove(sb.work() / "docs/hero.png");
  sb.write_file("config.txt", "key = AKIAABCDEFGHIJKLMNOP\n");
  RunResult r = pkg({"lint"});
  ASSERT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  json env = r.err_json();
  EXPECT_EQ(env["status"], "error");
  EXPECT_EQ(keys_of(env["data"]), (Lines{"errors", "warnings", "fixed"}));
  const json& errors = env["data"]["errors"];
  ASSERT_GE(errors.size(), 3u);
  // The manifest's own problem comes first.
  EXPECT_NE(errors[0].get<std::string>().find("description"), std::string::npos) << errors;
  EXPECT_NE(errors.dump().find("AWS access key id pattern detected in config.txt"), std::string::npos) << errors;
  size_t i = 0;
  for (const json& e : errors) EXPECT_EQ(env["hints"][i++], (json{{"level", "error"}, {"code", "LINT"}, {"message", e}}));
  for (const json& w : env["data"]["warnings"])
    EXPECT_EQ(env["hints"][i++], (json{{"level", "warn"}, {"code", "LINT"}, {"message", w}}));
  EXPECT_EQ(i, env["hints"].size());

  fs::remove(sb.work() / "package.json");
  r = pkg({"lint"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "no package.json or page.json in " + sb.work().string() +
                                               ". Run `varu-wiki pkg init <slug>` to scaffold one.");
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(Author, LintFixRewritesSkillFrontMatterFirst) {
  write_package(sb, ".", app_manifest("tool", "1.0.0"));
  sb.write_file("SKILL.md", "---\nname: tool\ndescription: Use when: the user asks for things\n---\n\n# Tool\n");
  sb.write_file("skills/review/SKILL.md", "---\nname: review\ndescription: Review code: read it carefully\n---\nbody\n");
  const std::string strict = "frontmatter is not strict-valid YAML";

  RunResult r = pkg({"lint"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out_json()["data"]["warnings"].dump().find("SKILL.md: " + strict), std::string::npos);

  r = pkg({"lint", "--fix"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"]["fixed"], json::parse(R"(["SKILL.md","skills/review/SKILL.md"])"));
  EXPECT_EQ(env["hints"][0], json::parse(R"({"level":"info","code":"FRONTMATTER_FIXED",
    "message":"rewrote SKILL.md frontmatter in 2 file(s) as `>-` block scalars (text preserved): SKILL.md, skills/review/SKILL.md"})"));
  EXPECT_EQ(env["data"]["warnings"].dump().find(strict), std::string::npos);
  EXPECT_EQ(slurp(sb.work() / "SKILL.md"),
            "---\nname: tool\ndescription: >-\n  Use when: the user asks for things\n---\n\n# Tool\n");
  EXPECT_EQ(slurp(sb.work() / "skills/review/SKILL.md"),
            "---\nname: review\ndescription: >-\n  Review code: read it carefully\n---\nbody\n");
  EXPECT_EQ(entries(sb.work() / "skills/review"), (Lines{"SKILL.md"}));

  // Nothing left to repair: nothing rewritten, no hint.
  r = pkg({"lint", "--fix"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["fixed"], json::array());
  EXPECT_TRUE(hint(r.out_json(), "FRONTMATTER_FIXED").is_null());
}

// ---- link and unlink ----

class Link : public Author {
 protected:
  fs::path module(const std::string& owner, const std::string& slug) const { return sb.prefix() / owner / slug; }
  json installed() const { return json::parse(slurp(sb.prefix() / ".installed.json")); }
  fs::path checkout() const { return fs::canonical(sb.work()); }
};

TEST_F(Link, LinkPointsTheModuleAtTheCheckoutAndUnlinkUndoesIt) {
  sb.write_file("package.json", R"({"slug":"tool","version":"1.4.0"})");
  RunResult r = pkg({"link", "acme/tool@2.0.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path target = module("acme", "tool");
  ASSERT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(fs::read_symlink(target), checkout());
  json env = r.out_json();
  json want = json::object();
  want["linked"] = "acme/tool";
  want["path"] = checkout().string();
  want["target"] = target.string();
  EXPECT_EQ(env["data"], want);
  EXPECT_EQ(env["hints"], json::parse(R"([{"level":"info","code":"LINKED",
    "message":"acme/tool now resolves to your local checkout","cmd":"varu-wiki pkg unlink acme/tool"}])"));
  json record = installed()["acme/tool"];
  EXPECT_EQ(keys_of(record), (Lines{"version", "owner", "slug", "linked", "linked_path", "installedAt"}));
  EXPECT_EQ(record["version"], "1.4.0");
  EXPECT_EQ(record["owner"], "acme");
  EXPECT_EQ(record["slug"], "tool");
  EXPECT_EQ(record["linked"], true);
  EXPECT_EQ(record["linked_path"], checkout().string());
  EXPECT_TRUE(reg.requests().empty());

  r = pkg({"unlink", "acme/tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"unlinked":"acme/tool","removed_link":true})"));
  EXPECT_EQ(r.out_json()["hints"], json::parse(R"([{"level":"info","code":"UNLINKED",
    "message":"acme/tool is no longer linked to a local checkout","action":"reinstall the published version if you need it",
    "cmd":"varu-wiki pkg install acme/tool"}])"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_FALSE(installed().contains("acme/tool"));
  EXPECT_TRUE(fs::exists(sb.work() / "package.json"));

  r = pkg({"unlink", "acme/tool"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "acme/tool is not linked");
}

TEST_F(Link, LinkReplacesAnInstallOrAnotherLinkAndWarnsOfAnotherSlug) {
  // A real installed module and its record.
  fs::create_directories(module("acme", "tool"));
  sb.write_file(module("acme", "tool") / "old.txt", "installed");
  sb.write_file(sb.prefix() / ".installed.json",
                R"({"a/x":{"version":"1"},"acme/tool":{"version":"0.9.0","type":"app","linked":false},"z/y":{}})");
  sb.write_file("package.json", R"({"slug":"tool2","version":7})");
  RunResult r = pkg({"link", "acme/tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(codes(r.out_json()), (Lines{"LINK_SLUG_MISMATCH", "LINKED"}));
  EXPECT_EQ(r.out_json()["hints"][0]["message"], "the checkout declares slug 'tool2', but you are linking it as 'tool'");
  EXPECT_TRUE(fs::is_symlink(module("acme", "tool")));
  json state = installed();
  EXPECT_EQ(keys_of(state), (Lines{"a/x", "acme/tool", "z/y"}));
  EXPECT_EQ(state["acme/tool"]["version"], "linked");
  EXPECT_FALSE(state["acme/tool"].contains("type"));

  // Linking to another checkout replaces the link, never the old checkout.
  sb.write_file("other/package.json", R"({"slug":"tool"})");
  r = pkg({"link", "acme/tool", "--path", "other"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(codes(r.out_json()), (Lines{"LINKED"}));
  EXPECT_EQ(fs::read_symlink(module("acme", "tool")), fs::canonical(sb.work() / "other"));
  EXPECT_TRUE(fs::exists(sb.work() / "package.json"));

  // A bare slug is its own key; unlinking the owner-qualified one misses it.
  r = pkg({"link", "solo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(sb.prefix() / "solo"));
  EXPECT_EQ(installed()["solo"]["owner"], nullptr);
  r = pkg({"unlink", "acme/solo"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "acme/solo is not linked");

  // The record goes even when the link was removed by hand; the last
  // record takes the freed place.
  fs::remove(module("acme", "tool"));
  r = pkg({"unlink", "acme/tool"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["removed_link"], false);
  EXPECT_EQ(keys_of(installed()), (Lines{"a/x", "solo", "z/y"}));
}

TEST_F(Link, LinkRefusesWhatWouldDeleteTheWrongThing) {
  struct Row {
    std::vector<std::string> args;
    std::string error;  // beginning of the message
  };
  // In a sandbox whose working directory is `work`.
  auto rows = [](const fs::path& work) -> std::vector<Row> {
    return {
        {{"link", "acme/"}, "invalid package reference 'acme/'"},
        {{"link", "a/.."}, "invalid package reference 'a/..'"},
        {{"link", "//x"}, "invalid package reference '//x'"},
        {{"link", "acme//x"}, "invalid package reference 'acme//x'"},
        {{"link", "../x"}, "invalid package reference '../x'"},
        {{"link", ".."}, "invalid package reference '..'"},
        {{"unlink", "acme/"}, "invalid package reference 'acme/'"},
        {{"unlink", "a/.."}, "invalid package reference 'a/..'"},
        {{"link", "acme/tool", "--path", "package.json"}, "link source " + (work / "package.json").string() + " is not a directory"},
        {{"link", "acme/tool", "--path", "nowhere"}, "resolving link source nowhere: "},
    };
  };
  sb.write_file("package.json", "{}");
  // A checkout that is the module directory itself, or lies inside it,
  // would be deleted by the link: refused, and the files stay.
  const std::vector<fs::path> inside = {"", "src"};
  const std::size_t count = rows(sb.work()).size();
  // Each in a copy of the sandbox, side by side.
  testsupport::for_each_concurrently(count + inside.size(), [&](std::size_t i) {
    Sandbox own;
    own.copy_from(sb);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--json", "pkg"});
      return own.run(args);
    };
    if (i < count) {
      const Row row = rows(own.work())[i];
      RunResult r = run(row.args);
      ASSERT_EQ(r.status, 1) << ::testing::PrintToString(row.args) << r.err;
      const std::string err = r.err_json()["data"]["error"];
      EXPECT_EQ(err.rfind(row.error, 0), 0u) << err;
      // Refused before anything on disk is touched: not even the prefix or
      // its install lock exists.
      EXPECT_FALSE(fs::exists(own.prefix())) << ::testing::PrintToString(row.args);
      return;
    }
    const fs::path installed_dir = own.prefix() / "acme" / "tool";
    const fs::path path = inside[i - count].empty() ? installed_dir : installed_dir / inside[i - count];
    own.write_file(installed_dir / "package.json", R"({"slug":"tool"})");
    own.write_file(installed_dir / "src/main.c", "int main;");
    RunResult r = run({"link", "acme/tool", "--path", path.string()});
    ASSERT_EQ(r.status, 1) << path;
    const std::string err = r.err_json()["data"]["error"];
    EXPECT_EQ(err.rfind("refusing to link " + fs::canonical(path).string(), 0), 0u) << err;
    EXPECT_FALSE(fs::is_symlink(installed_dir));
    EXPECT_EQ(slurp(installed_dir / "src/main.c"), "int main;");
  });
}

TEST_F(Link, AStateFileThatIsNotAnObjectIsKeptAsItIs) {
  // Linking would leave a link without its record: the file is named and
  // nothing is linked.
  sb.write_file(sb.prefix() / ".installed.json", "[1,2]");
  RunResult r = pkg({"link", "acme/tool"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err_json()["data"]["error"], "refusing to use " + (sb.prefix() / ".installed.json").string() +
                                                ": it holds a JSON array, not an object of records");
  EXPECT_FALSE(fs::exists(fs::symlink_status(module("acme", "tool"))));
  EXPECT_EQ(slurp(sb.prefix() / ".installed.json"), "[1,2]");
}

}  // namespace
