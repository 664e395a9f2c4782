// `pkg build` end to end: the build plan and its guidance, and with --run a
// real recipe run in a temporary source tree, its output digested and the
// vouch posted; plus the refusals that keep a build inside its own tree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/pkg_author_e2e.hpp"
#include "support/concurrent.hpp"

using namespace authore2e;
using testsupport::FakeRegistry;
using testsupport::Sandbox;
using testsupport::pkgfix::TarEntry;

namespace {

// Cases that pass --platform register this bare path and still expect an answer to the same path
// with "?platform=..." behind it, so the registry has to match routes without the query, while the
// recorded target keeps it.
const char* const kPlan = "/api/packages/acme/tool/1.2.0/build-plan";
const char* const kSource = "/sources/acme/tool-1.2.0.tgz";
const char* const kVouch = "/api/packages/acme/tool/1.2.0/vouch-build";

// The seven characters cut off are the prefix integrity_of puts in front of the digest; the rest
// must be bare hex, because it is compared with the "sha256" field of a vouch.
std::string hex_of(const std::string& bytes) { return testsupport::pkgfix::integrity_of(bytes).substr(7); }

// A registry and a sandbox pointed at it with a token: the fixture's own, or
// one of a case that runs side by side with others.
struct Site {
  Site() {
    sb.use_registry(reg.url());
    sb.set_token("tok-build-0001");
  }
  // Puts the fixed words in front, so {"acme/tool", "--run"} runs as --json pkg build acme/tool
  // --run. The recorded requests are cleared first: lines(), reg.requests() and requests_to() then
  // speak of the latest run alone, which tests that run twice on one site depend on.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--json", "pkg", "build"});
    reg.clear_requests();
    return sb.run(args);
  }
  Lines lines() const { return request_lines(reg); }
  // A plan that needs a build, with a source archive and a vouch route.
  static json needs_build(json recipe, std::optional<std::string> output = std::nullopt) {
    // Keys are kept in the order they are added here, since json is the ordered kind. The result
    // is meant to be changed by the caller too: some cases add a "platform" before serving it.
    json plan = {{"status", "needs_build"},
                 {"source", {{"tarball", kSource}}},
                 {"recipe", std::move(recipe)}};
    // Without an output the key is absent rather than null, which is how a plan asks for the whole
    // unpacked tree to be the artifact.
    if (output) plan["output"] = *output;
    plan["vouch_url"] = kVouch;
    return plan;
  }
  // Sets up the three routes a complete run needs. A later registration of the same method and
  // path is expected to replace the earlier one, so a case that wants a different answer for one
  // route calls this first and overrides afterwards.
  void serve(const json& plan, const std::vector<TarEntry>& source, const json& vouch_answer = {{"promoted", true}}) {
    reg.on("GET", kPlan, Reply::json_body(200, plan));
    reg.on("GET", kSource, Reply::bytes(200, testsupport::pkgfix::make_tarball(source)));
    reg.on("POST", kVouch, Reply::json_body(200, vouch_answer));
  }
  // Build directories the runs left in the sandbox's temporary directory.
  std::vector<fs::path> build_dirs() const {
    std::vector<fs::path> out;
    // The prefix test skips whatever else lies in the temporary directory. The order of the result
    // is the directory's own, so callers use it for counting and for checks that hold whichever
    // entry comes first.
    for (const auto& e : fs::directory_iterator(sb.tmp()))
      if (e.path().filename().string().rfind("varu-wiki-build-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // A run talks to it over one connection at a time: a few workers serve.
  FakeRegistry reg{FakeRegistry::Options{.workers = 2}};
  // Declared after the registry, so it is built second and destroyed first: the registry outlives
  // the sandbox that points at it.
  Sandbox sb;
};

// Inheriting from Site gives a test body reg, sb, run() and serve() as its own names, for tests
// that need one site. Table tests leave that site idle and work on the ones passed to their body.
class Build : public ::testing::Test, protected Site {
 protected:
  // Calls body(site, i) for each of `count` cases, each on a site of its own,
  // the cases side by side: a table costs the time of its slowest lanes.
  static void each_on_its_own_site(std::size_t count, const std::function<void(Site&, std::size_t)>& body) {
    // The body runs on several threads at once, so whatever it captures must be read and not
    // written. A failed ASSERT inside it returns from that body only: the other cases still run,
    // and so does any code after the call.
    testsupport::for_each_concurrently(count, [&](std::size_t i) {
      Site site;
      body(site, i);
    });
  }
};

// With no version, or with "latest", the command reads the manifest and asks for the plan of the
// version found there. A version or range that was typed goes straight into the plan path,
// percent-encoded: "^1.2" becomes "%5E1.2".
TEST_F(Build, ThePlanIsAskedForTheRightVersionAndPlatform) {
  struct Row {
    std::vector<std::string> args;
    // The complete request list in order, so a needless manifest lookup fails the row as surely as
    // a wrong plan path.
    Lines requests;
  };
  const std::vector<Row> rows = {
      {{"acme/tool"}, {"GET /api/packages/acme/tool/manifest", "GET /api/packages/acme/tool/1.2.0/build-plan"}},
      {{"acme/tool@latest"}, {"GET /api/packages/acme/tool/manifest", "GET /api/packages/acme/tool/1.2.0/build-plan"}},
      {{"acme/tool@1.2.0"}, {"GET /api/packages/acme/tool/1.2.0/build-plan"}},
      {{"acme/tool@^1.2"}, {"GET /api/packages/acme/tool/%5E1.2/build-plan"}},
      {{"acme/tool@1.2.0", "--platform", "linux-arm64"}, {"GET /api/packages/acme/tool/1.2.0/build-plan?platform=linux-arm64"}},
      {{"acme/tool@1.2.0", "--platform", "mac os"}, {"GET /api/packages/acme/tool/1.2.0/build-plan?platform=mac%20os"}},
  };
  // Then, a manifest without a version text: the plan of "latest"; and a
  // refused manifest or plan is the registry's error envelope.
  each_on_its_own_site(rows.size() + 2, [&](Site& s, std::size_t i) {
    // The wildcard answers whichever plan path the command builds, so a wrong one shows up as a
    // difference in the request list and not as an HTTP error. The manifest routes set below have
    // to win over it. "ready" is a status that ends the run with 0.
    s.reg.on("GET", "/api/packages/*", Reply::json_body(200, {{"status", "ready"}}));
    if (i < rows.size()) {
      const Row& row = rows[i];
      s.reg.on("GET", "/api/packages/acme/tool/manifest", Reply::json_body(200, {{"version", "1.2.0"}}));
      RunResult r = s.run(row.args);
      ASSERT_EQ(r.status, 0) << ::testing::PrintToString(row.args) << r.err;
      EXPECT_EQ(s.lines(), row.requests) << ::testing::PrintToString(row.args);
    } else if (i == rows.size()) {
      // The manifest is answered with success but has no "version" key, so there is nothing to put
      // into the plan path but the word "latest".
      s.reg.on("GET", "/api/packages/acme/tool/manifest", Reply::json_body(200, {{"slug", "tool"}}));
      RunResult r = s.run({"acme/tool"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(s.lines(),
                (Lines{"GET /api/packages/acme/tool/manifest", "GET /api/packages/acme/tool/latest/build-plan"}));
    } else {
      s.reg.on("GET", "/api/packages/acme/tool/manifest", Reply::json_body(404, {{"error", "no such package"}}));
      RunResult r = s.run({"acme/tool"});
      ASSERT_EQ(r.status, 1);
      EXPECT_EQ(error_envelope(r)["data"], json::parse(R"({"http_status":404,"response":{"error":"no such package"}})"));
      // The wildcard would have answered a plan request, so a count of one shows that the command
      // stopped at the refused manifest.
      EXPECT_EQ(s.lines().size(), 1u);
    }
  });
}

TEST_F(Build, WithoutRunThePlanIsPrintedWithItsGuidance) {
  struct Row {
    json plan;
    // Hint codes in the order they are printed; an empty list means the plan gives no hint at all.
    Lines codes;
    json hints = nullptr;  // the hints in full, where the row shows them
  };
  const json vouched = {{"builder", "ann"}, {"sha256", std::string(64, 'a')}, {"single_vouch", true}};
  // Two rows carry the recipe {"make", 7, "make install"}: the number is not a text step, so the
  // guidance joins the other two as "make && make install". The sixteen-digit sha is shown by its
  // first twelve, "0123456789ab". An unknown status such as "building", or a plan with no status,
  // still exits with 0 and merely has no hints.
  const std::vector<Row> rows = {
      {{{"status", "ready"}}, {"BUILD_READY"}, json::parse(R"([{"level":"info","code":"BUILD_READY",
        "message":"a prebuilt asset already exists for this platform; no build needed",
        "cmd":"varu-wiki pkg install acme/tool"}])")},
      {{{"status", "no_build"}}, {"NO_BUILD"}, json::parse(R"([{"level":"warn","code":"NO_BUILD",
        "message":"no prebuilt asset for this platform and no build recipe is declared",
        "action":"ask the maintainer to add a build recipe or publish a per-platform release asset"}])")},
      {{{"status", "needs_build"}, {"recipe", {"make", 7, "make install"}}}, {"NEEDS_BUILD", "BUILD_RUN"}},
      {{{"status", "needs_build"}, {"vouched", vouched}}, {"NEEDS_BUILD", "BUILD_PROVENANCE", "BUILD_RUN"}},
      {{{"status", "needs_build"}, {"recipe", {"make", 7, "make install"}},
        {"vouched", {{"builder", "ann"}, {"sha256", "0123456789abcdef"}}}},
       {"NEEDS_BUILD", "BUILD_PROVENANCE", "BUILD_RUN"},
       json::parse(R"j([
        {"level":"warn","code":"NEEDS_BUILD",
         "message":"no prebuilt binary for this platform; acme/tool@1.2.0 declares a build recipe to run from source",
         "action":"in the unpacked source, run: make && make install"},
        {"level":"info","code":"BUILD_PROVENANCE","message":"a vouched build exists (by ann, sha 0123456789ab)"},
        {"level":"info","code":"BUILD_RUN","message":"build it here and vouch the artifact",
         "cmd":"varu-wiki pkg build acme/tool --run"}])j")},
      {{{"status", "building"}}, {}},
      {json::object(), {}},
  };
  each_on_its_own_site(rows.size(), [&](Site& s, std::size_t i) {
    const Row& row = rows[i];
    s.reg.on("GET", kPlan, Reply::json_body(200, row.plan));
    RunResult r = s.run({"acme/tool@1.2.0"});
    ASSERT_EQ(r.status, 0) << row.plan.dump() << r.err;
    json env = r.out_json();
    // The plan is handed on as it came, including parts the guidance skips, such as the 7 in a
    // recipe.
    EXPECT_EQ(env["data"], row.plan);
    EXPECT_EQ(codes(env), row.codes) << row.plan.dump();
    // Null marks a row that checks the codes alone; this is different from an empty hint list,
    // which the codes already cover.
    if (!row.hints.is_null()) {
      EXPECT_EQ(env["hints"], row.hints) << row.plan.dump();
    }
  });
}

TEST_F(Build, RunBuildsTheRecipeDigestsTheOutputAndVouches) {
  // The recipe writes its six-byte source twice, so the artifact is 12 bytes and differs from
  // every file in the archive: a digest of the wrong file cannot pass. The second step also needs
  // the directory made by the first, which ties the result to the order of the steps.
  serve(needs_build({"mkdir -p dist", "cat src.txt src.txt > dist/app"}, "dist/app"),
        {TarEntry::file("src.txt", "hello\n")}, {{"promoted", true}, {"n", 1}});
  RunResult r = run({"acme/tool@1.2.0", "--run"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The order matters as well as the set: the vouch can come only after the source has been
  // fetched and built.
  EXPECT_EQ(lines(), (Lines{std::string("GET ") + kPlan, std::string("GET ") + kSource, std::string("POST ") + kVouch}));

  const std::string artifact = "hello\nhello\n";
  // The vouch is the last request of the run, as the list above shows, so the last recorded body
  // is the one that was posted.
  json vouch = reg.requests().back().json_body();
  // The plan names no platform, so the vouch carries the one of the machine, and the test has to
  // run on linux-x64. Objects of the ordered json type compare key by key in sequence, so the
  // order platform, sha256, bytes counts too.
  EXPECT_EQ(vouch, (json{{"platform", "linux-x64"}, {"sha256", hex_of(artifact)}, {"bytes", artifact.size()}}));

  json env = r.out_json();
  EXPECT_EQ(env["data"]["vouched"], vouch);
  // "build_dir" is the unpacked source itself, not the directory made for the build; that one is
  // its parent and also holds the downloaded archive.
  const fs::path src = env["data"]["build_dir"].get<std::string>();
  EXPECT_EQ(env["data"]["output"], (src / "dist/app").string());
  EXPECT_EQ(env["data"]["response"], json::parse(R"({"promoted":true,"n":1})"));
  EXPECT_EQ(codes(env), (Lines{"BUILD_VOUCHED"}));
  EXPECT_EQ(env["hints"][0]["message"], "your build is the canonical artifact for this version + platform (first vouch, N=1)");

  // The build directory is a fresh one under TMPDIR that names the process
  // and the version, and it stays with the source and the products.
  EXPECT_EQ(src.filename(), "src");
  // Two steps up from "src" is the temporary directory, so the build directory is a direct child
  // of it. build_dirs() relies on this, as it does not look any deeper.
  EXPECT_EQ(src.parent_path().parent_path(), sb.tmp());
  const std::string dir = src.parent_path().filename().string();
  EXPECT_EQ(dir.rfind("varu-wiki-build-", 0), 0u) << dir;
  // The dashes on both sides show that the version is a part of its own in the name, with
  // something before and after it.
  EXPECT_NE(dir.find("-1.2.0-"), std::string::npos) << dir;
  EXPECT_TRUE(fs::exists(src / "src.txt"));
  EXPECT_TRUE(fs::exists(src.parent_path() / "source.tgz"));
  // Ties the digest to the disk: the bytes hashed above are the bytes that remain in the build
  // tree.
  EXPECT_EQ(sb.read_file(src / "dist/app"), artifact);

  // Progress goes to standard error; the steps are shown as they run.
  EXPECT_NE(r.err.find(std::string("build: fetching source ") + kSource + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("build: running recipe in " + src.string() + " ...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  $ mkdir -p dist\n  $ cat src.txt src.txt > dist/app\n"), std::string::npos) << r.err;

  // A second run gets a directory of its own.
  ASSERT_EQ(run({"acme/tool@1.2.0", "--run"}).status, 0);
  EXPECT_EQ(build_dirs().size(), 2u);
}

TEST_F(Build, TheVouchAnswerChoosesTheHint) {
  struct Row {
    json answer;
    Lines codes;
    std::string message;
  };
  // "promoted" has to be a real boolean: the text "yes" and a missing key both give no hint. When
  // it is false, "matches" decides, and a missing "matches" counts as agreement; only an explicit
  // false gives BUILD_MISMATCH. Even a mismatch leaves the exit status at 0, since the vouch
  // itself was accepted.
  const std::vector<Row> rows = {
      {{{"promoted", false}, {"matches", true}}, {"BUILD_VOUCHED"},
       "vouch recorded; an artifact was already promoted for this version + platform"},
      {{{"promoted", false}}, {"BUILD_VOUCHED"}, "vouch recorded; an artifact was already promoted for this version + platform"},
      {{{"promoted", false}, {"matches", false}}, {"BUILD_MISMATCH"},
       "your artifact hash differs from the already-promoted build for this version + platform"},
      {{{"promoted", "yes"}}, {}, ""},
      {json::object(), {}, ""},
  };
  // And last, a refused vouch.
  each_on_its_own_site(rows.size() + 1, [&](Site& s, std::size_t i) {
    // No output declared: the whole unpacked tree is the artifact.
    json plan = needs_build({"true"});
    // The short name "linux" is accepted on a linux-x64 machine, and the vouch then repeats the
    // plan's own word instead of the machine's name.
    plan["platform"] = "linux";
    if (i == rows.size()) {
      s.serve(plan, {TarEntry::file("a.txt", "a")});
      // Must come after serve(), which has just registered a successful answer for the same route.
      // The build succeeds here, yet the command exits with 1 because the vouch was refused.
      s.reg.on("POST", kVouch, Reply::json_body(409, {{"error", "already vouched"}}));
      RunResult r = s.run({"acme/tool@1.2.0", "--run"});
      ASSERT_EQ(r.status, 1);
      EXPECT_EQ(error_envelope(r)["data"], json::parse(R"({"http_status":409,"response":{"error":"already vouched"}})"));
      // Leaves before rows[i] is read: for this last case i equals rows.size(), one past the end
      // of the table.
      return;
    }
    const Row& row = rows[i];
    s.serve(plan, {TarEntry::file("a.txt", "a")}, row.answer);
    RunResult r = s.run({"acme/tool@1.2.0", "--run"});
    ASSERT_EQ(r.status, 0) << row.answer.dump() << r.err;
    json env = r.out_json();
    EXPECT_EQ(codes(env), row.codes) << row.answer.dump();
    if (!row.codes.empty()) {
      EXPECT_EQ(env["hints"][0]["message"], row.message);
    }
    // With no declared output the artifact path is the unpacked source directory itself.
    EXPECT_EQ(env["data"]["output"], env["data"]["build_dir"]);
    EXPECT_EQ(env["data"]["vouched"]["platform"], "linux");
    // For a whole tree the test checks just the form of the digest, 64 hex digits, and not its
    // value.
    EXPECT_EQ(env["data"]["vouched"]["sha256"].get<std::string>().size(), 64u);
  });
}

TEST_F(Build, TheOutputIsFoundUnderTheOnlyTopDirectory) {
  // The step spells out pkg-1.0/ because recipes run in the directory the archive was unpacked
  // into, not in its single top directory. Only the search for the output looks one level down:
  // "dist/app" is not there directly, so it is found as "pkg-1.0/dist/app".
  serve(needs_build({"mkdir -p pkg-1.0/dist && printf x > pkg-1.0/dist/app"}, "dist/app"),
        {TarEntry::dir("pkg-1.0"), TarEntry::file("pkg-1.0/README", "r")});
  RunResult r = run({"acme/tool@1.2.0", "--run"});
  ASSERT_EQ(r.status, 0) << r.err;
  json data = r.out_json()["data"];
  const fs::path src = data["build_dir"].get<std::string>();
  EXPECT_EQ(data["output"], (src / "pkg-1.0/dist/app").string());
  EXPECT_EQ(data["vouched"]["sha256"], hex_of("x"));
  EXPECT_EQ(data["vouched"]["bytes"], 1);

  // Replaces the plan and the source for a second run. The recipe succeeds without making
  // anything, and the archive has no top directory to look into, so the declared output is missing
  // in both places.
  serve(needs_build({"true"}, "dist/app"), {TarEntry::file("a", "a")});
  r = run({"acme/tool@1.2.0", "--run"});
  ASSERT_EQ(r.status, 1);
  const std::string err = error_envelope(r)["data"]["error"];
  // Compares the beginning only, since the message goes on with the name of a build directory made
  // up during the run.
  EXPECT_EQ(err.rfind("build finished but the declared output 'dist/app' was not found under " + sb.tmp().string(), 0), 0u)
      << err;
  EXPECT_TRUE(reg.requests_to("POST", kVouch).empty());
}

TEST_F(Build, RunStopsWithoutVouchingWhenTheBuildCannotGoOn) {
  struct Row {
    std::string name;
    json plan;
    std::string error;
    Lines requests;  // after the plan
    // Whether the run got far enough to create a build directory; it is not removed when a step
    // fails.
    bool dir_made;
  };
  const std::string fetch = std::string("GET ") + kSource;
  // The first five rows are turned down from the plan alone, so they expect no further request and
  // no directory. With --run, a status that is neither "ready" nor "needs_build" is treated like
  // "no_build". Recipe entries that are not text are dropped, so {1, {}} counts as having no
  // steps. "exit 2" is reported with its own code; a step whose shell is killed by a signal has no
  // exit code, and -1 stands in its place.
  const std::vector<Row> rows = {
      {"no_build", {{"status", "no_build"}}, "nothing to build: this version has no build recipe for this platform", {}, false},
      {"other status", {{"status", "queued"}}, "nothing to build: this version has no build recipe for this platform", {}, false},
      {"no source", {{"status", "needs_build"}, {"recipe", {"true"}}, {"vouch_url", kVouch}},
       "build plan is missing source.tarball", {}, false},
      {"no vouch url", {{"status", "needs_build"}, {"source", {{"tarball", kSource}}}, {"recipe", {"true"}}},
       "build plan is missing vouch_url", {}, false},
      {"no text step", needs_build({1, json::object()}), "build plan declares no recipe steps", {}, false},
      {"failing step", needs_build({"true", "exit 2", "touch never"}), "recipe step failed (2): exit 2", {fetch}, true},
      {"killed step", needs_build({"kill -9 $$"}), "recipe step failed (-1): kill -9 $$", {fetch}, true},
  };
  auto row_case = [&](Site& s, const Row& row) {
    // The source and vouch routes are served even for rows that must not use them: a stray request
    // would then succeed and be seen in the request list.
    s.serve(row.plan, {TarEntry::file("a", "a")});
    RunResult r = s.run({"acme/tool@1.2.0", "--run"});
    ASSERT_EQ(r.status, 1) << row.name << r.err;
    EXPECT_EQ(error_envelope(r)["data"]["error"], row.error) << row.name;
    Lines want = {std::string("GET ") + kPlan};
    want.insert(want.end(), row.requests.begin(), row.requests.end());
    EXPECT_EQ(s.lines(), want) << row.name;
    EXPECT_EQ(!s.build_dirs().empty(), row.dir_made) << row.name;
    // A failed run leaves standard output empty, so a caller that parses it never gets half a
    // result; the error envelope goes to standard error.
    EXPECT_TRUE(r.out.empty()) << row.name;
    // The failed step left the build tree as it was: no later step ran.
    for (const auto& d : s.build_dirs()) EXPECT_FALSE(fs::exists(d / "src" / "never"));
  };

  // Cases that need routes, files or an environment of their own and so do not fit the table.
  const std::vector<std::function<void(Site&)>> more = {
      [](Site& s) {
        s.reg.on("GET", kPlan, Reply::json_body(200, needs_build({"true"})));
        // A 403 on the source has its own meaning, a package that keeps its source private, and
        // gets advice instead of a status code. Other failures, like the 500 in the next case,
        // name the path and the code.
        s.reg.on("GET", kSource, Reply::json_body(403, {{"error", "no"}}));
        RunResult r = s.run({"acme/tool@1.2.0", "--run"});
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(error_envelope(r)["data"]["error"],
                  "source is sealed: this package has source_visibility: private, so build-from-source is "
                  "only available to its owner/org members. Install the published binary instead "
                  "(varu-wiki pkg install <ref>), or ask the owner to build and vouch it.");
      },
      [](Site& s) {
        s.reg.on("GET", kPlan, Reply::json_body(200, needs_build({"true"})));
        s.reg.on("GET", kSource, Reply::json_body(500, {{"error", "no"}}));
        RunResult r = s.run({"acme/tool@1.2.0", "--run"});
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(error_envelope(r)["data"]["error"], std::string("downloading source ") + kSource + " returned HTTP 500");
      },
      // An archive with an unsafe member is refused before it is unpacked.
      [](Site& s) {
        s.serve(needs_build({"touch ran"}), {TarEntry::file("../escape", "x")});
        RunResult r = s.run({"acme/tool@1.2.0", "--run"});
        ASSERT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(s.sb.tmp() / "escape"));
        EXPECT_TRUE(s.reg.requests_to("POST", kVouch).empty());
      },
      // A hard link inside the source stays: the source is never installed.
      // It is the builder's own all the same: no setuid bit, nothing others
      // write.
      [](Site& s) {
        // The file starts with mode 04777. Removing write permission for group and others leaves
        // 04755, and removing the setuid bit leaves the 0755 expected below.
        s.serve(needs_build({"touch ran"}), {TarEntry::file("a", "a", 04777), TarEntry::hardlink("b", "a")});
        RunResult r = s.run({"acme/tool@1.2.0", "--run"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(s.reg.requests_to("POST", kVouch).size(), 1u);
        struct stat st {};
        // Asks about "b", the link, though the mode was set on "a": both names share one inode, so
        // the answer holds for both.
        ASSERT_EQ(::stat((fs::path(r.out_json()["data"]["build_dir"].get<std::string>()) / "b").c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one that
        // was left over would show.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // Two names for one inode: "b" was unpacked as a link and not as a copy.
        EXPECT_EQ(st.st_nlink, 2u);
      },
      // Only GNU tar unpacks what the archive check passed: asked before the
      // source is downloaded, so that nothing is fetched or made for nothing.
      [](Site& s) {
        s.serve(needs_build({"touch ran"}), {TarEntry::file("a", "a")});
        const fs::path bin = s.sb.root() / "fake-tar";
        fs::create_directories(bin);
        // The script ignores its arguments and prints the same line for any call, which is enough
        // to fail the check on the output of `tar --version`.
        s.sb.write_file(bin / "tar", "#!/bin/sh\necho 'tar (busybox) 1.36.1'\n");
        fs::permissions(bin / "tar", fs::perms::owner_all);
        // The fake directory goes first so that its tar is found before the real one; the rest of
        // PATH stays for the other programs. The fallback is needed because a std::string must not
        // be made from the null that getenv returns for an unset variable.
        s.sb.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        RunResult r = s.run({"acme/tool@1.2.0", "--run"});
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(error_envelope(r)["data"]["error"],
                  "GNU tar is needed to unpack packages; `tar --version` says \"tar (busybox) 1.36.1\"");
        EXPECT_TRUE(s.reg.requests_to("GET", kSource).empty());
        EXPECT_TRUE(s.reg.requests_to("POST", kVouch).empty());
        EXPECT_TRUE(s.build_dirs().empty());
      },
      // A tar that fails part way leaves no unpacked source behind.
      [](Site& s) {
        s.serve(needs_build({"touch ran"}), {TarEntry::file("a", "a")});
        const fs::path bin = s.sb.root() / "fake-tar";
        fs::create_directories(bin);
        // The script needs the full path: a plain "tar" would find the script itself again through
        // the changed PATH.
        const std::string real_tar = fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
        // Asked for --version, it becomes the real tar and passes the GNU check. For any other
        // call it lets the real tar do the work and then exits with 2, so the failure comes when
        // files are already on disk and there is something to clean up.
        s.sb.write_file(bin / "tar", "#!/bin/sh\n[ \"$1\" = --version ] && exec " + real_tar + " --version\n" +
                                         real_tar + " \"$@\"\nexit 2\n");
        fs::permissions(bin / "tar", fs::perms::owner_all);
        s.sb.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        RunResult r = s.run({"acme/tool@1.2.0", "--run"});
        ASSERT_EQ(r.status, 1);
        EXPECT_EQ(error_envelope(r)["data"]["error"], "extracting source tarball failed");
        // Guards the loop below, which would pass without checking anything if no build directory
        // had been made. The directory itself stays; only "src" in it must be gone.
        ASSERT_FALSE(s.build_dirs().empty());
        for (const auto& d : s.build_dirs()) EXPECT_FALSE(fs::exists(d / "src")) << d;
      },
  };
  each_on_its_own_site(rows.size() + more.size(), [&](Site& s, std::size_t i) {
    if (i < rows.size())
      row_case(s, rows[i]);
    else
      more[i - rows.size()](s);
  });
}

TEST_F(Build, RunStaysInsideItsOwnBuildTree) {
  // "../source.tgz" names a file that really exists, the archive kept beside "src". "dist/../../x"
  // begins inside the source but reduces to "../x", so looking at the first component would not be
  // enough.
  const std::vector<std::string> outputs = {"/etc/passwd", "../source.tgz", "dist/../../x", "../../../../etc"};
  const std::vector<std::function<void(Site&)>> more = {
      // "dist/../dist" stays inside and is fine.
      [](Site& s) {
        // Reduces to "dist/app": a ".." is acceptable as long as the path never climbs above the
        // source directory.
        s.serve(needs_build({"mkdir dist && printf y > dist/app"}, "dist/../dist/app"), {TarEntry::file("a", "a")});
        ASSERT_EQ(s.run({"acme/tool@1.2.0", "--run"}).status, 0);
      },
      // An output that leaves the tree through a link the recipe made is
      // refused after the build, and nothing is vouched.
      [](Site& s) {
        // As text "root/etc" is a proper relative path, so it passes the check made before the
        // build. Only after the step has run does "root" lead to /, so links have to be resolved
        // again before anything is digested.
        s.serve(needs_build({"ln -s / root"}, "root/etc"), {TarEntry::file("a", "a")});
        RunResult r = s.run({"acme/tool@1.2.0", "--run"});
        ASSERT_EQ(r.status, 1);
        const std::string err = error_envelope(r)["data"]["error"];
        EXPECT_NE(err.find("outside the unpacked source"), std::string::npos) << err;
        EXPECT_TRUE(s.reg.requests_to("POST", kVouch).empty());
      },
      // A version from the registry never becomes part of a path unchecked.
      [](Site& s) {
        s.serve(needs_build({"true"}), {TarEntry::file("a", "a")});
        s.reg.on("GET", "/api/packages/acme/tool/manifest", Reply::json_body(200, {{"version", "../../evil"}}));
        // The plan is served under the encoded form of the bad version, so the refusal comes from
        // the check of the version and not from a plan that could not be found.
        s.reg.on("GET", "/api/packages/acme/tool/..%2F..%2Fevil/build-plan", Reply::json_body(200, needs_build({"true"})));
        RunResult r = s.run({"acme/tool", "--run"});
        ASSERT_EQ(r.status, 1);
        EXPECT_NE(error_envelope(r)["data"]["error"].get<std::string>().find("refusing version '../../evil'"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(s.build_dirs().empty());
        EXPECT_TRUE(s.reg.requests_to("GET", kSource).empty());
      },
  };
  each_on_its_own_site(outputs.size() + more.size(), [&](Site& s, std::size_t i) {
    // Returns here so that outputs[i] below is read only for an index inside the list.
    if (i >= outputs.size()) return more[i - outputs.size()](s);
    // A declared output that is absolute or climbs out of the source is
    // refused before anything is fetched or run.
    const std::string& output = outputs[i];
    s.serve(needs_build({"touch ran"}, output), {TarEntry::file("a", "a")});
    RunResult r = s.run({"acme/tool@1.2.0", "--run"});
    ASSERT_EQ(r.status, 1) << output;
    EXPECT_EQ(error_envelope(r)["data"]["error"],
              "refusing build output '" + output +
                  "': it must be a relative path inside the unpacked source (no absolute path, no '..' above it)")
        << output;
    EXPECT_EQ(s.lines(), (Lines{std::string("GET ") + kPlan})) << output;
    EXPECT_TRUE(s.build_dirs().empty()) << output;
  });
}

// A build for another platform is refused once the plan says something would
// be built, before the source is fetched or a step runs; a "ready" or a
// "no_build" plan answers as it does for this platform.
TEST_F(Build, RunForAnotherPlatformIsRefusedOnlyWhereSomethingWouldBeBuilt) {
  // One differs from this machine in the processor alone, one in both parts, and one names no
  // processor.
  const std::vector<std::string> platforms = {"linux-arm64", "macos-arm64", "windows"};
  const std::vector<std::function<void(Site&)>> more = {
      [](Site& s) {
        s.reg.on("GET", kPlan, Reply::json_body(200, {{"status", "ready"}}));
        RunResult r = s.run({"acme/tool@1.2.0", "--run", "--platform", "macos-arm64"});
        ASSERT_EQ(r.status, 0) << r.err;
        json env = r.out_json();
        EXPECT_EQ(codes(env), Lines{"BUILD_READY"});
        EXPECT_EQ(env["hints"][0]["message"], "a prebuilt asset already exists for this platform; nothing to build");
      },
      [](Site& s) {
        s.reg.on("GET", kPlan, Reply::json_body(200, {{"status", "no_build"}}));
        RunResult r = s.run({"acme/tool@1.2.0", "--run", "--platform", "macos-arm64"});
        ASSERT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(error_envelope(r)["data"]["error"], "nothing to build: this version has no build recipe for this platform");
      },
      // Showing another platform's plan is fine; so is running for this one.
      [](Site& s) {
        s.serve(needs_build({"true"}), {TarEntry::file("a", "a")});
        // Without --run nothing is built or vouched, so the platform is free to differ.
        ASSERT_EQ(s.run({"acme/tool@1.2.0", "--platform", "macos-arm64"}).status, 0);
      },
      [](Site& s) {
        s.serve(needs_build({"true"}), {TarEntry::file("a", "a")});
        RunResult r = s.run({"acme/tool@1.2.0", "--run", "--platform", "linux-x64"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(s.lines().front(), std::string("GET ") + kPlan + "?platform=linux-x64");
      },
  };
  each_on_its_own_site(platforms.size() + more.size(), [&](Site& s, std::size_t i) {
    if (i >= platforms.size()) return more[i - platforms.size()](s);
    const std::string& platform = platforms[i];
    // The step would leave its mark in the home directory, outside any build tree. The check at
    // the end can therefore find it even though no build directory is expected.
    s.serve(needs_build({"touch \"$HOME/ran\""}), {TarEntry::file("a", "a")});
    RunResult r = s.run({"acme/tool@1.2.0", "--run", "--platform", platform});
    ASSERT_EQ(r.status, 1) << platform;
    EXPECT_EQ(error_envelope(r)["data"]["error"],
              "refusing --run for platform '" + platform +
                  "': this machine builds for linux-x64, and its artifact must not be vouched for another platform. "
                  "Run the build on a '" +
                  platform + "' machine, or drop --platform.");
    EXPECT_EQ(s.lines(), Lines{std::string("GET ") + kPlan + "?platform=" + platform});
    EXPECT_TRUE(s.build_dirs().empty());
    EXPECT_FALSE(fs::exists(s.sb.home() / "ran"));
  });
}

// The vouch names the plan's platform: one that is not this machine's is
// refused whether or not --platform was typed, before the source is fetched
// or a step runs.
TEST_F(Build, RunOfAPlanForAnotherPlatformIsRefusedWithOrWithoutTheOption) {
  json plan = needs_build({"touch \"$HOME/ran\""});
  // Here the foreign platform comes from the registry's plan and not from the command line.
  plan["platform"] = "macos-arm64";
  serve(plan, {TarEntry::file("a", "a")});
  // Unlike the refusal for a typed platform, this one does not suggest dropping --platform,
  // because that would not change the plan.
  const std::string refusal =
      "refusing --run for platform 'macos-arm64': this machine builds for linux-x64, and its artifact must not be "
      "vouched for another platform. Run the build on a 'macos-arm64' machine.";
  // The second round names this machine's own platform and is still refused: the plan's platform
  // decides. The first element spells out its type because a bare braced pair gives the compiler
  // nothing to deduce the list's type from.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--platform", "linux-x64"}}) {
    std::vector<std::string> args{"acme/tool@1.2.0", "--run"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(error_envelope(r)["data"]["error"], refusal);
    EXPECT_TRUE(reg.requests_to("GET", kSource).empty());
    EXPECT_TRUE(reg.requests_to("POST", kVouch).empty());
    EXPECT_TRUE(build_dirs().empty());
  }
  // Checked once after both rounds, since neither may have run the step.
  EXPECT_FALSE(fs::exists(sb.home() / "ran"));
}

TEST_F(Build, RunOfAReadyPlanBuildsNothing) {
  // The extra "asset" key shows that a ready plan is also handed on whole when --run is given.
  reg.on("GET", kPlan, Reply::json_body(200, {{"status", "ready"}, {"asset", "x"}}));
  RunResult r = run({"acme/tool@1.2.0", "--run"});
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], json::parse(R"({"status":"ready","asset":"x"})"));
  EXPECT_EQ(env["hints"], json::parse(R"([{"level":"info","code":"BUILD_READY",
    "message":"a prebuilt asset already exists for this platform; nothing to build","cmd":"varu-wiki pkg install acme/tool"}])"));
  // The plan is the single request: neither the source nor the vouch route is touched.
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_TRUE(build_dirs().empty());
}

}  // namespace
