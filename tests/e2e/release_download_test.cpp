// End to end: release download and verify against the fake registry: asset
// choice by platform and arch, digests good and bad, and where files land.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/integrity.hpp"
#include "support/fake_registry.hpp"
#include "support/page_tree.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::tree_of;

namespace {

// The listing is the starting point of both verbs, and each test sets its reply. The runs with
// --platform or --arch get the same full listing, so the choice among the assets is made by the
// program and shows in what it fetches afterwards.
const std::string kAssets = "/api/packages/acme/tool/1.2.0/assets";

// Builds one listing entry. `sha` goes in as given, because a digest may be written as bare hex or
// with "sha256-" in front and both forms must be accepted. The link is derived from the file name;
// tests that need the two to differ overwrite "download_url" afterwards.
json asset(const std::string& filename, const std::string& platform, const std::string& arch,
           const std::string& sha) {
  return {{"filename", filename},
          {"platform", platform},
          {"arch", arch},
          {"download_url", "/dl/" + filename},
          {"sha256", sha}};
}

// Tests take the digest of the bytes they serve for a good asset, and of some other text for a bad
// one.
std::string hex(const std::string& bytes) { return core::integrity::sha256_hex(bytes); }

// Fixture for release download and verify. serve() sets up what the registry lists and hands out,
// and fetched() tells which assets the last run asked for, so a test can check the choice as well
// as the outcome.
class ReleaseDownload : public testsupport::VerbEnv {
 protected:
  ReleaseDownload() : VerbEnv({"release"}, "tok-release-0001") {}
  // The listing and the contents are separate, so a test can list an asset that has no bytes, or
  // set a failing reply for it with reg.on afterwards. A later call sets the listing route anew
  // for the next run.
  void serve(const json& assets, const std::map<std::string, std::string>& bytes) {
    reg.on("GET", kAssets, Reply::json_body(200, {{"assets", assets}}));
    for (const auto& [name, content] : bytes) reg.on("GET", "/dl/" + name, Reply::bytes(200, content));
  }
  // Names in the order they were requested. The listing request is skipped because its path does
  // not begin with "/dl/"; the four characters of that prefix are cut off, so "/dl/a.bin" gives
  // "a.bin".
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (const auto& r : reg.requests())
      if (r.path.rfind("/dl/", 0) == 0) out.push_back(r.path.substr(4));
    return out;
  }
};

}  // namespace

TEST_F(ReleaseDownload, GoodDigestIsKeptBadDigestIsNot) {
  // The first digest carries the prefix and matches its bytes. The second is bare hex of a
  // different text, so the bytes served for the mac asset must fail the check.
  serve({asset("tool-linux.tar.gz", "linux", "x64", "sha256-" + hex("good bytes")),
         asset("tool-mac.tar.gz", "macos", "arm64", hex("something else"))},
        {{"tool-linux.tar.gz", "good bytes"}, {"tool-mac.tar.gz", "tampered"}});
  // A file of the same name is already there. If the download wrote straight to the final name,
  // this copy would be lost before the digest could be checked.
  sb.write_file("tool-mac.tar.gz", "older copy");

  RunResult r = run({"download", "acme/tool", "1.2.0"});
  EXPECT_EQ(r.status, 1) << "a digest mismatch is a failed download";
  json err = r.err_json();
  EXPECT_EQ(err["status"], "error");
  // One bad asset makes the whole run an error, yet both records are reported. The path of the
  // failed one is null, since no file was kept for it, while the good one is kept and named.
  EXPECT_EQ(err["data"], json({{"reference", "acme/tool"},
                               {"version", "1.2.0"},
                               {"assets",
                                {{{"filename", "tool-linux.tar.gz"},
                                  {"platform", "linux"},
                                  {"arch", "x64"},
                                  {"path", "./tool-linux.tar.gz"},
                                  {"integrity_ok", true}},
                                 {{"filename", "tool-mac.tar.gz"},
                                  {"platform", "macos"},
                                  {"arch", "arm64"},
                                  {"path", nullptr},
                                  {"integrity_ok", false}}}}}));
  ASSERT_EQ(err["hints"].size(), 1u);
  EXPECT_EQ(err["hints"][0], json({{"level", "error"},
                                   {"code", "INTEGRITY_MISMATCH"},
                                   {"message", "one or more assets failed sha256 verification"}}));
  // The tampered bytes never take the asset's name, and nothing half-written
  // is left beside it.
  EXPECT_EQ(tree_of(sb.work()), (std::map<std::string, std::string>{{"tool-linux.tar.gz", "good bytes"},
                                                                     {"tool-mac.tar.gz", "older copy"}}));
  // The listing and both assets travel over one connection.
  ASSERT_EQ(reg.requests().size(), 3u);
  // One TCP connection keeps one client port, so equal ports show that it was reused for all three
  // requests.
  for (const auto& req : reg.requests()) EXPECT_EQ(req.remote_port, reg.requests()[0].remote_port) << req.target;
}

// The connection breaks in the middle of the content. The file from the previous release must
// survive, and the partial data must not stay in the folder under any other name.
TEST_F(ReleaseDownload, AnInterruptedDownloadLeavesNothingUnderTheName) {
  const std::string bytes(256 * 1024, 'z');
  // json::array is spelled out because a single object in plain braces can be taken for the object
  // itself, and the listing needs a list.
  serve(json::array({asset("big.bin", "any", "any", hex(bytes))}), {});
  // The reply stops after 102400 of its 262144 bytes. It is set here and not through serve(),
  // which hands out whole contents.
  reg.on("GET", "/dl/big.bin", Reply::bytes(200, bytes).cut_after_bytes(100 * 1024));
  sb.write_file("out/big.bin", "previous release");
  RunResult r = run({"download", "acme/tool", "1.2.0", "--out", "out"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err_json()["status"], "error");
  EXPECT_EQ(tree_of(sb.work()), (std::map<std::string, std::string>{{"out/big.bin", "previous release"}}));
}

TEST_F(ReleaseDownload, AllGoodIntoAnOutputDirectory) {
  serve({asset("a.bin", "linux", "x64", hex("A")), asset("b.bin", "any", "any", "sha256-" + hex("B"))},
        {{"a.bin", "A"}, {"b.bin", "B"}});
  // Replaces the listing set by serve() with one that also has a "hint" and a "code". On success
  // these must come out as an entry in the envelope's "hints".
  reg.on("GET", kAssets,
         Reply::json_body(200, {{"assets",
                                 {asset("a.bin", "linux", "x64", hex("A")), asset("b.bin", "any", "any", "sha256-" + hex("B"))}},
                                {"hint", "two assets"},
                                {"code", "ASSETS_LISTED"}}));
  // Neither folder exists beforehand, and the first has two levels, so the run must create them.
  // The second ends in a slash, which must not be doubled in the path shown: "dl2/" gives
  // dl2/a.bin.
  for (auto [out, shown] : {std::pair<std::string, std::string>{"dl/sub", "dl/sub/a.bin"},
                            std::pair<std::string, std::string>{"dl2/", "dl2/a.bin"}}) {
    RunResult r = run({"download", "acme/tool", "1.2.0", "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
    json ok = r.out_json();
    EXPECT_EQ(ok["status"], "ok");
    EXPECT_EQ(ok["data"]["assets"][0]["path"], shown);
    EXPECT_EQ(ok["data"]["assets"][1]["integrity_ok"], true);
    ASSERT_TRUE(ok.contains("hints"));
    EXPECT_EQ(ok["hints"][0]["code"], "ASSETS_LISTED");
    // The keys are relative to the folder passed to tree_of, so the same map fits both output
    // folders.
    EXPECT_EQ(tree_of(sb.work() / out), (std::map<std::string, std::string>{{"a.bin", "A"}, {"b.bin", "B"}}));
  }
}

// verify fetches the assets and compares digests as download does, but leaves the working folder
// empty whether the check passes or fails. Its records carry the expected and the computed digest
// in place of a path.
TEST_F(ReleaseDownload, VerifyReportsWithoutWriting) {
  serve({asset("a.bin", "linux", "x64", "sha256-" + hex("A")), asset("b.bin", "linux", "x64", hex("B"))},
        {{"a.bin", "A"}, {"b.bin", "B"}});
  RunResult r = run({"verify", "acme/tool", "1.2.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  json out = r.out_json();
  EXPECT_EQ(out["data"]["assets"][0], json({{"filename", "a.bin"},
                                            {"platform", "linux"},
                                            {"arch", "x64"},
                                            {"integrity_ok", true},
                                            {"expected", "sha256-" + hex("A")},
                                            {"computed", "sha256-" + hex("A")}}));
  EXPECT_EQ(out["data"]["assets"][1]["integrity_ok"], true);
  EXPECT_TRUE(tree_of(sb.work()).empty());

  // A bad digest, an upper-case one, an absent one and a failed fetch.
  json bad = {asset("a.bin", "linux", "x64", hex("not A")), asset("b.bin", "linux", "x64", "")};
  // The key is removed, not just left empty. An asset without a digest cannot be confirmed, so it
  // must be reported with an empty "expected" and count as failed.
  bad[1].erase("sha256");
  // The prefix is matched exactly: "SHA256-" in capitals fails although the hex after it is right
  // for the bytes served.
  bad.push_back(asset("c.bin", "linux", "x64", "SHA256-" + hex("C")));
  bad.push_back(asset("gone.bin", "linux", "x64", hex("x")));
  serve(bad, {{"a.bin", "A"}, {"b.bin", "B"}, {"c.bin", "C"}});
  reg.on("GET", "/dl/gone.bin", Reply::json_body(404, {{"error", "gone"}}));
  r = run({"verify", "acme/tool", "1.2.0"});
  EXPECT_EQ(r.status, 1);
  json err = r.err_json();
  ASSERT_EQ(err["data"]["assets"].size(), 4u);
  EXPECT_EQ(err["data"]["assets"][0]["integrity_ok"], false);
  EXPECT_EQ(err["data"]["assets"][1]["expected"], "");
  EXPECT_EQ(err["data"]["assets"][1]["integrity_ok"], false);
  EXPECT_EQ(err["data"]["assets"][2]["integrity_ok"], false);
  // An asset that could not be fetched has no digest to compare, so its record has "ok" and the
  // HTTP status in place of "integrity_ok".
  EXPECT_EQ(err["data"]["assets"][3], json({{"filename", "gone.bin"},
                                            {"platform", "linux"},
                                            {"arch", "x64"},
                                            {"ok", false},
                                            {"http_status", 404}}));
  // A single hint covers the three bad digests. The failed fetch adds none here and shows in its
  // own record, unlike in download, which gives it a DOWNLOAD_FAILED hint.
  EXPECT_EQ(err["hints"].size(), 1u);
  EXPECT_EQ(err["hints"][0]["code"], "INTEGRITY_MISMATCH");
  EXPECT_TRUE(tree_of(sb.work()).empty());
}

// An asset the registry would not give fails the download as a bad digest
// does: status 1 and an error envelope that still carries every record. The
// assets that came whole are kept. The hint says the asset could not be
// downloaded; a failed verification is named only where a digest did not
// match.
TEST_F(ReleaseDownload, AFailedFetchFailsTheDownloadAndTheRestStillArrive) {
  for (int status : {404, 500}) {
    // The missing asset is listed first, so a.bin can arrive only if the run goes on after a
    // failure.
    serve({asset("gone.bin", "linux", "x64", hex("x")), asset("a.bin", "linux", "x64", hex("A"))}, {{"a.bin", "A"}});
    reg.on("GET", "/dl/gone.bin", Reply::json_body(status, {{"error", "gone"}}));
    // A folder for each status, o404 and o500, keeps the file of the first pass out of the check
    // of the second.
    const std::string out_dir = "o" + std::to_string(status);
    RunResult r = run({"download", "acme/tool", "1.2.0", "--out", out_dir});
    ASSERT_EQ(r.status, 1) << status << r.out;
    EXPECT_EQ(r.out, "");
    json err = r.err_json();
    EXPECT_EQ(err["status"], "error");
    EXPECT_EQ(err["data"]["assets"][0], json({{"filename", "gone.bin"},
                                              {"platform", "linux"},
                                              {"arch", "x64"},
                                              {"ok", false},
                                              {"http_status", status}}));
    EXPECT_EQ(err["data"]["assets"][1]["integrity_ok"], true);
    EXPECT_EQ(err["data"]["assets"][1]["path"], out_dir + "/a.bin");
    EXPECT_EQ(err["hints"], json::array({{{"level", "error"},
                                          {"code", "DOWNLOAD_FAILED"},
                                          {"message", "could not download 1 asset(s): gone.bin (HTTP " +
                                                          std::to_string(status) + ")"}}}));
    EXPECT_EQ(tree_of(sb.work() / out_dir), (std::map<std::string, std::string>{{"a.bin", "A"}}));
  }

  // Both at once: each is named.
  serve({asset("gone.bin", "linux", "x64", hex("x")), asset("a.bin", "linux", "x64", hex("not A"))},
        {{"a.bin", "A"}});
  reg.on("GET", "/dl/gone.bin", Reply::json_body(404, {{"error", "gone"}}));
  RunResult r = run({"download", "acme/tool", "1.2.0", "--out", "both"});
  ASSERT_EQ(r.status, 1) << r.out;
  json err = r.err_json();
  ASSERT_EQ(err["hints"].size(), 2u) << err.dump();
  // The order is fixed as well: the digest hint comes before the one about the failed fetch.
  EXPECT_EQ(err["hints"][0]["message"], "one or more assets failed sha256 verification");
  EXPECT_EQ(err["hints"][1]["message"], "could not download 1 asset(s): gone.bin (HTTP 404)");
}

// A download link that cannot stand in a URL is the verb's error, naming the
// link; nothing is written for it.
TEST_F(ReleaseDownload, ALinkThatFormsNoUrlIsNamed) {
  // asset() copies the name into the link, so the space ends up in "/dl/a b.bin", which is what
  // the test is about.
  json listed = asset("a b.bin", "linux", "x64", hex("A"));
  serve(json::array({listed}), {});
  RunResult r = run({"download", "acme/tool", "1.2.0"});
  ASSERT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err_json()["data"]["error"],
            "GET " + reg.url() + "/dl/a b.bin: invalid request path '/dl/a b.bin': a space cannot stand in a URL "
            "(write it as %20)");
  EXPECT_TRUE(tree_of(sb.work()).empty());
  // The listing was requested, but the bad link is refused before a request for it goes out.
  EXPECT_TRUE(fetched().empty());
}

// A link holding "#" would lose what follows it on the way: it is refused,
// naming it, and nothing is asked for it. A run that fails takes back the
// output folder it made, with the asset it had already kept there; into a
// folder that was there already, what was written stays.
TEST_F(ReleaseDownload, ALinkWithAFragmentIsRefusedAndTheFolderMadeGoesAgain) {
  json second = asset("b.bin", "linux", "x64", hex("B"));
  second["download_url"] = "/dl/b#.bin";
  // The asset with the good link comes first, so there is already a kept file when the run fails
  // on the second one.
  serve({asset("a.bin", "linux", "x64", hex("A")), second}, {{"a.bin", "A"}});
  // "made/here" does not exist and both its levels are created by the run; "there" is created by
  // the test. The two passes therefore differ in who owns the folder, and that decides what is
  // taken back.
  for (const char* out : {"made/here", "there"}) {
    SCOPED_TRACE(out);
    const bool there = std::string(out) == "there";
    if (there) fs::create_directories(sb.work() / out);
    RunResult r = run({"download", "acme/tool", "1.2.0", "--out", out});
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err_json()["data"]["error"],
              "invalid request path '/dl/b#.bin': \"#\" begins a fragment, which is never sent to the registry "
              "(write it as %23 to send it)");
    // a.bin was fetched before the error, so a link is checked when its turn comes and not for the
    // whole list in advance.
    EXPECT_EQ(fetched(), std::vector<std::string>{"a.bin"});
    std::map<std::string, std::string> left;
    if (there) left["there/a.bin"] = "A";
    EXPECT_EQ(tree_of(sb.work()), left);
    // tree_of lists files and not folders, so an empty "made" left behind would escape the check
    // above. This also shows that the outer level goes, not just "here".
    EXPECT_EQ(fs::exists(sb.work() / "made"), false);
  }
}

TEST_F(ReleaseDownload, PlatformAndArchFilters) {
  // The list mixes exact values with "universal" and "any". "cap" has a capital letter in its
  // platform, to show that a listed value is compared as it stands while a typed one is folded
  // first.
  json assets = {asset("l64", "linux", "x64", hex("1")),      asset("larm", "linux", "arm64", hex("2")),
                 asset("luni", "linux", "universal", hex("3")), asset("mac", "macos", "x64", hex("4")),
                 asset("cap", "Linux", "x64", hex("5")),       asset("anyany", "any", "any", hex("6"))};
  // An entry without platform and arch, which must be treated as "any" for both and so pass each
  // filter.
  json bare = {{"filename", "bare"}, {"download_url", "/dl/bare"}, {"sha256", hex("7")}};
  assets.push_back(bare);
  serve(assets, {{"l64", "1"}, {"larm", "2"}, {"luni", "3"}, {"mac", "4"}, {"cap", "5"}, {"anyany", "6"}, {"bare", "7"}});

  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> chosen;
  };
  // A typed platform is lowered and "darwin" becomes "macos"; "amd64" becomes "x64" and "aarch64"
  // becomes "arm64". An asset stays if its value equals the folded one or is "any", and for the
  // arch also if it is "universal". For --platform linux with --arch aarch64, l64 falls out by
  // arch, mac and cap by platform, and four assets remain, in listing order.
  for (const Case& c : {
           Case{{}, {"l64", "larm", "luni", "mac", "cap", "anyany", "bare"}},
           Case{{"--platform", "Linux"}, {"l64", "larm", "luni", "anyany", "bare"}},
           Case{{"--platform", "darwin"}, {"mac", "anyany", "bare"}},
           // Typed arch forms fold the way upload folds them.
           Case{{"--arch", "amd64"}, {"l64", "luni", "mac", "cap", "anyany", "bare"}},
           Case{{"--arch", " X64 "}, {"l64", "luni", "mac", "cap", "anyany", "bare"}},
           Case{{"--platform", "linux", "--arch", "aarch64"}, {"larm", "luni", "anyany", "bare"}},
       }) {
    std::vector<std::string> args = {"verify", "acme/tool", "1.2.0"};
    args.insert(args.end(), c.filters.begin(), c.filters.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fetched(), c.chosen) << (c.filters.empty() ? "no filter" : c.filters.back());
    // The parsed output is a temporary, so the records are copied out of it before it goes away.
    json records = r.out_json()["data"]["assets"];
    if (!records.empty() && records.back()["filename"] == "bare") {
      EXPECT_EQ(records.back()["platform"], "any");
      EXPECT_EQ(records.back()["arch"], "any");
    }
  }

  // Values the verb cannot fold are refused with status 1. A platform with an arch attached is not
  // split silently: the message tells the user to set the two separately.
  for (auto [flag, value, message] :
       {std::tuple<std::string, std::string, std::string>{"--platform", "linux-x64",
                                                          "'linux-x64' names an arch (x64) but this flag sets only the "
                                                          "platform axis: pass --platform linux and set the arch "
                                                          "separately"},
        std::tuple<std::string, std::string, std::string>{"--arch", "i386",
                                                          "invalid arch 'i386': use x64 | arm64 | universal | any"}}) {
    RunResult r = run({"download", "acme/tool", "1.2.0", flag, value});
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.err_json()["data"]["error"], message);
  }
}

TEST_F(ReleaseDownload, NothingToReport) {
  // Four ways to have nothing to offer: no "assets" key, an empty list, an entry without a link
  // and one whose link is empty. An asset that cannot be fetched is thus left out as if it were
  // not listed. The outcome is "unavailable" with status 0, not an error.
  for (json listing : {json::object(), json({{"assets", json::array()}}), json({{"assets", {{{"filename", "x"}}}}}),
                       json({{"assets", {{{"filename", "x"}, {"download_url", ""}}}}})}) {
    reg.on("GET", kAssets, Reply::json_body(200, listing));
    RunResult r = run({"download", "acme/tool", "1.2.0"});
    ASSERT_EQ(r.status, 0) << r.err;
    json out = r.out_json();
    EXPECT_EQ(out["status"], "unavailable");
    EXPECT_EQ(out["data"], json({{"reference", "acme/tool"}, {"version", "1.2.0"}}));
    EXPECT_EQ(out["hints"][0], json({{"level", "warn"}, {"code", "NO_ASSETS"}, {"message", "no matching release assets found"}}));
  }
  // With nothing listed, even a filter that would be refused is only named.
  reg.on("GET", kAssets, Reply::json_body(200, {{"assets", json::array()}}));
  RunResult r = run({"verify", "acme/tool", "1.2.0", "--platform", "beos"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["hints"][0]["action"], "no asset for platform 'beos'; try without --platform to see all");
}

// File names come from the registry and may contain folders or "..". Only the last piece is used,
// so "../escape.txt" and "/abs/path.txt" both end up directly in the output folder.
TEST_F(ReleaseDownload, AssetNamesStayInsideTheOutputDirectory) {
  json assets = {asset("../escape.txt", "any", "any", hex("e")), asset("/abs/path.txt", "any", "any", hex("p"))};
  // The links are replaced because those derived from such names would contain the same path
  // pieces, and this test is about the name alone.
  assets[0]["download_url"] = "/dl/e";
  assets[1]["download_url"] = "/dl/p";
  serve(assets, {{"e", "e"}, {"p", "p"}});
  fs::create_directories(sb.work() / "out");
  RunResult r = run({"download", "acme/tool", "1.2.0", "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["assets"][0]["path"], "out/escape.txt");
  // The whole working folder is compared and not just "out", so a file written one level up would
  // show here.
  EXPECT_EQ(tree_of(sb.work()), (std::map<std::string, std::string>{{"out/escape.txt", "e"}, {"out/path.txt", "p"}}));

  // The last piece of "a/.." is "..", which is a folder and not a file name. There is nothing to
  // fall back on, so the run fails and the message quotes the name as listed.
  serve(json::array({asset("a/..", "any", "any", hex("x"))}), {});
  r = run({"download", "acme/tool", "1.2.0", "--out", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            "refusing release asset file name 'a/..': it names no file inside the output directory");
}

// A listing that is refused is an error with status 1 and the registry's HTTP status, in contrast
// to a listing that arrives but is empty, which ends with 0.
TEST_F(ReleaseDownload, ListingRefusedByTheRegistry) {
  reg.on("GET", kAssets, Reply::json_body(404, {{"code", "VERSION_NOT_FOUND"}}));
  RunResult r = run({"download", "acme/tool", "1.2.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["http_status"], 404);
}
