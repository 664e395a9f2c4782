// The installer's maintenance verbs end to end: uninstall, update, outdated,
// ci, bootstrap, add, audit, why and list, and component skills.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "e2e/pkg_e2e.hpp"

using namespace pkge2e;

namespace {

// Test fixture whose registry offers three packages at 1.0.0: acme/app depends on acme/lib through
// ^1.0.0, and acme/solo stands alone. SetUp publishes and serves them but installs nothing, so a
// test that needs an installed state calls install_all() first, and one that wants an empty prefix
// leaves it out.
struct Maintain : PkgEnv {
  void SetUp() override {
    // This override replaces the base version in gtest's call, so the base set-up has to be run by
    // hand before the registry is filled.
    PkgEnv::SetUp();
    reg.add(with_files("acme", "lib", "1.0.0", {}));
    PackageDef app = with_files("acme", "app", "1.0.0", {});
    app.dependencies = json{{"acme/lib", "^1.0.0"}};
    reg.add(app);
    reg.add(with_files("acme", "solo", "1.0.0", {}));
    reg.serve();
  }
  // Names just the two top packages; acme/lib comes in as a dependency of acme/app. The result is
  // three records in the order lib, app, solo, which several tests below rely on.
  void install_all() { ASSERT_TRUE(exited(pkg({"install", "acme/app", "acme/solo"}), 0)); }
};

}  // namespace

TEST_F(Maintain, ListAndWhyDescribeTheInstalledState) {
  install_all();
  auto r = pkg_json({"list"});
  ASSERT_TRUE(exited(r, 0));
  // The dependency is listed before its dependent, although acme/app was the one named on the
  // command line. "dependencies" is a count: 1 for acme/app, which needs acme/lib, and 0 for the
  // other two.
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"count":3,"packages":[
    {"name":"acme/lib","version":"1.0.0","type":"app","owner":"acme","dependencies":0},
    {"name":"acme/app","version":"1.0.0","type":"app","owner":"acme","dependencies":1},
    {"name":"acme/solo","version":"1.0.0","type":"app","owner":"acme","dependencies":0}]})"));

  // The bare slug "lib" is enough to find acme/lib. Each entry of "dependents" is a chain that
  // runs from the dependent down to the package asked about, here acme/app to acme/lib.
  r = pkg_json({"why", "lib"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"j({"package":"acme/lib","reason":"required by 1 installed package(s)",
    "dependents":[["acme/app","acme/lib"]]})j"));
  r = pkg_json({"why", "acme/app"});
  EXPECT_EQ(r.out_json()["data"]["reason"], "installed directly (no other installed package depends on it)");
  r = pkg_json({"why", "acme/lib@1.0.0"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"], "acme/lib@1.0.0 is not installed");
}

TEST_F(Maintain, UninstallRefusesARequiredPackageUnlessForcedAndForgetsItEverywhere) {
  install_all();
  auto r = pkg_json({"uninstall", "acme/lib"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"], "acme/lib is required by: acme/app. Re-run with --force to remove it anyway.");
  // The exit status alone would not show that the refusal came before the deletion, so the module
  // directory is checked too.
  EXPECT_TRUE(fs::exists(module("acme", "lib")));

  // Naming the dependent first frees the dependency in the same command; a
  // refusal part-way removes nothing at all.
  r = pkg_json({"uninstall", "acme/app", "acme/lib", "acme/nope"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"], "acme/nope is not installed");
  EXPECT_TRUE(fs::exists(module("acme", "app")));
  EXPECT_EQ(installed().size(), 3u);

  // The bare slug works here as well, and "removed" gives it back as the full name acme/lib.
  // Naming acme/app first is what makes --force unnecessary.
  r = pkg_json({"uninstall", "acme/app", "lib"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"removed":["acme/app","acme/lib"]})"));
  EXPECT_FALSE(fs::exists(module("acme", "app")));
  EXPECT_FALSE(fs::exists(module("acme", "lib")));
  EXPECT_EQ(keys_of(installed()), (std::vector<std::string>{"acme/solo"}));
  // The lockfile mentions a package in three places: "order", "packages" and "resolved". A removed
  // package has to leave each of them, or the lockfile would contradict itself when ci replays it
  // below.
  const json lock = lockfile();
  EXPECT_EQ(lock["order"], json::parse(R"(["acme/solo"])"));
  EXPECT_EQ(keys_of(lock["packages"]), (std::vector<std::string>{"acme/solo"}));
  // Fatal on purpose: lock is const, and indexing a const json array past its end is undefined, so
  // the element is read after its presence is certain.
  ASSERT_EQ(lock["resolved"].size(), 1u);
  EXPECT_EQ(lock["resolved"][0]["name"], "acme/solo");

  // ci replays what is left, and nothing removed comes back.
  r = pkg_json({"ci"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"replayed":1,"from":"lockfile"})"));
  EXPECT_FALSE(fs::exists(module("acme", "lib")));
}

TEST_F(Maintain, UninstallingTheFirstRecordMovesTheLastIntoItsPlace) {
  install_all();
  // --force is needed because acme/app still requires acme/lib.
  ASSERT_TRUE(exited(pkg({"uninstall", "acme/lib", "--force"}), 0));
  // The records were lib, app, solo. Taking out lib puts solo, the last one, into the first slot
  // and leaves app where it was; closing the gap by shifting would have given app, solo instead.
  EXPECT_EQ(keys_of(installed()), (std::vector<std::string>{"acme/solo", "acme/app"}));
}

TEST_F(Maintain, UninstallRunsTheUninstallScriptButNeverEmptiesALinkedCheckout) {
  install_all();
  // A package's own uninstall.sh runs in its module directory.
  std::ofstream(module("acme", "solo") / "uninstall.sh") << "touch \"$HOME/solo-uninstalled\"\n";
  ASSERT_TRUE(exited(pkg({"uninstall", "acme/solo"}), 0));
  // The script leaves its mark in the home directory because its own module directory is gone
  // after the uninstall. It was written there after the install, so uninstall picks it up from
  // disk.
  EXPECT_TRUE(fs::exists(sb.home() / "solo-uninstalled"));

  // A linked package: the module directory is a link to the developer's checkout.
  const fs::path checkout = sb.root() / "checkout";
  // The checkout lies outside the prefix, and the prefix holds just a link to it. Its script and
  // its work file let the test tell removing the link from emptying the directory behind it.
  fs::create_directories(checkout);
  std::ofstream(checkout / "uninstall.sh") << "touch \"$HOME/checkout-uninstall-ran\"\n";
  std::ofstream(checkout / "work.txt") << "precious";
  fs::create_directories(sb.prefix() / "dev");
  fs::create_directory_symlink(checkout, sb.prefix() / "dev" / "tool");
  // The linked record is added by hand to the current state, which keeps the records of acme/lib
  // and acme/app. Its key, owner and slug have to match the link dev/tool made above, and
  // "linked": true is what marks it as a link.
  json state = installed();
  state["dev/tool"] = json::parse(R"({"version":"linked","owner":"dev","slug":"tool","linked":true,
    "linked_path":"x","installedAt":"2025-01-01T00:00:00.000Z"})");
  std::ofstream(sb.prefix() / ".installed.json") << state.dump(2);

  auto r = pkg_json({"uninstall", "dev/tool"});
  ASSERT_TRUE(exited(r, 0));
  // symlink_status looks at the link itself. A plain exists() on the path would follow the link,
  // and so would also report a dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sb.prefix() / "dev" / "tool")));
  EXPECT_EQ(slurp(checkout / "work.txt"), "precious");
  EXPECT_TRUE(fs::exists(checkout / "uninstall.sh"));
  EXPECT_FALSE(fs::exists(sb.home() / "checkout-uninstall-ran"));
}

TEST_F(Maintain, CiReinstallsExactlyTheLockfileWithoutAskingTheResolver) {
  install_all();
  // Kept as raw text, so that the last check catches a lockfile that was merely rewritten in
  // another form.
  const std::string lock_before = slurp(sb.prefix() / ".lock.json");
  // Two of the three modules and the whole state file go, while acme/solo's directory stays. ci
  // still replays all three entries, since it goes by the lockfile and not by what happens to be
  // on disk.
  fs::remove_all(module("acme", "lib"));
  fs::remove_all(module("acme", "app"));
  fs::remove(sb.prefix() / ".installed.json");
  // install_all() asked the resolver itself; without this its request would be counted against ci.
  server.clear_requests();

  auto r = pkg_json({"ci"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"replayed":3,"from":"lockfile"})"));
  EXPECT_TRUE(server.requests_to("POST", "/api/packages/resolve").empty());
  // The state file is rebuilt from nothing, with its records in the same order as after the first
  // install.
  EXPECT_EQ(keys_of(installed()), (std::vector<std::string>{"acme/lib", "acme/app", "acme/solo"}));
  EXPECT_TRUE(fs::exists(module("acme", "lib") / "README.md"));
  EXPECT_EQ(slurp(sb.prefix() / ".lock.json"), lock_before);
}

TEST_F(Maintain, CiWithoutAUsableLockfileSaysSo) {
  auto r = pkg_json({"ci"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"],
            "no .lock.json found. Run `varu-wiki pkg install` first to create a lockfile.");
  // Nothing was installed in this test, so the prefix may not exist yet. The lockfile written here
  // parses well but has no entries, which must give a different error from a file that is not
  // there.
  fs::create_directories(sb.prefix());
  std::ofstream(sb.prefix() / ".lock.json") << R"({"resolved": [], "order": [], "packages": {}})";
  r = pkg_json({"ci"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"], ".lock.json has no resolved packages to replay.");
}

TEST_F(Maintain, OutdatedAsksTheRegistryAndQuietAnswersWithTheExitStatus) {
  install_all();
  auto r = pkg_json({"outdated"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"updates":[]})"));
  auto checks = server.requests_to("GET", "/api/packages/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].query, "installed=acme%2Flib%401.0.0%2Cacme%2Fapp%401.0.0%2Cacme%2Fsolo%401.0.0");

  // With --quiet the exit status carries the answer: 0 when everything is current, 1 when an
  // update exists. Without it, available updates still exit 0 and are listed in the data, as the
  // later --json call shows.
  r = pkg({"outdated", "--quiet"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out, "");

  // Published while the registry is already being served, so the next check sees a newer version
  // than the installed one.
  reg.add(with_files("acme", "lib", "1.1.0", {}));
  r = pkg({"outdated", "--quiet"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.out + r.err, "");
  r = pkg_json({"outdated"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"]["updates"][0]["latest"], "1.1.0");

  // A registry that cannot answer is never "up to date".
  server.on("GET", "/api/packages/check", testsupport::Reply::json_body(503, json{{"error", "maintenance"}}));
  r = pkg({"outdated", "--quiet"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.out, "");
}

// With no records there is nothing to ask about, so the command answers 0 on its own. The registry
// is served all the same, so that a request would be recorded if one were sent.
TEST_F(PkgEnv, OutdatedQuietOnAnEmptyStateSendsNothing) {
  reg.serve();
  auto r = pkg({"outdated", "--quiet"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PkgEnv, UpdateMovesToLatestWithChangelogHintsAndSkipsOnlyAFailedScript) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  reg.add(with_files("acme", "lib", "1.2.0", {}));
  reg.add(with_files("acme", "cli", "1.0.0", {}));
  // The newer acme/cli carries an install script that exits with 4, so its update fails while that
  // of acme/lib in the same run can succeed.
  PackageDef broken = with_files("acme", "cli", "2.0.0", {TarEntry::file("install.sh", "exit 4\n")});
  broken.scripts = json{{"install", "install.sh"}};
  reg.add(broken);
  reg.serve();
  // Exact versions are needed here, since both packages already have a newer one in the registry.
  ASSERT_TRUE(exited(pkg({"install", "acme/lib@1.0.0", "acme/cli@1.0.0"}), 0));

  auto r = pkg_json({"update"});
  ASSERT_TRUE(exited(r, 0));
  const json out = r.out_json();
  // The install above sent a resolve request as well, so the update's own is the last one. It asks
  // for "latest" and not for the 1.0.0 the packages were installed with.
  auto resolve = server.requests_to("POST", "/api/packages/resolve").back().json_body();
  EXPECT_EQ(resolve["packages"], json::parse(R"({"acme/lib":"latest","acme/cli":"latest"})"));
  // Counts acme/lib alone; the skipped acme/cli shows up as a hint instead, and the command still
  // exits 0.
  EXPECT_EQ(out["data"]["count"], 1);
  ASSERT_EQ(out["hints"].size(), 2u);
  EXPECT_EQ(out["hints"][0]["code"], "SCRIPT_FAILED");
  // rfind with position 0 is a starts-with test. It leaves open what follows the exit status in
  // the message.
  EXPECT_EQ(std::string(out["hints"][0]["message"]).rfind("acme/cli: install script failed -- skipped (script exited with exit status: 4: ", 0), 0u);
  const json& changelog = out["hints"][1];
  EXPECT_EQ(changelog["code"], "CHANGELOG_AVAILABLE");
  EXPECT_EQ(changelog["message"], "acme/lib: 1.0.0 -> 1.2.0");
  EXPECT_EQ(changelog["cmd"], "varu-wiki pkg changelog acme/lib --since 1.0.0");
  EXPECT_EQ(changelog["data"]["compare_url"], server.url() + "/acme/lib/compare?from=1.0.0&to=1.2.0");
  EXPECT_EQ(installed()["acme/lib"]["version"], "1.2.0");
  // The skipped package keeps its old record and its old files, so a failed script leaves the
  // earlier version in place.
  EXPECT_EQ(installed()["acme/cli"]["version"], "1.0.0");
  EXPECT_TRUE(fs::exists(module("acme", "cli") / "README.md"));
}

TEST_F(PkgEnv, UpdateNeverSkipsAnIntegrityOrSignatureFailure) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  // A reference to the registry's own entry for 2.0.0, so that each case below can spoil what is
  // served under that version.
  auto& next = reg.add(with_files("acme", "lib", "2.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/lib@1.0.0"}), 0));
  // Each case has a label, a change to the published package and the expected start of the error.
  // The second signs the right digest with the registry's key but for version 1.0.0, so it shows
  // that the version is part of what a signature covers.
  const std::vector<Spoiling> cases = {
      {"tampered bytes", [](auto& p) { p.served_bytes = tampered_tarball(); },
       "integrity check failed for acme/lib@2.0.0"},
      {"signature over another version",
       [this](auto& p) { p.entry_overrides["signature"] = key.sign("acme", "lib", "1.0.0", p.integrity); },
       "signature verification FAILED for acme/lib@2.0.0: refusing to install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve_spoiled(next, c);
    auto r = pkg_json({"update", "acme/lib"});
    ASSERT_TRUE(exited(r, 1));
    EXPECT_EQ(std::string(r.err_json()["data"]["error"]).rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    // A failed update leaves the record and the files at 1.0.0, which also means that the next
    // case starts from the same state as the first.
    EXPECT_EQ(installed()["acme/lib"]["version"], "1.0.0");
    EXPECT_EQ(slurp(module("acme", "lib") / "README.md"), "# lib 1.0.0\n");
  }
}

TEST_F(PkgEnv, UpdateDropsPackagesTheRegistryNoLongerResolves) {
  reg.add(with_files("acme", "tool", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/tool"}), 0));
  auto r = pkg_json({"update"});
  ASSERT_TRUE(exited(r, 0));
  // The registry has just 1.0.0, the version already installed, and the count is still 1: it
  // covers packages the update went through, not version changes.
  EXPECT_EQ(r.out_json()["data"]["count"], 1);

  // Renamed on the registry: nothing to update, a STALE_INSTALL hint.
  server.on("POST", "/api/packages/resolve",
            testsupport::Reply::json_body(404, json::parse(R"({"error":"gone","missing":["acme/tool"]})")));
  r = pkg_json({"update"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"updated":[],"skipped":["acme/tool"]})"));
  EXPECT_EQ(r.out_json()["hints"][0]["code"], "STALE_INSTALL");

  // Without the state file there are no records, which update answers with a note and not with an
  // error.
  fs::remove(sb.prefix() / ".installed.json");
  r = pkg_json({"update"});
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"updated":[],"note":"nothing installed to update"})"));
}

// The registry's "missing" names are dropped from the update only where the
// update asked for them, and each is reported once: a long list of names
// nobody installed costs no warnings and little memory.
TEST_F(PkgEnv, UpdateReportsOnlyTheMissingNamesItAskedForOnceEach) {
  reg.add(with_files("acme", "one", "1.0.0", {}));
  reg.add(with_files("acme", "two", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/one", "acme/two"}), 0));
  // The registry's own entry for acme/one, signed with the test key, so that the hand-made answer
  // to the second resolve can really be installed.
  const json one = reg.get("acme/one", "1.0.0").entry(key.key_id());

  // About 1 MB of names that are not installed.
  auto refusal = [](std::size_t strangers, const std::vector<std::string>& installed_ones) {
    // The names nobody installed come first, so the ones that matter are found at the very end of
    // a long list.
    json missing = json::array();
    for (std::size_t i = 0; i < strangers; ++i) missing.push_back("nobody/unknown-package-" + std::to_string(i));
    for (const auto& name : installed_ones) missing.push_back(name);
    return testsupport::Reply::json_body(404, {{"error", "gone"}, {"missing", missing}});
  };
  // A short failure message, whatever the hints.
  auto stale_names = [](const json& hints) {
    std::vector<std::string> names;
    // With 40,000 needless warnings a failed comparison would print them all. The count is
    // returned in their place, for example "40001 hints", which equals none of the expected lists
    // and so still fails the test.
    if (hints.size() > 10) return std::vector<std::string>{std::to_string(hints.size()) + " hints"};
    for (const auto& h : hints) {
      EXPECT_EQ(h["code"], "STALE_INSTALL");
      // The package name is the part of the message before its first space.
      names.push_back(std::string(h["message"]).substr(0, std::string(h["message"]).find(' ')));
    }
    return names;
  };

  // acme/two is listed twice: dropped and reported once; acme/one is still
  // asked for.
  server.on_sequence("POST", "/api/packages/resolve",
                     {refusal(40'000, {"acme/two", "acme/two"}),
                      testsupport::Reply::json_body(200, {{"resolved", json::array({one})}})});
  // Drops the install's own resolve request, so that index 0 below is the refused request and
  // index 1 the retry.
  server.clear_requests();
  auto r = pkg_json({"update"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(stale_names(r.out_json()["hints"]), std::vector<std::string>{"acme/two"});
  const auto resolves = server.requests_to("POST", "/api/packages/resolve");
  ASSERT_EQ(resolves.size(), 2u);
  // The retry leaves out acme/two, which the registry called missing, and still asks for acme/one
  // at "latest".
  EXPECT_EQ(resolves[1].json_body()["packages"], json::parse(R"({"acme/one": "latest"})"));

  // None left: only what was asked for is skipped.
  server.on("POST", "/api/packages/resolve", refusal(40'000, {"acme/two", "acme/one"}));
  r = pkg_json({"update"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"]["skipped"].size(), 2u);
  // The order is that of the registry's "missing" list, two before one, and not that of the
  // install.
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"updated":[],"skipped":["acme/two","acme/one"]})"));
  EXPECT_EQ(stale_names(r.out_json()["hints"]), (std::vector<std::string>{"acme/two", "acme/one"}));
  // The answer names 40,000 packages in more than a megabyte, so output below 4096 bytes shows
  // that the names are not passed on.
  EXPECT_LT(r.out.size() + r.err.size(), 4096u);
  // Peak memory of the run with the long list. The same command is then run with no unknown names,
  // so that the difference is what the 40,000 names cost; the bound of 24 MiB allows about 629
  // bytes for each.
  const long big = r.peak_kib;
  server.on("POST", "/api/packages/resolve", refusal(0, {"acme/two", "acme/one"}));
  r = pkg_json({"update"});
  ASSERT_TRUE(exited(r, 0));
  // The names cost what reading them costs, not a warning each.
  EXPECT_LT(big - r.peak_kib, 24 * 1024) << big << " KiB against " << r.peak_kib << " KiB";
}

TEST_F(PkgEnv, BootstrapInstallsTheMetaPackageAtLatest) {
  reg.add(with_files("varu", "core", "3.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"bootstrap"}), 0));
  // The command is given no package name, so the request shows which package it chose itself.
  EXPECT_EQ(server.requests_to("POST", "/api/packages/resolve")[0].json_body()["packages"],
            json::parse(R"({"varu/core":"latest"})"));
  EXPECT_TRUE(installed().contains("varu/core"));
}

TEST_F(PkgEnv, AddRecordsTheDependencyInPackageJsonAndInstallsIt) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  reg.add(with_files("acme", "dev", "1.0.0", {}));
  reg.serve();
  auto r = pkg_json({"add", "acme/lib"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"], "no package.json in this directory. Run this from a package source dir.");

  // A manifest that does not parse is the author's work in progress: it is
  // neither rewritten nor followed by an install.
  const std::string broken = "{\"slug\": \"mine\",\n  \"dependencies\": {\n";
  sb.write_file("package.json", broken);
  r = pkg_json({"add", "acme/lib"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"].get<std::string>().rfind("failed to parse ", 0), 0u);
  EXPECT_EQ(sb.read_file("package.json"), broken);
  // Covers both failed attempts so far, the one without a package.json and the one that does not
  // parse: each ends before the registry is asked.
  EXPECT_TRUE(server.requests().empty());

  // acme/lib starts with another range, so the test can see it replaced by "*", which is what add
  // writes when no version is named. x/y has to stay as it is.
  sb.write_file("package.json", R"({"slug": "mine", "dependencies": {"acme/lib": "0.1.0", "x/y": "*"}})");
  ASSERT_TRUE(exited(pkg({"add", "acme/lib"}), 0));
  // -D selects "devDependencies", which this manifest does not have yet, so add creates it. The
  // range after the @ is written as given.
  ASSERT_TRUE(exited(pkg({"add", "acme/dev@^1.0.0", "-D"}), 0));
  EXPECT_EQ(sb.read_file("package.json"), R"({
  "slug": "mine",
  "dependencies": {
    "acme/lib": "*",
    "x/y": "*"
  },
  "devDependencies": {
    "acme/dev": "^1.0.0"
  }
}
)");
  EXPECT_TRUE(installed().contains("acme/lib"));
  EXPECT_TRUE(installed().contains("acme/dev"));
}

// `add` sets the one member: a package.json in the client's own form comes
// back byte for byte but for it, with numbers of every form, keys in the
// user's order and text outside ASCII as they were written. The file is
// written before the install runs, and a failed install leaves it so.
TEST_F(PkgEnv, AddChangesOnlyTheDependencyItSets) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  reg.serve();
  // Values that a parse into numbers and back would alter: the first is too large for 64 bits, and
  // 1.10 would come back as 1.1. The title is spelled as UTF-8 bytes, so the comparison does not
  // depend on how the compiler reads this source.
  const std::string head =
      "{\n"
      "  \"slug\": \"mine\",\n"
      "  \"title\": \"Mine \xE2\x80\x94 caf\xC3\xA9 \xE2\x98\x95\",\n"
      "  \"limits\": [\n"
      "    12345678901234567890123,\n"
      "    1.10,\n"
      "    1e300,\n"
      "    2E+3,\n"
      "    -0,\n"
      "    0.0\n"
      "  ],\n"
      "  \"dependencies\": {\n"
      "    \"z/last\": \"^1.0.0\",\n";
  const std::string tail =
      "  },\n"
      "  \"aardvark\": 1.0\n"
      "}\n";
  // head and tail surround the one line that may change, so the expected file is the same two
  // strings with another line between them.
  sb.write_file("package.json", head + "    \"acme/lib\": \"0.1.0\"\n" + tail);
  ASSERT_TRUE(exited(pkg({"add", "acme/lib"}), 0));
  EXPECT_EQ(sb.read_file("package.json"), head + "    \"acme/lib\": \"*\"\n" + tail);
  EXPECT_TRUE(installed().contains("acme/lib"));

  // acme/absent is not published, so the install fails after the manifest was written. The new
  // member goes after the last one, which gains a comma, and everything around it stays the same.
  ASSERT_TRUE(exited(pkg({"add", "acme/absent@2.0.0"}), 1));
  EXPECT_EQ(sb.read_file("package.json"),
            head + "    \"acme/lib\": \"*\",\n    \"acme/absent\": \"2.0.0\"\n" + tail);
}

TEST_F(PkgEnv, AuditReportsDeprecatedInstalledVersionsAndSkipsLinkedOnes) {
  reg.add(with_files("acme", "old", "1.0.0", {})).def.deprecated = "use acme/new";
  reg.add(with_files("acme", "fine", "1.0.0", {})).def.deprecated = "";
  reg.serve();
  // An audit of an empty state is a success with zero counts.
  auto r = pkg_json({"audit"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"checked":0,"linked_skipped":0,"deprecated":[]})"));
  EXPECT_EQ(r.out_json()["hints"][0]["message"], "no deprecated installs (0 checked)");

  ASSERT_TRUE(exited(pkg({"install", "acme/old", "acme/fine"}), 0));
  json state = installed();
  // A record alone is enough here, as audit works from the state file; dev/linked has no directory
  // in the prefix. Of the three records two are checked and one is counted under "linked_skipped".
  state["dev/linked"] = json::parse(R"({"version":"linked","owner":"dev","slug":"linked","linked":true})");
  std::ofstream(sb.prefix() / ".installed.json") << state.dump(2);
  r = pkg_json({"audit"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"checked":2,"linked_skipped":1,
    "deprecated":[{"package":"acme/old","version":"1.0.0","deprecated":"use acme/new"}]})"));
  const json hint = r.out_json()["hints"][0];
  EXPECT_EQ(hint["code"], "DEPRECATED_INSTALLS");
  EXPECT_EQ(hint["message"], "1 of 2 installed package(s) are on a deprecated version");
  EXPECT_EQ(hint["cmd"], "varu-wiki pkg update");
}

// Every record audit looks at counts as checked, one whose names would
// send its request to another route (and so is asked about never) included;
// only linked ones are passed by uncounted.
TEST_F(PkgEnv, AuditCountsEveryRecordItChecksThoseItCannotAskAboutIncluded) {
  reg.add(with_files("acme", "a", "1.0.0", {}));
  reg.add(with_files("acme", "b", "1.0.0", {}));
  reg.serve();
  fs::create_directories(sb.prefix());
  // Written by hand because the record x/.. could not come from a package of this registry. No
  // module directories are needed for the audit.
  std::ofstream(sb.prefix() / ".installed.json") << json::parse(R"({
    "acme/a": {"owner": "acme", "slug": "a", "version": "1.0.0"},
    "x/..": {"owner": "x", "slug": "..", "version": "1.0.0"},
    "acme/b": {"owner": "acme", "slug": "b", "version": "1.0.0"}})").dump(2);
  auto r = pkg_json({"audit"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"checked":3,"linked_skipped":0,"deprecated":[]})"));
  EXPECT_EQ(r.out_json()["hints"][0]["message"], "no deprecated installs (3 checked)");
  std::vector<std::string> asked;
  for (const auto& q : server.requests())
    if (q.path.rfind("/api/packages/", 0) == 0) asked.push_back(q.path);
  // For x/.. the path would be /api/packages/x/../versions, which collapses to
  // /api/packages/versions, another route. So two requests go out although three records count as
  // checked.
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/packages/acme/a/versions", "/api/packages/acme/b/versions"}));
}

TEST_F(PkgEnv, ComponentSkillsAreDeliveredToTheSkillsDirectoryAndWithdrawnOnUninstall) {
  // Four files in three skill folders. "beta" stands before "alpha" so that the sorted order in
  // the hint and the record below is seen to be made by the installer.
  PackageDef kit = component("acme", "kit", "1.0.0",
                              {TarEntry::file("skills/beta/SKILL.md", "---\nname: beta\n---\n"),
                               TarEntry::file("skills/alpha/SKILL.md", "---\nname: alpha\n---\n"),
                               TarEntry::file("skills/alpha/ref.md", "more"),
                               TarEntry::file("skills/taken/SKILL.md", "package copy")});
  reg.add(kit);
  reg.serve();
  // The user already has a skill called taken before the install, which is what causes the
  // collision.
  fs::create_directories(skills() / "taken");
  std::ofstream(skills() / "taken" / "SKILL.md") << "the user's own";

  auto r = pkg_json({"install", "acme/kit"});
  ASSERT_TRUE(exited(r, 0));
  const json hints = r.out_json()["hints"];
  // One hint for the folder that was in the way and one for the two that were delivered; the
  // collision does not fail the install.
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0]["code"], "SKILL_COLLISION");
  EXPECT_EQ(hints[1]["message"], "acme/kit installed 2 skill(s) to ~/.claude/skills: alpha, beta");
  EXPECT_EQ(slurp(skills() / "alpha" / "ref.md"), "more");
  // taken is missing from this list because it was not delivered. The uninstall at the end removes
  // the two recorded folders and leaves the user's own copy alone.
  EXPECT_EQ(installed()["acme/kit"]["delivered_skills"], json::parse(R"(["alpha","beta"])"));

  // Deleted by the user: the next install of the same version brings it back.
  fs::remove_all(skills() / "beta");
  r = pkg_json({"install", "acme/kit"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_TRUE(fs::exists(skills() / "beta" / "SKILL.md"));

  ASSERT_TRUE(exited(pkg({"uninstall", "acme/kit"}), 0));
  EXPECT_FALSE(fs::exists(skills() / "alpha"));
  EXPECT_FALSE(fs::exists(skills() / "beta"));
  EXPECT_EQ(slurp(skills() / "taken" / "SKILL.md"), "the user's own");
}

// acme/comp delivered the skill folders x and y.
struct DeliveredSkills : PkgEnv {
  // Installs once into the shared sandbox. The tests work on copies of it, so each case starts
  // from the same fresh install and cannot disturb another.
  void SetUp() override {
    PkgEnv::SetUp();
    PackageDef comp = component("acme", "comp", "1.0.0",
                                {TarEntry::file("skills/x/SKILL.md", "x"), TarEntry::file("skills/y/SKILL.md", "y")});
    reg.add(comp);
    reg.serve();
    ASSERT_TRUE(exited(pkg({"install", "acme/comp"}), 0));
  }
};

// Whatever the user made of a delivered folder, it goes as a tree: a link
// or a named pipe inside it, or a link in its place (removed itself, what
// it leads to untouched).
TEST_F(DeliveredSkills, UninstallRemovesEachDeliveredFolderWhateverItHolds) {
  struct Case {
    std::string what;
    std::function<void(const testsupport::Sandbox&)> make;
  };
  // Takes the sandbox as an argument because each case has its own copy, with its own home
  // directory.
  auto skills_of = [](const testsupport::Sandbox& at) { return at.home() / ".claude" / "skills"; };
  const std::vector<Case> cases = {
      {"a link inside", [&](const testsupport::Sandbox& at) { fs::create_symlink("/etc/hostname", skills_of(at) / "x" / "l"); }},
      {"a named pipe inside",
       [&](const testsupport::Sandbox& at) { ASSERT_EQ(::mkfifo((skills_of(at) / "x" / "p").c_str(), 0600), 0); }},
      {"a link in its place",
       [&](const testsupport::Sandbox& at) {
         // The real folder is moved out and a link to it put in its place, so that the test can
         // later see whether the uninstall went through the link and deleted the contents.
         fs::rename(skills_of(at) / "x", at.root() / "elsewhere");
         fs::create_directory_symlink(at.root() / "elsewhere", skills_of(at) / "x");
       }},
  };
  // The cases may run side by side because each one changes and uninstalls in its own sandbox, and
  // sb is just copied from.
  testsupport::for_each_concurrently(cases.size(), [&](std::size_t i) {
    SCOPED_TRACE(cases[i].what);
    testsupport::Sandbox own;
    own.copy_from(sb);
    cases[i].make(own);
    const RunResult r = own.run({"--json", "pkg", "uninstall", "acme/comp"});
    ASSERT_TRUE(exited(r, 0));
    EXPECT_FALSE(fs::exists(skills_of(own) / "x")) << "no record names it any more";
    // exists() follows links, so it would also be false for a link left behind with nothing at its
    // end; this check rules that out.
    EXPECT_FALSE(fs::is_symlink(skills_of(own) / "x"));
    EXPECT_FALSE(fs::exists(skills_of(own) / "y"));
    // Catches a delivered folder that was moved to some other name in the skills directory instead
    // of being deleted.
    EXPECT_EQ(names_in(skills_of(own)), std::vector<std::string>{});
    // Index 2 is the case with the link in its place, so this test depends on the order of the
    // list above.
    if (i == 2) {
      EXPECT_EQ(slurp(own.root() / "elsewhere" / "SKILL.md"), "x");
    }
  });
}

// As a user of its own, with the skills folder (or only x) root's: a skill
// folder that cannot be removed is left where it is, under its own name (it
// is no longer the package's), and the rest of the uninstall goes on.
TEST_F(DeliveredSkills, UninstallLeavesAFolderItMayNotRemoveWhereItIs) {
  struct Case {
    std::string what;
    bool whole_folder;  // the skills folder itself, else only x
  };
  for (const Case& c : {Case{"the skills folder root's", true}, Case{"x root's", false}}) {
    SCOPED_TRACE(c.what);
    testsupport::Sandbox own;
    own.copy_from(sb);
    // Root may remove whatever it likes, so the refusal can be provoked only by running the
    // program as someone else, and switching users itself needs root. GTEST_SKIP leaves the whole
    // test, not just this case.
    if (!own.run_as_other_user(256)) GTEST_SKIP() << "needs root, to run the program as another user";
    const fs::path root_skills = own.home() / ".claude" / "skills";
    const fs::path owned = c.whole_folder ? root_skills : root_skills / "x";
    // Gives everything below the folder to root, and then the folder itself. lchown changes a link
    // and not the file it leads to.
    for (auto it = fs::recursive_directory_iterator(owned); it != fs::recursive_directory_iterator(); ++it)
      ASSERT_EQ(::lchown(it->path().c_str(), 0, 0), 0);
    ASSERT_EQ(::lchown(owned.c_str(), 0, 0), 0);
    // Others may read and enter the folder but not write in it, and removing an entry needs write
    // permission on the directory that holds it.
    fs::permissions(owned, fs::perms(0755));
    const RunResult r = own.run({"--json", "pkg", "uninstall", "acme/comp"});
    ASSERT_TRUE(exited(r, 0));
    EXPECT_EQ(r.out_json()["data"], json::parse(R"({"removed":["acme/comp"]})"));
    EXPECT_FALSE(fs::exists(own.prefix() / "acme" / "comp"));
    EXPECT_EQ(slurp(root_skills / "x" / "SKILL.md"), "x");
    // y lies directly in the skills folder. When that folder is root's, y cannot be removed either
    // and stays; when just x is root's, y goes as usual.
    EXPECT_EQ(fs::exists(root_skills / "y"), c.whole_folder);
    // In the second case the user may still write in the skills folder, so x could be renamed
    // there although it cannot be emptied. No entry may be left under such a temporary name.
    for (const auto& name : names_in(root_skills)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(own.prefix() / ".install-journal.json"));
  }
}

TEST_F(PkgEnv, AnUnknownVerbIsUnavailableNotAnError) {
  // The extra words do not matter: the verb is not known, so the answer names just the pillar and
  // the verb, with exit status 0.
  auto r = pkg_json({"frobnicate", "a", "--b"});
  ASSERT_TRUE(exited(r, 0));
  const json out = r.out_json();
  EXPECT_EQ(out["status"], "unavailable");
  EXPECT_EQ(out["data"], json::parse(R"({"pillar":"pkg","verb":"frobnicate"})"));
  EXPECT_EQ(out["hints"][0]["code"], "PKG_VERB_NOT_YET_IMPLEMENTED");
  EXPECT_EQ(out["hints"][0]["message"], "`pkg frobnicate` is not wired up in this build yet");
}

namespace {

// Holds the install lock of a prefix from the test process, as another
// installer would.
struct HeldLock {
  // -1 means that no lock is held. The constructor leaves it so when the open or the lock fails,
  // hence the test's check of fd before it goes on.
  int fd = -1;
  explicit HeldLock(const fs::path& prefix) {
    fs::create_directories(prefix);
    // An flock belongs to the open file, and a child that inherited the descriptor would keep the
    // lock alive after release(). O_CLOEXEC closes it in the programs the test starts.
    fd = ::open((prefix / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // Closing the descriptor drops the lock. Setting fd back to -1 makes a second call harmless,
  // which is needed as the destructor calls this again after an explicit release.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldLock() { release(); }
};

// Waits until some process is blocked in flock() on the file's inode, as the
// kernel's lock table shows it ("->" marks a waiter). False when none shows
// up within the bound, which only a hung or failed child reaches.
bool someone_waits_on(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // The lock table writes device and inode as major:minor:inode and then a space. With the colon
  // and the space around it the number matches as a whole: ":42 " is not found in ":142 ".
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  // 6000 rounds of 10 ms give a bound of about a minute.
  for (int i = 0; i < 6000; ++i) {
    // Opened anew in each round, because the table has to be read again to show a waiter that has
    // arrived since.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST_F(PkgEnv, LinkAndUnlinkWaitForARunningInstaller) {
  const fs::path checkout = sb.root() / "checkout";
  fs::create_directories(checkout);
  std::ofstream(checkout / "package.json") << R"({"slug": "tool", "version": "0.3.0"})";

  // The order matters: unlink undoes the link that the first round made.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"link", "acme/tool", "--path", checkout.string()},
        std::vector<std::string>{"unlink", "acme/tool"}}) {
    SCOPED_TRACE(words.front());
    const bool linking = words.front() == "link";
    HeldLock held(sb.prefix());
    ASSERT_GE(held.fd, 0);
    RunResult r;
    // pkg() returns when the program has ended, and the program is blocked on the lock held here,
    // so it runs in a thread of its own. r is written by that thread and read after join().
    std::thread verb([&] { r = pkg(words); });
    // Not fatal on purpose: an ASSERT would return from the test with the thread still joinable,
    // and destroying such a std::thread ends the process.
    EXPECT_TRUE(someone_waits_on(sb.prefix() / ".install.lock"));
    // Still waiting: the module directory is as the "installer" left it.
    EXPECT_EQ(fs::is_symlink(module("acme", "tool")), !linking);
    // Has to come before join(), or the verb would wait for a lock that this thread gives up only
    // afterwards.
    held.release();
    verb.join();
    ASSERT_TRUE(exited(r, 0));
    EXPECT_NE(r.err.find("waiting for another varu-wiki install to finish...\n"), std::string::npos) << r.err;
    EXPECT_EQ(fs::is_symlink(module("acme", "tool")), linking);
  }
}

TEST_F(PkgEnv, AnInstallLockThatCannotBeTakenEndsTheCommand) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/lib"}), 0));
  // Together with the install above this gives the verbs something to work on: a record, a
  // lockfile and a manifest. Otherwise some could fail for another reason before they reach the
  // lock.
  sb.write_file("package.json", R"({"slug": "mine"})");
  const std::string manifest_before = sb.read_file("package.json");
  const std::string state_before = slurp(sb.prefix() / ".installed.json");
  // The install left an ordinary lock file here. A directory takes its place because file modes
  // would not stop root, whereas opening a directory for writing fails for any user.
  fs::remove(sb.prefix() / ".install.lock");
  fs::create_directory(sb.prefix() / ".install.lock");  // cannot be opened as a file
  // Something for unlink to undo: with nothing, it fails before the lock.
  fs::create_directory_symlink(module("acme", "lib"), module("acme", "dev"));
  server.clear_requests();

  const std::vector<std::vector<std::string>> verbs = {
      {"install", "acme/lib"}, {"add", "acme/lib"}, {"uninstall", "acme/lib"}, {"update"}, {"ci"},
      {"bootstrap"},          {"link", "acme/lib"}, {"unlink", "acme/dev"},
  };
  for (const auto& words : verbs) {
    SCOPED_TRACE(words.front());
    auto r = pkg_json(words);
    ASSERT_TRUE(exited(r, 1));
    const std::string msg = r.err_json()["data"]["error"];
    EXPECT_NE(msg.find("cannot open the install lock " + (sb.prefix() / ".install.lock").string()), std::string::npos)
        << msg;
  }
  // Requests were cleared before the loop, so this covers all the verbs: each one fails on the
  // lock before it asks the registry anything.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(slurp(sb.prefix() / ".installed.json"), state_before);
  // add writes package.json before its install runs, so an unchanged manifest shows that the lock
  // comes earlier still.
  EXPECT_EQ(sb.read_file("package.json"), manifest_before);
  EXPECT_TRUE(fs::exists(module("acme", "lib") / "README.md"));
}
