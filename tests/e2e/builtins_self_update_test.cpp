// End to end: self-update against the fake registry, on a copy of the binary
// so the build under test is never replaced.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/fake_registry.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::place_binary;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::Sandbox;

namespace {

// Runs a copied executable's `self-update --json` as a child process against a local fake
// registry, then checks the JSON it prints, the requests it sent and what is left on disk. An
// update goes through three GET requests in order: the release list, the chosen version's asset
// list, and the download. The tests script those answers first and then start the program, so a
// run that stops early shows as a shorter request log. Answers for a route can be replaced between
// runs, and several tests do so to change one step while keeping the rest.
const std::string RELEASES = "/api/pages/varu/varu-wiki-cli/releases";
// A tiny shell script plays the new build, so an installed copy can be executed and recognised by
// the line it prints.
const std::string NEW_BUILD = "#!/bin/sh\necho 'varu-wiki 1.0.50 (new build)'\n";

// Gives 64 lowercase digits, high half of each byte first: byte 0xAF becomes "af". The lowercase
// form matters, since an uppercase digest of the same bytes is expected to be refused.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Entries are passed as whole objects, which lets a test list releases that have no usable
// version.
json releases(std::vector<json> items) { return json{{"releases", items}}; }

// Without a digest the "sha256" key is left out altogether, not set to null. The default link is
// the route that publish() serves, so the two have to change together.
json asset(const std::string& platform, const std::string& arch, std::optional<std::string> sha,
           const std::string& url = "/dl/varu-wiki-linux-x64") {
  json a{{"filename", "varu-wiki"}, {"platform", platform}, {"arch", arch}, {"download_url", url}};
  if (sha) a["sha256"] = *sha;
  return a;
}

class BuiltinsSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_registry(reg.url());
    exe = sb.root() / "bin" / "varu-wiki";
    fs::create_directories(exe.parent_path());
    place_binary(exe);
    original_size = fs::file_size(exe);
  }
  // Starts whatever file is at exe now, so after a successful update this would run the new build
  // instead of the updater.
  RunResult run() { return sb.run_program(exe.string(), {"self-update", "--json"}); }
  // Scripts all three steps of a working update. A test that needs one step to go wrong must
  // register its own answer after this call, because calling this again puts the good one back.
  // The version goes into the path as it is, so it must hold no character that the client would
  // encode.
  void publish(const std::string& version, const json& assets) {
    reg.on("GET", RELEASES, Reply::json_body(200, releases({{{"version", version}}})));
    reg.on("GET", "/api/packages/varu/varu-wiki-cli/" + version + "/assets",
           Reply::json_body(200, {{"assets", assets}}));
    reg.on("GET", "/dl/varu-wiki-linux-x64", Reply::bytes(200, NEW_BUILD));
  }
  // The size stands for the content here: the replacement script is only a few dozen bytes, so an
  // installed or cut-off build would change it. symlink_status does not follow links, so even a
  // dangling link named varu-wiki.new counts as left behind.
  void expect_untouched() {
    EXPECT_EQ(fs::file_size(exe), original_size);
    EXPECT_FALSE(fs::exists(fs::symlink_status(exe.parent_path() / "varu-wiki.new")));
  }

  FakeRegistry reg;
  Sandbox sb;
  fs::path exe;
  // Taken in SetUp before any run; the baseline for every "not replaced" check.
  std::uintmax_t original_size = 0;
};

TEST_F(BuiltinsSelfUpdate, ReplacesTheBinaryWithAVerifiedNewerBuild) {
  sb.set_token("tok-self-update-1");
  // A stale file under the temporary name must neither stop the update nor survive it.
  sb.write_file(exe.parent_path() / "varu-wiki.new", "left over from an interrupted run");
  // The foreign asset comes first and has an impossible digest, so taking the first entry instead
  // of the matching one would fail.
  publish("1.0.50", json::array({asset("darwin", "arm64", "00"), asset("linux", "x64", sha256_hex(NEW_BUILD))}));
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "ok");
  // Both sides are ordered_json, which compares keys in sequence, so this fixes the order of the
  // fields as well as their values.
  EXPECT_EQ(env["data"], json({{"updated", true},
                               {"from", "1.0.48"},
                               {"to", "1.0.50"},
                               {"platform", "linux-x64"},
                               {"path", exe.string()}}));
  EXPECT_EQ(env["hints"][0], json({{"level", "info"}, {"code", "UPDATED"}, {"message", "updated 1.0.48 -> 1.0.50"}}));

  EXPECT_EQ(sb.read_file(exe), NEW_BUILD);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0755 with none of
  // them set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(exe.parent_path() / "varu-wiki.new"));
  EXPECT_EQ(sb.run_program(exe.string(), {}).out, "varu-wiki 1.0.50 (new build)\n");

  auto reqs = reg.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, RELEASES);
  EXPECT_EQ(reqs[1].target, "/api/packages/varu/varu-wiki-cli/1.0.50/assets");
  EXPECT_EQ(reqs[2].target, "/dl/varu-wiki-linux-x64");
  // The platform header and the token are expected on every step, the download included.
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.header("X-Varu-Platform"), "linux-x64") << req.target;
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-self-update-1") << req.target;
  }
}

// The update is cut off while the new build is being written (under a
// file-size limit of zero its first write to a file fails): the run ends
// with the error, naming the file too large, and the old executable must
// still be there and still run, with nothing left beside it, also when its
// own name already ends in ".new".
TEST_F(BuiltinsSelfUpdate, AnInterruptedWriteLeavesTheOldExecutableWorking) {
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer writes a file of its own as a process starts, so
  // the limit ends the program before it does anything.
  GTEST_SKIP() << "needs a program that writes no file of its own at start";
#endif
  publish("1.0.50", json::array({asset("linux", "x64", sha256_hex(NEW_BUILD))}));
  struct Case {
    const char* name;
    const char* sibling;  // where the new build was being written
  };
  // Both cases use the same file in turn, which works only because the first failed run leaves it
  // intact.
  for (Case c : {Case{"varu-wiki", "varu-wiki.new"}, Case{"varu-wiki.new", "varu-wiki.new.new"}}) {
    const char* name = c.name;
    fs::path binary = exe.parent_path() / name;
    // No move on the first pass, where the names agree; the second pass renames varu-wiki to
    // varu-wiki.new.
    if (binary != exe) fs::rename(exe, binary);
    // With `sh -c`, the first word after the script becomes $0, so the path needs no quoting
    // inside the script. exec puts the program in the shell's place, under the same limit and with
    // its own exit status.
    RunResult r = sb.run_program("/bin/sh", {"-c", "ulimit -f 0; exec \"$0\" self-update --json", binary.string()});
    // Going over the limit raises SIGXFSZ, which kills a process by default; status 1 with a
    // message shows that the failed write came back as an ordinary error.
    EXPECT_EQ(r.status, 1) << name << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << name << r.err;
    EXPECT_FALSE(fs::exists(exe.parent_path() / c.sibling)) << name;
    EXPECT_EQ(fs::file_size(binary), original_size) << name;
    // Started without the limit, to show that the old program is whole and not merely the right
    // size.
    RunResult version = sb.run_program(binary.string(), {"--version"});
    EXPECT_EQ(version.status, 0) << name;
    EXPECT_EQ(version.out, "varu-zido 1.0.48\n") << name;
    // Carries the new path into the next pass, whose rename starts from it.
    exe = binary;
  }
}

// The executable is deleted while the update runs (here: while the new build
// downloads). There is nothing left to replace, so nothing is written and the
// update is not reported as done.
TEST_F(BuiltinsSelfUpdate, AnExecutableDeletedMeanwhileIsNotReplaced) {
  publish("1.0.50", json::array({asset("linux", "x64", sha256_hex(NEW_BUILD))}));
  fs::path at = exe;
  // Replaces the download answer set by publish(). The file is removed before the reply is
  // returned, so it is already gone when the program receives the new bytes.
  reg.on("GET", "/dl/varu-wiki-linux-x64", [at](const testsupport::RecordedRequest&) {
    fs::remove(at);
    return Reply::bytes(200, NEW_BUILD);
  });
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  std::string error = r.err_json()["data"]["error"];
  EXPECT_EQ(error.rfind("could not locate the running binary: ", 0), 0u) << error;
  // An empty directory proves both halves: the executable was not recreated and no temporary file
  // stayed.
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 0);
}

TEST_F(BuiltinsSelfUpdate, AcceptsThePrefixedDigest) {
  // Covers two things at once: a "sha256-" prefix on the digest, and the arch "any" matching an
  // x64 machine.
  publish("2.0.0", json::array({asset("linux", "any", "sha256-" + sha256_hex(NEW_BUILD))}));
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sb.read_file(exe), NEW_BUILD);
}

TEST_F(BuiltinsSelfUpdate, RefusesABadOrMissingDigest) {
  std::string upper = sha256_hex(NEW_BUILD);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong = sha256_hex("something else");
  // The right digest in uppercase, a wrong one, and a wrong one with the prefix. The error repeats
  // the published text unchanged, while the computed digest is shown with the prefix.
  for (const std::string& published : {upper, wrong, "sha256-" + wrong}) {
    publish("1.0.50", json::array({asset("linux", "x64", published)}));
    RunResult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["data"]["error"], "integrity check failed for the downloaded binary: expected " +
                                                 published + ", got sha256-" + sha256_hex(NEW_BUILD));
    expect_untouched();
  }

  // Nothing to verify against: never installed.
  reg.clear_requests();
  publish("1.0.50", json::array({asset("linux", "x64", std::nullopt)}));
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err_json()["data"]["error"].get<std::string>().find("SHA-256"), std::string::npos);
  // The log was cleared after the loop, whose runs did download, so this shows that a missing
  // digest stops the update before the download.
  EXPECT_TRUE(reg.requests_to("GET", "/dl/varu-wiki-linux-x64").empty());
  expect_untouched();
}

TEST_F(BuiltinsSelfUpdate, FailedDownloadWritesNothing) {
  publish("1.0.50", json::array({asset("linux", "x64", sha256_hex(NEW_BUILD))}));
  reg.on("GET", "/dl/varu-wiki-linux-x64", Reply::json_body(403, {{"error", "forbidden"}}));
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "download of the new binary returned HTTP 403");
  expect_untouched();

  // A download broken off half-way is an error, never a short binary.
  reg.on("GET", "/dl/varu-wiki-linux-x64", Reply::bytes(200, NEW_BUILD).cut_after_bytes(10));
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["status"], "error");
  expect_untouched();

  // An asset without a download link is never fetched from anywhere else.
  reg.clear_requests();
  // publish() serves the complete build at the usual path again, so a client that guessed the link
  // would succeed and show up as a third request.
  json no_link = asset("linux", "x64", sha256_hex(NEW_BUILD));
  no_link.erase("download_url");
  publish("1.0.50", json::array({no_link}));
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(reg.requests().size(), 2u);
  expect_untouched();
}

TEST_F(BuiltinsSelfUpdate, PicksTheHighestVersionByPrecedence) {
  // Compared as text, 1.0.9 would win; compared as numbers, 50 beats 48 and 9. The highest stands
  // in the middle, so picking by position fails too.
  reg.on("GET", RELEASES,
         Reply::json_body(200, releases({{{"version", "1.0.9"}}, {{"version", "1.0.50"}}, {{"version", "1.0.48"}}})));
  reg.on("GET", "/api/packages/varu/varu-wiki-cli/1.0.50/assets", Reply::json_body(500, {{"error", "boom"}}));
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["status"], "unavailable");  // asset list refused: not published
  EXPECT_EQ(reg.requests().back().target, "/api/packages/varu/varu-wiki-cli/1.0.50/assets");

  // Of equal versions the later one wins; its build part is encoded in the path.
  reg.clear_requests();
  // The parts after "+" do not count in precedence, so the two are equal. Only the path of the
  // last request is checked, where "+" becomes %2B, not the outcome of the run.
  reg.on("GET", RELEASES, Reply::json_body(200, releases({{{"version", "1.0.50+a"}}, {{"version", "1.0.50+b"}}})));
  run();
  EXPECT_EQ(reg.requests().back().target, "/api/packages/varu/varu-wiki-cli/1.0.50%2Bb/assets");
}

TEST_F(BuiltinsSelfUpdate, UpToDateAsksForNoAssets) {
  reg.on("GET", RELEASES, Reply::json_body(200, releases({{{"version", "1.0.48"}}, {{"version", "0.9.0"}}})));
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["data"], json({{"current", "1.0.48"}, {"latest", "1.0.48"}, {"up_to_date", true}}));
  EXPECT_EQ(env["hints"][0], json({{"level", "info"},
                                   {"code", "UP_TO_DATE"},
                                   {"message", "already on the latest version (1.0.48)"}}));
  // The version comparison ends the run after the release list.
  EXPECT_EQ(reg.requests().size(), 1u);
  expect_untouched();
}

TEST_F(BuiltinsSelfUpdate, NotPublishedIsUnavailable) {
  const json expected_hint{{"level", "warn"},
                           {"code", "NOT_PUBLISHED_YET"},
                           {"message", "the CLI is not published to the wiki with release binaries yet"},
                           {"action", "install from source for now"},
                           {"cmd",
                            "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target varu-wiki "
                            "-j && install -m 0755 build/varu-wiki \"$(command -v varu-wiki || echo "
                            "/usr/local/bin/varu-wiki)\""}};
  // A missing page, entries without a version string, and an answer with no release list all mean
  // the same: nothing to install, reported with status 0.
  for (const Reply& answer : {Reply::json_body(404, {{"code", "NOT_FOUND"}}),
                              Reply::json_body(200, releases({{{"tag", "v1"}}, {{"version", 2}}})),
                              Reply::json_body(200, json::object())}) {
    reg.on("GET", RELEASES, answer);
    RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    json env = r.out_json();
    EXPECT_EQ(env["status"], "unavailable");
    EXPECT_EQ(env["data"], json({{"page", "varu/varu-wiki-cli"}, {"platform", "linux-x64"}}));
    EXPECT_EQ(env["hints"], json::array({expected_hint}));
  }
  expect_untouched();

  // A server error on the release list is a real failure, unlike the 404 above and unlike a 500 on
  // the asset list, which is reported as unavailable.
  reg.on("GET", RELEASES, Reply::json_body(500, {{"error", "boom"}}));
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 500);
}

TEST_F(BuiltinsSelfUpdate, NoBuildForThisPlatform) {
  // The windows entry matches on arch alone, which must not be enough: platform and arch both have
  // to fit.
  publish("1.0.50", json::array({asset("darwin", "arm64", "00"), asset("windows", "x64", "00")}));
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  EXPECT_EQ(env["status"], "unavailable");
  EXPECT_EQ(env["data"], json({{"current", "1.0.48"}, {"latest", "1.0.50"}, {"platform", "linux-x64"}}));
  EXPECT_EQ(env["hints"][0],
            json({{"level", "warn"},
                  {"code", "NO_PLATFORM_BUILD"},
                  {"message", "v1.0.50 has no prebuilt binary for linux-x64 (linux/x64) yet"},
                  {"action", "build from source and contribute the binary back with `varu-wiki release upload`"},
                  {"cmd", "varu-wiki release upload varu/varu-wiki-cli 1.0.50 ./varu-wiki --platform linux --arch x64"}}));
  expect_untouched();
}

}  // namespace
