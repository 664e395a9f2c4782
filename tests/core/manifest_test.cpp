/*
 * Reads manifests from real files in a temporary directory, or builds them in memory from JSON
 * text, and checks how fields are read, changed and validated. The validation tests start from one
 * document that passes and patch it, so that a reported problem comes from the patch alone.
 * Problems are compared as whole lists, which makes their wording and their order part of what is
 * held here.
 */
#include <gtest/gtest.h>

#include "core/manifest.hpp"
#include "helpers.hpp"

namespace mf = core::manifest;
using coretest::error_of;
using coretest::write_file;
using json = nlohmann::ordered_json;

namespace {

// Opens no file: the name and the path are only labels for the parsed text. Malformed text throws
// from json::parse before a Manifest is made.
mf::Manifest of(const std::string& text) { return mf::Manifest{"package.json", "package.json", json::parse(text)}; }

// A manifest that passes every rule, with `patch` merged over it (a null
// value in the patch removes the key).
json valid(const json& patch = json::object()) {
  // The type is component because app and skill also need scripts and files on disk. The
  // description has 31 characters, above the minimum of 20.
  json m = json::parse(R"({"slug": "tool", "version": "1.0.0", "type": "component",
    "description": "A tool that does one thing well", "dependencies": {}})");
  // Only top-level keys are merged: an object in the patch replaces the whole member, so
  // {"dependencies": []} leaves an array and nothing of the old object. A key already there keeps
  // its place, a new one goes to the end.
  for (auto& [k, v] : patch.items()) {
    // Because null means removal, a member whose value is null cannot be made through a patch.
    if (v.is_null())
      m.erase(k);
    else
      m[k] = v;
  }
  return m;
}

std::vector<std::string> problems(const json& m, const std::filesystem::path& dir = "/nonexistent") {
  return mf::validate_local(mf::Manifest{"package.json", dir / "package.json", m}, dir);
}

}  // namespace

// The fallback comes first, while page.json is alone; then package.json is added beside it and has
// to win.
TEST(Manifest, ReadPrefersPackageJson) {
  coretest::TempDir tmp;
  write_file(tmp / "page.json", R"({"slug": "page"})");
  auto m = mf::Manifest::read_from(tmp.path());
  EXPECT_EQ(m.file_name, "page.json");
  EXPECT_EQ(m.slug(), "page");
  // The keys are in neither alphabetical nor reverse order, so a parser that sorted them would
  // change the text compared at the end.
  write_file(tmp / "package.json", R"({"zeta": 1, "slug": "pkg", "alpha": 2})");
  m = mf::Manifest::read_from(tmp.path());
  EXPECT_EQ(m.file_name, "package.json");
  EXPECT_EQ(m.path, tmp / "package.json");
  EXPECT_EQ(m.slug(), "pkg");
  // File order is kept.
  EXPECT_EQ(m.to_json_string(), R"({"zeta":1,"slug":"pkg","alpha":2})");
}

// Each stage of reading fails with its own message: no file found, bytes that cannot be read as
// text, text that is not JSON. The steps share one directory, and each replaces what the one
// before left there.
TEST(Manifest, ReadErrors) {
  coretest::TempDir tmp;
  EXPECT_EQ(error_of([&] { mf::Manifest::read_from(tmp.path()); }),
            "no package.json or page.json in " + tmp.path().string() +
                ". Run `varu-wiki pkg init <slug>` to scaffold one.");

  // A complete object followed by more text is an error: the file must be one JSON document and
  // nothing else.
  write_file(tmp / "package.json", "{\"slug\": \"a\"} trailing");
  auto err = error_of([&] { mf::Manifest::read_from(tmp.path()); });
  // rfind with position 0 can match only at the start, so 0 means the message begins with this
  // prefix. What follows the colon is left open.
  EXPECT_EQ(err.rfind("failed to parse package.json in " + tmp.path().string() + ": ", 0), 0u) << err;

  // The byte 0xff never occurs in UTF-8. It is reported as a failure to read, not as a failure to
  // parse.
  write_file(tmp / "package.json", "{\"slug\": \"\xff\"}");
  err = error_of([&] { mf::Manifest::read_from(tmp.path()); });
  EXPECT_EQ(err.rfind("reading package.json: ", 0), 0u) << err;

  // The file has to go first, since a directory cannot be made under a name a file holds. A
  // directory called package.json is not taken for a missing manifest: the system's own error is
  // passed on, 21 being EISDIR on Linux.
  std::filesystem::remove(tmp / "package.json");
  std::filesystem::create_directory(tmp / "package.json");
  EXPECT_EQ(error_of([&] { mf::Manifest::read_from(tmp.path()); }),
            "reading package.json: Is a directory (os error 21)");
}

// Reading asks only for valid JSON, not for an object. On an array the field readers find nothing
// and set_str leaves the document alone.
TEST(Manifest, AnyJsonDocumentReads) {
  coretest::TempDir tmp;
  write_file(tmp / "package.json", "[1, 2]");
  auto m = mf::Manifest::read_from(tmp.path());
  EXPECT_FALSE(m.slug());
  m.set_str("slug", "x");  // not an object: nothing happens
  EXPECT_EQ(m.to_json_string(), "[1,2]");
}

// A number, a null and an absent key all read as no value, yet the number and the null are still
// written out unchanged. Setting a field keeps the position of a key that exists.
TEST(Manifest, FieldsAndSetStr) {
  auto m = of(R"({"slug": 5, "version": "1.0.0", "name": "n", "x": null})");
  EXPECT_FALSE(m.slug());
  EXPECT_EQ(m.version(), "1.0.0");
  EXPECT_EQ(m.str_field("name"), "n");
  EXPECT_FALSE(m.str_field("x"));
  EXPECT_FALSE(m.str_field("missing"));
  m.set_str("version", "1.0.1");  // in place
  m.set_str("added", "yes");      // appended
  EXPECT_EQ(m.to_json_string(), R"({"slug":5,"version":"1.0.1","name":"n","x":null,"added":"yes"})");
}

// The other validation cases rest on this one: a problem in the unpatched document would show up
// in every list they expect.
TEST(Manifest, ValidatePasses) { EXPECT_TRUE(problems(valid()).empty()); }

TEST(Manifest, ValidateRules) {
  struct Case {
    const char* patch;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"slug": null, "version": 1, "type": null})",
       {"slug is required", "version is required", "type is required"}},
      {R"({"description": null})", {"description is required"}},
      {R"({"description": 7})", {"description must be a string"}},
      {R"({"description": "   "})", {"description is required (must be non-empty)"}},
      // 19 characters with spaces around: too short.
      {R"({"description": "  abcdefghijklmnopqrs  "})", {"description must be at least 20 characters"}},
      // 20 accented characters, 40 bytes: long enough.
      {R"({"description": "éééééééééééééééééééé"})", {}},
      {R"({"description": "TODO"})",
       {"description must be at least 20 characters", "description must be meaningful (not \"TODO\")"}},
      {R"({"description": " Initial Commit "})",
       {"description must be at least 20 characters", "description must be meaningful (not \"Initial Commit\")"}},
      {R"({"dependencies": null})", {"dependencies is required (use {} if none)"}},
      {R"({"dependencies": []})", {}},
      {R"({"dependencies": {"a/b": "1", "a//b": "1", "/b": "1", "a/": "1", "b": "1", "//": "1"},
          "devDependencies": {"x": "1"}, "peerDependencies": "skip", "optionalDependencies": {"o/": "1"}})",
       {"dependencies key '/b' must be owner-qualified as <owner>/b (slugs are per-owner; a bare ref is ambiguous)",
        "dependencies key 'a/' must be owner-qualified as <owner>/a (slugs are per-owner; a bare ref is ambiguous)",
        "dependencies key 'b' must be owner-qualified as <owner>/b (slugs are per-owner; a bare ref is ambiguous)",
        "dependencies key '//' must be owner-qualified as <owner>/<slug> (slugs are per-owner; a bare ref is "
        "ambiguous)",
        "devDependencies key 'x' must be owner-qualified as <owner>/x (slugs are per-owner; a bare ref is "
        "ambiguous)",
        "optionalDependencies key 'o/' must be owner-qualified as <owner>/o (slugs are per-owner; a bare ref is "
        "ambiguous)"}},
      // A component needs no scripts.
      {R"({"type": "component", "scripts": {"install": "install.sh"}})", {}},
      {R"({"type": "app"})",
       {"scripts.install must be \"./install.sh\"", "scripts.uninstall must be \"./uninstall.sh\"",
        "install.sh missing from project root", "uninstall.sh missing from project root"}},
      {R"({"type": "skill", "scripts": {"install": "install.sh", "uninstall": "./uninstall.sh"}})",
       {"scripts.install must be \"./install.sh\"", "install.sh missing from project root",
        "uninstall.sh missing from project root"}},
  };
  // For {"type": "app"} the patched document has no scripts and the directory no files, which
  // gives four problems: the two script entries first, then the two files.
  for (const auto& c : cases) EXPECT_EQ(problems(valid(json::parse(c.patch))), c.want) << c.patch;
}

// With both scripts on disk and declared exactly as required, install.binary_path is the only
// thing left that can fail.
TEST(Manifest, ValidateAppFilesOnDisk) {
  coretest::TempDir tmp;
  write_file(tmp / "install.sh", "#!/bin/sh\n");
  write_file(tmp / "uninstall.sh", "#!/bin/sh\n");
  write_file(tmp / "bin/tool", "bin");
  json app = valid(json::parse(R"({"type": "app", "scripts": {"install": "./install.sh",
    "uninstall": "./uninstall.sh"}, "install": {"binary_path": "././bin/tool"}})"));
  // The leading "./" pieces do not matter: "././bin/tool" finds the bin/tool written above.
  EXPECT_TRUE(problems(app, tmp.path()).empty());

  // An absolute path, a home path and an empty one are not looked for in the package, so they
  // raise no problem although the test created none of them.
  for (const char* skipped : {"/usr/bin/tool", "~/bin/tool", ""}) {
    app["install"]["binary_path"] = skipped;
    EXPECT_TRUE(problems(app, tmp.path()).empty()) << skipped;
  }
  // A relative path is looked up under the package directory, and the message quotes it as
  // declared, "./" included.
  app["install"]["binary_path"] = "./bin/missing";
  EXPECT_EQ(problems(app, tmp.path()),
            std::vector<std::string>{"install.binary_path \"./bin/missing\" is declared but not in the package: ship "
                                     "the binary (or fix the path)"});
}
