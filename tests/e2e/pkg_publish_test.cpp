// `pkg publish` and `pkg verify` end to end against the fake registry: the
// exact multipart form and the hints of the answer, the stages that refuse a
// package before anything is sent, the version guard, and the integrity and
// signature report of a published version against the pinned key.
#include "e2e/pkg_author_e2e.hpp"
#include "support/concurrent.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

using namespace authore2e;
using testsupport::FakeRegistry;
using testsupport::Sandbox;
using testsupport::pkgfix::SigningKey;
using testsupport::pkgfix::TarEntry;

namespace {

// A package directory that lints clean but for warnings, and a registry that
// takes its upload: the fixture's own, or one of a case that runs side by
// side with others.
struct Desk {
  Desk() {
    sb.use_registry(reg.url());
    sb.set_token("tok-publish-0001");
    manifest = app_manifest("tool", "1.2.0");
    manifest["discovery_triggers"] = json::array({"use tool"});
    write_package(sb, ".", manifest);
    reg.on("POST", "/api/packages/tool/publish", Reply::json_body(201, accepted()));
  }
  static json accepted() {
    return {{"owner", "acme"},
            {"name", "acme/tool"},
            {"url", "/acme/tool/"},
            {"visibility", "public"},
            {"install", "varu-wiki pkg install acme/tool"},
            {"hints", json::array({{{"level", "info"}, {"code", "INDEXED"}, {"message", "search will show it soon"}}})}};
  }
  void rewrite(const json& m) { sb.write_file("package.json", m.dump(2) + "\n"); }
  RunResult publish(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--json", "pkg", "publish"});
    reg.clear_requests();
    return sb.run(args);
  }
  // The members of the uploaded archive, sorted.
  Lines uploaded_members(const RecordedRequest& req) {
    const auto* part = req.part("tarball");
    if (!part) return {};
    const fs::path file = sb.tmp() / "uploaded.tgz";
    std::ofstream(file, std::ios::binary) << part->bytes;
    return tgz_members(sb, file);
  }
  json manifest;
  // A publish talks to it over one connection at a time: a few workers serve.
  FakeRegistry reg{FakeRegistry::Options{.workers = 2}};
  Sandbox sb;
};

class Publish : public ::testing::Test, protected Desk {
 protected:
  // Calls body(desk, i) for each of `count` cases, each at a desk of its own,
  // the cases side by side: a table costs the time of its slowest lanes.
  static void each_at_its_own_desk(std::size_t count, const std::function<void(Desk&, std::size_t)>& body) {
    testsupport::for_each_concurrently(count, [&](std::size_t i) {
      Desk desk;
      body(desk, i);
    });
  }
};

TEST_F(Publish, SendsTheManifestAndTarballAsOneFormAndExplainsTheResult) {
  json m = manifest;
  m["assets"] = json::array({"tool-linux.tgz"});
  rewrite(m);
  sb.write_file("screenshots/a.png", std::string(2048, 'p'));

  RunResult r = publish({"--tag", "beta", "--allow-fork", "--version", "1.3.0", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(request_lines(reg), (Lines{"GET /api/packages/tool/versions", "POST /api/packages/tool/publish"}));
  const RecordedRequest req = reg.requests().back();
  EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer tok-publish-0001");
  ASSERT_EQ(req.parts.size(), 4u);
  Lines names;
  for (const auto& p : req.parts) names.push_back(p.name);
  EXPECT_EQ(names, (Lines{"manifest", "tarball", "tag", "allow_fork"}));

  // The manifest with the overrides, compact; "tag" appended at the end.
  json sent = m;
  sent["version"] = "1.3.0";
  sent["tag"] = "beta";
  EXPECT_EQ(req.part("manifest")->bytes, sent.dump());
  EXPECT_FALSE(req.part("manifest")->has_filename);
  const auto* tarball = req.part("tarball");
  EXPECT_EQ(tarball->filename, "tool-1.3.0.tgz");
  EXPECT_EQ(tarball->content_type, "application/gzip");
  EXPECT_EQ(req.part("tag")->bytes, "beta");
  EXPECT_EQ(req.part("allow_fork")->bytes, "true");
  // A first publish keeps the hero in the archive; other media stay out.
  EXPECT_EQ(uploaded_members(req),
            (Lines{"README.md", "SKILL.md", "bin/tool", "docs/hero.png", "install.sh", "package.json", "uninstall.sh"}));
  // The manifest file itself is left as it was, and the archive built for
  // the upload is gone.
  EXPECT_EQ(json::parse(sb.read_file("package.json")), m);
  EXPECT_EQ(entries(sb.tmp()), (Lines{"uploaded.tgz"}));

  json env = r.out_json();
  json want = json::object();
  want["published"] = "acme/tool";
  want["version"] = "1.3.0";
  want["sha256"] = testsupport::pkgfix::integrity_of(tarball->bytes);
  want["visibility"] = "public";
  want["url"] = "/acme/tool/";
  want["install"] = "varu-wiki pkg install acme/tool";
  EXPECT_EQ(env["data"], want);

  // The answer's hints, one warning per lint warning, then publish's own.
  Lines got = codes(env);
  const auto lint_count = std::count(got.begin(), got.end(), "LINT");
  EXPECT_GT(lint_count, 0);
  Lines expected = {"INDEXED"};
  expected.insert(expected.end(), static_cast<size_t>(lint_count), "LINT");
  expected.insert(expected.end(), {"MEDIA_EXCLUDED", "OWNERSHIP_CONTEXT", "RELEASE_ASSETS_NOT_UPLOADED", "PUBLISH_LAYERS",
                                   "DISCOVER_TAB", "SKILL_LAYOUT", "DECLARE_DEPS"});
  EXPECT_EQ(got, expected);
  for (const json& h : env["hints"]) {
    if (h["code"] == "LINT") {
      EXPECT_EQ(h["level"], "warn");
    }
  }

  EXPECT_EQ(hint(env, "MEDIA_EXCLUDED"), json::parse(R"({"level":"info","code":"MEDIA_EXCLUDED",
    "message":"kept 1 page-asset media file(s) (2 KB) out of the tarball: screenshots/a.png",
    "action":"hero/screenshots/videos are page assets served from the page, not install payload; pass --include-media if a package genuinely needs one at runtime"})"));
  EXPECT_EQ(hint(env, "OWNERSHIP_CONTEXT")["message"], "created under acme/ (personal): only you can edit it");
  EXPECT_EQ(hint(env, "OWNERSHIP_CONTEXT")["cmd"], "varu-wiki repo transfer acme/tool --to-org <org>");
  EXPECT_EQ(hint(env, "RELEASE_ASSETS_NOT_UPLOADED"), json::parse(R"({"level":"info","code":"RELEASE_ASSETS_NOT_UPLOADED",
    "message":"this manifest declares release assets, but this build does not auto-upload them on publish",
    "cmd":"varu-wiki release upload acme/tool 1.3.0 <file> --platform <p>"})"));
  EXPECT_EQ(hint(env, "PUBLISH_LAYERS"), json::parse(R"({"level":"info","code":"PUBLISH_LAYERS",
    "message":"published the package layer (the install payload: manifest + scripts + bundled skills). The page git repo (Files tab) is a SEPARATE layer and is not synced by publish.",
    "action":"host source by pushing files into the page repo (never a source tarball); ship downloadable per-platform binaries with `varu-wiki release upload <ref> <ver> <file> --platform <os>`"})"));
  EXPECT_EQ(hint(env, "DISCOVER_TAB")["message"],
            "verify discovery ranking: the Discover tab self-tests each sample_prompt against live search (rank + "
            "competitors). Open /acme/tool/discover");
  EXPECT_EQ(hint(env, "SKILL_LAYOUT")["data"], json::parse(R"({"user":1,"dev":0,"publish":0})"));
}

TEST_F(Publish, OptionsShapeTheManifestTheListingAndTheForm) {
  struct Row {
    std::vector<std::string> args;
    std::string listing;      // target of the versions request
    json manifest_changes;    // keys set in the sent manifest, in order
    Lines extra_parts;        // after manifest and tarball
  };
  const std::vector<Row> rows = {
      {{}, "/api/packages/tool/versions", json::object(), {}},
      {{"--org", "my org"}, "/api/packages/tool/versions?org=my%20org", {{"org", "my org"}}, {}},
      {{"--private"}, "/api/packages/tool/versions", {{"visibility", "private"}}, {}},
      {{"--public", "--tag", "rc"}, "/api/packages/tool/versions", {{"visibility", "public"}, {"tag", "rc"}}, {"tag"}},
      {{"--allow-secret", "--allow-fork"}, "/api/packages/tool/versions", json::object(), {"allow_fork", "allow_secret"}},
  };
  each_at_its_own_desk(rows.size(), [&](Desk& d, std::size_t i) {
    const Row& row = rows[i];
    RunResult r = d.publish(row.args);
    const std::string label = ::testing::PrintToString(row.args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    auto reqs = d.reg.requests();
    ASSERT_EQ(reqs.size(), 2u) << label;
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET " + row.listing) << label;
    json sent = d.manifest;
    for (auto it = row.manifest_changes.begin(); it != row.manifest_changes.end(); ++it) sent[it.key()] = it.value();
    EXPECT_EQ(reqs[1].part("manifest")->bytes, sent.dump()) << label;
    Lines names;
    for (size_t i = 2; i < reqs[1].parts.size(); ++i) names.push_back(reqs[1].parts[i].name);
    EXPECT_EQ(names, row.extra_parts) << label;
    for (const auto& p : reqs[1].parts) {
      if (p.name == "allow_fork" || p.name == "allow_secret") {
        EXPECT_EQ(p.bytes, "true");
      }
    }
    // --org names the owner: no ownership hint.
    EXPECT_EQ(hint(r.out_json(), "OWNERSHIP_CONTEXT").is_null(), !row.args.empty() && row.args[0] == "--org") << label;
  });

  // A manifest that already has "tag" keeps it in its place.
  json tagged = manifest;
  tagged["tag"] = "old";
  tagged["zzz"] = 1;
  rewrite(tagged);
  ASSERT_EQ(publish({"--tag", "beta"}).status, 0);
  json sent = tagged;
  sent["tag"] = "beta";
  EXPECT_EQ(reg.requests().back().part("manifest")->bytes, sent.dump());
}

TEST_F(Publish, RefusalsBeforeTheUploadSendNothing) {
  // Both visibilities: refused before validation, even of a bad manifest.
  json bad = manifest;
  bad.erase("description");
  rewrite(bad);
  RunResult r = publish({"--private", "--public"});
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "--private and --public are mutually exclusive");
  EXPECT_TRUE(reg.requests().empty());

  // A validation problem stops before the linter, whatever it would find.
  fs::remove(sb.work() / "SKILL.md");
  r = publish();
  ASSERT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["data"], json::parse(R"({"stage":"validate"})"));
  for (const json& h : env["hints"]) EXPECT_EQ(keys_of(h), (Lines{"level", "code", "message"}));
  for (const std::string& c : codes(env)) EXPECT_EQ(c, "VALIDATION");
  EXPECT_TRUE(reg.requests().empty());

  // Lint errors: every finding, and the way round them.
  rewrite(manifest);
  r = publish();
  ASSERT_EQ(r.status, 1);
  env = r.err_json();
  const std::string missing_skill =
      "app packages must include a SKILL.md (agent definition) at the package root or skills/<slug>/SKILL.md.";
  EXPECT_EQ(env["data"], (json{{"stage", "lint"}, {"errors", json::array({missing_skill})}}));
  EXPECT_EQ(env["hints"][0], (json{{"level", "error"}, {"code", "LINT"}, {"message", missing_skill}}));
  EXPECT_EQ(env["hints"].back(), json::parse(R"j({"level":"info","code":"SKIP_LINT",
    "message":"re-run with --skip-lint to bypass the soft checks (the server still enforces type/slug/version/description/deps and a hero)",
    "cmd":"varu-wiki pkg publish --skip-lint"})j"));
  for (size_t i = 1; i + 1 < env["hints"].size(); ++i) EXPECT_EQ(env["hints"][i]["level"], "warn");
  EXPECT_TRUE(reg.requests().empty());

  // --skip-lint lets a soft error through, and names it nowhere.
  r = publish({"--skip-lint"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(missing_skill), std::string::npos);
  EXPECT_EQ(reg.requests().size(), 2u);

  // Without a token nothing is read or sent.
  sb.env.erase("VARU_ZIDO_TOKEN");
  r = publish();
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"],
            "not authenticated: inside an Varu container the token is read from /var/run/varu/api-key automatically; "
            "otherwise run `varu-wiki auth token --set <TOKEN>`");
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(Publish, SkipLintNeverHidesALeakedSecret) {
  sb.write_file("config.txt", "key = AKIAABCDEFGHIJKLMNOP\n");
  const std::string finding =
      "AWS access key id pattern detected in config.txt. Rotate the secret and remove it from this file before "
      "publishing.";

  RunResult r = publish({"--skip-lint"});
  ASSERT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["data"], (json{{"stage", "lint"}, {"errors", json::array({finding})}}));
  EXPECT_EQ(codes(env), (Lines{"LINT", "ALLOW_SECRET"}));
  EXPECT_EQ(env["hints"][0]["level"], "error");
  EXPECT_EQ(env["hints"][1]["cmd"], "varu-wiki pkg publish --skip-lint --allow-secret");
  EXPECT_TRUE(reg.requests().empty());

  // With --allow-secret as well it goes out, the finding shown as a warning
  // and the registry told.
  r = publish({"--skip-lint", "--allow-secret"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reg.requests().back().part("allow_secret")->bytes, "true");
  bool warned = false;
  const json env_ok = r.out_json();
  for (const json& h : env_ok["hints"])
    if (h["code"] == "LINT" && h["message"] == finding) warned = h["level"] == "warn";
  EXPECT_TRUE(warned) << r.out;
}

TEST_F(Publish, TheVersionGuardRefusesAnOlderVersionOfTheSamePlatform) {
  struct Row {
    std::string platform;  // of the manifest; "" for none
    std::string version;
    json listing;
    bool refused;
    std::string error = "";  // the refusal in full, where the row shows it
    bool upload_shown = false;  // the media hint in full and what was uploaded
  };
  const json linux12 = json::array({{{"version", "1.0.0"}, {"platform", "linux"}},
                                    {{"version", "1.2.0"}, {"platform", "LINUX"}},
                                    {{"version", "1.1.5"}, {"platform", "linux"}},
                                    {{"platform", "linux"}}});
  const std::vector<Row> rows = {
      {"Linux", "1.1.0", linux12, true,
       "refusing to publish tool@1.1.0 (linux): newer linux version 1.2.0 is already published. Use `varu-wiki pkg "
       "version <bump>` to pick a newer version."},
      // A later publish leaves every page-asset media file out, the hero too.
      {"Linux", "1.2.0", linux12, false, "", true},
      {"Linux", "1.3.0", linux12, false},
      {"macos", "0.1.0", linux12, false},
      {"linux", "1.0.0", json::array({{{"version", "2.0.0"}, {"platform", "any"}}}), false},
      {"", "1.0.0", json::array({{{"version", "2.0.0"}}}), true},
      {"", "1.0.0", json::array({{{"version", "2.0.0"}, {"platform", "Any"}}}), true},
      {"", "1.0.0", json::array({{{"version", "2.0.0"}, {"platform", "linux"}}}), false},
      // Pre-release numbers compare by value at any length.
      {"", "1.0.0-rc.5", json::array({{{"version", "1.0.0-rc.9223372036854775807"}}}), true},
      {"", "1.0.0-rc.5", json::array({{{"version", "1.0.0-rc.9223372036854775808"}}}), true},
      {"", "1.0.0-rc.18446744073709551616", json::array({{{"version", "1.0.0-rc.9223372036854775808"}}}), false},
  };
  const std::vector<std::function<void(Desk&)>> more = {
      // An unreachable or refused listing counts as a first publish.
      [&](Desk& d) {
        json m = d.manifest;
        m["platform"] = "Linux";
        m["version"] = "1.2.0";
        d.rewrite(m);
        d.reg.on("GET", "/api/packages/tool/versions", Reply::drop());
        RunResult r = d.publish();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(hint(r.out_json(), "OWNERSHIP_CONTEXT").is_null());
      },
  };
  each_at_its_own_desk(rows.size() + more.size(), [&](Desk& d, std::size_t i) {
    if (i >= rows.size()) return more[i - rows.size()](d);
    const Row& row = rows[i];
    json m = d.manifest;
    m["version"] = row.version;
    if (!row.platform.empty()) m["platform"] = row.platform;
    d.rewrite(m);
    d.reg.on("GET", "/api/packages/tool/versions", Reply::json_body(200, {{"versions", row.listing}}));
    RunResult r = d.publish();
    const std::string label = row.platform + " " + row.version + " " + row.listing.dump();
    if (row.refused) {
      ASSERT_EQ(r.status, 1) << label;
      EXPECT_EQ(d.reg.requests().size(), 1u) << label;
      if (!row.error.empty()) {
        EXPECT_EQ(r.err_json()["data"]["error"], row.error);
      }
    } else {
      ASSERT_EQ(r.status, 0) << label << r.err;
      // Not a first publish: no ownership hint, and the hero stays out.
      EXPECT_TRUE(hint(r.out_json(), "OWNERSHIP_CONTEXT").is_null()) << label;
      EXPECT_NE(hint(r.out_json(), "MEDIA_EXCLUDED").dump().find("docs/hero.png"), std::string::npos) << label;
      if (row.upload_shown) {
        EXPECT_EQ(hint(r.out_json(), "MEDIA_EXCLUDED")["message"],
                  "kept 1 page-asset media file(s) (0 KB) out of the tarball: docs/hero.png");
        EXPECT_EQ(d.uploaded_members(d.reg.requests().back()),
                  (Lines{"README.md", "SKILL.md", "bin/tool", "install.sh", "package.json", "uninstall.sh"}));
      }
    }
  });
}

TEST_F(Publish, ARefusedUploadPrintsTheRegistrysAnswer) {
  struct Row {
    json answer;
    bool manifest_has_hero;
    bool hero_hint;
  };
  const std::vector<Row> rows = {
      {{{"errors", json::array({7, "hero headline is too short"})}}, true, true},
      {{{"errors", json::array({"hero headline is too short"})}}, false, false},
      {{{"error", "a hero is required"}}, true, true},
      {{{"errors", json::array({"description too short"})}, {"error", "and the hero too"}}, true, true},
      {{{"errors", json::array({"Hero missing"})}}, true, false},
      {{{"error", "slug taken"}}, true, false},
  };
  each_at_its_own_desk(rows.size(), [&](Desk& d, std::size_t i) {
    const Row& row = rows[i];
    json m = d.manifest;
    if (!row.manifest_has_hero) m.erase("hero");
    d.rewrite(m);
    d.reg.on("POST", "/api/packages/tool/publish", Reply::json_body(422, row.answer));
    RunResult r = d.publish({"--skip-lint"});
    const std::string label = row.answer.dump() + (row.manifest_has_hero ? " hero" : "");
    ASSERT_EQ(r.status, 1) << label;
    json env = r.err_json();
    EXPECT_EQ(env["data"], (json{{"http_status", 422}, {"response", row.answer}})) << label;
    EXPECT_EQ(!hint(env, "HERO_REJECTED").is_null(), row.hero_hint) << label;
    if (row.hero_hint) {
      EXPECT_EQ(env["hints"].back(), json::parse(R"j({"level":"error","code":"HERO_REJECTED",
        "message":"you supplied a hero but the registry rejected it (its 'a hero is required' message is misleading here)",
        "action":"most common causes: the billboard headline/subhead is too short (need at least 4 characters each), or the screenshot file is not in the published tarball - check both",
        "cmd":"varu-wiki pkg lint"})j")) << label;
    }
    // Nothing of the success hints, the media one included.
    EXPECT_TRUE(hint(env, "PUBLISH_LAYERS").is_null());
    EXPECT_TRUE(hint(env, "MEDIA_EXCLUDED").is_null());
  });
}

TEST_F(Publish, TheOwnerComesFromTheAnswerElseTheOrg) {
  struct Row {
    json answer;
    std::vector<std::string> args;
    json published;
    std::string discover;  // end of the DISCOVER_TAB message
  };
  const std::vector<Row> rows = {
      {{{"url", "/acme/tool/"}}, {}, "acme/tool", "Open /acme/tool/discover"},
      {{{"url", "/tool"}}, {}, "tool", "Open /tool/discover"},
      {{{"name", "team/tool"}, {"url", "https://x.example/p///"}}, {}, "team/tool", "Open https://x.example/p/discover"},
      {{{"owner", ""}}, {}, "/tool", "Open https://varu.wiki//tool/discover"},
      {json::object(), {"--org", "acme"}, "acme/tool", "Open https://varu.wiki/acme/tool/discover"},
      {json::object(), {}, "tool", "Open https://varu.wiki/tool/discover"},
  };
  each_at_its_own_desk(rows.size(), [&](Desk& d, std::size_t i) {
    const Row& row = rows[i];
    d.reg.on("POST", "/api/packages/tool/publish", Reply::json_body(200, row.answer));
    RunResult r = d.publish(row.args);
    const std::string label = row.answer.dump();
    ASSERT_EQ(r.status, 0) << label << r.err;
    json env = r.out_json();
    EXPECT_EQ(env["data"]["published"], row.published) << label;
    EXPECT_EQ(env["data"]["visibility"], nullptr);
    const std::string msg = hint(env, "DISCOVER_TAB")["message"];
    EXPECT_EQ(msg.substr(msg.size() - row.discover.size()), row.discover) << label;
    // The ownership hint needs a known owner and no --org.
    const bool owner_known = row.published.get<std::string>().find('/') != std::string::npos;
    EXPECT_EQ(!hint(env, "OWNERSHIP_CONTEXT").is_null(), owner_known && row.args.empty()) << label;
  });
}

TEST_F(Publish, SkillPackagesAndTheSkillLayoutHint) {
  // The client's own layout hint replaces the registry's when skills ship.
  json answer = accepted();
  answer["hints"] = json::array({{{"level", "info"}, {"code", "SKILL_LAYOUT"}, {"message", "from the server"}}});
  reg.on("POST", "/api/packages/tool/publish", Reply::json_body(200, answer));
  sb.write_file("dev-skills/debug/SKILL.md", "---\nname: debug\ndescription: Debug it.\n---\n");
  RunResult r = publish();
  ASSERT_EQ(r.status, 0) << r.err;
  json env = r.out_json();
  Lines c = codes(env);
  EXPECT_EQ(std::count(c.begin(), c.end(), "SKILL_LAYOUT"), 1);
  json layout = hint(env, "SKILL_LAYOUT");
  EXPECT_EQ(layout["data"], json::parse(R"({"user":1,"dev":1,"publish":0})"));
  EXPECT_EQ(layout["cmd"], "varu-wiki repo push acme/tool --files dev-skills -m \"add dev/publish skills\"");
  EXPECT_EQ(uploaded_members(reg.requests().back()).size(), 7u) << "dev-skills never ship";

  // A skill package, first published: where app skills belong.
  json skill = manifest;
  skill["type"] = "skill";
  skill["tags"] = json::array({"skill"});
  rewrite(skill);
  r = publish();
  ASSERT_EQ(r.status, 0) << r.err;
  json h = hint(r.out_json(), "APP_SKILL_LOCATION");
  ASSERT_FALSE(h.is_null()) << r.out;
  EXPECT_EQ(h["message"].get<std::string>().rfind("published a STANDALONE skill package. If 'tool' is a skill FOR", 0), 0u);
  EXPECT_TRUE(hint(r.out_json(), "DECLARE_DEPS").is_null());
}

// ---- verify ----

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_registry(reg.url());
    archive = testsupport::pkgfix::make_tarball({TarEntry::file("package.json", R"({"slug":"tool"})")});
    integrity = testsupport::pkgfix::integrity_of(archive);
    reg.on("GET", "/api/signing-key", Reply::json_body(200, key.answer()));
    reg.on("GET", "/api/packages/acme/tool/1.4.0/tarball", Reply::bytes(200, archive));
    serve_manifest(good());
  }
  json good() const {
    return {{"name", "acme/tool"},
            {"version", "1.4.0"},
            {"integrity", integrity},
            {"signature", key.sign("acme", "tool", "1.4.0", integrity)},
            {"signing_key_id", key.key_id()}};
  }
  void serve_manifest(const json& m, const std::string& path = "/api/packages/acme/tool/manifest") {
    reg.on("GET", path, Reply::json_body(200, m));
  }
  RunResult verify(const std::string& ref) {
    reg.clear_requests();
    return sb.run({"--json", "pkg", "verify", ref});
  }
  SigningKey key{"key-A", 11};
  std::string archive, integrity;
  FakeRegistry reg;
  Sandbox sb;
};

TEST_F(Verify, AVersionWhoseDigestAndSignatureMatchIsVerified) {
  RunResult r = verify("acme/tool");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(request_lines(reg), (Lines{"GET /api/signing-key", "GET /api/packages/acme/tool/manifest",
                                       "GET /api/packages/acme/tool/1.4.0/tarball?platform=linux"}));
  json env = r.out_json();
  EXPECT_EQ(env["status"], "ok");
  json want = json::object();
  want["package"] = "acme/tool";
  want["version"] = "1.4.0";
  want["integrity"] = {{"expected", integrity}, {"computed", integrity}, {"ok", true}};
  want["signature"] = {{"present", true}, {"ok", true}, {"signing_key_id", "key-A"}};
  want["verified"] = true;
  EXPECT_EQ(env["data"], want);
  EXPECT_FALSE(env.contains("hints"));
  // The key is pinned on first use.
  EXPECT_NE(sb.read_file(sb.prefix() / ".cache/registry-keys.json").find(key.public_key_b64()), std::string::npos);

  // A tag asks for its manifest; the archive is that manifest's version.
  serve_manifest(good(), "/api/packages/acme/tool/beta/manifest");
  r = verify("acme/tool@beta");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(request_lines(reg), (Lines{"GET /api/signing-key", "GET /api/packages/acme/tool/beta/manifest",
                                       "GET /api/packages/acme/tool/1.4.0/tarball?platform=linux"}));

  // The signing-key endpoint failing later: the pinned key serves.
  reg.on("GET", "/api/signing-key", Reply::json_body(500, {{"error", "down"}}));
  r = verify("acme/tool");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["verified"], true);
}

TEST_F(Verify, EachFailedCheckIsReportedAndExitsOne) {
  SigningKey other{"key-B", 12};
  std::string upper = integrity.substr(7);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper = "sha256-" + upper;
  const std::string other_signature = other.sign("acme", "tool", "1.4.0", integrity);
  struct Row {
    std::string name;
    json manifest;            // fields replaced in good(); null removes
    std::optional<std::string> served;  // archive bytes instead of the real one
    Lines codes;
    json signature;           // the "signature" object of the report
    bool integrity_ok;
  };
  const std::vector<Row> rows = {
      {"tampered archive", json::object(), std::string("tampered"), {"INTEGRITY_MISMATCH"},
       {{"present", true}, {"ok", true}, {"signing_key_id", "key-A"}}, false},
      {"upper-case digest", {{"integrity", upper}}, std::nullopt, {"INTEGRITY_MISMATCH", "SIGNATURE_INVALID"},
       {{"present", true}, {"ok", false}, {"signing_key_id", "key-A"}}, false},
      {"no integrity", {{"integrity", nullptr}}, std::nullopt, {"INTEGRITY_MISMATCH", "SIGNATURE_INVALID"},
       {{"present", true}, {"ok", false}, {"signing_key_id", "key-A"}}, false},
      {"unsigned", {{"signature", nullptr}, {"signing_key_id", nullptr}}, std::nullopt, {"UNSIGNED"},
       {{"present", false}, {"ok", false}, {"signing_key_id", nullptr}}, true},
      {"signed by another key", {{"signature", other_signature}}, std::nullopt, {"SIGNATURE_INVALID"},
       {{"present", true}, {"ok", false}, {"signing_key_id", "key-A"}}, true},
      {"another key id", {{"signing_key_id", "key-Z"}}, std::nullopt, {},
       {{"present", true}, {"ok", true}, {"signing_key_id", "key-Z"}}, true},
  };
  for (const Row& row : rows) {
    json m = good();
    for (auto it = row.manifest.begin(); it != row.manifest.end(); ++it) {
      if (it.value().is_null()) {
        m.erase(it.key());
      } else {
        m[it.key()] = it.value();
      }
    }
    serve_manifest(m);
    reg.on("GET", "/api/packages/acme/tool/1.4.0/tarball", Reply::bytes(200, row.served.value_or(archive)));
    RunResult r = verify("acme/tool");
    ASSERT_EQ(r.status, 1) << row.name << r.out;
    EXPECT_TRUE(r.out.empty()) << row.name;
    json env = r.err_json();
    EXPECT_EQ(env["status"], "error") << row.name;
    EXPECT_EQ(codes(env), row.codes) << row.name;
    EXPECT_EQ(env["data"]["signature"], row.signature) << row.name;
    EXPECT_EQ(env["data"]["integrity"]["ok"], row.integrity_ok) << row.name;
    EXPECT_EQ(env["data"]["integrity"]["computed"], testsupport::pkgfix::integrity_of(row.served.value_or(archive)));
    EXPECT_EQ(env["data"]["verified"], false) << row.name;
  }
  // A registry that now hands out another key stops before the manifest.
  reg.on("GET", "/api/signing-key", Reply::json_body(200, other.answer()));
  RunResult r = verify("acme/tool");
  ASSERT_EQ(r.status, 1);
  const std::string err = r.err_json()["data"]["error"];
  EXPECT_EQ(err.rfind("registry signing key for " + reg.url() + " changed (pinned key-A, now key-B)", 0), 0u) << err;
  EXPECT_EQ(request_lines(reg), (Lines{"GET /api/signing-key"}));
}

TEST_F(Verify, TheOwnerComesFromTheReferenceElseTheManifest) {
  reg.on("GET", "/api/packages/tool/1.4.0/tarball", Reply::bytes(200, archive));
  json m = good();
  m.erase("name");
  m["owner"] = "acme";
  serve_manifest(m, "/api/packages/tool/1.4.0/manifest");
  RunResult r = verify("tool@1.4.0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["package"], "acme/tool");
  EXPECT_EQ(request_lines(reg).back(), "GET /api/packages/tool/1.4.0/tarball?platform=linux");

  m.erase("owner");
  m["name"] = "tool";
  m.erase("version");
  serve_manifest(m, "/api/packages/tool/1.4.0/manifest");
  r = verify("tool@1.4.0");
  ASSERT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["data"]["package"], "/tool");
  EXPECT_EQ(env["data"]["version"], "1.4.0");
  EXPECT_EQ(env["data"]["integrity"]["ok"], true);
  EXPECT_EQ(env["data"]["signature"]["ok"], false);
  EXPECT_EQ(codes(env), (Lines{"OWNER_UNKNOWN", "SIGNATURE_INVALID"}));
  EXPECT_EQ(hint(env, "OWNER_UNKNOWN"), json::parse(R"({"level":"warn","code":"OWNER_UNKNOWN",
    "message":"could not determine the owner; pass an owner-qualified ref","cmd":"varu-wiki pkg verify <owner>/tool@1.4.0"})"));
}

TEST_F(Verify, DownloadAndManifestFailures) {
  for (int status : {404, 500}) {
    reg.on("GET", "/api/packages/acme/tool/1.4.0/tarball", Reply::json_body(status, {{"error", "no"}}));
    RunResult r = verify("acme/tool");
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["data"]["error"],
              "tarball download for acme/tool@1.4.0 (platform linux) returned HTTP " + std::to_string(status) +
                  (status == 404 ? " (a platform-specific package may not publish a tarball for this platform)" : ""));
  }
  reg.on("GET", "/api/packages/acme/tool/manifest", Reply::json_body(404, {{"error", "no such package"}}));
  RunResult r = verify("acme/tool");
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"], json::parse(R"({"http_status":404,"response":{"error":"no such package"}})"));
  EXPECT_EQ(request_lines(reg).size(), 2u);
}

}  // namespace
