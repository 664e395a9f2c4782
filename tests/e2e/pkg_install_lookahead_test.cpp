// `pkg install` of many packages at once: the installer downloads and
// unpacks the packages after the one it is placing, so these runs have slow
// install scripts that let it get well ahead, and check that nothing of that
// shows: messages, scripts and records in install order, the right files in
// every module directory, and a failed run that leaves nothing of the
// packages it never reached.

#include <chrono>
#include <map>

#include "e2e/pkg_e2e.hpp"
#include "support/concurrent.hpp"

using namespace pkge2e;

namespace {

struct LookAhead : PkgEnv {
  // The resolver answers exactly these (name, version) pairs, in this order.
  void answer(const std::vector<std::pair<std::string, std::string>>& picks) {
    json resolved = json::array();
    for (const auto& [name, version] : picks) resolved.push_back(reg.get(name, version).entry(key.key_id()));
    server.on("POST", "/api/packages/resolve", testsupport::Reply::json_body(200, {{"resolved", resolved}}));
  }

  // A `tar` first on PATH that names the archive it unpacks on standard
  // error, then does the real work.
  void use_talking_tar() {
    fs::create_directories(sb.root() / "stubs");
    std::ofstream(sb.root() / "stubs" / "tar") << "#!/bin/sh\necho \"tar unpacks ${2##*/}\" >&2\nexec /usr/bin/tar \"$@\"\n";
    fs::permissions(sb.root() / "stubs" / "tar", fs::perms::owner_all);
    sb.env["PATH"] = (sb.root() / "stubs").string() + ":/usr/bin:/bin";
  }

  // acme/first, whose install script runs `script`, then `later` plain
  // packages later/l0, later/l1, ...; served and resolved in that order.
  std::vector<std::pair<std::string, std::string>> first_then(const std::string& script, std::size_t later) {
    PackageDef first = with_files("acme", "first", "1.0.0", {TarEntry::file("install.sh", script)});
    first.scripts = json{{"install", "install.sh"}};
    reg.add(first);
    std::vector<std::pair<std::string, std::string>> picks = {{"acme/first", "1.0.0"}};
    for (std::size_t i = 0; i < later; ++i) {
      reg.add(with_files("later", "l" + std::to_string(i), "1.0.0", {}));
      picks.push_back({"later/l" + std::to_string(i), "1.0.0"});
    }
    reg.serve();
    answer(picks);
    return picks;
  }

  std::vector<std::string> tarball_gets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.path.rfind("/tarballs/", 0) == 0) out.push_back(r.path);
    return out;
  }
};

std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& marks) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    for (const auto& m : marks)
      if (line.find(m) != std::string::npos) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST_F(LookAhead, ManyPackagesKeepTheirOrderTheirFilesAndTheirMessages) {
  use_talking_tar();
  std::vector<std::pair<std::string, std::string>> picks;
  std::vector<std::string> expected_lines;
  for (int i = 0; i < 12; ++i) {
    const std::string slug = "p" + std::to_string(i);
    // Every third package waits in its script, long enough for the
    // installer to fetch and unpack the ones after it.
    const std::string script = std::string(i % 3 == 0 ? "sleep 0.2\n" : "") + "echo \"script of " + slug +
                               "\" >&2\necho " + slug + " >> \"$HOME/script-log\"\n";
    // Two owners, so that staging happens in two directories at once.
    const std::string owner = i % 2 ? "odd" : "even";
    PackageDef d = with_files(owner, slug, "1.0.0", {TarEntry::file("install.sh", script),
                                                     TarEntry::file("data/own.txt", owner + "/" + slug + "\n")});
    d.scripts = json{{"install", "install.sh"}};
    reg.add(d);
    picks.push_back({owner + "/" + slug, "1.0.0"});
    expected_lines.push_back("tar unpacks " + owner + "__" + slug + "-1.0.0.tgz");
    expected_lines.push_back("script of " + slug);
  }
  reg.serve();
  answer(picks);

  auto r = pkg_json({"install", "even/p0"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(lines_with(r.err, {"tar unpacks", "script of"}), expected_lines);

  std::string log;
  std::vector<std::string> keys;
  std::vector<std::string> wanted_gets;
  for (const auto& [name, version] : picks) {
    const std::string owner = name.substr(0, name.find('/')), slug = name.substr(name.find('/') + 1);
    log += slug + "\n";
    keys.push_back(name);
    wanted_gets.push_back(reg.get(name, version).tarball_path);
    EXPECT_EQ(slurp(module(owner, slug) / "data" / "own.txt"), name + "\n");
  }
  EXPECT_EQ(slurp(sb.home() / "script-log"), log);
  EXPECT_EQ(keys_of(installed()), keys);
  EXPECT_EQ(lockfile()["order"], json(keys));
  // One request per package, in install order.
  EXPECT_EQ(tarball_gets(), wanted_gets);
  for (const char* owner : {"even", "odd"})
    for (const auto& name : names_in(sb.prefix() / owner))
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << owner << "/" << name;
}

TEST_F(LookAhead, AFailedRunLeavesNothingOfThePackagesItNeverReached) {
  const auto picks = first_then("sleep 0.3\nexit 4\n", 6);

  auto r = pkg_json({"install", "acme/first"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(std::string(r.err_json()["data"]["error"]).rfind("script exited with exit status: 4: ", 0), 0u);
  EXPECT_FALSE(fs::exists(sb.prefix() / ".installed.json"));
  // Neither the directory made for them, nor their cache files, nor staging.
  EXPECT_FALSE(fs::exists(sb.prefix() / "later"));
  std::vector<std::string> cached;
  for (const auto& name : names_in(sb.prefix() / ".cache"))
    if (fs::path(name).extension() == ".tgz") cached.push_back(name);
  EXPECT_EQ(cached, (std::vector<std::string>{"acme__first-1.0.0.tgz"}));
  EXPECT_EQ(names_in(sb.prefix() / "acme"), std::vector<std::string>{});
  // Whatever was fetched ahead was fetched in install order.
  const std::vector<std::string> gets = tarball_gets();
  ASSERT_FALSE(gets.empty());
  for (std::size_t i = 0; i < gets.size(); ++i)
    EXPECT_EQ(gets[i], reg.get(picks[i].first, picks[i].second).tarball_path);
}

// A package that fails before it is unpacked (its download, or the entry
// itself) stops the fetching ahead: when it ends the run, nothing after it
// was asked for. A skipped one lets the fetching go on.
TEST_F(LookAhead, APackageFailingBeforeItsUnpackingStopsTheFetchingAheadUnlessItIsSkipped) {
  struct Case {
    std::string tag;
    bool optional;
    std::function<void(Package&)> spoil;
    std::vector<std::string> fetched;  // slugs, in order
  };
  const auto fails_download = [](Package& p) { p.download_status = 500; };
  const std::vector<Case> cases = {
      {"required", false, fails_download, {"a", "b"}},
      {"optional", true, fails_download, {"a", "b", "c", "d", "e"}},
      {"no-tarball", false, [](Package& p) { p.entry_overrides["tarball"] = ""; }, {"a"}},
  };
  for (const auto& c : cases) {
    for (const char* n : {"a", "b", "c", "d", "e"}) {
      PackageDef d = with_files(c.tag, n, "1.0.0", {});
      d.optional = std::string(n) == "b" && c.optional;
      Package& p = reg.add(d);
      if (std::string(n) == "b") c.spoil(p);
    }
  }
  reg.serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string o = c.tag;
    answer({{o + "/a", "1.0.0"}, {o + "/b", "1.0.0"}, {o + "/c", "1.0.0"}, {o + "/d", "1.0.0"}, {o + "/e", "1.0.0"}});
    server.clear_requests();
    auto r = pkg({"install", o + "/a"});
    std::vector<std::string> wanted;
    for (const auto& n : c.fetched) wanted.push_back("/tarballs/" + o + "/" + n + "-1.0.0.tgz");
    EXPECT_EQ(tarball_gets(), wanted);
    if (c.optional) {
      ASSERT_TRUE(exited(r, 0));
      EXPECT_NE(r.err.find("skip optional " + o + "/b: download failed for " + o + "/b@1.0.0: HTTP 500\n"),
                std::string::npos);
      for (const char* n : {"a", "c", "d", "e"}) EXPECT_TRUE(fs::exists(module(o, n) / "README.md")) << n;
    } else {
      ASSERT_TRUE(exited(r, 1));
      EXPECT_EQ(names_in(sb.prefix() / o), std::vector<std::string>{});
    }
  }
}

// Owner "a__b" with slug "c" and owner "a" with slug "b__c" have one cache
// file name. The second is fetched only once the first is in place, so each
// is unpacked from its own bytes, even by a `tar` slow to start.
TEST_F(LookAhead, PackagesWhoseCacheFilesShareANameAreEachUnpackedFromTheirOwnBytes) {
  fs::create_directories(sb.root() / "stubs");
  // Slow to unpack; asked for its version, it answers at once.
  std::ofstream(sb.root() / "stubs" / "tar")
      << "#!/bin/sh\n[ \"$1\" = --version ] || sleep 0.3\nexec /usr/bin/tar \"$@\"\n";
  fs::permissions(sb.root() / "stubs" / "tar", fs::perms::owner_all);
  sb.env["PATH"] = (sb.root() / "stubs").string() + ":/usr/bin:/bin";
  reg.add(with_files("a__b", "c", "1.0.0", {TarEntry::file("own.txt", "a__b/c\n")}));
  reg.add(with_files("a", "b__c", "1.0.0", {TarEntry::file("own.txt", "a/b__c\n")}));
  reg.serve();
  answer({{"a__b/c", "1.0.0"}, {"a/b__c", "1.0.0"}});

  auto r = pkg_json({"install", "a__b/c"});
  ASSERT_TRUE(exited(r, 0));
  EXPECT_EQ(slurp(module("a__b", "c") / "own.txt"), "a__b/c\n");
  EXPECT_EQ(slurp(module("a", "b__c") / "own.txt"), "a/b__c\n");
}

// A package that fails its checks is caught after later ones may have been
// fetched: the run ends and leaves none of their files, cached or unpacked.
TEST_F(LookAhead, APackageFailingItsChecksEndsTheRunAndLeavesNothingOfTheOnesAfterIt) {
  std::vector<std::pair<std::string, std::string>> picks;
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
    Package& p = reg.add(with_files("acme", n, "1.0.0", {}));
    if (std::string(n) == "b") p.entry_overrides["signature"] = reg.get("acme/a", "1.0.0").signature;
    picks.push_back({std::string("acme/") + n, "1.0.0"});
  }
  reg.serve();
  answer(picks);

  auto r = pkg_json({"install", "acme/a"});
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(std::string(r.err_json()["data"]["error"]),
            "signature verification FAILED for acme/b@1.0.0: refusing to install");
  EXPECT_FALSE(fs::exists(sb.prefix() / ".installed.json"));
  EXPECT_EQ(names_in(sb.prefix() / "acme"), std::vector<std::string>{});
  // Nor a temporary file of a download.
  EXPECT_EQ(names_in(sb.prefix() / ".cache"), (std::vector<std::string>{"acme__a-1.0.0.tgz", "registry-keys.json"}));
}

// An entry the run refuses before downloading it (its names, or its module
// directory against the records) is the last one the registry hears of: the
// look-ahead requests nothing for it or after it, so install and ci send
// exactly the requests of a sequential run, however long the package before
// it keeps the run busy.
TEST_F(LookAhead, AnEntryRefusedBeforeItsDownloadIsTheLastOneRequestedByInstallAndCi) {
  struct Case {
    std::string tag;  // the packages' owner
    std::function<void(json& entry)> spoil;
    bool installed_elsewhere;  // a record elsewhere has the third one's module directory
    std::string why;
  };
  const std::vector<Case> cases = {
      {"dot", [](json& e) { e["slug"] = ".x"; }, false, "slug '.x' begins with '.'"},
      {"slash", [](json& e) { e["slug"] = "x/y"; }, false, "slug 'x/y' contains '/'"},
      {"taken", [](json&) {}, true, "is that of the installed package elsewhere"},
      // Its directory <prefix>/holds is the owner directory of the first two.
      {"holds",
       [](json& e) {
         e.erase("owner");
         e["slug"] = "holds";
       },
       false, "holds the installed package holds/a"},
  };
  for (const auto& c : cases)
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
      PackageDef d = with_files(c.tag, n, "1.0.0", {TarEntry::file("install.sh", "sleep 0.3\n")});
      // The second one keeps the run busy while the look-ahead could run on.
      if (std::string(n) == "b") d.scripts = json{{"install", "install.sh"}};
      reg.add(d);
    }
  reg.serve();

  std::map<std::string, json> entries_of;
  for (const auto& c : cases) {
    json entries = json::array();
    for (const char* n : {"a", "b", "c", "d", "e", "f"})
      entries.push_back(reg.get(c.tag + "/" + n, "1.0.0").entry(key.key_id()));
    c.spoil(entries[2]);
    entries_of[c.tag] = entries;
  }
  // The resolver answers each case's entries, told apart by the owner of the
  // package asked for: the cases run side by side, each in a sandbox of its
  // own, and each reads the requests for its own owner's tarballs.
  server.on("POST", "/api/packages/resolve",
            testsupport::Handler([entries_of](const testsupport::RecordedRequest& r) {
              const json asked = r.json_body()["packages"];
              const std::string name = asked.begin().key();
              return testsupport::Reply::json_body(200, {{"resolved", entries_of.at(name.substr(0, name.find('/')))}});
            }));
  testsupport::for_each_concurrently(cases.size(), [&](std::size_t i) {
    const Case& c = cases[i];
    const json& entries = entries_of.at(c.tag);
    testsupport::Sandbox own;
    own.use_registry(server.url());
    for (const std::string verb : {"install", "ci"}) {
      SCOPED_TRACE(c.tag + " " + verb);
      fs::remove_all(own.prefix());
      fs::create_directories(own.prefix());
      if (c.installed_elsewhere)
        std::ofstream(own.prefix() / ".installed.json")
            << json{{"elsewhere", {{"owner", c.tag}, {"slug", "c"}, {"version", "0.1.0"}}}}.dump();
      if (verb == "ci") std::ofstream(own.prefix() / ".lock.json") << json{{"resolved", entries}}.dump();
      const std::size_t asked_before = server.requests().size();

      auto r = verb == "ci" ? own.run({"--json", "pkg", "ci"}) : own.run({"--json", "pkg", "install", c.tag + "/a"});
      ASSERT_TRUE(exited(r, 1));
      const std::string error = r.err_json()["data"]["error"];
      EXPECT_EQ(error.rfind("refusing to install " + c.tag + "/c@1.0.0: ", 0), 0u) << error;
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
      std::vector<std::string> gets;
      const auto asked = server.requests();
      for (std::size_t k = asked_before; k < asked.size(); ++k)
        if (asked[k].method == "GET" && asked[k].path.rfind("/tarballs/" + c.tag + "/", 0) == 0)
          gets.push_back(asked[k].path);
      EXPECT_EQ(gets, (std::vector<std::string>{"/tarballs/" + c.tag + "/a-1.0.0.tgz",
                                                "/tarballs/" + c.tag + "/b-1.0.0.tgz"}));
      EXPECT_EQ(names_in(own.prefix() / c.tag), std::vector<std::string>{});
    }
  });
}

// Only a package that fails after its download can find later ones already
// requested: no more of them than keep the unpackers busy, two a core, and
// the package the run waits for is checked before any larger one. 40 small
// packages, pinned to two cores (or one, where only one may be used), for
// `pkg install` and for `ci` from the same entries.
struct LookAheadBound : LookAhead {
  // The programs this thread starts run on the first two cores it may use.
  struct TwoCores {
    cpu_set_t before;
    std::size_t count = 0;
    TwoCores() {
      CPU_ZERO(&before);
      ::sched_getaffinity(0, sizeof before, &before);
      cpu_set_t two;
      CPU_ZERO(&two);
      for (int cpu = 0; cpu < CPU_SETSIZE && count < 2; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
          CPU_SET(cpu, &two);
          ++count;
        }
      ::sched_setaffinity(0, sizeof two, &two);
    }
    ~TwoCores() { ::sched_setaffinity(0, sizeof before, &before); }
  };

  // many/p00 to many/p39, each holding 16 KiB that gzip cannot make smaller,
  // the third (p02) as `third` makes it instead; resolved in that order.
  json forty(const std::function<PackageDef(PackageDef)>& third) {
    json entries = json::array();
    std::uint32_t seed = 1;
    for (int i = 0; i < 40; ++i) {
      const std::string slug = std::string(i < 10 ? "p0" : "p") + std::to_string(i);
      std::string blob(16 << 10, '\0');
      for (auto& c : blob) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
      PackageDef d = with_files("many", slug, "1.0.0", {TarEntry::file("blob", blob)});
      if (i == 2) d = third(with_files("many", slug, "1.0.0", {}));
      reg.add(d);
    }
    reg.serve();
    for (int i = 0; i < 40; ++i)
      entries.push_back(reg.get(std::string("many/p") + (i < 10 ? "0" : "") + std::to_string(i), "1.0.0").entry(key.key_id()));
    server.on("POST", "/api/packages/resolve", testsupport::Reply::json_body(200, {{"resolved", entries}}));
    return entries;
  }

  // `pkg install` and `ci` (from the same entries) each end on the third
  // package with an error beginning `error`, having requested the packages
  // before it, it, and at most two a core after it, in install order, and
  // leaving nothing of them.
  void expect_ends_on_the_third(const json& entries, const std::string& error) {
    const TwoCores pinned;
    for (const std::string verb : {"install", "ci"}) {
      SCOPED_TRACE(verb);
      fs::remove_all(sb.prefix());
      fs::create_directories(sb.prefix());
      if (verb == "ci") std::ofstream(sb.prefix() / ".lock.json") << json{{"resolved", entries}}.dump();
      server.clear_requests();
      auto r = verb == "ci" ? pkg_json({"ci"}) : pkg_json({"install", "many/p00"});
      ASSERT_TRUE(exited(r, 1));
      EXPECT_EQ(std::string(r.err_json()["data"]["error"]).rfind(error, 0), 0u) << r.err;
      const std::vector<std::string> gets = tarball_gets();
      EXPECT_GE(gets.size(), 3u);
      EXPECT_LE(gets.size(), 3 + 2 * pinned.count);
      for (std::size_t i = 0; i < gets.size(); ++i) EXPECT_EQ(gets[i], entries[i]["tarball"]);
      EXPECT_EQ(names_in(sb.prefix() / "many"), std::vector<std::string>{});
    }
  }
};

// The third one's script fails once the look-ahead has staged all it may
// request past it.
TEST_F(LookAheadBound, ARunEndingOnAFailingScriptRequestedAtMostTwoACorePastIt) {
  const TwoCores cores;
  const std::string staged = "ls -d '" + (sb.prefix() / "many").string() + "'/*.tmp-* 2>/dev/null | wc -l";
  const std::string script = "for i in $(seq 1200); do\n  [ \"$(" + staged + ")\" -ge " +
                             std::to_string(2 * cores.count) + " ] && break\n  sleep 0.05\ndone\nexit 4\n";
  const json entries = forty([&](PackageDef d) {
    d.files.push_back(TarEntry::file("install.sh", script));
    d.scripts = json{{"install", "install.sh"}};
    return d;
  });
  expect_ends_on_the_third(entries, "script exited with exit status: 4: ");
}

// The third one, the smallest, is an unsafe archive: checked once the run
// waits for it, before the larger ones after it, it ends the run.
TEST_F(LookAheadBound, ARunEndingOnAnUnsafeArchiveRequestedAtMostTwoACorePastIt) {
  const json entries = forty([](PackageDef d) {
    d.files = {TarEntry::file("../escape", "x")};
    return d;
  });
  for (int round = 0; round < 4; ++round) expect_ends_on_the_third(entries, "refusing to install unsafe tarball");
}

// A failed run is taken back at once, even while a package after it is being
// fetched ahead from a registry that sends nothing: the look-ahead cuts that
// transfer instead of waiting for it to stall out.
TEST_F(LookAhead, AFailedRunDoesNotWaitForADownloadAheadThatStalls) {
  const fs::path requested = sb.home() / "l0-requested";
  // The script fails only once later/l0 has been asked for.
  first_then("for i in $(seq 400); do [ -e \"$HOME/l0-requested\" ] && break; sleep 0.05; done\nexit 4\n", 1);
  const Package& later = reg.get("later/l0", "1.0.0");
  // Far longer than the test waits.
  server.on("GET", later.tarball_path, [requested, later](const testsupport::RecordedRequest&) {
    std::ofstream(requested) << "asked\n";
    return testsupport::Reply::bytes(200, later.tarball).after_ms(600'000);
  });

  sb.timeout_seconds = 90;
  const auto start = std::chrono::steady_clock::now();
  auto r = pkg_json({"install", "acme/first"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(exited(r, 1));
  EXPECT_EQ(std::string(r.err_json()["data"]["error"]).rfind("script exited with exit status: 4: ", 0), 0u);
  ASSERT_TRUE(fs::exists(requested));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(sb.prefix() / "later"));
  EXPECT_FALSE(fs::exists(sb.prefix() / ".installed.json"));
}
