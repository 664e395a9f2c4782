// `pkg install` end to end against a fake registry serving real, signed
// packages: resolution, integrity, signatures, key pinning, archive safety,
// staging, scripts and the state documents.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "e2e/pkg_e2e.hpp"
#include "support/page_tree.hpp"
#include "support/raw_tar.hpp"

using namespace pkge2e;

namespace {

// Registers acme/app with a caret range on acme/lib and starts serving before the test body runs,
// so a test can call pkg at once. A single install of acme/app therefore has to produce two
// packages.
struct Install : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    PackageDef lib = with_files("acme", "lib", "1.0.0", {TarEntry::file("lib/index.js", "module.exports = 1;\n")});
    reg.add(lib);
    PackageDef app = with_files("acme", "app", "1.0.0", {TarEntry::file("bin/app", "#!/bin/sh\n", 0755)});
    app.dependencies = json{{"acme/lib", "^1.0.0"}};
    reg.add(app);
    reg.serve();
  }
};

}  // namespace

// Follows one install through its printed result, the requests sent, the files on disk, the state
// record, the lock file and the cache.
TEST_F(Install, AFreshInstallBringsTheDependenciesFirstAndRecordsEverything) {
  auto r = pkg_json({"install", "acme/app@1.0.0"});
  ASSERT_TRUE(exited(r, 0));
  const json out = r.out_json();
  EXPECT_EQ(out["status"], "ok");
  EXPECT_EQ(out["data"]["count"], 2);
  // The array fixes the order as well as the content: acme/lib comes first because acme/app
  // depends on it, though only acme/app was asked for.
  EXPECT_EQ(out["data"]["installed"],
            json::parse(R"([{"name":"acme/lib","version":"1.0.0","type":"app"},{"name":"acme/app","version":"1.0.0","type":"app"}])"));

  // The resolve request carries exactly the roots and the default platform.
  auto resolves = server.requests_to("POST", "/api/packages/resolve");
  // One resolve request has to answer for the whole tree. The dependency comes back in the answer
  // and is not asked for separately, so the request names acme/app alone.
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0].json_body(), json::parse(R"({"packages":{"acme/app":"1.0.0"},"platform":"linux"})"));

  EXPECT_EQ(slurp(module("acme", "lib") / "lib" / "index.js"), "module.exports = 1;\n");
  EXPECT_TRUE(fs::exists(module("acme", "app") / "bin" / "app"));

  const json state = installed();
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"acme/lib", "acme/app"}));
  const json& rec = state["acme/app"];
  // The whole key list is compared in order, so a field added to, dropped from or moved within the
  // record has to be changed here too.
  EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"version", "type", "owner", "slug", "dependencies", "needs_sudo",
                                                    "installedAt", "integrity", "org_id", "org_name", "dev",
                                                    "optional", "delivered_skills"}));
  EXPECT_EQ(rec["integrity"], reg.get("acme/app", "1.0.0").integrity);
  EXPECT_EQ(rec["dependencies"], json::parse(R"({"acme/lib":"^1.0.0"})"));
  EXPECT_EQ(rec["delivered_skills"], json::array());

  const json lock = lockfile();
  EXPECT_EQ(keys_of(lock), (std::vector<std::string>{"resolved", "order", "packages", "generatedAt"}));
  EXPECT_EQ(lock["order"], json::parse(R"(["acme/lib","acme/app"])"));
  EXPECT_EQ(lock["resolved"].size(), 2u);
  // The lock file keeps the tarball as a path on the registry, without scheme, host or port.
  EXPECT_EQ(lock["packages"]["acme/lib"]["tarball"], "/tarballs/acme/lib-1.0.0.tgz");
  EXPECT_TRUE(fs::exists(sb.prefix() / ".cache" / "acme__lib-1.0.0.tgz"));
  // Pinned on first use.
  EXPECT_NE(slurp(sb.prefix() / ".cache" / "registry-keys.json").find("test-key-1"), std::string::npos);

  // One connection for the whole command.
  std::set<int> ports;
  // Requests sent over one kept-alive connection share the client's port, so collecting the ports
  // in a set leaves one element however many requests were made.
  for (const auto& req : server.requests()) ports.insert(req.remote_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(Install, ASecondRunFindsThePackagesCurrentAndDownloadsNothing) {
  ASSERT_TRUE(exited(pkg({"install", "acme/app"}), 0));
  // Taken before the second run. If that run rewrote the record of a package it found current, the
  // time could change, and the comparison at the end would show it.
  const std::string installed_at = installed()["acme/app"]["installedAt"];
  server.clear_requests();

  auto r = pkg({"install"});  // no references: everything recorded, at its version
  ASSERT_TRUE(exited(r, 0));
  // The count includes packages that were found current, so it is 2 although nothing was fetched.
  EXPECT_EQ(r.out, "2 package(s) installed. (run: varu-wiki pkg list)\n");
  auto resolves = server.requests_to("POST", "/api/packages/resolve");
  ASSERT_EQ(resolves.size(), 1u);
  // A run without references asks for the exact recorded versions, including that of acme/lib,
  // which came in only as a dependency. The range ^1.0.0 is not used here.
  EXPECT_EQ(resolves[0].json_body()["packages"], json::parse(R"({"acme/lib":"1.0.0","acme/app":"1.0.0"})"));
  // rfind with position 0 tests for a prefix: it returns 0 only if the path starts with
  // /tarballs/. A path such as /api/packages/resolve gives npos and passes.
  for (const auto& req : server.requests()) EXPECT_NE(req.path.rfind("/tarballs/", 0), 0u) << req.path;
  EXPECT_EQ(installed()["acme/app"]["installedAt"], installed_at);
}

TEST_F(Install, AMissingModuleDirectoryIsReinstalledNotTakenAsCurrent) {
  ASSERT_TRUE(exited(pkg({"install", "acme/app"}), 0));
  // Only the files go; the record in the state document still names acme/lib 1.0.0. The next run
  // can notice the loss only by looking at the disk as well as at the record.
  fs::remove_all(module("acme", "lib"));
  server.clear_requests();
  ASSERT_TRUE(exited(pkg({"install", "acme/app"}), 0));
  EXPECT_EQ(server.requests_to("GET", "/tarballs/acme/lib-1.0.0.tgz").size(), 1u);
  // The repair is limited to the package whose directory is gone: acme/app is still current and is
  // not fetched again.
  EXPECT_TRUE(server.requests_to("GET", "/tarballs/acme/app-1.0.0.tgz").empty());
  EXPECT_TRUE(fs::exists(module("acme", "lib") / "lib" / "index.js"));
}

TEST_F(Install, NothingInstalledAndNoReferencesSendsNoRequest) {
  auto r = pkg_json({"install"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"installed":[],"note":"nothing to install"})"));
  // The server is running, so an empty request list shows that the command ended before it even
  // asked the resolver.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Install, ANameTheRegistryCannotResolveIsItsErrorEnvelope) {
  auto r = pkg_json({"install", "acme/nope"});
  ASSERT_TRUE(exited(r, 1));
  const json err = r.err_json();
  EXPECT_EQ(err["data"]["http_status"], 404);
  EXPECT_EQ(err["data"]["response"]["missing"], json::parse(R"(["acme/nope"])"));
  // A failed resolve must not create the state document, not even an empty one. The successful but
  // empty answer in ResolverAnswersWithoutPackagesOrWithARefusal does write it.
  EXPECT_FALSE(fs::exists(sb.prefix() / ".installed.json"));
}

TEST_F(Install, TheResolveRequestCarriesTheOptionsInTheirOrder) {
  // acme/lib is named twice. The later, bare reference replaces 0.1.0 with "latest" but keeps the
  // first position, so lib still stands before app. Version 0.1.0 is not in the registry, so the
  // run could not succeed if that reference had survived.
  ASSERT_TRUE(exited(pkg({"install", "acme/lib@0.1.0", "acme/app", "acme/lib", "--org", "acme", "-D", "--platform",
                          "plan9"}),
                     0));
  const json body = server.requests_to("POST", "/api/packages/resolve")[0].json_body();
  // Comparing the dumped text makes the order of the keys count along with their values.
  // --platform replaces the default linux, and -D shows up as includeDev.
  EXPECT_EQ(body.dump(), R"({"packages":{"acme/lib":"latest","acme/app":"latest"},"platform":"plan9","org":"acme","includeDev":true})");
}

// Each server.on call puts a fixed answer in place of the registry's resolver, so the test can
// produce answers that a registry with these packages would not give.
TEST_F(Install, ResolverAnswersWithoutPackagesOrWithARefusal) {
  // A 2xx answer without "resolved": nothing installed, both documents written.
  server.on("POST", "/api/packages/resolve", testsupport::Reply::json_body(200, json::object()));
  auto r = pkg({"install", "acme/app"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out, "0 package(s) installed. (run: varu-wiki pkg list)\n");
  EXPECT_EQ(installed(), json::object());
  EXPECT_EQ(lockfile()["resolved"], json::array());

  // A 409 body and the error text the command must derive from it.
  struct Case {
    json body;
    std::string error;
  };
  // The body's "error" is used only when it is a string. The first case has none and the third has
  // the number 7, so both fall back to "resolve failed"; the second is passed on word for word.
  const std::vector<Case> cases = {
      {json::parse(R"({"conflicts": [["acme/a", "acme/b"]]})"), "resolve failed"},
      {json::parse(R"({"error": "acme/app is private", "forbidden": true})"), "acme/app is private"},
      {json::parse(R"({"error": 7, "ambiguous": ["app"]})"), "resolve failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    server.on("POST", "/api/packages/resolve", testsupport::Reply::json_body(409, c.body));
    r = pkg_json({"install", "acme/app"});
    ASSERT_TRUE(exited(r, 1));
    // The whole data object is compared, so an extra field such as http_status would fail here.
    // That field belongs to the plain error envelope, which the 422 answer further down gets.
    EXPECT_EQ(r.err_json()["data"], json({{"error", c.error}}));
  }
  // An empty "missing" is no list of missing names: the plain error envelope.
  server.on("POST", "/api/packages/resolve",
            testsupport::Reply::json_body(422, json::parse(R"({"error": "bad", "missing": []})")));
  r = pkg_json({"install", "acme/app"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["http_status"], 422);
}

namespace {

struct Trust : TwoPackages {};

}  // namespace

// The first install stores test-key-1 for this server. The registry then changes to another key
// and signs its packages again, so what stands in the way of acme/two is the stored key, not a
// signature left over from the old one.
TEST_F(Trust, TheKeyIsPinnedOnFirstUseAndAChangedKeyIsRefused) {
  ASSERT_TRUE(exited(pkg({"install", "acme/one"}), 0));
  testsupport::pkgfix::SigningKey rotated("test-key-2", 9);
  reg.use_key(rotated);
  reg.resign_all();
  auto r = pkg_json({"install", "acme/two"});
  ASSERT_TRUE(exited(r, 1));
  const std::string msg = r.err_json()["data"]["error"];
  EXPECT_NE(msg.find("registry signing key for " + server.url() + " changed (pinned test-key-1, now test-key-2)"),
            std::string::npos)
      << msg;
  EXPECT_FALSE(fs::exists(module("acme", "two")));
  EXPECT_FALSE(installed().contains("acme/two"));
  // The key is compared before any download, so the tarball must not have been requested.
  EXPECT_TRUE(server.requests_to("GET", "/tarballs/acme/two-1.0.0.tgz").empty());
}

TEST_F(Trust, ATamperedOrBadlySignedPackageInstallsNothing) {
  // Each case spoils one property of an otherwise good package and names the start of the error it
  // must cause, so every check is seen to refuse by itself. The signature case uses the right key
  // but signs version 9.9.9, which shows that the version is part of what is signed.
  const std::vector<Spoiling> cases = {
      {"tampered bytes",
       [](auto& p) { p.served_bytes = testsupport::pkgfix::make_tarball({TarEntry::file("evil.sh", "rm -rf ~\n")}); },
       "integrity check failed for acme/one@1.0.0: expected "},
      {"upper-case integrity",
       [](auto& p) {
         // The digest is the same but its letters differ in case: the integrity text is compared
         // exactly. The cast to unsigned char is needed because toupper is undefined for negative
         // char values.
         std::string up = p.integrity;
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p.entry_overrides["integrity"] = up;
       },
       "integrity check failed for acme/one@1.0.0"},
      {"signature over something else",
       [this](auto& p) { p.entry_overrides["signature"] = key.sign("acme", "one", "9.9.9", p.integrity); },
       "signature verification FAILED for acme/one@1.0.0: refusing to install"},
      {"another key id",
       [](auto& p) { p.entry_overrides["signing_key_id"] = "someone-else"; },
       "signing-key mismatch for acme/one@1.0.0: signed by someone-else, pinned key is test-key-1"},
      {"unsigned",
       [](auto& p) { p.entry_overrides["signature"] = nullptr; },
       "refusing to install acme/one@1.0.0: release is not signed (pass --allow-unsigned to override)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve_spoiled(reg.get("acme/one", "1.0.0"), c);
    auto r = pkg_json({"install", "acme/one"});
    ASSERT_TRUE(exited(r, 1));
    const std::string msg = r.err_json()["data"]["error"];
    // Compared as a prefix, because the message may go on with details such as the digests after
    // "expected ".
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    EXPECT_FALSE(fs::exists(module("acme", "one")));
    // The cases share one prefix, so this also shows that none of the earlier ones left a record
    // behind.
    EXPECT_FALSE(fs::exists(sb.prefix() / ".installed.json"));
  }
}

// --allow-unsigned excuses something that is absent, such as the signature, but not something that
// is present and wrong. acme/one covers the first half and acme/two the second.
TEST_F(Trust, AllowUnsignedAcceptsAMissingSignatureButNeverABadOne) {
  auto& p = reg.get("acme/one", "1.0.0");
  {
    // The server is already answering from this registry, so the edit is made under its mutex. The
    // block ends before the installer starts, because serving its requests needs the same
    // registry.
    std::lock_guard<std::mutex> lock(reg.mutex());
    p.entry_overrides["signature"] = nullptr;
  }
  ASSERT_TRUE(exited(pkg({"install", "acme/one", "--allow-unsigned"}), 0));
  EXPECT_TRUE(fs::exists(module("acme", "one") / "README.md"));

  auto& two = reg.get("acme/two", "1.0.0");
  {
    std::lock_guard<std::mutex> lock(reg.mutex());
    // A signature made with the pinned key, but for version 0.0.1 instead of 1.0.0: present and
    // wrong, so the flag does not help.
    two.entry_overrides["signature"] = key.sign("acme", "two", "0.0.1", two.integrity);
  }
  ASSERT_TRUE(exited(pkg({"install", "acme/two", "--allow-unsigned"}), 1));
  EXPECT_FALSE(fs::exists(module("acme", "two")));

  // Without an integrity text a signature is still checked, over the empty
  // text, so one made over the real digest fails.
  {
    std::lock_guard<std::mutex> lock(reg.mutex());
    // Emptying the overrides first drops the bad signature set above, so the package's own
    // signature is served again and only the integrity text is missing.
    two.entry_overrides = json::object();
    two.entry_overrides["integrity"] = nullptr;
  }
  auto r = pkg_json({"install", "acme/two", "--allow-unsigned"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"], "signature verification FAILED for acme/two@1.0.0: refusing to install");
  r = pkg_json({"install", "acme/two"});
  ASSERT_TRUE(exited(r, 1));
  // Without the flag the missing integrity text is reported before the signature is looked at, so
  // the same package gives a different error from the run above.
  EXPECT_EQ(r.err_json()["data"]["error"],
            "refusing to install acme/two@1.0.0: no trusted integrity hash (pass --allow-unsigned to override)");
}

TEST_F(PkgEnv, APackageWithoutOwnerNeedsAllowUnsigned) {
  // With an empty owner the package is named by its slug alone, so the reference is "loose"
  // without a slash. A signature covers the owner, and here there is none to cover.
  PackageDef s = with_files("", "loose", "1.0.0", {});
  reg.add(s);
  reg.serve();
  auto r = pkg_json({"install", "loose"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"],
            "cannot verify loose@1.0.0: no owner to bind a signature to (pass --allow-unsigned to override)");
  EXPECT_FALSE(fs::exists(sb.prefix() / "loose"));

  // Allowed: filed under its slug, at the top of the prefix, with its
  // tarball cached without an owner part. Human mode prints only the line.
  r = pkg({"install", "loose", "--allow-unsigned"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(r.out, "1 package(s) installed. (run: varu-wiki pkg list)\n");
  EXPECT_EQ(slurp(sb.prefix() / "loose" / "README.md"), "# loose 1.0.0\n");
  EXPECT_TRUE(fs::exists(sb.prefix() / ".cache" / "loose-1.0.0.tgz"));
  // The missing owner is recorded as null, not as an empty string.
  EXPECT_EQ(installed()["loose"]["owner"], nullptr);
}

namespace {

struct Hostile : PkgEnv {};

}  // namespace

// Every archive tries to write or link to a place outside its module directory, by a member path,
// a symlink or a hard link. The refusal must come before anything is unpacked, so both the module
// directory and the targets are inspected afterwards.
TEST_F(Hostile, ArchivesReachingOutsideThePackageAreRefusedWithNothingWritten) {
  const fs::path outside = sb.root() / "outside";
  fs::create_directories(outside);
  // The slug names the package as well as the trick its archive plays.
  struct Case {
    std::string slug;
    std::vector<TarEntry> members;
  };
  // Three steps up from <prefix>/acme/<slug> lead to the parent of the prefix. The symlink cases
  // come in pairs of members: the link first, then a file whose path goes through it, which a
  // plain unpack would write at the link's target.
  const std::vector<Case> cases = {
      {"escape", {TarEntry::file("../../../escaped.txt", "gotcha")}},
      {"absolute", {TarEntry::file((outside / "abs.txt").string(), "gotcha")}},
      {"symlink", {TarEntry::symlink("out", outside.string()), TarEntry::file("out/planted.txt", "gotcha")}},
      {"relsymlink", {TarEntry::symlink("up", "../../../outside"), TarEntry::file("up/planted2.txt", "gotcha")}},
      {"hardlink", {TarEntry::file("ok.txt", "x"), TarEntry::hardlink("hl", (outside / "victim").string())}},
      {"relhardlink", {TarEntry::hardlink("hl2", "../../../outside/victim")}},
  };
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // sandbox is copied and each copy gets a victim of its own.
  std::ofstream(outside / "victim") << "do not touch";
  for (const auto& c : cases) reg.add(with_files("acme", c.slug, "1.0.0", c.members));
  reg.serve();

  // Each in a copy of the sandbox, side by side: the relative escapes aim
  // at the copy's own outside, the absolute ones at this one's.
  each_in_a_copy(cases.size(), [&](testsupport::Sandbox& own, std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.slug);
    auto r = own.run({"--json", "pkg", "install", "acme/" + c.slug});
    ASSERT_TRUE(exited(r, 1));
    const std::string msg = r.err_json()["data"]["error"];
    EXPECT_NE(msg.find("refusing to install unsafe tarball"), std::string::npos) << msg;
    // symlink_status does not follow links, so a dangling symlink left at this path would be
    // noticed. A plain exists on the path would report it as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(own.prefix() / "acme" / c.slug)));
    // The exact listing catches a planted file under any name, while the content check after it
    // catches a write through a hard link.
    EXPECT_EQ(names_in(own.root() / "outside"), (std::vector<std::string>{"victim"}));
    EXPECT_EQ(slurp(own.root() / "outside" / "victim"), "do not touch");
    EXPECT_FALSE(fs::exists(own.root() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(own.prefix().parent_path() / "escaped.txt"));
  });
  // The absolute paths were built from this sandbox, not from the copies, so this directory has to
  // be checked too once all the runs are over.
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"victim"}));
  EXPECT_EQ(slurp(outside / "victim"), "do not touch");
  EXPECT_FALSE(fs::exists(sb.root() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(sb.prefix().parent_path() / "escaped.txt"));
}

// These archives are built header by header, because the danger lies in how one header changes the
// meaning of the next. A check that read each member header by itself would see only harmless
// names.
TEST_F(Hostile, ArchivesTarReadsOtherwiseThanTheirHeadersSeemAreRefused) {
  using raw_tar::Header;
  const std::string manifest = raw_tar::entry({.name = "package.json"}, R"({"slug":"x","version":"1.0.0"})");
  // Taken alone this is a harmless symlink, conf pointing to inside. The first three cases put
  // another header before it that gives it the target /etc.
  const std::string symlink = raw_tar::header({.name = "conf", .type = '2', .link = "inside"});
  struct Case {
    std::string slug;
    std::string archive;
    // The text that follows the fixed first line of the refusal. It may span several lines, one
    // for each offending member, as in the inner-hardlink case.
    std::string offender;
  };
  // A pax 'g' header applies to the members after it, and an 'x' header or a GNU 'K' record to the
  // next member. The first two cases are refused for using such headers at all in that way; in the
  // third the header is understood and the resulting target /etc is refused.
  const std::vector<Case> cases = {
      {"global-linkpath", raw_tar::pax('g', {{"linkpath", "/etc"}}) + manifest + symlink,
       "archive header not judged: a global header that sets 'linkpath'"},
      {"longlink-then-pax", manifest + raw_tar::gnu_long('K', "/etc") + raw_tar::pax('x', {{"path", "conf"}}) + symlink,
       "archive header not judged: an extended header after another header for the same member"},
      {"pax-linkpath", manifest + raw_tar::pax('x', {{"linkpath", "/etc"}}) + symlink,
       "symlink target escapes package dir: /etc"},
      // Passes the header check; what tar makes of it does not.
      {"inner-hardlink", manifest + raw_tar::header({.name = "copy.json", .type = '1', .link = "package.json"}),
       "member is a hard link: copy.json\n  member is a hard link: package.json"},
  };
  for (const auto& c : cases) {
    PackageDef def = with_files("acme", c.slug, "1.0.0", {});
    // The hand-made bytes replace the archive that would be built from the member list, which is
    // why that list is empty.
    def.raw_tarball = raw_tar::gzip(c.archive + raw_tar::end());
    reg.add(def);
  }
  reg.serve();
  // A first refused run makes the prefix and its cache; the tree after it is
  // the one every later refusal must leave.
  ASSERT_TRUE(exited(pkg({"install", "acme/inner-hardlink"}), 1));
  // Taken after a refusal of inner-hardlink, so for the other slugs the later comparison also
  // shows a tarball that stayed in the cache under its own name.
  const auto before = testsupport::snapshot(sb.prefix());

  // Each in a copy of that tree, side by side.
  each_in_a_copy(cases.size(), [&](testsupport::Sandbox& own, std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.slug);
    auto r = own.run({"--json", "pkg", "install", "acme/" + c.slug});
    ASSERT_TRUE(exited(r, 1));
    EXPECT_EQ(r.err_json()["data"]["error"],
              "refusing to install unsafe tarball (path traversal / escaping link):\n  " + c.offender);
    // Nothing of it stays, not even a staging directory.
    EXPECT_EQ(testsupport::snapshot(own.prefix()), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(own.prefix() / "acme" / c.slug)));
  });
}

// The resolver's answer is outside input: here its slug is a path that would lead out of the
// prefix. The package is still requested as acme/evil, and the refusal must come before the
// download.
TEST_F(Hostile, ANameThatIsNotOnePathComponentIsRefusedBeforeAnyWrite) {
  reg.add(with_files("acme", "fine", "1.0.0", {}));
  auto& p = reg.add(with_files("acme", "evil", "1.0.0", {}));
  // Only the served entry is changed. Joined to <prefix>/acme, this slug would name a directory
  // called outside next to the prefix.
  p.entry_overrides["slug"] = "../../outside";
  reg.serve();
  auto r = pkg_json({"install", "acme/evil"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_NE(std::string(r.err_json()["data"]["error"]).find("refusing to install acme/evil@1.0.0"), std::string::npos);
  EXPECT_TRUE(server.requests_to("GET", "/tarballs/acme/evil-1.0.0.tgz").empty());
  EXPECT_FALSE(fs::exists(sb.root() / "outside"));
}

namespace {

const char* kRecordRun = "echo \"$1${0##*/}\" >> \"$HOME/script-log\"\n";

}  // namespace

// Version 1.0.0 proves the order and the working directory of the scripts; version 2.0.0 then
// fails in its install script after its files are already in place of the old ones.
TEST_F(PkgEnv, InstallScriptsRunInOrderAndAFailingOneRestoresTheInstalledCopy) {
  PackageDef v1 = with_files("acme", "tool", "1.0.0",
                              {TarEntry::file("install.sh", std::string(kRecordRun) + "pwd > \"$HOME/script-cwd\"\n"),
                               TarEntry::file("post.sh", kRecordRun), TarEntry::file("v1-only.txt", "old")});
  // One path is written with a leading ./ and the other without; both are taken relative to the
  // module directory.
  v1.scripts = json{{"install", "./install.sh"}, {"postinstall", "post.sh"}};
  reg.add(v1);
  // This version has no v1-only.txt, so finding that file after the failure shows that the old
  // directory came back, not just the old version number.
  PackageDef v2 = with_files("acme", "tool", "2.0.0", {TarEntry::file("install.sh", "exit 7\n")});
  v2.scripts = json{{"install", "install.sh"}};
  reg.add(v2);
  reg.serve();

  ASSERT_TRUE(exited(pkg({"install", "acme/tool@1.0.0"}), 0));
  EXPECT_EQ(slurp(sb.home() / "script-log"), "install.sh\npost.sh\n");
  // pwd ends its output with a newline, which is cut off before the path is used. Both sides are
  // made canonical because the sandbox may be reached through a symlink.
  EXPECT_EQ(fs::canonical(slurp(sb.home() / "script-cwd").substr(0, slurp(sb.home() / "script-cwd").size() - 1)),
            fs::canonical(module("acme", "tool")));

  auto r = pkg_json({"install", "acme/tool@2.0.0"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(std::string(r.err_json()["data"]["error"]).rfind("script exited with exit status: 7: ", 0), 0u);
  // The old copy is back and its record is still true.
  EXPECT_EQ(slurp(module("acme", "tool") / "v1-only.txt"), "old");
  EXPECT_EQ(installed()["acme/tool"]["version"], "1.0.0");
  // The listing of the owner's directory must hold the module alone: neither the copy set aside
  // nor the failed new one may remain next to it.
  EXPECT_EQ(names_in(module("acme", "tool").parent_path()), (std::vector<std::string>{"tool"}));
}

TEST_F(PkgEnv, ScriptRulesSudoSkipsIgnoredScriptsAndEscapes) {
  PackageDef root = with_files("acme", "root", "1.0.0", {TarEntry::file("install.sh", kRecordRun)});
  // missing.sh is not in the package. The install still succeeds, because a package that needs
  // root has its scripts skipped before the file is looked for.
  root.scripts = json{{"install", "install.sh"}, {"postinstall", "missing.sh"}};
  root.needs_sudo = true;
  reg.add(root);
  PackageDef escape = with_files("acme", "escape", "1.0.0", {});
  escape.scripts = json{{"install", "../../../../bin/true"}};
  reg.add(escape);
  PackageDef quiet = with_files("acme", "quiet", "1.0.0", {TarEntry::file("install.sh", kRecordRun)});
  quiet.scripts = json{{"install", "install.sh"}};
  reg.add(quiet);
  reg.serve();

  auto r = pkg({"install", "acme/root"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_NE(r.err.find("skipped acme/root install script: needs root. Re-run with --allow-sudo (or VARU_ZIDO_ALLOW_SUDO=1).\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("skipped acme/root postinstall script: needs root."), std::string::npos);
  EXPECT_TRUE(installed().contains("acme/root"));

  r = pkg_json({"install", "acme/escape"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(r.err_json()["data"]["error"], "install script path '../../../../bin/true' escapes the module directory");
  // The escaping path is refused and the package is not left installed without its script having
  // run.
  EXPECT_FALSE(fs::exists(module("acme", "escape")));

  r = pkg({"install", "acme/quiet", "--ignore-scripts"});
  ASSERT_TRUE(exited(r, 0));
  // acme/root and acme/quiet write to the same log, so its absence covers both the scripts skipped
  // for want of root and those skipped by --ignore-scripts.
  EXPECT_FALSE(fs::exists(sb.home() / "script-log"));
}

// Rollback covers the whole run, not just the package that failed: an upgraded package goes back
// to its old version, new ones disappear, and a skill delivered outside the module directory is
// removed.
TEST_F(PkgEnv, ARunThatFailsPartWayLeavesTheDiskAsItsRecordsSay) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  reg.add(with_files("acme", "lib", "2.0.0", {}));
  reg.add(with_files("acme", "extra", "1.0.0", {}));
  PackageDef kit = component("acme", "kit", "1.0.0", {TarEntry::file("skills/fresh/SKILL.md", "new skill")});
  reg.add(kit);
  reg.add(with_files("acme", "app", "1.0.0", {}));
  PackageDef app2 = with_files("acme", "app", "2.0.0", {});
  app2.dependencies = json{{"acme/lib", "2.0.0"}, {"acme/extra", "1.0.0"}, {"acme/kit", "1.0.0"}};
  // add returns the registry's own entry. Changing app2 after this call would not reach the served
  // package, so the tampering is done through the reference.
  auto& bad = reg.add(app2);
  bad.served_bytes = tampered_tarball();
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/lib@1.0.0", "acme/app@1.0.0"}), 0));
  // Kept as raw text, so even a rewrite that changed only a time or the key order would be
  // noticed.
  const std::string state_before = slurp(sb.prefix() / ".installed.json");
  const std::string lock_before = slurp(sb.prefix() / ".lock.json");

  // lib, extra and kit install before app fails its integrity check.
  auto r = pkg_json({"install", "acme/app@2.0.0"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(std::string(r.err_json()["data"]["error"]).rfind("integrity check failed for acme/app@2.0.0", 0), 0u);
  // Shows that the run really got past acme/lib 2.0.0 before failing. Without this, a run that
  // stopped early would pass the checks below.
  EXPECT_EQ(server.requests_to("GET", "/tarballs/acme/lib-2.0.0.tgz").size(), 1u);
  EXPECT_EQ(slurp(sb.prefix() / ".installed.json"), state_before);
  EXPECT_EQ(slurp(sb.prefix() / ".lock.json"), lock_before);
  EXPECT_EQ(slurp(module("acme", "lib") / "README.md"), "# lib 1.0.0\n");
  EXPECT_EQ(slurp(module("acme", "app") / "README.md"), "# app 1.0.0\n");
  EXPECT_FALSE(fs::exists(module("acme", "extra")));
  EXPECT_FALSE(fs::exists(module("acme", "kit")));
  EXPECT_FALSE(fs::exists(skills() / "fresh"));
  EXPECT_EQ(names_in(sb.prefix() / "acme"), (std::vector<std::string>{"app", "lib"}));
}

// A resolver may list one package at two versions in one answer; the second
// replaces the first in the same module directory, and the copy installed
// before the run must still come back when a later package fails.
TEST_F(PkgEnv, OnePackageListedTwiceInARunStillRollsBackToTheInstalledCopy) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  reg.add(with_files("acme", "lib", "2.0.0", {}));
  reg.add(with_files("acme", "lib", "3.0.0", {}));
  PackageDef failing = with_files("acme", "lib", "4.0.0", {TarEntry::file("install.sh", "exit 3\n")});
  failing.scripts = json{{"install", "install.sh"}};
  reg.add(failing);
  auto& bad = reg.add(with_files("acme", "app", "1.0.0", {}));
  bad.served_bytes = tampered_tarball();
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/lib@1.0.0"}), 0));
  const std::string state_before = slurp(sb.prefix() / ".installed.json");
  // Builds the resolver's answer from registry entries in exactly the order given, so it can list
  // one name twice. The entries are the registry's own, so they pass the signature check.
  auto answer = [&](std::vector<std::pair<std::string, std::string>> picks) {
    json resolved = json::array();
    for (const auto& [name, version] : picks) resolved.push_back(reg.get(name, version).entry(key.key_id()));
    server.on("POST", "/api/packages/resolve", testsupport::Reply::json_body(200, {{"resolved", resolved}}));
  };

  // 2.0.0 replaces the installed 1.0.0, then 3.0.0 replaces 2.0.0, then acme/app fails. The copy
  // to restore is the one from before the run, 1.0.0, not the 2.0.0 that the second step found in
  // place.
  answer({{"acme/lib", "2.0.0"}, {"acme/lib", "3.0.0"}, {"acme/app", "1.0.0"}});
  auto r = pkg_json({"install", "acme/lib"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(slurp(sb.prefix() / ".installed.json"), state_before);
  EXPECT_EQ(slurp(module("acme", "lib") / "README.md"), "# lib 1.0.0\n");
  EXPECT_EQ(names_in(sb.prefix() / "acme"), (std::vector<std::string>{"lib"}));

  // Without a failure the last one listed stays, and no copy is left aside.
  answer({{"acme/lib", "2.0.0"}, {"acme/lib", "3.0.0"}});
  ASSERT_TRUE(exited(pkg({"install", "acme/lib"}), 0));
  EXPECT_EQ(slurp(module("acme", "lib") / "README.md"), "# lib 3.0.0\n");
  EXPECT_EQ(installed()["acme/lib"]["version"], "3.0.0");
  EXPECT_EQ(names_in(sb.prefix() / "acme"), (std::vector<std::string>{"lib"}));

  // An update skips the second listing whose script fails: the first one's
  // files stay, as its record says.
  answer({{"acme/lib", "2.0.0"}, {"acme/lib", "4.0.0"}});
  // An update carries on where an install would stop, so it exits with 0 although the script of
  // 4.0.0 exits with 3. The rollback goes only as far as 2.0.0, the step before the failed one,
  // and not to the 3.0.0 from before the run.
  ASSERT_TRUE(exited(pkg_json({"update", "acme/lib"}), 0));
  EXPECT_EQ(installed()["acme/lib"]["version"], "2.0.0");
  EXPECT_EQ(slurp(module("acme", "lib") / "README.md"), "# lib 2.0.0\n");
  EXPECT_EQ(names_in(sb.prefix() / "acme"), (std::vector<std::string>{"lib"}));
}

TEST_F(PkgEnv, AReinstallLeavesNoTraceOfFilesTheNewVersionDropped) {
  reg.add(with_files("acme", "tool", "1.0.0", {TarEntry::file("old.txt", "x")}));
  reg.add(with_files("acme", "tool", "2.0.0", {TarEntry::file("new.txt", "y")}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/tool@1.0.0"}), 0));
  ASSERT_TRUE(exited(pkg({"install", "acme/tool@2.0.0"}), 0));
  // The new version replaces the directory as a whole. Unpacking it over the old one would have
  // left old.txt in place.
  EXPECT_FALSE(fs::exists(module("acme", "tool") / "old.txt"));
  EXPECT_TRUE(fs::exists(module("acme", "tool") / "new.txt"));
  EXPECT_EQ(keys_of(installed()), (std::vector<std::string>{"acme/tool"}));
  // Installing the same name again must not give it a second place in the order.
  EXPECT_EQ(lockfile()["order"], json::parse(R"(["acme/tool"])"));
}

TEST_F(PkgEnv, AnOptionalPackageThatFailsIsSkippedButATamperedOneIsNot) {
  PackageDef flaky = with_files("acme", "flaky", "1.0.0", {});
  flaky.optional = true;
  // This reference is used again after another add and after serving has begun, so it relies on
  // the registry not moving its entries.
  auto& fp = reg.add(flaky);
  fp.download_status = 503;
  PackageDef app = with_files("acme", "app", "1.0.0", {});
  app.dependencies = json{{"acme/flaky", "*"}};
  reg.add(app);
  reg.serve();

  auto r = pkg_json({"install", "acme/app"});
  ASSERT_TRUE(exited(r, 0));
  // The notice goes to stderr, which keeps stdout a single JSON document in --json mode.
  EXPECT_NE(r.err.find("skip optional acme/flaky: download failed for acme/flaky@1.0.0: HTTP 503\n"), std::string::npos);
  EXPECT_EQ(r.out_json()["data"]["count"], 1);

  {
    std::lock_guard<std::mutex> lock(reg.mutex());
    // The download now works, so the altered bytes are the only thing wrong. A failed download of
    // an optional package may be skipped, but an integrity failure ends the run.
    fp.download_status = 200;
    fp.served_bytes = tampered_tarball();
  }
  r = pkg_json({"install", "acme/app"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_FALSE(fs::exists(module("acme", "flaky")));
}

// The first install is held inside its resolve request while the second is started, so the two
// overlap on every run and not just by chance. Each then has to leave its own package recorded
// without losing the other's.
TEST_F(PkgEnv, TwoInstallsAtOnceAreSerialisedByTheLock) {
  reg.add(with_files("acme", "first", "1.0.0", {}));
  reg.add(with_files("acme", "second", "1.0.0", {}));
  reg.serve();
  // The first installer holds the lock, its resolve answer withheld, until
  // the second is seen blocked on the lock (the kernel lists a blocked flock
  // with "->" before it in /proc/locks), however slowly either starts.
  const auto second_waits = [lock = sb.prefix() / ".install.lock"] {
    struct stat st {};
    // Until an installer has created the lock file there is nothing to wait on, so the answer is
    // simply no.
    if (::stat(lock.c_str(), &st) != 0) return false;
    // /proc/locks writes a file as major:minor:inode followed by a space. With the colon and the
    // space included, inode 12 matches neither 123 nor 412.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
  };
  server.on("POST", "/api/packages/resolve",
            testsupport::Handler([this, second_waits](const testsupport::RecordedRequest& req) {
              auto [status, body] = reg.resolve(req.json_body());
              // Only the first installer's request is held back. The wait is bounded at 3000 times
              // 20 ms, about a minute, so a second installer that does not block makes the test
              // fail instead of hang.
              if (req.json_body()["packages"].contains("acme/first"))
                for (int i = 0; i < 3000 && !second_waits(); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return testsupport::Reply::json_body(status, body);
            }));

  RunResult a, b;
  // a is written in the thread and read only after join, so it needs no lock of its own.
  std::thread first([&] { a = pkg({"install", "acme/first"}); });
  // Wait until the first installer is inside its resolve request (as long as
  // a loaded machine takes to start it: the handler above waits as long).
  for (int i = 0; i < 3000 && server.requests_to("POST", "/api/packages/resolve").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b = pkg({"install", "acme/second"});
  first.join();

  ASSERT_TRUE(exited(a, 0));
  ASSERT_TRUE(exited(b, 0));
  // The notice shows that the second installer met the lock and waited, and did not merely happen
  // to run later.
  EXPECT_NE(b.err.find("waiting for another varu-wiki install to finish...\n"), std::string::npos) << b.err;
  const json state = installed();
  EXPECT_TRUE(state.contains("acme/first"));
  EXPECT_TRUE(state.contains("acme/second"));
  // Both names in one order mean that the second run built on the documents the first had written.
  // Had it read them before getting the lock, acme/first would be missing.
  EXPECT_EQ(lockfile()["order"], json::parse(R"(["acme/first","acme/second"])"));
}

// Goes through four runs after the first install: an upgrade killed at p3, a second one that fails
// at p4, a reinstall of what is recorded, and an upgrade that completes. The marker file makes the
// kill happen only in the first of these.
TEST_F(PkgEnv, AnInstallerKilledMidwayLeavesStateThatTheNextRunCompletes) {
  // The third package's install script kills the installer (once).
  const std::string killer =
      "if [ ! -e \"$HOME/killed-once\" ]; then touch \"$HOME/killed-once\"; kill -9 $PPID; fi\n";
  std::vector<std::string> names = {"p1", "p2", "p3", "p4", "p5"};
  for (size_t i = 0; i < names.size(); ++i) {
    // Index 2 is p3, so p1 and p2 have been handled when the kill comes and p4 and p5 have not.
    // $PPID in the script is the process that started it, the installer.
    PackageDef s = with_files("acme", names[i], "1.0.0", {TarEntry::file("install.sh", i == 2 ? killer : "true\n")});
    s.scripts = json{{"install", "install.sh"}};
    // Each package depends on the one before it, which fixes the install order as p1 to p5 when
    // only p5 is asked for.
    if (i > 0) s.dependencies = json{{"acme/" + names[i - 1], "1.0.0"}};
    reg.add(s);
  }
  // An earlier version of everything already installed: the killed run is
  // an upgrade over a working installation.
  for (const auto& n : names) reg.add(with_files("acme", n, "0.9.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/p1@0.9.0", "acme/p2@0.9.0", "acme/p3@0.9.0", "acme/p4@0.9.0",
                          "acme/p5@0.9.0"}),
                     0));

  auto killed = pkg({"install", "acme/p5@1.0.0"});
  // A process ended by a signal is reported as 128 plus the signal number, so SIGKILL gives 137.
  EXPECT_EQ(killed.status, 128 + 9) << killed.err;
  // Whatever the kill left, the state documents still parse and every
  // recorded package has its files.
  const json after_kill = installed();
  // A key such as acme/p1 is also the module's path below the prefix. The loop follows whatever
  // the records say and does not assume how far the killed run got.
  for (auto it = after_kill.begin(); it != after_kill.end(); ++it) {
    EXPECT_TRUE(fs::exists(sb.prefix() / it.key() / "README.md")) << it.key();
  }
  ASSERT_NO_THROW(lockfile());

  // A second upgrade attempt that fails part-way (p4 is tampered) puts the
  // interrupted directories back as it found them, still not current.
  auto& p4 = reg.get("acme/p4", "1.0.0");
  {
    std::lock_guard<std::mutex> lock(reg.mutex());
    p4.served_bytes = tampered_tarball();
  }
  ASSERT_TRUE(exited(pkg({"install", "acme/p5@1.0.0"}), 1));
  EXPECT_EQ(installed(), after_kill);
  {
    std::lock_guard<std::mutex> lock(reg.mutex());
    // With the replacement bytes gone, the package's real tarball is served again, so the later
    // upgrade can succeed.
    p4.served_bytes.reset();
  }

  // The interrupted upgrade is not mistaken for a current install: asking
  // again for what the records say brings back exactly those files.
  auto restore = pkg_json({"install"});
  ASSERT_TRUE(exited(restore, 0));
  // All five count as installed, and the README check after this shows that none was left with
  // files from the half-done upgrade.
  EXPECT_EQ(restore.out_json()["data"]["count"], 5);
  for (const auto& n : names) EXPECT_EQ(slurp(module("acme", n) / "README.md"), "# " + n + " 0.9.0\n") << n;

  auto again = pkg_json({"install", "acme/p5@1.0.0"});
  ASSERT_TRUE(exited(again, 0));
  EXPECT_EQ(again.out_json()["data"]["count"], 5);
  const json state = installed();
  for (const auto& n : names) {
    ASSERT_TRUE(state.contains("acme/" + n)) << n;
    EXPECT_EQ(state["acme/" + n]["version"], "1.0.0");
    EXPECT_EQ(slurp(module("acme", n) / "README.md"), "# " + n + " 1.0.0\n");
  }
  // The killed installer could not tidy up after itself, so a later run has to remove its
  // temporary directories.
  for (const auto& name : names_in(sb.prefix() / "acme"))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: acme/" << name;
}
