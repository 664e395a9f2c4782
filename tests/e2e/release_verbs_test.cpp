// End to end: the release verbs' requests, their local refusals, the
// pending-endpoint answers and the multipart asset upload.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_registry.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;

namespace {

// The tests share one pattern: script replies on `reg`, put input files in `sb`, run a command
// line, then compare exit status, JSON envelope and recorded request. The base is given the
// `release` word once, so argument lists start at the verb, such as `create` or `upload`. gtest
// builds a new fixture object for each test, so a test scripts the replies and files it needs
// itself.
class ReleaseVerbs : public testsupport::VerbEnv {
 protected:
  ReleaseVerbs() : VerbEnv({"release"}, "tok-release-0002") {}
};

// Joins method and target with one space, as in "POST /api/packages/...", so a single comparison
// covers both and a mismatch prints as one string.
std::string line(const RecordedRequest& req) { return req.method + " " + req.target; }

// The text begins with the quote that closes the tag: the upload test builds "tagged '" + tag +
// this constant. With the tag linux it reads "tagged 'linux'. Release assets are ...", so the
// leading apostrophe and full stop have to stay.
const std::string kAssetModel =
    "'. Release assets are anonymously downloadable but are NOT pulled into `pkg install` (install fetches only the "
    "consumer-platform package: manifest + scripts + bundled skills). Tag each binary's platform so e.g. a windows "
    "installer is never dragged onto a linux install.";

}  // namespace

// A row is the words typed, then the method, target and body expected. The GET and DELETE rows
// have an empty body string. Bodies are written as JSON text because absent options matter: a
// plain `create` carries `version` alone, with no empty title or changelog beside it.
TEST_F(ReleaseVerbs, EachVerbSendsItsRequest) {
  // One reply is scripted for the whole table, so rows are told apart by the request that was
  // recorded and not by the answer.
  answer_everything({{"ok", true}});
  // This file ends in a newline and the changelog files do not. The expected bodies keep that
  // difference, so file text has to travel without trimming or an added line end.
  sb.write_file("notes.md", "from the file\n");
  sb.write_file("changes.md", "changelog file");
  // A file name may hold bytes that are not UTF-8.
  sb.write_file("changes-\xff.md", "latin1 name");
  // Rules the rows pin down: path pieces are percent-encoded, so "1.2.0+build 1" becomes
  // 1.2.0%2Bbuild%201 and the slash in dir/tool.tgz becomes %2F, keeping the name one segment. A
  // file option wins over text typed beside it. `--title ""` is sent as an empty title, not
  // dropped. Platform words are normalised (Windows to windows, darwin to macos), and `from` is
  // "any" when not given. The changes-\xff.md file is reached both as a separate word and after an
  // equals sign.
  expect_each_sends(
      {
          {{"create", "acme/tool", "1.2.0"}, "POST", "/api/pages/acme/tool/releases", R"({"version":"1.2.0"})"},
          {{"create", "acme/tool", "1.2.0", "--binary-path", "bin/t", "--changelog", "c", "--title", "T"},
           "POST",
           "/api/pages/acme/tool/releases",
           R"({"version":"1.2.0","title":"T","changelog":"c","binary_path":"bin/t"})"},
          {{"list", "acme/tool"}, "GET", "/api/pages/acme/tool/releases", ""},
          {{"view", "acme/tool", "1.2.0+build 1"}, "GET", "/api/pages/acme/tool/releases/1.2.0%2Bbuild%201", ""},
          {{"assets", "acme/tool", "1.2.0"}, "GET", "/api/packages/acme/tool/1.2.0/assets", ""},
          {{"notes", "acme/tool", "1.2.0", "-m", "typed"},
           "PUT", "/api/packages/acme/tool/1.2.0/notes", R"({"notes":"typed"})"},
          {{"notes", "acme/tool", "1.2.0", "-m", "typed", "--file", "notes.md"},
           "PUT", "/api/packages/acme/tool/1.2.0/notes", R"({"notes":"from the file\n"})"},
          {{"platform", "acme/tool", "1.2.0", "Windows"},
           "PUT", "/api/packages/acme/tool/1.2.0/platform", R"({"platform":"windows","from":"any"})"},
          {{"platform", "acme/tool", "1.2.0", "linux", "--from", "darwin"},
           "PUT", "/api/packages/acme/tool/1.2.0/platform", R"({"platform":"linux","from":"macos"})"},
          {{"edit", "acme/tool", "1.2.0", "--title", ""},
           "PATCH", "/api/pages/acme/tool/releases/1.2.0", R"({"title":""})"},
          {{"edit", "acme/tool", "1.2.0", "--changelog", "typed", "--changelog-file", "changes.md"},
           "PATCH", "/api/pages/acme/tool/releases/1.2.0", R"({"changelog":"changelog file"})"},
          {{"edit", "acme/tool", "1.2.0", "--changelog-file", "changes-\xff.md"},
           "PATCH", "/api/pages/acme/tool/releases/1.2.0", R"({"changelog":"latin1 name"})"},
          {{"edit", "acme/tool", "1.2.0", "--changelog-file=changes-\xff.md"},
           "PATCH", "/api/pages/acme/tool/releases/1.2.0", R"({"changelog":"latin1 name"})"},
          {{"delete-asset", "acme/tool", "1.2.0", "dir/tool.tgz"},
           "DELETE", "/api/packages/acme/tool/1.2.0/assets/dir%2Ftool.tgz", ""},
          {{"delete", "acme/tool", "1.2.0", "--confirm"}, "DELETE", "/api/packages/acme/tool/releases/1.2.0", ""},
          {{"delete", "acme/tool", "1.2.0", "--confirm", "--force"},
           "DELETE", "/api/packages/acme/tool/releases/1.2.0?force=true", ""},
      },
      [](const Sent& row, const RunResult& r, const RecordedRequest&) {
        // The scripted reply has to come back unchanged under `data`, for the rows with no request
        // body as well.
        EXPECT_EQ(r.out_json()["data"], json({{"ok", true}})) << row.target;
      });
}

// Covers mistakes that must be caught locally. The point of a row is the last check in the loop:
// the exit status and message could be right even if a request had already gone out.
TEST_F(ReleaseVerbs, RefusalsBeforeAnyRequest) {
  // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it here, so the content is
  // invalid. File content sent as JSON text has to be UTF-8, while a file name, as the test above
  // shows, does not.
  sb.write_file("latin1.md", "caf\xe9");
  struct Case {
    std::vector<std::string> args;
    // 1 goes with a JSON error envelope on standard error. 2 marks a command line refused for its
    // shape, such as an extra word, a repeated option or an unknown verb; those rows leave `error`
    // empty.
    int status;
    std::string error;  // checked when the status is 1
  };
  // Spelling out Case in each row lets the braced list deduce its element type. Some rows fix an
  // order or a distinction: `--force` does not replace `--confirm`; with beos and `--from nope`
  // both wrong, the target word is the one reported; "Create" shows that verbs are case-sensitive;
  // and `notes` prefixes a failed read with the file name while `edit` gives the system message
  // alone.
  for (const Case& c : {
           Case{{"notes", "acme/tool", "1.2.0"}, 1, "provide --message \"...\" or --file notes.md"},
           Case{{"notes", "acme/tool", "1.2.0", "--file", "missing.md"}, 1,
                "reading missing.md: No such file or directory (os error 2)"},
           Case{{"notes", "acme/tool", "1.2.0", "--file", "latin1.md"}, 1,
                "reading latin1.md: stream did not contain valid UTF-8"},
           Case{{"edit", "acme/tool", "1.2.0"}, 1,
                "nothing to edit: pass --title and/or --changelog/--changelog-file"},
           Case{{"edit", "acme/tool", "1.2.0", "--changelog-file", "missing.md"}, 1,
                "No such file or directory (os error 2)"},
           Case{{"edit", "acme/tool", "1.2.0", "--changelog-file", ""}, 2, ""},
           Case{{"delete", "acme/tool", "1.2.0", "--force"}, 1,
                "refusing to delete release 1.2.0: this unpublishes the whole version (every platform's tarball + "
                "assets + tag) and re-points 'latest'. Re-run with --confirm."},
           Case{{"platform", "acme/tool", "1.2.0", "linux-x64"}, 1,
                "'linux-x64' names an arch (x64) but this flag sets only the platform axis: pass --platform linux "
                "and set the arch separately"},
           Case{{"platform", "acme/tool", "1.2.0", "beos", "--from", "nope"}, 1,
                "invalid platform 'beos': use any | windows | macos | linux"},
           Case{{"list", "acme/tool", "1.2.0"}, 2, ""},
           Case{{"upload", "acme/tool", "1.2.0"}, 2, ""},
           Case{{"Create", "acme/tool", "1.2.0"}, 2, ""},
           Case{{"create", "acme/tool", "1.2.0", "--title", "a", "--title", "b"}, 2, ""},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << r.err;
    // The envelope is parsed for status 1 alone, since the rows with status 2 make no promise
    // about JSON on standard error.
    if (c.status == 1) {
      EXPECT_EQ(r.err_json()["data"]["error"], c.error);
    }
    EXPECT_TRUE(reg.requests().empty()) << c.args[0] << " " << c.args.back();
  }
}

// Separates a registry that lacks the endpoint from one that has it and refuses. The first gives
// exit status 0 with status "unavailable" and one hint; the second is an ordinary error with exit
// status 1.
TEST_F(ReleaseVerbs, EditAndDeleteAssetWhileTheirEndpointsAreMissing) {
  // ordered_json objects compare in member order, so the hint must match in the order of its keys
  // as well as in its text. A new or moved key in the envelope has to be mirrored here.
  const json edit_hint = {{"level", "warn"},
                          {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
                          {"message",
                           "general release-edit (PATCH /api/pages/:owner/:slug/releases/:version) is not live on "
                           "this registry yet"},
                          {"action", "edit the changelog with `release notes` or re-tag platform with `release platform`"},
                          {"cmd", "varu-wiki release notes acme/tool 1.2.0 -m \"...\""}};
  const json asset_hint = {
      {"level", "warn"},
      {"code", "ENDPOINT_NOT_YET_AVAILABLE"},
      {"message", "deleting a single release asset has no server endpoint yet"},
      {"action", "re-upload the version's assets, or remove the whole release, until DELETE .../assets/:file ships"}};
  struct Case {
    std::string method;
    std::string path;
    Reply reply;
    std::vector<std::string> args;
    // A row with null data takes the error branch in the loop, where `hint` is not read.
    json data;  // of the "unavailable" envelope; null when the answer is an error
    json hint;
  };
  const std::vector<std::string> edit = {"edit", "acme/tool", "1.2.0", "--title", "t"};
  const std::vector<std::string> del = {"delete-asset", "acme/tool", "1.2.0", "t.tgz"};
  const json edit_data = {{"reference", "acme/tool"}, {"version", "1.2.0"}};
  const json del_data = {{"reference", "acme/tool"}, {"version", "1.2.0"}, {"filename", "t.tgz"}};
  const std::string edit_path = "/api/pages/acme/tool/releases/1.2.0";
  const std::string del_path = "/api/packages/acme/tool/1.2.0/assets/t.tgz";
  // For `edit`, 404 or 405 means unavailable unless the reply body has a `code`: LOCKED and
  // NO_RELEASE turn the answer into an error. For `delete-asset` a 405 means unavailable even with
  // the code NOPE, while a 404 still depends on the code, so NO_ASSET is an error. The empty 404
  // shows that a reply without any JSON is handled too.
  for (const Case& c : {
           Case{"PATCH", edit_path, Reply::json_body(405, {{"error", "Method Not Allowed"}}), edit, edit_data, edit_hint},
           Case{"PATCH", edit_path, Reply::empty(404), edit, edit_data, edit_hint},
           Case{"PATCH", edit_path, Reply::json_body(405, {{"code", "LOCKED"}}), edit, nullptr, nullptr},
           Case{"PATCH", edit_path, Reply::json_body(404, {{"code", "NO_RELEASE"}}), edit, nullptr, nullptr},
           Case{"DELETE", del_path, Reply::json_body(405, {{"code", "NOPE"}}), del, del_data, asset_hint},
           Case{"DELETE", del_path, Reply::json_body(404, {{"error", "x"}}), del, del_data, asset_hint},
           Case{"DELETE", del_path, Reply::json_body(404, {{"code", "NO_ASSET"}}), del, nullptr, nullptr},
       }) {
    // Several rows script the same method and path, so the table relies on a later registration
    // taking the place of the earlier one.
    reg.on(c.method, c.path, c.reply);
    RunResult r = run(c.args);
    if (c.data.is_null()) {
      EXPECT_EQ(r.status, 1) << c.method << " " << c.reply.status;
      EXPECT_EQ(r.err_json()["status"], "error");
      continue;
    }
    // ASSERT leaves the test at once, so the rows after a failing one do not run; the reads of
    // `out` below need a success envelope.
    ASSERT_EQ(r.status, 0) << r.err;
    json out = r.out_json();
    EXPECT_EQ(out["status"], "unavailable");
    EXPECT_EQ(out["data"], c.data);
    // Asserted before indexing, because hints[0] has to exist for the next comparison.
    ASSERT_EQ(out["hints"].size(), 1u);
    EXPECT_EQ(out["hints"][0], c.hint);
  }
}

// --- upload ---------------------------------------------------------------------

namespace {

// One multipart part reduced to what the upload tests compare. Text parts such as platform and
// arch have an empty filename. The defaulted equality lets whole vectors be compared, which also
// checks the order of the parts.
struct SentPart {
  std::string name, filename, bytes;
  bool operator==(const SentPart&) const = default;
};

std::vector<SentPart> parts_of(const RecordedRequest& req) {
  std::vector<SentPart> out;
  for (const auto& p : req.parts) {
    // Checked for each part on the way, so the tests that call this helper also establish that no
    // part carries a content type. EXPECT does not return, so the full list is still built after a
    // mismatch.
    EXPECT_EQ(p.content_type, "") << "part " << p.name << " " << p.filename;
    out.push_back({p.name, p.filename, p.bytes});
  }
  return out;
}

// gtest finds this through argument-dependent lookup, so it has to live in the same namespace as
// SentPart. Without it a failed comparison would print the raw bytes of the object.
void PrintTo(const SentPart& p, std::ostream* os) { *os << p.name << "/" << p.filename << "=" << p.bytes; }

}  // namespace

TEST_F(ReleaseVerbs, UploadFormFollowsPlatformAndArch) {
  reg.on("POST", "/api/packages/acme/tool/1.2.0/assets", Reply::json_body(200, {{"ok", true}}));
  // The length is given because the data holds a zero byte, at which a plain C string would end.
  // It counts 2 escaped bytes, the zero and the 6 letters of "binary": 9.
  sb.write_file("dist/tool-linux.tar.gz", std::string("\x1f\x8b\0binary", 9));
  sb.write_file("dist/tool.sh", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> options;
    std::vector<SentPart> texts;  // the parts before the files
    // The platform named in the info hint. It is "any" when no platform is given, although no
    // platform part is sent then.
    std::string tagged;
  };
  // In the first row the platform word already holds x64 and `--arch amd64` means the same, so the
  // two agree and one arch part is sent. "Darwin-AArch64" alone yields both parts, macos and
  // arm64. With `--arch` alone there is no platform part, and with no options the form starts
  // directly with the files.
  for (const Case& c : {
           Case{{"--platform", "linux-x64", "--arch", "amd64"}, {{"platform", "", "linux"}, {"arch", "", "x64"}}, "linux"},
           Case{{"--platform", "macos"}, {{"platform", "", "macos"}}, "macos"},
           Case{{"--platform", "Darwin-AArch64"}, {{"platform", "", "macos"}, {"arch", "", "arm64"}}, "macos"},
           Case{{"--arch", "x86_64"}, {{"arch", "", "x64"}}, "any"},
           Case{{}, {}, "any"},
       }) {
    // The options come after the file words, so the list of files has to end at the first option.
    std::vector<std::string> args = {"upload", "acme/tool", "1.2.0", "dist/tool-linux.tar.gz", "dist/tool.sh"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Used once per pass of the loop, so it depends on the record holding the requests of the
    // latest run and not those of earlier rows.
    RecordedRequest req = reg.only_request();
    EXPECT_EQ(line(req), "POST /api/packages/acme/tool/1.2.0/assets");
    std::vector<SentPart> want = c.texts;
    // The directory is dropped: dist/tool-linux.tar.gz goes up as tool-linux.tar.gz. Files follow
    // the text parts, in the order they were typed.
    want.push_back({"files", "tool-linux.tar.gz", std::string("\x1f\x8b\0binary", 9)});
    want.push_back({"files", "tool.sh", "#!/bin/sh\n"});
    EXPECT_EQ(parts_of(req), want);
    json out = r.out_json();
    EXPECT_EQ(out["hints"][0], json({{"level", "info"},
                                     {"code", "RELEASE_ASSET_MODEL"},
                                     {"message", "uploaded a downloadable asset tagged '" + c.tagged + kAssetModel}}));
  }
}

TEST_F(ReleaseVerbs, UploadRefusals) {
  sb.write_file("a.bin", "a");
  fs::create_directories(sb.work() / "somedir");
  // The opposite of the agreeing row above: the platform word gives arm64 and the option x64, so
  // neither can be chosen and nothing is sent.
  RunResult r = run({"upload", "acme/tool", "1.2.0", "a.bin", "--platform", "linux-arm64", "--arch", "x64"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            "conflicting arch: --platform says 'arm64' but --arch says 'x64' -- pass one or make them agree");
  EXPECT_TRUE(reg.requests().empty());

  // A directory and a path that does not exist are both skipped with the same wording. Skipping
  // becomes an error here because no file is left to send.
  r = run({"upload", "acme/tool", "1.2.0", "somedir", "missing.bin"});
  EXPECT_EQ(r.status, 1);
  // The skip lines come first on standard error, then the envelope.
  EXPECT_EQ(json::parse(r.err.substr(r.err.find('{')))["data"]["error"],
            "no files uploaded (none of the given paths were files)");
  EXPECT_NE(r.err.find("skip (not a file): somedir\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("skip (not a file): missing.bin\n"), std::string::npos) << r.err;
  EXPECT_TRUE(reg.requests().empty());

  // a.bin exists, so the refusal comes from the arch word alone.
  r = run({"upload", "acme/tool", "1.2.0", "a.bin", "--arch", "i686"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "invalid arch 'i686': use x64 | arm64 | universal | any");
  EXPECT_TRUE(reg.requests().empty());

  // Two different files under one asset name would leave only one behind.
  fs::create_directories(sb.work() / "other");
  // Same last component, different content. Since assets are named without their directory, both
  // would become 'a.bin'.
  sb.write_file("other/a.bin", "b");
  r = run({"upload", "acme/tool", "1.2.0", "a.bin", "other/a.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            "two files would be uploaded as the same asset 'a.bin': a.bin and other/a.bin");
  EXPECT_TRUE(reg.requests().empty());

  // A directory beside a file: one skip line, one part, success.
  reg.on("POST", "/api/packages/acme/tool/1.2.0/assets", Reply::json_body(200, {{"ok", true}}));
  // The same file named twice goes up once.
  r = run({"upload", "acme/tool", "1.2.0", "somedir", "a.bin", "./a.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Of three words one part remains: somedir is skipped, and ./a.bin is the same file as a.bin. So
  // the clash refused above depends on the files being different, not on the name appearing twice.
  EXPECT_EQ(reg.only_request().parts.size(), 1u);
}

TEST_F(ReleaseVerbs, UploadHints) {
  sb.write_file("a.bin", "a");
  const std::string path = "/api/packages/acme/tool/1.2.0/assets";
  // Four entries, two of which are named in the warning: a.bin is stored with "any" and b.bin has
  // no arch, which counts the same. c.bin has a real arch, and the last entry has no filename to
  // show. The message therefore lists "a.bin, b.bin".
  json stored = {{"assets",
                  {{{"filename", "a.bin"}, {"arch", "any"}},
                   {{"filename", "b.bin"}},
                   {{"filename", "c.bin"}, {"arch", "x64"}},
                   {{"arch", "any"}}}}};

  // No arch sent: the assets stored with arch "any" are named.
  reg.on("POST", path, Reply::json_body(200, stored));
  RunResult r = run({"upload", "acme/tool", "1.2.0", "a.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  json hints = r.out_json()["hints"];
  // The asset model hint comes first and the arch warning second; the index used below depends on
  // it.
  ASSERT_EQ(hints.size(), 2u) << hints.dump();
  EXPECT_EQ(hints[1]["level"], "warn");
  EXPECT_EQ(hints[1]["code"], "ARCH_UNSET");
  EXPECT_EQ(hints[1]["message"],
            "stored with arch 'any': a.bin, b.bin -- no --arch was given and the filename carried no arch, so the "
            "asset makes no arch claim");
  EXPECT_TRUE(hints[1].contains("action"));

  // With an arch sent there is nothing to warn about.
  r = run({"upload", "acme/tool", "1.2.0", "a.bin", "--arch", "x64"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The registry still answers with the same stored entries, two of them without a real arch. What
  // silences the warning is that an arch was sent.
  EXPECT_EQ(r.out_json()["hints"].size(), 1u);

  // The registry's own ARCH_ hint replaces the local one and follows it.
  json with_hint = stored;
  // The listing is kept as it was, so the local warning would still have its reason. One hint
  // whose code starts with ARCH_ is enough to hold it back, leaving two hints and not three.
  with_hint["hints"] = {{{"level", "warn"}, {"code", "ARCH_GUESSED"}, {"message", "guessed x64 from the name"}}};
  reg.on("POST", path, Reply::json_body(200, with_hint));
  r = run({"upload", "acme/tool", "1.2.0", "a.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  hints = r.out_json()["hints"];
  ASSERT_EQ(hints.size(), 2u) << hints.dump();
  EXPECT_EQ(hints[0]["code"], "RELEASE_ASSET_MODEL");
  EXPECT_EQ(hints[1]["code"], "ARCH_GUESSED");

  // Refused by the registry: its error envelope alone.
  reg.on("POST", path, Reply::json_body(400, {{"error", "bad asset"}}));
  r = run({"upload", "acme/tool", "1.2.0", "a.bin"});
  EXPECT_EQ(r.status, 1);
  json err = r.err_json();
  EXPECT_EQ(err["data"]["http_status"], 400);
  // The empty array as default lets the loop pass over an envelope that has no `hints` member.
  // Neither upload hint may appear, since both describe an upload that took place.
  for (const json& h : err.value("hints", json::array())) {
    EXPECT_NE(h["code"], "RELEASE_ASSET_MODEL");
    EXPECT_NE(h["code"], "ARCH_UNSET");
  }
}

// The typed platform and arch words, through the verbs that send them: the
// text parts of an upload, the body of `platform`, or the refusal.
TEST_F(ReleaseVerbs, PlatformAndArchNames) {
  reg.on("POST", "/api/packages/acme/tool/1.2.0/assets", Reply::json_body(200, {{"ok", true}}));
  reg.on("PUT", "/api/packages/acme/tool/1.2.0/platform", Reply::json_body(200, {{"ok", true}}));
  sb.write_file("a.bin", "a");
  const std::string arch_words = ": use x64 | arm64 | universal | any";
  const std::string platform_words = ": use any | windows | macos | linux";
  // One row type serves two verbs. `args` starts with the verb, and the reference and version are
  // put in behind it later. A non-empty `error` decides first; after that the verb decides whether
  // `body` or `texts` is compared.
  struct Case {
    std::vector<std::string> args;  // after reference and version
    std::vector<SentPart> texts;    // upload: the parts before the file; platform: none
    json body;                      // platform: the body sent
    std::string error;              // set when the verb refuses the word
  };
  const std::vector<std::string> up = {"upload", "a.bin"};
  // Works on a copy of `up`, so the rows do not add to each other's options.
  auto upload = [&](std::vector<std::string> options) {
    std::vector<std::string> args = up;
    args.insert(args.end(), options.begin(), options.end());
    return args;
  };
  // The linux-x86-64 row needs the arch to be everything after the first hyphen, x86-64, which
  // becomes x64. A longer word such as linuxmint passes as linux, but "anything" does not pass as
  // any. When both halves are wrong, as in beos-i386, the platform is reported. Errors quote a
  // platform word as typed, spaces included, but an arch word trimmed and lower-cased: " I386 " is
  // shown as 'i386'. "-x64" is joined with an equals sign because it starts like an option.
  const std::vector<Case> cases = {
      // upload --platform: os, or os and arch
      Case{upload({"--platform", "Linux"}), {{"platform", "", "linux"}}, nullptr, ""},
      Case{upload({"--platform", "macOS-ARM64"}), {{"platform", "", "macos"}, {"arch", "", "arm64"}}, nullptr, ""},
      Case{upload({"--platform", "darwin-x86_64"}), {{"platform", "", "macos"}, {"arch", "", "x64"}}, nullptr, ""},
      Case{upload({"--platform", "osx"}), {{"platform", "", "macos"}}, nullptr, ""},
      Case{upload({"--platform", "mac-universal"}), {{"platform", "", "macos"}, {"arch", "", "universal"}}, nullptr,
           ""},
      Case{upload({"--platform", "win32"}), {{"platform", "", "windows"}}, nullptr, ""},
      Case{upload({"--platform", "Windows"}), {{"platform", "", "windows"}}, nullptr, ""},
      Case{upload({"--platform", "linuxmint"}), {{"platform", "", "linux"}}, nullptr, ""},
      Case{upload({"--platform", "linux-x86-64"}), {{"platform", "", "linux"}, {"arch", "", "x64"}}, nullptr, ""},
      Case{upload({"--platform", "any-x64"}), {{"platform", "", "any"}, {"arch", "", "x64"}}, nullptr, ""},
      Case{upload({"--platform", "\u00a0linux\t"}), {{"platform", "", "linux"}}, nullptr, ""},
      Case{upload({"--platform", "anything"}), {}, nullptr, "invalid platform 'anything'" + platform_words},
      Case{upload({"--platform", "linux-"}), {}, nullptr, "invalid arch ''" + arch_words},
      Case{upload({"--platform=-x64"}), {}, nullptr, "invalid platform '-x64'" + platform_words},
      Case{upload({"--platform", " FreeBSD "}), {}, nullptr, "invalid platform ' FreeBSD '" + platform_words},
      Case{upload({"--platform", "beos-i386"}), {}, nullptr, "invalid platform 'beos-i386'" + platform_words},
      Case{upload({"--platform", "linux-i386"}), {}, nullptr, "invalid arch 'i386'" + arch_words},
      // upload --arch alone
      Case{upload({"--arch", " AMD64 "}), {{"arch", "", "x64"}}, nullptr, ""},
      Case{upload({"--arch", "Aarch64"}), {{"arch", "", "arm64"}}, nullptr, ""},
      Case{upload({"--arch", "x86-64"}), {{"arch", "", "x64"}}, nullptr, ""},
      Case{upload({"--arch", "UNIVERSAL"}), {{"arch", "", "universal"}}, nullptr, ""},
      Case{upload({"--arch", "any"}), {{"arch", "", "any"}}, nullptr, ""},
      Case{upload({"--arch", ""}), {}, nullptr, "invalid arch ''" + arch_words},
      Case{upload({"--arch", " I386 "}), {}, nullptr, "invalid arch 'i386'" + arch_words},
      Case{upload({"--arch", "armv7"}), {}, nullptr, "invalid arch 'armv7'" + arch_words},
      Case{upload({"--arch", "x86"}), {}, nullptr, "invalid arch 'x86'" + arch_words},
      // the platform verb names the platform axis only
      Case{{"platform", "linux"}, {}, {{"platform", "linux"}, {"from", "any"}}, ""},
      Case{{"platform", "any", "--from", "MacOS"}, {}, {{"platform", "any"}, {"from", "macos"}}, ""},
      Case{{"platform", "Linux-x64"},
           {},
           nullptr,
           "'Linux-x64' names an arch (x64) but this flag sets only the platform axis: pass --platform linux and "
           "set the arch separately"},
      Case{{"platform", "linux-foo"}, {}, nullptr, "invalid arch 'foo'" + arch_words},
      Case{{"platform", "linux", "--from", "darwin-arm64"},
           {},
           nullptr,
           "'darwin-arm64' names an arch (arm64) but this flag sets only the platform axis: pass --platform macos "
           "and set the arch separately"},
  };
  // The callback works through `lane` and not through the fixture's own `run` and `reg`, so the
  // request counts belong to one case. `cases` is const and outlives the call, and a lane reads
  // its row by index.
  side_by_side(cases.size(), [&](Lane& lane, std::size_t i) {
    const Case& c = cases[i];
    std::vector<std::string> args = {c.args[0], "acme/tool", "1.2.0"};
    // Puts the reference and version between the verb and its words: {"platform", "linux"} becomes
    // platform acme/tool 1.2.0 linux.
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    RunResult r = lane.run(args);
    const std::string label = c.args[1] + " " + c.args.back();
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_EQ(r.err_json()["data"]["error"], c.error) << label;
      EXPECT_TRUE(lane.reg.requests().empty()) << label;
      // Ends this case alone, as does a failing ASSERT below, because both return from the
      // callback and not from the test.
      return;
    }
    ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
    RecordedRequest req = lane.reg.only_request();
    if (c.args[0] == "platform") {
      EXPECT_EQ(req.json_body(), c.body) << label;
      return;
    }
    std::vector<SentPart> want = c.texts;
    want.push_back({"files", "a.bin", "a"});
    EXPECT_EQ(parts_of(req), want) << label;
  });
}
