// The installer when a run is cut short, or a package fails part-way: a
// killed run's re-run ends where an uninterrupted one would, and the next
// locked run removes what it was staging; a signal rolls a run back, ends
// its children and leaves no partial download; an update goes on past what
// it can skip; a name from the resolver never reaches another package or
// the prefix's own files; a script inherits nothing but the standard
// streams.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "e2e/pkg_e2e.hpp"
#include "support/concurrent.hpp"
#include "support/page_tree.hpp"

using namespace pkge2e;
using testsupport::Reply;
using testsupport::snapshot;

namespace {

bool any_name_starts_with(const fs::path& dir, const std::string& start) {
  for (const auto& n : names_in(dir))
    if (n.rfind(start, 0) == 0) return true;
  return false;
}

// Whether the records in `prefix` are saved without `key` (an uninstall is
// past its save).
bool no_longer_recorded(const fs::path& prefix, const std::string& key) {
  std::error_code ec;
  if (!fs::exists(prefix / ".installed.json", ec)) return false;
  try {
    return !read_json(prefix / ".installed.json").contains(key);
  } catch (...) {
    return false;
  }
}

// Kills `pkg uninstall acme/big` in `box` once `when` holds, and says
// whether the run died with work left, its journal still on disk. The
// moments these tests wait for last while 1500 files are removed; on a
// loaded machine the run may be past them, or done and on its way out,
// before the signal lands.
bool killed_with_work_left(const testsupport::Sandbox& box, const std::function<bool()>& when) {
  const testsupport::RunResult killed = box.run_until({"pkg", "uninstall", "acme/big"}, when, SIGKILL);
  std::error_code ec;
  return killed.status == 128 + 9 && fs::exists(box.prefix() / ".install-journal.json", ec);
}

// What the prefix holds after an uninterrupted run, besides module
// directories: nothing of a run in progress.
const std::vector<std::string> kPrefixOwnEntries = {".cache", ".install.lock", ".installed.json", ".lock.json"};

}  // namespace

TEST_F(PkgEnv, AnInterruptedUninstallIsFinishedByItsReRun) {
  std::vector<TarEntry> files = {TarEntry::file("skills/big-skill/SKILL.md", "skill"),
                                 TarEntry::file("uninstall.sh", "echo ran >> \"$HOME/uninstall-log\"\n")};
  // Enough files that removing the directory takes a while.
  for (int i = 0; i < 1500; ++i) files.push_back(TarEntry::file("data/f" + std::to_string(i), "x"));
  PackageDef big = component("acme", "big", "1.0.0", files);
  reg.add(big);
  reg.add(with_files("acme", "other", "1.0.0", {}));
  reg.serve();

  struct Moment {
    std::string what;
    std::function<bool(const testsupport::Sandbox&)> when;
    std::string again;  // how the re-run names the package
  };
  const std::vector<Moment> moments = {
      {"once the directory is moved aside",
       [](const testsupport::Sandbox& in) { return any_name_starts_with(in.prefix() / "acme", "big.tmp-rm-"); },
       "acme/big"},
      {"once the records no longer name it",
       [](const testsupport::Sandbox& in) { return no_longer_recorded(in.prefix(), "acme/big"); }, "big"},
  };
  // Installed once; each moment has a copy of its own, and the two go side
  // by side.
  ASSERT_TRUE(exited(pkg({"install", "acme/big", "acme/other"}), 0));
  const json lock_with = lockfile();
  ASSERT_TRUE(lock_with["packages"].contains("acme/big"));
  ASSERT_TRUE(fs::exists(skills() / "big-skill"));
  testsupport::for_each_concurrently(moments.size(), [&](std::size_t i) {
    const Moment& m = moments[i];
    SCOPED_TRACE(m.what);
    // A run that got past the moment is tried again from a fresh copy.
    std::unique_ptr<testsupport::Sandbox> box;
    bool caught = false;
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
      box = std::make_unique<testsupport::Sandbox>();
      box->copy_from(sb);
      caught = killed_with_work_left(*box, [&] { return m.when(*box); });
    }
    ASSERT_TRUE(caught) << "every run finished before the signal reached it";
    testsupport::Sandbox& own = *box;
    const fs::path prefix = own.prefix();
    const auto read = [&](const char* name) { return read_json(prefix / name); };
    const auto run_json = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--json", "pkg"});
      return own.run(args);
    };
    const fs::path own_skills = own.home() / ".claude" / "skills";


    auto again = run_json({"uninstall", m.again});
    ASSERT_TRUE(exited(again, 0));
    EXPECT_EQ(again.out_json()["data"], json::parse(R"({"removed":["acme/big"]})"));
    EXPECT_EQ(keys_of(read(".installed.json")), (std::vector<std::string>{"acme/other"}));
    EXPECT_EQ(names_in(prefix / "acme"), (std::vector<std::string>{"other"}));
    EXPECT_FALSE(fs::exists(own_skills / "big-skill"));
    EXPECT_EQ(read(".lock.json")["order"], json::parse(R"(["acme/other"])"));
    EXPECT_FALSE(read(".lock.json")["packages"].contains("acme/big"));
    std::vector<std::string> top = names_in(prefix);
    top.erase(std::remove(top.begin(), top.end(), "acme"), top.end());
    EXPECT_EQ(top, kPrefixOwnEntries);

    // Finished: a third run finds nothing to remove.
    auto third = run_json({"uninstall", "acme/big"});
    ASSERT_TRUE(exited(third, 1));
    EXPECT_EQ(third.err_json()["data"]["error"], "acme/big is not installed");
  });
}

// An uninstall killed once its records are saved, before its deletions are
// done: the user fills the skill folder it was removing, and the next
// locked run leaves the folder as the user left it.
TEST_F(PkgEnv, AnInterruptedUninstallLeavesASkillFolderTheUserFilledSince) {
  std::vector<TarEntry> files = {TarEntry::file("skills/big-skill/SKILL.md", "skill")};
  // Enough files that removing the module directory, which goes after the
  // skill folder, takes a while. They are not in the skill folder, whose
  // every file each run reads whole.
  for (int i = 0; i < 1500; ++i) files.push_back(TarEntry::file("data/f" + std::to_string(i), "x"));
  PackageDef big = component("acme", "big", "1.0.0", files);
  reg.add(big);
  reg.serve();
  // A run that got past its moment is tried again on a fresh install.
  bool caught = false;
  for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
    ASSERT_TRUE(exited(pkg({"install", "acme/big"}), 0));
    caught = killed_with_work_left(sb, [&] { return no_longer_recorded(sb.prefix(), "acme/big"); });
  }
  ASSERT_TRUE(caught) << "every run finished before the signal reached it";
  // Whether or not the killed run got to the folder: it holds the package's
  // file, as delivered, and one of the user's.
  fs::create_directories(skills() / "big-skill");
  std::ofstream(skills() / "big-skill" / "SKILL.md", std::ios::trunc) << "skill";
  std::ofstream(skills() / "big-skill" / "mine.md") << "the user's notes";
  const auto folder_before = snapshot(skills() / "big-skill");

  EXPECT_TRUE(exited(pkg({"uninstall", "nothing-here"}), 1));
  EXPECT_EQ(snapshot(skills() / "big-skill"), folder_before);
  EXPECT_EQ(names_in(sb.prefix() / "acme"), std::vector<std::string>{}) << "the set-aside copy went";
  EXPECT_FALSE(fs::exists(sb.prefix() / ".install-journal.json"));
}

TEST_F(PkgEnv, AReRunBringsTheLockfileInStepWithTheRecords) {
  reg.add(with_files("acme", "lib", "1.0.0", {}));
  reg.add(with_files("acme", "lib", "2.0.0", {}));
  reg.add(with_files("acme", "fresh", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/lib@1.0.0"}), 0));
  const std::string lock_before = slurp(sb.prefix() / ".lock.json");
  ASSERT_TRUE(exited(pkg({"install", "acme/lib@2.0.0", "acme/fresh"}), 0));
  const json lock_uninterrupted = lockfile();
  // What a run killed between its two saves leaves: the records are new,
  // the lockfile is the one from before.
  std::ofstream(sb.prefix() / ".lock.json", std::ios::trunc) << lock_before;

  auto again = pkg_json({"install", "acme/lib@2.0.0", "acme/fresh"});
  ASSERT_TRUE(exited(again, 0));
  EXPECT_TRUE(server.requests_to("GET", "/tarballs/acme/lib-2.0.0.tgz").size() == 1u) << "found current, not fetched";
  json lock = lockfile();
  lock.erase("generatedAt");
  json want = lock_uninterrupted;
  want.erase("generatedAt");
  EXPECT_EQ(lock, want);
}

// Every writer of those files holds the install lock: whoever wrote one
// before the lock was taken has ended, whatever process runs under its id
// now (here this test's own), as in a container where the installer is
// process 2 run after run.
TEST_F(PkgEnv, TemporaryFilesOfAKilledProcessAreSweptByTheNextLockedRun) {
  reg.add(with_files("acme", "tool", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/tool"}), 0));
  // A process id that no longer runs, and one that does (this test's).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(::getpid());
  const fs::path cache = sb.prefix() / ".cache";
  const std::vector<fs::path> swept = {sb.prefix() / ("..installed.json.varu-wiki-" + dead + "-a1B2c3"),
                                       sb.prefix() / ("..lock.json.varu-wiki-" + dead + "-zzzzzz"),
                                       cache / ("acme__tool-1.0.0.tgz.tmp-" + dead),
                                       cache / (".registry-keys.json.varu-wiki-" + dead + "-q9q9q9"),
                                       cache / (".acme__tool-1.0.0.tgz.varu-" + dead + "-k3k3k3k3"),
                                       sb.prefix() / ("..installed.json.varu-wiki-" + alive + "-a1B2c3"),
                                       cache / ("acme__tool-1.0.0.tgz.tmp-" + alive),
                                       cache / (".acme__tool-1.0.0.tgz.varu-" + alive + "-k3k3k3k3")};
  const std::vector<fs::path> kept = {cache / "notes.tmp-x", cache / ".notes.varu-x-k3k3k3k3"};
  for (const auto& p : swept) std::ofstream(p) << "partial";
  for (const auto& p : kept) std::ofstream(p) << "partial";

  ASSERT_TRUE(exited(pkg({"install", "acme/tool"}), 0));
  for (const auto& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(PkgEnv, AnUpdateGoesOnPastAPackageItCannotFetchOrSetUpButNeverPastATrustFailure) {
  for (const char* n : {"a", "b", "c"}) {
    reg.add(with_files("acme", n, "1.0.0", {}));
    reg.add(with_files("acme", n, "2.0.0", {}));
  }
  reg.serve();
  Package& b2 = reg.get("acme/b", "2.0.0");

  struct Case {
    std::string what;
    std::function<void()> spoil;
    bool goes_on;
    std::string message;  // the start of the SCRIPT_FAILED hint's or the error's text
  };
  const std::vector<Case> cases = {
      {"tarball answers 404", [&] { b2.download_status = 404; }, true,
       "acme/b: install script failed -- skipped (download failed for acme/b@2.0.0: HTTP 404)"},
      {"connection dropped", [&] { server.on("GET", b2.tarball_path, Reply::drop()); }, true,
       "acme/b: install script failed -- skipped ("},
      {"install script fails",
       [&] {
         std::string tgz = testsupport::pkgfix::make_tarball(
             {TarEntry::file("README.md", "# b 2.0.0\n"), TarEntry::file("install.sh", "exit 7\n")});
         b2.tarball = tgz;
         b2.integrity = testsupport::pkgfix::integrity_of(tgz);
         b2.signature = key.sign("acme", "b", "2.0.0", b2.integrity);
         b2.def.scripts = json{{"install", "install.sh"}};
       },
       true, "acme/b: install script failed -- skipped (script exited with exit status: 7: "},
      {"integrity fails", [&] { b2.served_bytes = tampered_tarball(); }, false,
       "integrity check failed for acme/b@2.0.0"},
  };
  // Each case starts from the same install, made once and copied back.
  ASSERT_TRUE(exited(pkg({"install", "acme/a@1.0.0", "acme/b@1.0.0", "acme/c@1.0.0"}), 0));
  const fs::path installed_prefix = sb.root() / "installed-prefix";
  fs::copy(sb.prefix(), installed_prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sb.prefix());
    fs::copy(installed_prefix, sb.prefix(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const json before = installed();
    const auto tree_before = snapshot(sb.prefix() / "acme");
    {
      std::lock_guard<std::mutex> lock(reg.mutex());
      c.spoil();
    }
    server.clear_requests();

    auto r = pkg_json({"update", "acme/a", "acme/b", "acme/c"});
    if (c.goes_on) {
      ASSERT_TRUE(exited(r, 0));
      const json out = r.out_json();
      EXPECT_EQ(out["data"]["count"], 2);
      ASSERT_EQ(out["hints"][0]["code"], "SCRIPT_FAILED");
      EXPECT_EQ(std::string(out["hints"][0]["message"]).rfind(c.message, 0), 0u) << out["hints"][0]["message"];
      const json state = installed();
      EXPECT_EQ(state["acme/a"]["version"], "2.0.0");
      EXPECT_EQ(state["acme/c"]["version"], "2.0.0");
      EXPECT_EQ(state["acme/b"], before["acme/b"]);
      EXPECT_EQ(lockfile()["packages"]["acme/b"]["version"], "1.0.0");
      EXPECT_EQ(slurp(module("acme", "a") / "README.md"), "# a 2.0.0\n");
      EXPECT_EQ(slurp(module("acme", "c") / "README.md"), "# c 2.0.0\n");
      auto b_after = snapshot(module("acme", "b"));
      std::map<std::string, std::string> b_before;
      for (const auto& [k, v] : tree_before)
        if (k.rfind("b/", 0) == 0) b_before[k.substr(2)] = v;
      EXPECT_EQ(b_after, b_before);
    } else {
      ASSERT_TRUE(exited(r, 1));
      EXPECT_EQ(std::string(r.err_json()["data"]["error"]).rfind(c.message, 0), 0u) << r.err;
      EXPECT_EQ(installed(), before);
      EXPECT_EQ(snapshot(sb.prefix() / "acme"), tree_before) << "nothing after it is installed";
    }
    EXPECT_EQ(names_in(sb.prefix() / "acme"), (std::vector<std::string>{"a", "b", "c"}));
    // Put b back as the registry published it.
    {
      std::lock_guard<std::mutex> lock(reg.mutex());
      b2.download_status = 200;
      b2.served_bytes.reset();
    }
    server.clear_routes();
    reg.serve();
  }
}

TEST_F(PkgEnv, ANameThatWouldReachAnotherPackageOrThePrefixsOwnFilesIsRefusedBeforeAnyWrite) {
  reg.add(with_files("acme", "tool", "1.0.0", {}));
  reg.add(with_files("", "loose", "1.0.0", {}));
  struct Case {
    std::string name;
    std::optional<std::string> owner;  // nullopt: no owner
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"acme", std::nullopt, "acme"},                   // an owner directory in use
      {"dot-cache", std::nullopt, ".cache"},            // the prefix's cache
      {"dot-lock", std::nullopt, ".install.lock"},      // the install lock
      {"dot-state", std::nullopt, ".installed.json"},   // the records
      {"pin", ".cache", "registry-keys.json"},           // the key pin
      {"hidden", "acme", ".hidden"},                     // a slug the prefix keeps
      {"inside-loose", "loose", "x"},                    // inside an owner-less package
      {"twin", "acme", "tool"},                          // another package's directory
  };
  for (const auto& c : cases) {
    auto& p = reg.add(with_files("evil", c.name, "1.0.0", {}));
    p.entry_overrides["name"] = c.name;
    p.entry_overrides["owner"] = c.owner ? json(*c.owner) : json(nullptr);
    p.entry_overrides["slug"] = c.slug;
  }
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/tool", "loose", "--allow-unsigned"}), 0));
  const auto before = snapshot(sb.prefix());
  const auto skills_before = snapshot(skills());

  // The cases go side by side, each in a copy of the sandbox. No run may
  // fetch any of these tarballs, so the requests are looked at as they
  // gather rather than cleared between runs.
  testsupport::for_each_concurrently(cases.size(), [&](std::size_t i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testsupport::Sandbox own;
    own.copy_from(sb);
    for (bool unsigned_ok : {false, true}) {
      std::vector<std::string> args = {"--json", "pkg", "install", "evil/" + c.name};
      if (unsigned_ok) args.push_back("--allow-unsigned");
      auto r = own.run(args);
      ASSERT_TRUE(exited(r, 1));
      const std::string error = r.err_json()["data"]["error"];
      EXPECT_EQ(error.rfind("refusing to install " + c.name + "@1.0.0: ", 0), 0u) << error;
      EXPECT_TRUE(server.requests_to("GET", "/tarballs/evil/" + c.name + "-1.0.0.tgz").empty());
      EXPECT_EQ(snapshot(own.prefix()), before);
      EXPECT_EQ(snapshot(own.home() / ".claude" / "skills"), skills_before);
    }
  });
}

TEST_F(PkgEnv, TheStagingSweepSparesAnInstalledPackageWhoseNameLooksLikeALeftover) {
  reg.add(with_files("acme", "tool", "1.0.0", {}));
  reg.add(with_files("acme", "tool", "2.0.0", {}));
  reg.add(with_files("acme", "tool.tmp-x", "1.0.0", {}));
  reg.add(with_files("acme", "tool.tmp-123", "1.0.0", {}));
  reg.add(with_files("acme", "tool.tmp-old-9", "1.0.0", {}));
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/tool@1.0.0", "acme/tool.tmp-x", "acme/tool.tmp-123", "acme/tool.tmp-old-9"}),
                     0));
  // A leftover of a killed run of acme/tool does go.
  fs::create_directories(sb.prefix() / "acme" / "tool.tmp-4" / "half");

  ASSERT_TRUE(exited(pkg({"install", "acme/tool@2.0.0"}), 0));
  EXPECT_EQ(names_in(sb.prefix() / "acme"),
            (std::vector<std::string>{"tool", "tool.tmp-123", "tool.tmp-old-9", "tool.tmp-x"}));
  for (const char* n : {"tool.tmp-x", "tool.tmp-123", "tool.tmp-old-9"})
    EXPECT_EQ(slurp(module("acme", n) / "README.md"), std::string("# ") + n + " 1.0.0\n") << n;
  // ...and is taken as current on the next run.
  server.clear_requests();
  ASSERT_TRUE(exited(pkg({"install", "acme/tool@2.0.0"}), 0));
  EXPECT_TRUE(server.requests_to("GET", "/tarballs/acme/tool-2.0.0.tgz").empty());
}

// Ctrl-C, a termination or a hang-up in the middle of a download: the
// partial file goes, and the exit status says which signal ended the run.
TEST(Interrupted, ADownloadCutShortBySignalLeavesNoPartialFile) {
  testsupport::FakeRegistry server;
  const std::string big(1 << 20, 'x');
  server.on("GET", "/api/packages/acme/tool/1.2.0/assets",
            Reply::json_body(200, {{"assets",
                                    {{{"filename", "big.bin"},
                                      {"platform", "linux"},
                                      {"arch", "x64"},
                                      {"download_url", "/dl/big.bin"},
                                      {"sha256", "sha256-" + std::string(64, '0')}}}}}));
  server.on("GET", "/dl/big.bin", Reply::bytes(200, big).stall_after_bytes(64 * 1024));
  testsupport::serve_page_tree(server, "acme/notes", {{"a.md", "a"}, {"big.bin", big}});
  server.on("GET", "/api/pages/acme/notes/files/big.bin", Reply::bytes(200, big).stall_after_bytes(64 * 1024));

  struct Command {
    std::vector<std::string> args;
    std::string dir;  // where the file lands, under the work directory
  };
  const std::vector<Command> commands = {{{"release", "download", "acme/tool", "1.2.0", "--out", "out"}, "out"},
                                         {{"repo", "clone", "acme/notes", "--dir", "notes"}, "notes"}};
  for (const auto& [sig, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    for (const auto& c : commands) {
      SCOPED_TRACE(c.args[0] + " signal " + std::to_string(sig));
      testsupport::Sandbox sb;
      sb.use_registry(server.url());
      sb.set_token("tok-interrupt-0001");
      const fs::path dir = sb.work() / c.dir;
      // The signal goes once the partial file holds some bytes.
      auto r = sb.run_until(
          c.args,
          [&] {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
              if (it->path().filename().string().rfind(".big.bin.varu-", 0) == 0 && fs::file_size(it->path(), ec) > 0)
                return true;
            return false;
          },
          sig);
      EXPECT_EQ(r.status, status) << r.err;
      for (const auto& name : names_in(dir)) EXPECT_EQ(name.find("big.bin"), std::string::npos) << name;
    }
  }
}

// Install scripts (and the `tar` before them) inherit the standard streams
// and nothing else: not the connection to the registry, not the install lock.
TEST_F(PkgEnv, AnInstallScriptInheritsNothingButTheStandardStreams) {
  PackageDef p = with_files("acme", "fds", "1.0.0", {TarEntry::file("install.sh", "ls /proc/self/fd > \"$HOME/fds\"\n")});
  p.scripts = json{{"install", "install.sh"}};
  reg.add(p);
  reg.serve();
  ASSERT_TRUE(exited(pkg({"install", "acme/fds"}), 0));
  // `ls` adds one of its own, 3, to read the directory.
  EXPECT_EQ(slurp(sb.home() / "fds"), "0\n1\n2\n3\n");
}

namespace {

// Packages camp/p01 to camp/p<n> (version 1.0.0 and 2.0.0), and after them
// late/p<n+1> onwards, each with an install script. The script of `holder`
// waits, once $HOME/hold exists, for a signal that is not its own: it
// leaves a job of its own running in the background (which ignores Ctrl-C,
// as background jobs of scripts do) for as many seconds as $HOME/hold says
// (a minute when it is empty) and writes both process ids down.
struct ManyPackages : PkgEnv {
  // Two placed before the holder, and after it as many as the look-ahead
  // of a two-core machine holds, two of them under an owner directory the
  // run makes: every road of a rollback, with no more unpacking than they
  // need.
  static constexpr int kCamp = 5;
  static constexpr int kLate = 2;
  static constexpr int kHolder = 3;

  static std::string name(int i) {
    char s[16];
    std::snprintf(s, sizeof s, "p%02d", i);
    return (i <= kCamp ? "camp/" : "late/") + std::string(s);
  }

  void SetUp() override {
    PkgEnv::SetUp();
    const std::string hold =
        "if [ -e \"$HOME/hold\" ]; then\n"
        "  exec >/dev/null 2>&1\n"
        "  s=$(cat \"$HOME/hold\")\n"
        "  sleep \"${s:-60}\" &\n"
        "  echo \"$$ $!\" > \"$HOME/pids.tmp\"; mv \"$HOME/pids.tmp\" \"$HOME/pids\"\n"
        "  wait\n"
        "fi\n";
    for (int i = 1; i <= kCamp + kLate; ++i) {
      const auto slash = name(i).find('/');
      for (const char* version : {"1.0.0", "2.0.0"}) {
        PackageDef d = with_files(name(i).substr(0, slash), name(i).substr(slash + 1), version,
                                  {TarEntry::file("install.sh", i == kHolder ? hold : "true\n"),
                                   TarEntry::file("data/" + std::string(version), version)});
        d.scripts = json{{"install", "install.sh"}};
        reg.add(d);
      }
    }
    reg.serve();
  }

  std::vector<std::string> all(const std::string& version = "") const {
    std::vector<std::string> args;
    for (int i = 1; i <= kCamp + kLate; ++i) args.push_back(name(i) + (version.empty() ? "" : "@" + version));
    return args;
  }

  // The process ids the holding script wrote down, once it is waiting.
  std::vector<pid_t> held_pids() const { return held_pids(sb); }
  static std::vector<pid_t> held_pids(const testsupport::Sandbox& in) {
    return testsupport::pids_in(in.home() / "pids");
  }

  // Every name in the prefix (its own files left out) and the skills root,
  // with the prefix's cache listed apart.
  static std::map<std::string, std::string> tree(const testsupport::Sandbox& in) {
    return snapshot(in.prefix(), {.skip = [](const std::string& rel) {
                      return rel == ".cache" || rel == ".install.lock" || rel == ".lock.json";
                    }});
  }

  // How long the job of the holding script runs in the signal tests unless
  // it is ended. Under ThreadSanitizer a signal waits until the thread it
  // reached passes through one of its wrappers, and the run's thread waiting
  // on the script passes none until the script ends: there the run sees the
  // signal only once the job ends by itself, so it is kept short. Everywhere
  // else the signal ends it long before.
#ifdef __SANITIZE_THREAD__
  static constexpr const char* kHoldSeconds = "5";
#else
  static constexpr const char* kHoldSeconds = "60";
#endif

  // `command` ("install", "update" or "ci") from the state its preparation
  // leaves, stopped by each signal while a package's script runs. The state
  // is made once and copied into a sandbox of each signal's own, where the
  // three runs go side by side.
  void expect_signals_roll_back(const std::string& command) {
    const std::vector<std::string> install_args = [&] {
      std::vector<std::string> a = {"install"};
      for (const auto& n : all("1.0.0")) a.push_back(n);
      return a;
    }();
    // install: from an empty prefix; update: from every package installed;
    // ci: from their lockfile alone.
    if (command != "install") {
      ASSERT_TRUE(exited(pkg(install_args), 0));
      if (command == "ci")
        for (const auto& e : fs::directory_iterator(sb.prefix()))
          if (e.path().filename() != ".lock.json") fs::remove_all(e.path());
    }
    const std::vector<std::string> args = command == "install" ? install_args : std::vector<std::string>{command};
    const std::vector<std::pair<int, int>> signals = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    testsupport::for_each_concurrently(signals.size(), [&](std::size_t i) {
      const auto [sig, status] = signals[i];
      SCOPED_TRACE(command + " signal " + std::to_string(sig));
      testsupport::Sandbox own;
      own.use_registry(server.url());
      if (command != "install")
        fs::copy(sb.prefix(), own.prefix(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const auto before = tree(own);
      const auto cache_before = snapshot(own.prefix() / ".cache");
      std::ofstream(own.home() / "hold") << kHoldSeconds;

      std::vector<std::string> run_args = {"pkg"};
      run_args.insert(run_args.end(), args.begin(), args.end());
      auto r = own.run_until(run_args, [&] { return fs::exists(own.home() / "pids"); }, sig);
      EXPECT_EQ(r.status, status) << r.err;
      EXPECT_EQ(tree(own), before) << r.err;
      // The cache keeps the tarballs of packages the run placed, and gains
      // none of those after the one it stopped in.
      for (const auto& [rel, what] : snapshot(own.prefix() / ".cache")) {
        if (cache_before.count(rel) || rel == "registry-keys.json") continue;
        bool placed_before = false;
        for (int i = 1; i <= kHolder; ++i) {
          const std::string n = name(i);
          placed_before |= rel.rfind(n.substr(0, n.find('/')) + "__" + n.substr(n.find('/') + 1) + "-", 0) == 0;
        }
        EXPECT_TRUE(placed_before) << rel;
      }
      const std::vector<pid_t> children = held_pids(own);
      ASSERT_EQ(children.size(), 2u);
      for (pid_t child : children) EXPECT_TRUE(testsupport::process_ends(child)) << child;
    });
  }
};

}  // namespace

// Ctrl-C, a termination or a hang-up while a package's script runs, in the
// middle of an install, an update or a `ci`: the run takes back what it did
// (set-aside copies put back, its new directories gone, nothing of the
// packages after it: no staging directory, no cache file, no owner
// directory), no child it started outlives it, and it ends with 128 + the
// signal.
TEST_F(ManyPackages, ASignalRollsAnInstallBackAndEndsIt) { expect_signals_roll_back("install"); }
TEST_F(ManyPackages, ASignalRollsAnUpdateBackAndEndsIt) { expect_signals_roll_back("update"); }
TEST_F(ManyPackages, ASignalRollsACiBackAndEndsIt) { expect_signals_roll_back("ci"); }

// A run killed outright while the look-ahead had unpacked the packages after
// the one in hand: the next run to take the install lock, whatever it does,
// removes what that run was staging, with the owner directories it made.
TEST_F(ManyPackages, StagingDirectoriesOfAKilledRunGoWithTheNextLockedRun) {
  // The look-ahead holds two packages a core past the one in hand: on one
  // core it never reaches the first late/ package.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) < 2)
    GTEST_SKIP() << "needs two usable cores";
  std::ofstream(sb.home() / "hold") << "";
  // The holder waits; the run is killed once a later package is staged.
  auto killed = sb.run_until(
      [&] {
        std::vector<std::string> a = {"pkg", "install"};
        for (const auto& n : all("1.0.0")) a.push_back(n);
        return a;
      }(),
      [&] {
        if (!fs::exists(sb.home() / "pids")) return false;
        for (const auto& n : names_in(sb.prefix() / "late"))
          if (n.find(".tmp-") != std::string::npos) return true;
        return false;
      },
      SIGKILL);
  ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  ASSERT_TRUE(fs::exists(sb.prefix() / "late"));
  for (pid_t child : held_pids()) ::kill(child, SIGKILL);

  reg.add(with_files("other", "thing", "1.0.0", {}));
  reg.serve();
  fs::remove(sb.home() / "hold");
  ASSERT_TRUE(exited(pkg({"install", "other/thing"}), 0));
  EXPECT_FALSE(fs::exists(sb.prefix() / "late")) << "made for staging only";
  for (const auto& n : names_in(sb.prefix() / "camp")) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
  EXPECT_FALSE(fs::exists(sb.prefix() / ".install-journal.json"));
}
