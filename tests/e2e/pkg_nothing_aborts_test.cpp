// Memory running out, or a thread that cannot start, ends an install,
// update, uninstall or `ci` as any other error does: exit status 1 with a
// named error ("out of memory" for memory), never an abort or another
// signal, and the prefix and the skills left as an uninterrupted run leaves
// them or as no run would, with nothing of the run behind.
//
// Memory runs out through a library preloaded into the program that makes
// its N-th allocation fail, or every allocation from the N-th on
// (tests/support/alloc_fail). The suite tries a few N spread over each whole
// run; VARU_ALLOC_SWEEP_STRIDE=S tries every S-th allocation of the run
// instead, and VARU_ALLOC_SWEEP_MODE=one|on only one of the two ways
// (scripts/fuzz alloc-fail). A sanitized build cannot take a preloaded
// allocator: those tests are skipped there. Threads run out under a process
// limit, as another user (root is not bound by it).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "e2e/pkg_e2e.hpp"
#include "support/page_tree.hpp"

using namespace pkge2e;
using testsupport::snapshot;

namespace {

using testsupport::kSanitized;

// What a run leaves that tells two outcomes apart.
struct State {
  json records, lockfile;
  std::map<std::string, std::string> modules, skills;
  std::vector<std::string> left;  // names a run in progress makes

  bool same_install(const State& o) const {
    return records == o.records && lockfile == o.lockfile && modules == o.modules && skills == o.skills;
  }
  std::string differences(const State& o) const {
    std::string d;
    for (const auto& [what, same] : {std::pair{"records", records == o.records}, {"lockfile", lockfile == o.lockfile},
                                     {"modules", modules == o.modules}, {"skills", skills == o.skills}})
      if (!same) d += (d.empty() ? "" : ", ") + std::string(what);
    return d;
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

// The sandbox's prefix and home as `from` has them.
void copy_state(const testsupport::Sandbox& from, const testsupport::Sandbox& to) {
  for (const auto& [a, b] : {std::pair{from.prefix(), to.prefix()}, std::pair{from.home(), to.home()}}) {
    fs::remove_all(b);
    std::error_code ec;
    if (fs::exists(a, ec)) fs::copy(a, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    else fs::create_directories(b);
  }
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

// Runs `work(i)` for i in [0, n) on `threads` threads.
void in_parallel(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) work(i);
    });
  for (auto& t : pool) t.join();
}

struct WholeRuns : PkgEnv {
  // An app with an install script and a component with skills, each at two
  // versions, and a plain package. The component's 2.0.0 replaces one of
  // its skill folders, drops one and adds one.
  void SetUp() override {
    PkgEnv::SetUp();
    for (const char* version : {"1.0.0", "2.0.0"}) {
      PackageDef app = with_files("acme", "app", version,
                                  {TarEntry::file("install.sh", "echo ran > ran.txt\n"),
                                   TarEntry::file("uninstall.sh", "true\n"),
                                   TarEntry::file("lib/main.js", std::string("v") + version)});
      app.scripts = json{{"install", "install.sh"}};
      reg.add(app);
      const bool first = std::string(version) == "1.0.0";
      PackageDef comp = with_files("acme", "comp", version,
                                   {TarEntry::file("skills/comp-a/SKILL.md", std::string("a ") + version),
                                    TarEntry::file(first ? "skills/comp-b/SKILL.md" : "skills/comp-c/SKILL.md", "b or c"),
                                    TarEntry::file("lib/comp.js", std::string("v") + version)});
      comp.type = "component";
      reg.add(comp);
      reg.add(with_files("acme", "plain", version, {}));
    }
    reg.serve();
  }

  const std::vector<std::string> v1 = {"acme/app@1.0.0", "acme/comp@1.0.0", "acme/plain@1.0.0"};

  // A run from a starting point.
  struct Whole {
    std::string name;
    std::function<void(const testsupport::Sandbox&)> prepare;
    std::vector<std::string> args;
  };

  std::vector<Whole> wholes() const {
    auto install_v1 = [this](const testsupport::Sandbox& box) {
      std::vector<std::string> a = {"pkg", "install"};
      a.insert(a.end(), v1.begin(), v1.end());
      ASSERT_TRUE(exited(box.run(a), 0));
    };
    std::vector<std::string> install = {"--json", "pkg", "install"};
    install.insert(install.end(), v1.begin(), v1.end());
    return {
        {"install", [](const testsupport::Sandbox&) {}, install},
        {"upgrade", install_v1, {"--json", "pkg", "install", "acme/comp@2.0.0"}},
        {"update", install_v1, {"--json", "pkg", "update"}},
        {"uninstall", install_v1, {"--json", "pkg", "uninstall", "acme/app", "acme/comp"}},
        {"ci",
         [install_v1](const testsupport::Sandbox& box) {
           install_v1(box);
           for (const auto& e : fs::directory_iterator(box.prefix()))
             if (e.path().filename() != ".lock.json") fs::remove_all(e.path());
           fs::remove_all(box.home() / ".claude");
         },
         {"--json", "pkg", "ci"}},
    };
  }

  std::unique_ptr<testsupport::Sandbox> box() const {
    auto b = std::make_unique<testsupport::Sandbox>();
    b->use_registry(server.url());
    return b;
  }
};

}  // namespace

// Each whole run with its N-th allocation failing, and separately with
// every allocation from the N-th on failing, for N spread over the run
// (every S-th with VARU_ALLOC_SWEEP_STRIDE=S): it ends 0 or 1, never by a
// signal; 1 with a named error; 0 only with the run's outcome (its records
// committed, it stands); and once the next run that takes the install lock
// has settled what it could not tidy, the prefix and the skills are as the
// uninterrupted run leaves them or as they were, nothing of the run left.
TEST_F(WholeRuns, MemoryRunningOutAnywhereEndsTheRunWithAnErrorAndLeavesNoHalfDoneWork) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  const char* stride_text = std::getenv("VARU_ALLOC_SWEEP_STRIDE");
  const std::size_t stride = stride_text ? std::strtoul(stride_text, nullptr, 10) : 0;
  constexpr std::size_t kSlice = 6;  // runs a whole run in the suite
  const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));

  // Each whole run's starting point, and its uninterrupted run, counting the
  // allocations it makes.
  const std::vector<Whole> all = wholes();
  struct Prepared {
    std::unique_ptr<testsupport::Sandbox> start;
    State before, after;
    std::size_t total = 0;
    std::vector<std::size_t> at;  // the allocations made to fail
    std::size_t failed_runs = 0;
  };
  std::vector<Prepared> prepared(all.size());
  in_parallel(all.size(), threads, [&](std::size_t i) {
    Prepared& p = prepared[i];
    p.start = box();
    all[i].prepare(*p.start);
    p.before = capture(*p.start);
    auto ref = box();
    copy_state(*p.start, *ref);
    ref->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    ref->env["VARU_FAIL_ALLOC_COUNT"] = (ref->root() / "count").string();
    const RunResult r = ref->run(all[i].args);
    EXPECT_TRUE(exited(r, 0)) << all[i].name;
    p.after = capture(*ref);
    p.total = r.status == 0 ? std::stoul(slurp(ref->root() / "count")) : 0;
    if (stride > 0)
      for (std::size_t n = 1; n <= p.total + 64; n += stride) p.at.push_back(n);
    else
      for (std::size_t k = 1; k <= kSlice && p.total > 0; ++k) p.at.push_back(p.total * k / (kSlice + 1));
  });
  if (HasFailure()) return;

  const char* mode_text = std::getenv("VARU_ALLOC_SWEEP_MODE");
  const std::string mode = mode_text ? mode_text : "";
  std::vector<bool> ways;  // every allocation from the N-th on, or the N-th alone
  if (mode != "on") ways.push_back(false);
  if (mode != "one") ways.push_back(true);
  struct Trial {
    std::size_t whole, n;
    bool on;
  };
  std::vector<Trial> trials;
  for (std::size_t w = 0; w < all.size(); ++w)
    for (std::size_t n : prepared[w].at)
      for (bool on : ways) trials.push_back({w, n, on});
  std::mutex mu;
  in_parallel(trials.size(), threads, [&](std::size_t i) {
    const auto [w, n, on] = trials[i];
    Prepared& p = prepared[w];
    auto b = box();
    copy_state(*p.start, *b);
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
    if (on) b->env["VARU_FAIL_ALLOC_ON"] = "1";
    b->env["VARU_FAIL_ALLOC_MARK"] = (b->root() / "failed").string();
    b->env["VARU_FAIL_ALLOC_TRACE"] = (b->root() / "trace").string();
    b->timeout_seconds = 60;
    const RunResult r = b->run(all[w].args);
    const bool failed = fs::exists(b->root() / "failed");
    const State right_after = capture(*b);
    std::vector<std::string> wrong;
    if (r.status != 0 && r.status != 1) wrong.push_back("ended with " + std::to_string(r.status));
    if (r.status == 1 && !names_an_error(r.err)) wrong.push_back("no named error");
    if (r.status == 0 && right_after.records != p.after.records) wrong.push_back("succeeded without its records");
    if (r.status == 1 && right_after.same_install(p.after) && !p.after.same_install(p.before))
      wrong.push_back("failed with the run's outcome committed");
    if (!failed && r.status != 0) wrong.push_back("failed without a failed allocation");
    // What a run could not tidy or take back (memory gone), the next run
    // that takes the install lock settles, whatever it was asked to do.
    b->env.erase("LD_PRELOAD");
    const RunResult next = b->run({"pkg", "uninstall", "acme/not-installed"});
    const State got = capture(*b);
    if (next.status != 1) wrong.push_back("the next locked run ended with " + std::to_string(next.status));
    if (r.status == 0 && !got.same_install(p.after)) wrong.push_back("the next locked run undid a success");
    if (!got.same_install(p.after) && !got.same_install(p.before))
      wrong.push_back("left half-done (" + got.differences(p.before) + " differ from before, " +
                      got.differences(p.after) + " from after)");
    if (!got.left.empty()) wrong.push_back("left " + got.left.front());
    std::lock_guard<std::mutex> lk(mu);
    if (r.status == 1) ++p.failed_runs;
    for (const auto& what : wrong)
      ADD_FAILURE() << all[w].name << " with allocation " << n << (on ? " on" : "") << " of " << p.total
                    << " failing: " << what << "\nstderr:\n" << r.err.substr(0, 2000)
                    << "\nthe allocation that failed:\n" << slurp(b->root() / "trace");
  });
  for (std::size_t w = 0; w < all.size(); ++w)
    EXPECT_GT(prepared[w].failed_runs, 0u) << all[w].name << ": no allocation failure reached an error";
  if (stride > 0) {
    std::size_t total = 0;
    for (const Prepared& p : prepared) total += p.total;
    std::printf("%zu runs at stride %zu over %zu allocations\n", trials.size(), stride, total);
  }
}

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
  EXPECT_EQ(seen, (std::set<std::string>{"starting a thread to download packages",
                                         "starting a thread to unpack packages",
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

// Memory that runs out where it could be taken for something else ends the
// run with "out of memory", its work taken back: as a download is hashed on
// the look-ahead's thread (not a failed download, which an update passes by
// and succeeds), or as a script's start is prepared (not a script started in
// the wrong folder).
TEST_F(WholeRuns, MemoryRunningOutIsNeverTakenForAnotherFailure) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  struct Case {
    const char* function;  // one the libraries export, whose first allocation fails
    bool uninstall;        // the uninstall reaches it too
  };
  const std::vector<Case> cases = {
      {"EVP_MD_fetch", false},  // the download's hasher is the first a run makes
      {"posix_spawn_file_actions_addchdir_np", true},
  };
  const std::vector<Whole> all = wholes();
  std::vector<std::pair<const Whole*, const Case*>> trials;
  for (const Case& c : cases)
    for (const Whole& w : all)
      // The upgrade of the component runs no script.
      if ((c.uninstall || w.name != "uninstall") && w.name != "upgrade") trials.emplace_back(&w, &c);
  std::mutex mu;
  in_parallel(trials.size(), std::max(2u, std::min(8u, std::thread::hardware_concurrency())), [&](std::size_t i) {
    const auto [w, c] = trials[i];
    auto b = box();
    w->prepare(*b);
    const State before = capture(*b);
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    b->env["VARU_FAIL_ALLOC_IN"] = c->function;
    b->env["VARU_FAIL_ALLOC_AT"] = "1";
    b->env["VARU_FAIL_ALLOC_MARK"] = (b->root() / "failed").string();
    const RunResult r = b->run(w->args);
    const State got = capture(*b);
    std::lock_guard<std::mutex> lk(mu);
    SCOPED_TRACE(w->name + " with memory running out in " + c->function);
    ASSERT_TRUE(fs::exists(b->root() / "failed")) << "no such allocation";
    EXPECT_TRUE(exited(r, 1)) << r.err;
    EXPECT_NE(r.err.find("\"error\": \"out of memory\""), std::string::npos) << r.err;
    EXPECT_TRUE(got.same_install(before));
    EXPECT_EQ(got.left, std::vector<std::string>{});
  });
}

// Once an uninstall has saved its records it is done, and what is left of
// the packages goes: memory running out as their set-aside copies are
// removed still ends the run in success, never an abort nor an error after
// its result, and what it could not remove the next locked run does. Tried
// for each of the run's last path joins, which make the names of what goes
// then.
TEST_F(WholeRuns, MemoryRunningOutAsAnUninstallFinishesStillEndsInSuccess) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  constexpr const char* kPathJoin = "_ZNSt10filesystem7__cxx114pathdVERKS1_";  // path::operator/=
  constexpr std::size_t kLast = 32;
  const std::vector<Whole> all = wholes();
  const Whole& uninstall = *std::find_if(all.begin(), all.end(), [](const Whole& w) { return w.name == "uninstall"; });
  auto start = box();
  uninstall.prepare(*start);
  const State before = capture(*start);
  auto ref = box();
  copy_state(*start, *ref);
  ref->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
  ref->env["VARU_FAIL_ALLOC_IN"] = kPathJoin;
  ref->env["VARU_FAIL_ALLOC_COUNT"] = (ref->root() / "count").string();
  ASSERT_TRUE(exited(ref->run(uninstall.args), 0));
  const State after = capture(*ref);
  const std::size_t total = std::stoul(slurp(ref->root() / "count"));
  ASSERT_GT(total, kLast);

  std::mutex mu;
  in_parallel(kLast, std::max(2u, std::min(8u, std::thread::hardware_concurrency())), [&](std::size_t i) {
    const std::size_t n = total - i;
    auto b = box();
    copy_state(*start, *b);
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    b->env["VARU_FAIL_ALLOC_IN"] = kPathJoin;
    b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
    b->env["VARU_FAIL_ALLOC_MARK"] = (b->root() / "failed").string();
    const RunResult r = b->run(uninstall.args);
    // What the run could not tidy, the next run that takes the lock does.
    b->env.erase("LD_PRELOAD");
    b->run({"pkg", "uninstall", "acme/not-installed"});
    const State got = capture(*b);
    std::lock_guard<std::mutex> lk(mu);
    SCOPED_TRACE("path join " + std::to_string(n) + " of " + std::to_string(total) + " failing");
    if (got.same_install(after)) {
      EXPECT_TRUE(exited(r, 0)) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("{\n  \"status\": \"ok\"", 0), 0u) << r.out;
    } else {
      EXPECT_TRUE(exited(r, 1)) << r.err;
      EXPECT_TRUE(fs::exists(b->root() / "failed"));
      EXPECT_NE(r.err.find("\"error\": \"out of memory\""), std::string::npos) << r.err;
      EXPECT_TRUE(got.same_install(before));
    }
    EXPECT_EQ(got.left, std::vector<std::string>{});
  });
}

// The clean-up once the records are saved (the copies an update set aside,
// what an uninstall moved aside and the skill folders it delivered) reads
// each directory it empties into memory it asks for. When memory runs out
// there the tree still goes, as far as the system lets it: the run ends as
// the uninterrupted one, nothing of it left behind. Tried for each of the
// run's last directory readings, which are those of the clean-up.
TEST_F(WholeRuns, ACleanUpThatRunsOutOfMemoryStillRemovesWhatGoes) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  constexpr const char* kReadDir = "fdopendir";
  constexpr std::size_t kLast = 4;
  const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<Whole> runs;
  for (Whole& w : wholes())
    if (w.name == "update" || w.name == "uninstall") runs.push_back(std::move(w));
  struct Reference {
    std::unique_ptr<testsupport::Sandbox> start;
    State after;
    std::size_t total = 0;
  };
  std::vector<Reference> refs(runs.size());
  in_parallel(runs.size(), threads, [&](std::size_t i) {
    refs[i].start = box();
    runs[i].prepare(*refs[i].start);
    auto ref = box();
    copy_state(*refs[i].start, *ref);
    ref->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    ref->env["VARU_FAIL_ALLOC_IN"] = kReadDir;
    ref->env["VARU_FAIL_ALLOC_COUNT"] = (ref->root() / "count").string();
    EXPECT_TRUE(exited(ref->run(runs[i].args), 0)) << runs[i].name;
    refs[i].after = capture(*ref);
    refs[i].total = std::stoul(slurp(ref->root() / "count"));
  });
  if (HasFailure()) return;

  std::mutex mu;
  in_parallel(runs.size() * kLast, threads, [&](std::size_t i) {
    const Whole& w = runs[i / kLast];
    const Reference& ref = refs[i / kLast];
    if (ref.total <= i % kLast) return;
    const std::size_t n = ref.total - i % kLast;
    auto b = box();
    copy_state(*ref.start, *b);
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    b->env["VARU_FAIL_ALLOC_IN"] = kReadDir;
    b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
    b->env["VARU_FAIL_ALLOC_MARK"] = (b->root() / "failed").string();
    const RunResult r = b->run(w.args);
    const State got = capture(*b);
    std::lock_guard<std::mutex> lk(mu);
    SCOPED_TRACE(w.name + " with directory reading " + std::to_string(n) + " of " + std::to_string(ref.total) +
                 " failing");
    EXPECT_TRUE(fs::exists(b->root() / "failed"));
    EXPECT_TRUE(exited(r, 0)) << r.err;
    EXPECT_TRUE(got.same_install(ref.after));
    EXPECT_EQ(got.left, std::vector<std::string>{});
  });
}
