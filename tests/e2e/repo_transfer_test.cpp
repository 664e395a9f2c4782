// End to end: repo clone, pull and push against the fake registry, with a
// small tree of nested directories and binary files.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fake_registry.hpp"
#include "support/page_tree.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::query_value;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::serve_page_tree;
using testsupport::tree_of;

namespace {

// The length is explicit because of the zero byte in the middle; without it the string would end
// there and the transfers would no longer be tested past a zero. The bytes above 0x7F and the
// line-end bytes would show any conversion to text on the way.
const std::string kBinary("\x89PNG\r\n\x1a\n\0\xff\xfe binary \x80\x81", 21);

// The base is given the `repo` word, so `run` takes command lines from the verb on.
// `sb.run_until`, used for the signal test, takes the full command line and has to name `repo`
// itself.
class RepoTransfer : public testsupport::VerbEnv {
 protected:
  RepoTransfer() : VerbEnv({"repo"}, "tok-repo-0001") {}
};

// Has to stand after kBinary, since globals in one source file are initialised in the order of
// their definition and this map copies it. The entries cover a file at the root, a name with a
// space, a binary two levels down and a second directory beside the first.
const std::map<std::string, std::string> kTree = {
    {"README.md", "# Notes\n"},
    {"docs/a b.md", "spaced name"},
    {"docs/img/logo.png", kBinary},
    {"src/main.c", "int main(void) { return 0; }\n"},
};

}  // namespace

// The tree has four directories to list (the root, docs, docs/img and src) and four files to
// fetch, so eight requests are expected, in a fixed order. In a listing address the slash in
// docs/img is encoded as a query value; in a file address it stays a path separator.
TEST_F(RepoTransfer, CloneWritesTheWholeTreeAtARef) {
  serve_page_tree(reg, "acme/notes", kTree);
  RunResult r = run({"clone", "acme/notes", "--ref", "main"});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = r.out_json();
  EXPECT_EQ(out["status"], "ok");
  // Without `--dir` the target is the last part of the reference: acme/notes goes into notes.
  EXPECT_EQ(out["data"], json({{"cloned", "acme/notes"}, {"dir", "notes"}, {"files", 4}}));
  EXPECT_FALSE(out.contains("hints"));
  EXPECT_EQ(tree_of(sb.work() / "notes"), kTree);

  // Depth first, files of a listing before the next listing, the directory
  // found last listed first; every address carries the revision.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                           "GET /api/pages/acme/notes/files?ref=main",
                           "GET /api/pages/acme/notes/files/README.md?ref=main",
                           "GET /api/pages/acme/notes/files?path=src&ref=main",
                           "GET /api/pages/acme/notes/files/src/main.c?ref=main",
                           "GET /api/pages/acme/notes/files?path=docs&ref=main",
                           "GET /api/pages/acme/notes/files/docs/a%20b.md?ref=main",
                           "GET /api/pages/acme/notes/files?path=docs%2Fimg&ref=main",
                           "GET /api/pages/acme/notes/files/docs/img/logo.png?ref=main",
                       }));
  // One connection carries the whole command.
  std::set<int> ports;
  // A new connection would normally come from another client port, so a set holding one port means
  // that the connection was reused for the listings as well as the files.
  for (const auto& req : reg.requests()) ports.insert(req.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(RepoTransfer, CloneTargetDirectories) {
  serve_page_tree(reg, "acme/notes", {{"a.md", "a"}});
  struct Case {
    std::vector<std::string> args;
    std::string dir;
  };
  // The rows give three targets: `clone` makes a directory named after the page, `--dir x/y` makes
  // the nested path, and `pull` writes into the working directory.
  for (const Case& c : {Case{{"clone", "acme/notes"}, "notes"},
                        Case{{"clone", "acme/notes", "--dir", "x/y"}, "x/y"},
                        Case{{"pull", "acme/notes"}, "."}}) {
    RunResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_json()["data"]["dir"], c.dir);
    EXPECT_EQ(sb.read_file(c.dir + "/a.md"), "a") << c.dir;
  }
  // An empty --ref still sends the revision query, empty.
  ASSERT_EQ(run({"pull", "acme/notes", "--dir", "e", "--ref", ""}).status, 0);
  // The runs above sent no revision, so their addresses would fail this check. It holds because
  // `lines()` covers the latest run alone. Both endings are allowed for, as the query may or may
  // not have another parameter before it.
  for (const auto& t : lines()) EXPECT_TRUE(t.ends_with("?ref=") || t.ends_with("&ref=")) << t;
}

TEST_F(RepoTransfer, EmptyRepositoryGivesTheNextStepHint) {
  // Three ways for a registry to say that there is nothing: no `files` member, an empty array, and
  // null. All three count as an empty page and not as a malformed answer.
  for (json listing : {json::object(), json({{"files", json::array()}}), json({{"files", nullptr}})}) {
    reg.on("GET", "/api/pages/acme/empty/files", Reply::json_body(200, listing));
    // The previous pass left this directory behind. Removing it makes the last check prove that
    // the present run created it.
    fs::remove_all(sb.work() / "empty");
    RunResult r = run({"clone", "acme/empty"});
    ASSERT_EQ(r.status, 0) << r.err;
    json out = r.out_json();
    EXPECT_EQ(out["data"]["files"], 0);
    ASSERT_EQ(out["hints"].size(), 1u) << out.dump();
    EXPECT_EQ(out["hints"][0]["code"], "NEXT_STEP");
    EXPECT_TRUE(fs::is_directory(sb.work() / "empty"));
  }
}

TEST_F(RepoTransfer, ListingEntriesAreReadTolerantly) {
  // One handler answers every listing of the page and picks the reply by the `path` query. The
  // root is listed without a path, so it falls through to the last reply.
  reg.on("GET", "/api/pages/acme/notes/files", [](const RecordedRequest& req) {
    std::string dir = query_value(req.query, "path");
    if (dir == "docs") return Reply::json_body(200, {{"files", {{{"name", "b.md"}}}}});
    // Of the six entries three lead somewhere: "Dir" and docs/c.md are fetched as files, and
    // "docs" is walked because the type "tree" counts as a directory. The entry below docs has a
    // name but no path, so its address is put together from the directory listed and the name:
    // docs/b.md.
    return Reply::json_body(200, {{"files",
                                   {{{"name", "Dir"}, {"type", "Dir"}},  // case matters: a file
                                    {{"path", "docs/c.md"}},            // no name: the path names it
                                    {{"name", 7}},                      // not a text: skipped
                                    {{"name", ""}},                     // empty: skipped
                                    "not an object",
                                    {{"name", "docs"}, {"type", "tree"}}}}});
  });
  reg.on("GET", "/api/pages/acme/notes/files/*", Reply::bytes(200, "x"));
  RunResult r = run({"clone", "acme/notes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(), (std::vector<std::string>{
                           "GET /api/pages/acme/notes/files",
                           "GET /api/pages/acme/notes/files/Dir",
                           "GET /api/pages/acme/notes/files/docs/c.md",
                           "GET /api/pages/acme/notes/files?path=docs",
                           "GET /api/pages/acme/notes/files/docs/b.md",
                       }));
  // Dir, docs/c.md and docs/b.md; the skipped entries do not count and do not fail the run.
  EXPECT_EQ(r.out_json()["data"]["files"], 3);
}

TEST_F(RepoTransfer, FilesThatCouldNotBeFetchedAreReported) {
  // The last argument names the file that is listed but answers 404 when fetched, so the listing
  // and the content disagree.
  serve_page_tree(reg, "acme/notes", kTree, {"docs/a b.md"});
  RunResult r = run({"clone", "acme/notes"});
  // One file that cannot be fetched does not fail the clone: the count drops from 4 to 3 and the
  // warning names the path with its HTTP status. A listing that fails is treated differently and
  // ends the run.
  ASSERT_EQ(r.status, 0) << r.err;
  json out = r.out_json();
  EXPECT_EQ(out["data"]["files"], 3);
  ASSERT_EQ(out["hints"].size(), 1u) << out.dump();
  EXPECT_EQ(out["hints"][0]["level"], "warn");
  EXPECT_EQ(out["hints"][0]["code"], "FILES_NOT_FETCHED");
  EXPECT_NE(out["hints"][0]["message"].get<std::string>().find("docs/a b.md (HTTP 404)"), std::string::npos);
  EXPECT_FALSE(fs::exists(sb.work() / "notes/docs/a b.md"));
}

// Paths in a listing are input from outside, so each has to be checked before anything is written.
// A refused path is left out and reported while the rest of the walk goes on, and the exit status
// stays 0.
TEST_F(RepoTransfer, RegistryNamesNeverLeaveTheTarget) {
  reg.on("GET", "/api/pages/acme/evil/files", [](const RecordedRequest& req) {
    std::string dir = query_value(req.query, "path");
    if (dir == "loop") {
      // Names its own directory again (and the root): not followed twice.
      return Reply::json_body(200, {{"files",
                                     {{{"name", "loop"}, {"path", "loop/"}, {"type", "dir"}},
                                      {{"name", "again"}, {"path", "loop"}, {"type", "dir"}},
                                      {{"name", "root"}, {"path", ""}, {"type", "dir"}},
                                      {{"name", "in-loop.md"}, {"path", "loop/in-loop.md"}}}}});
    }
    // Five of these entries are refused: four file paths and the directory "..". The sixth refusal
    // in the message comes from the loop listing, whose "root" entry has an empty path.
    // docs/./dot.md would stay inside the target but is refused as well, since '.' pieces are not
    // accepted.
    return Reply::json_body(200, {{"files",
                                   {{{"name", "../escape.txt"}},
                                    {{"name", "abs"}, {"path", "/tmp/abs-escape.txt"}},
                                    {{"name", "deep"}, {"path", "docs/../../deep-escape.txt"}},
                                    {{"name", "dot"}, {"path", "docs/./dot.md"}},
                                    {{"name", ".."}, {"type", "dir"}},
                                    {{"name", "ok.md"}},
                                    {{"name", "loop"}, {"type", "dir"}}}}});
  });
  reg.on("GET", "/api/pages/acme/evil/files/*", Reply::bytes(200, "payload"));
  // The clone goes one level below the working directory, so a file written through "../" would
  // land in inner/, where the comparison of the whole tree would find it.
  fs::create_directories(sb.work() / "inner");
  RunResult r = run({"clone", "acme/evil", "--dir", "inner/clone"});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = r.out_json();
  // ok.md and loop/in-loop.md. The entries that name loop again are neither files nor refusals, so
  // they show up in no count.
  EXPECT_EQ(out["data"]["files"], 2);
  EXPECT_EQ(tree_of(sb.work()), (std::map<std::string, std::string>{{"inner/clone/ok.md", "payload"},
                                                                      {"inner/clone/loop/in-loop.md", "payload"}}));
  // This path is absolute and lies outside the tree compared above, so it needs a check of its
  // own.
  EXPECT_FALSE(fs::exists("/tmp/abs-escape.txt"));
  ASSERT_EQ(out["hints"].size(), 1u) << out.dump();
  EXPECT_EQ(out["hints"][0]["code"], "UNSAFE_PATH_REFUSED");
  // Each refused path with its own reason.
  EXPECT_EQ(out["hints"][0]["message"],
            "6 path(s) from the registry were not written into inner/clone: ../escape.txt (has a piece that is "
            "'..'), /tmp/abs-escape.txt (is absolute), docs/../../deep-escape.txt (has a piece that is '..'), "
            "docs/./dot.md (has a piece that is '.'), .. (has a piece that is '..'), '' (is empty)");
  // One listing for the root and one for loop. "loop/" and "loop" therefore have to be recognised
  // as the same directory.
  EXPECT_EQ(reg.requests_to("GET", "/api/pages/acme/evil/files").size(), 2u) << "the loop was listed more than once";
}

TEST_F(RepoTransfer, AFailedListingEndsTheRun) {
  // The root listing succeeds and the one below it fails, so the error appears in the middle of a
  // walk and not at its first request.
  reg.on("GET", "/api/pages/acme/notes/files", [](const RecordedRequest& req) {
    if (query_value(req.query, "path") == "docs") return Reply::json_body(500, {{"error", "boom"}});
    return Reply::json_body(200, {{"files", {{{"name", "docs"}, {"type", "dir"}}}}});
  });
  RunResult r = run({"clone", "acme/notes"});
  EXPECT_EQ(r.status, 1);
  // The message names the page and the status, not the subdirectory whose listing failed.
  EXPECT_EQ(r.err_json()["data"]["error"], "listing acme/notes files returned HTTP 500");
}

TEST_F(RepoTransfer, PullOverwritesKnownFilesAndKeepsTheRest) {
  serve_page_tree(reg, "acme/notes", kTree);
  // One file the registry also has and one it does not know. The first must be replaced and the
  // second left alone, since `pull` adds and overwrites but does not mirror deletions.
  sb.write_file("README.md", "stale");
  sb.write_file("local-only.txt", "mine");
  RunResult r = run({"pull", "acme/notes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"cloned", "acme/notes"}, {"dir", "."}, {"files", 4}}));
  auto tree = tree_of(sb.work());
  // Indexing a map adds an absent key with an empty value, but the comparison then fails on that
  // value, so a file that was not written cannot pass unnoticed.
  EXPECT_EQ(tree["README.md"], "# Notes\n");
  EXPECT_EQ(tree["local-only.txt"], "mine");
  EXPECT_EQ(tree["docs/img/logo.png"], kBinary);
  // Four files from the registry plus local-only.txt make 5; README.md was replaced and adds
  // nothing. A larger number would mean that a helper file stayed in the directory.
  EXPECT_EQ(tree.size(), 5u) << "a temporary file was left behind";
}

TEST_F(RepoTransfer, AnInterruptedDownloadKeepsTheOldFile) {
  reg.on("GET", "/api/pages/acme/notes/files", Reply::json_body(200, {{"files", {{{"name", "a.md"}}}}}));
  // No usable HTTP answer arrives for the file, unlike the 404 case above. That is an error with
  // exit status 1, not a warning about one file.
  reg.on("GET", "/api/pages/acme/notes/files/a.md", Reply::drop());
  sb.write_file("a.md", "previous content");
  RunResult r = run({"pull", "acme/notes"});
  EXPECT_EQ(r.status, 1);
  // Comparing the whole tree shows two things: a.md still has its old content, so it was not
  // emptied before the new bytes were there, and no partial file lies beside it.
  EXPECT_EQ(tree_of(sb.work()), (std::map<std::string, std::string>{{"a.md", "previous content"}}));
}

// --- push ---------------------------------------------------------------------

namespace {

// Gathers the file parts by remote path and leaves out others, such as the message. The map sorts
// by name, so a test that cares about the order has to look at `req.parts`. A repeated path would
// vanish in a map, so the result of `emplace` is checked.
std::map<std::string, std::string> uploaded(const RecordedRequest& req) {
  std::map<std::string, std::string> out;
  for (const auto& p : req.parts) {
    if (p.name != "files") continue;
    EXPECT_TRUE(out.emplace(p.filename, p.bytes).second) << "twice: " << p.filename;
  }
  return out;
}

}  // namespace

TEST_F(RepoTransfer, PushSendsTheExactForm) {
  reg.on("POST", "/api/pages/acme/notes/files", Reply::json_body(200, {{"commit", "abc123"}}));
  sb.write_file("site/index.md", "# hi\n");
  sb.write_file("site/docs/deep/logo.png", kBinary);
  // From here to dist.tgz come entries that a walk of the directory has to leave out: dot files,
  // dot directories, node_modules and the .tgz archive. Two files remain below site, and notes.md
  // is the third.
  sb.write_file("site/.env", "SECRET=1");
  sb.write_file("site/.git/HEAD", "ref");
  sb.write_file("site/.cache/x", "x");
  sb.write_file("site/node_modules/m.js", "m");
  sb.write_file("site/dist.tgz", "t");
  sb.write_file("notes.md", "top");

  // "./site" is typed with a leading "./", yet the remote paths start with "site/". The name of a
  // relative directory stays part of the path.
  RunResult r = run({"push", "acme/notes", "--files", "./site", "notes.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json({{"commit", "abc123"}}));
  RecordedRequest req = reg.only_request();
  EXPECT_EQ(req.method + " " + req.target, "POST /api/pages/acme/notes/files");
  // Guards the accesses to the first and last part below, which would be undefined on an empty
  // vector.
  ASSERT_FALSE(req.parts.empty());
  EXPECT_EQ(req.parts[0].name, "message");
  EXPECT_FALSE(req.parts[0].has_filename);
  // The default message counts the files sent after the exclusions: index.md, logo.png and
  // notes.md give 3.
  EXPECT_EQ(req.parts[0].bytes, "Update 3 file(s)");
  // No part carries a content type, whatever its name suggests (logo.png).
  for (const auto& part : req.parts) EXPECT_EQ(part.content_type, "") << part.filename;
  // Compared on the raw parts because `uploaded` would sort the names and hide the order.
  EXPECT_EQ(req.parts.back().filename, "notes.md") << "files keep the order of the words";
  EXPECT_EQ(uploaded(req), (std::map<std::string, std::string>{{"site/index.md", "# hi\n"},
                                                              {"site/docs/deep/logo.png", kBinary},
                                                              {"notes.md", "top"}}));
}

TEST_F(RepoTransfer, PushReferenceLastMessageAndAlias) {
  reg.on("POST", "/api/pages/owner/notes/files", Reply::json_body(200, {{"ok", true}}));
  sb.write_file("a.md", "a");
  // The same kind of file that a directory walk leaves out. Named directly it is sent, so the
  // exclusions apply to what a walk finds and not to what was typed.
  sb.write_file(".env", "e");
  // On POSIX systems a backslash is an ordinary character, so this creates a single file. Its
  // remote path is expected with slashes: win/dir/a.md.
  sb.write_file("win\\dir\\a.md", "w");

  // `commit` is another word for `push`. The file list takes in the reference as well, so the last
  // word is recognised by its owner/slug shape and taken back out of the files.
  RunResult r = run({"commit", "--files", "a.md", ".env", "win\\dir\\a.md", "owner/notes", "-m", "fix"});
  ASSERT_EQ(r.status, 0) << r.err;
  RecordedRequest req = reg.only_request();
  EXPECT_EQ(req.parts[0].bytes, "fix");
  EXPECT_EQ(uploaded(req), (std::map<std::string, std::string>{{"a.md", "a"}, {".env", "e"}, {"win/dir/a.md", "w"}}));

  // "--" ends the file words; an empty message is still the message.
  ASSERT_EQ(run({"push", "--files", "a.md", "-m", "", "--", "owner/notes"}).status, 0);
  // An empty message differs from none at all: the generated "Update ... file(s)" text must not
  // take its place.
  EXPECT_EQ(reg.only_request().parts[0].bytes, "");
}

TEST_F(RepoTransfer, PushFromAnAbsoluteDirectoryUsesBareNames) {
  reg.on("POST", "/api/pages/acme/notes/files", Reply::json_body(200, {{"ok", true}}));
  sb.write_file("abs/one.md", "1");
  sb.write_file("abs/sub/two.md", "2");
  // For an absolute directory the remote paths start below it: abs/sub/two.md would be expected as
  // sub/two.md by its position, but here it is checked as two.md, because the request names it so.
  RunResult r = run({"push", "acme/notes", "--files", (sb.work() / "abs").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploaded(reg.only_request()), (std::map<std::string, std::string>{{"one.md", "1"}, {"two.md", "2"}}));
}

TEST_F(RepoTransfer, PushRefusals) {
  sb.write_file("a.md", "a");
  sb.write_file("b.md", "b");
  sb.write_file("x/same.md", "x");
  sb.write_file("y/same.md", "y");
  // The directory holds nothing but a hidden directory, which a walk leaves out. So it exists and
  // still gives no file to push.
  fs::create_directories(sb.work() / "empty-dir/.hidden");
  // Makes the word owner/notes ambiguous: with a local entry of that name it stays a file word,
  // and the push is left without a reference.
  fs::create_directories(sb.work() / "owner/notes");
  // Placed above the working directory on purpose. Because ../up.md exists, the refusal has to
  // come from its remote path and not from a file that cannot be found.
  sb.write_file(sb.work().parent_path() / "up.md", "u");
  const std::string no_ref =
      "no page reference. --files is variadic, so `repo push --files a b c <owner>/<slug>` lets --files swallow the "
      "reference. Put the reference FIRST (`repo push <owner>/<slug> --files a b c`), or leave an owner/slug token "
      "last.";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Once the reference stands first, other/page is taken as a file and reported as not found. The
  // two same.md files are given by absolute path, which reduces both to the bare name, so they
  // collide although their directories differ. x/./same.md is refused for its inner '.', while a
  // leading "./" was accepted above.
  for (const Case& c : {
           Case{{"push", "--files", "a.md", "b.md"}, no_ref},
           Case{{"push", "--files", "a.md", "owner/notes"}, no_ref},  // a local owner/notes exists
           Case{{"push", "acme/notes", "--files", "a.md", "other/page"}, "file not found: other/page"},
           Case{{"push", "acme/notes", "--files", "empty-dir"}, "nothing to push (no files matched)"},
           Case{{"push", "acme/notes", "--files", (sb.work() / "x/same.md").string(),
                 (sb.work() / "y/same.md").string()},
                "two files would be pushed to the same path 'same.md': " + (sb.work() / "x/same.md").string() +
                    " and " + (sb.work() / "y/same.md").string()},
           // A remote path kept as typed must name a file inside the page.
           Case{{"push", "acme/notes", "--files", "../up.md"}, "repository path '../up.md' has a piece that is '..'"},
           Case{{"push", "acme/notes", "--files", "x/./same.md"},
                "repository path 'x/./same.md' has a piece that is '.'"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err_json()["data"]["error"], c.error) << c.args.back();
    EXPECT_TRUE(reg.requests().empty()) << c.args.back();
  }

  // Without --files the parser refuses the command line.
  EXPECT_EQ(run({"push", "acme/notes"}).status, 2);
}

TEST_F(RepoTransfer, PushNeverFollowsALinkOutOfThePushedDirectory) {
  reg.on("POST", "/api/pages/acme/notes/files", Reply::json_body(200, {{"ok", true}}));
  sb.write_file("private/key.pem", "PRIVATE");
  sb.write_file("site/page.md", "p");
  // The first argument is the target and the second the link. Three links lie in the pushed
  // directory: to a file outside, to a directory outside, and to the pushed directory itself,
  // which would repeat its content if followed.
  fs::create_symlink(sb.work() / "private/key.pem", sb.work() / "site/key.pem");
  fs::create_directory_symlink(sb.work() / "private", sb.work() / "site/priv");
  fs::create_directory_symlink(sb.work() / "site", sb.work() / "site/self");
  RunResult r = run({"push", "acme/notes", "--files", "site"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(uploaded(reg.only_request()), (std::map<std::string, std::string>{{"site/page.md", "p"}}));
  // The skipped link is reported on standard error and the push still succeeds, so leaving
  // something out is visible without being a failure.
  EXPECT_NE(r.err.find("skip (symbolic link leads outside"), std::string::npos) << r.err;
}

TEST_F(RepoTransfer, PushRefusedByTheRegistryIsAnError) {
  reg.on("POST", "/api/pages/acme/notes/files", Reply::json_body(403, {{"error", "not yours"}}));
  sb.write_file("a.md", "a");
  RunResult r = run({"push", "acme/notes", "--files", "a.md"});
  EXPECT_EQ(r.status, 1);
  json err = r.err_json();
  EXPECT_EQ(err["status"], "error");
  // The registry's status and its body are both kept in the envelope, so a caller can read the
  // reason without parsing the message.
  EXPECT_EQ(err["data"]["http_status"], 403);
  EXPECT_EQ(err["data"]["response"], json({{"error", "not yours"}}));
}

// Past the names one warning shows, the rest are counted, over every
// listing of the walk.
TEST_F(RepoTransfer, ManyRefusedPathsAreCountedBeyondTheOnesShown) {
  // Builds 12 entries whose names all lead upwards. The letter passed in tells the two listings
  // apart in the message, and the numbers show the order in which the refusals were met.
  auto escapes = [](const std::string& dir) {
    json files = json::array();
    for (int i = 0; i < 12; ++i) files.push_back({{"name", "../" + dir + std::to_string(i)}});
    return files;
  };
  // The handler holds `escapes` by reference, so it may run only while this test body is active.
  // The root gives 12 refusals and then the directory sub, whose own listing gives 12 more: 24 in
  // all.
  reg.on("GET", "/api/pages/acme/evil/files", [&](const RecordedRequest& req) {
    if (query_value(req.query, "path") == "sub") return Reply::json_body(200, {{"files", escapes("b")}});
    json files = escapes("a");
    files.push_back({{"name", "sub"}, {"type", "dir"}});
    return Reply::json_body(200, {{"files", files}});
  });
  RunResult r = run({"clone", "acme/evil"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string shown;
  // Builds the expected text for the 20 names shown. Indexes 0 to 11 are ../a0 to ../a11; 12 to 19
  // are sub/../b0 to sub/../b7, joined with their directory. 24 - 20 leaves the "4 more" at the
  // end.
  for (int i = 0; i < 20; ++i) {
    if (i) shown += ", ";
    shown += i < 12 ? "../a" + std::to_string(i) : "sub/../b" + std::to_string(i - 12);
    shown += " (has a piece that is '..')";
  }
  EXPECT_EQ(r.out_json()["hints"][0]["message"],
            "24 path(s) from the registry were not written into evil: " + shown + ", and 4 more");
}

TEST_F(RepoTransfer, ALocalLinkOutOfTheTargetIsNotWrittenThrough) {
  serve_page_tree(reg, "acme/notes", {{"docs/x.md", "from the registry"}, {"docs/sub/y.md", "deeper"}, {"a.md", "a"}});
  fs::create_directories(sb.work() / "outside");
  fs::create_directories(sb.work() / "clone");
  // The target already holds docs as a link to a directory beside it. The registry's paths look
  // harmless as text, so checking the names is not enough; the directories on disk have to be
  // looked at too.
  fs::create_directory_symlink(sb.work() / "outside", sb.work() / "clone/docs");
  RunResult r = run({"pull", "acme/notes", "--dir", "clone"});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = r.out_json();
  // a.md alone is written. Both files under docs are refused, including the one that needs a
  // further directory, and the final check shows that not even docs/sub was created behind the
  // link.
  EXPECT_EQ(out["data"]["files"], 1);
  EXPECT_EQ(out["hints"][0]["code"], "UNSAFE_PATH_REFUSED");
  EXPECT_EQ(out["hints"][0]["message"],
            "2 path(s) from the registry were not written into clone: docs/x.md (a link on the way leads outside), "
            "docs/sub/y.md (a link on the way leads outside)");
  EXPECT_TRUE(fs::is_empty(sb.work() / "outside"));
}

// A clone that fails takes back the directory it made, with the files it had
// written; a pull into a directory that was there keeps what it wrote.
TEST_F(RepoTransfer, AFailedCloneTakesBackTheDirectoryItMade) {
  reg.on("GET", "/api/pages/acme/notes/files", [](const RecordedRequest& req) {
    if (query_value(req.query, "path") == "docs") return Reply::json_body(500, {{"error", "boom"}});
    return Reply::json_body(200, {{"files", {{{"name", "a.md"}}, {{"name", "docs"}, {"type", "dir"}}}}});
  });
  // The files of a listing are fetched before the next listing, so a.md is already on disk when
  // the listing of docs fails. Without it there would be nothing written to take back.
  reg.on("GET", "/api/pages/acme/notes/files/a.md", Reply::bytes(200, "a"));
  RunResult r = run({"clone", "acme/notes", "--dir", "made/notes"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err_json()["data"]["error"], "listing acme/notes files returned HTTP 500");
  // Neither made nor made/notes was there before, so the parent directory has to go as well and
  // not just the target.
  EXPECT_FALSE(fs::exists(sb.work() / "made"));

  // This directory exists before the run, so it is not the command's to remove, even though the
  // failure is the same.
  fs::create_directories(sb.work() / "kept");
  r = run({"pull", "acme/notes", "--dir", "kept"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(tree_of(sb.work() / "kept"), (std::map<std::string, std::string>{{"a.md", "a"}}));
}

// Ctrl-C or a termination while a file arrives: the directory the clone made
// goes with everything in it, and the exit status names the signal.
TEST_F(RepoTransfer, AnInterruptedCloneTakesBackTheDirectoryItMade) {
  const std::string big(1 << 20, 'x');
  serve_page_tree(reg, "acme/notes", {{"a.md", "a"}, {"big.bin", big}});
  // Replaces the reply set up for this file one line earlier. It stops after 64 KiB of 1 MiB, so
  // the command is still waiting for data when the signal arrives.
  reg.on("GET", "/api/pages/acme/notes/files/big.bin", Reply::bytes(200, big).stall_after_bytes(64 * 1024));
  // The expected statuses follow the shell convention of 128 plus the signal number: SIGINT is 2
  // and gives 130, SIGTERM is 15 and gives 143.
  for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    // The signal is held back until a.md is on disk, so there is a directory with content to
    // remove. The second pass relies on the first having cleaned up: a leftover a.md would make
    // the condition true at once.
    RunResult r = sb.run_until({"repo", "clone", "acme/notes"},
                               [&] { return fs::exists(sb.work() / "notes/a.md"); }, sig);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_FALSE(fs::exists(sb.work() / "notes"));
  }
}
