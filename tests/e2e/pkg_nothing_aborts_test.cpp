// A thread that cannot start ends an install or an uninstall as any other
// error does: exit status 1 with a named error, never an abort, and nothing
// of the run left behind. Threads run out under a process limit, as another
// user (root is not bound by it).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/pkg_e2e.hpp"
#include "support/page_tree.hpp"

using namespace pkge2e;
using testsupport::snapshot;

namespace {

// What a run leaves that tells two outcomes apart.
struct State {
  json records, lockfile;
  std::map<std::string, std::string> modules, skills;
  std::vector<std::string> left;  // names a run in progress makes

  bool same_install(const State& o) const {
    return records == o.records && lockfile == o.lockfile && modules == o.modules && skills == o.skills;
  }
};

json document(const fs::path& p, const char* stamp, bool per_record) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return json("(none)");
  json doc = json::parse(slurp(p));
  if (!doc.is_object()) return doc;
  if (!per_record) doc.erase(stamp);
  else
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.value().is_object()) it.value().erase(stamp);
  return doc;
}

// A name only a run in progress has: a staging or set-aside directory, a
// temporary file, the journal.
bool in_progress_name(const std::string& rel) {
  const std::string name = fs::path(rel).filename().string();
  return name.find(".tmp-") != std::string::npos || name.find(".varu-") != std::string::npos ||
         name == ".install-journal.json";
}

State capture(const testsupport::Sandbox& sb) {
  State s;
  const fs::path skills = sb.home() / ".claude" / "skills";
  s.records = document(sb.prefix() / ".installed.json", "installedAt", true);
  s.lockfile = document(sb.prefix() / ".lock.json", "generatedAt", false);
  s.modules = snapshot(sb.prefix(), {.skip = [](const std::string& rel) {
                         return rel.rfind('.', 0) == 0 || in_progress_name(rel);
                       }});
  s.skills = snapshot(skills, {.skip = in_progress_name});
  for (const fs::path& root : {sb.prefix(), skills}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      if (in_progress_name(it->path().filename().string())) s.left.push_back(it->path().string());
  }
  return s;
}

// A run's stderr names its error: the error envelope of JSON mode, or the
// preformatted one for memory that ran out before the mode was known.
bool names_an_error(const std::string& err) {
  if (err.find("{\n  \"error\": \"out of memory\"\n}\n") != std::string::npos) return true;
  const auto at = err.find("{\n  \"status\": \"error\"");
  if (at == std::string::npos) return false;
  try {
    const json e = json::parse(err.substr(at));
    return e["data"]["error"].is_string() && !e["data"]["error"].get<std::string>().empty();
  } catch (...) {
    return false;
  }
}

struct WholeRuns : PkgEnv {
  // An app with an install script and a component with two skills, each at
  // two versions, and a plain package. (The component's skills are the same
  // in both: what a rolled-back upgrade does to skill folders it replaced is
  // not this test's concern.)
  void SetUp() override {
    PkgEnv::SetUp();
    for (const char* version : {"1.0.0", "2.0.0"}) {
      PackageDef app = with_files("acme", "app", version,
                                  {TarEntry::file("install.sh", "echo ran > ran.txt\n"),
                                   TarEntry::file("uninstall.sh", "true\n"),
                                   TarEntry::file("lib/main.js", std::string("v") + version)});
      app.scripts = json{{"install", "install.sh"}};
      reg.add(app);
      PackageDef comp = with_files("acme", "comp", version,
                                   {TarEntry::file("skills/comp-a/SKILL.md", "a"), TarEntry::file("skills/comp-b/SKILL.md", "b"),
                                    TarEntry::file("lib/comp.js", std::string("v") + version)});
      comp.type = "component";
      reg.add(comp);
      reg.add(with_files("acme", "plain", version, {}));
    }
    reg.serve();
  }

  const std::vector<std::string> v1 = {"acme/app@1.0.0", "acme/comp@1.0.0", "acme/plain@1.0.0"};

  std::unique_ptr<testsupport::Sandbox> box() const {
    auto b = std::make_unique<testsupport::Sandbox>();
    b->use_registry(server.url());
    return b;
  }
};

}  // namespace

// Under a process limit the run's threads cannot all start: the signal
// watcher, the look-ahead's unpackers (or, further on, the `tar` processes).
// Whichever cannot, the run ends with exit status 1 and an error naming it,
// the threads already started stopped first, with nothing placed. A usage report that
// cannot have its thread is not sent, and the command goes on.
TEST_F(WholeRuns, AThreadThatCannotStartIsAnErrorAndTheRunLeavesNothing) {
  std::vector<std::string> install = {"--json", "pkg", "install"};
  install.insert(install.end(), v1.begin(), v1.end());
  std::set<std::string> seen;
  for (std::uint64_t limit = 1; limit <= 24; limit += limit < 4 ? 1 : 5) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " processes and threads");
    auto b = box();
    if (!b->run_as_other_user(limit)) GTEST_SKIP() << "needs root, to run the program as another user";
    const RunResult r = b->run(install);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    const State got = capture(*b);
    EXPECT_TRUE(got.left.empty()) << got.left.front();
    if (r.status == 0) continue;
    ASSERT_TRUE(names_an_error(r.err)) << r.err;
    const std::string error = json::parse(r.err.substr(r.err.find("{\n  \"status\""))) ["data"]["error"];
    if (error.rfind("starting a thread", 0) == 0) seen.insert(error.substr(0, error.find(':')));
    EXPECT_EQ(got.modules, (std::map<std::string, std::string>{})) << error;
    EXPECT_EQ(got.records, json("(none)")) << error;
  }
  // (The downloader needs the slot that `tar --version` takes just before
  // it: a limit that stops the one stops the other first.)
  EXPECT_EQ(seen, (std::set<std::string>{"starting a thread to unpack packages",
                                         "starting a thread to watch for signals"}));

  // An uninstall needs the watcher's thread alone.
  {
    auto b = box();
    std::vector<std::string> a = {"pkg", "install"};
    a.insert(a.end(), v1.begin(), v1.end());
    ASSERT_TRUE(exited(b->run(a), 0));
    const State before = capture(*b);
    ASSERT_TRUE(b->run_as_other_user(1));
    const RunResult r = b->run({"--json", "pkg", "uninstall", "acme/app"});
    ASSERT_TRUE(exited(r, 1));
    EXPECT_NE(r.err.find("starting a thread to watch for signals: "), std::string::npos) << r.err;
    EXPECT_TRUE(capture(*b).same_install(before));
  }
  // Telemetry on: the report's thread cannot start, the command runs.
  {
    auto b = box();
    b->telemetry = true;
    b->set_token("tok-limited-0001");
    ASSERT_TRUE(b->run_as_other_user(1));
    const RunResult r = b->run({"--json", "pkg", "list"});
    EXPECT_TRUE(exited(r, 0));
  }
}
