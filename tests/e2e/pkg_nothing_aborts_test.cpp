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

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "e2e/whole_runs.hpp"

using namespace wholeruns;

namespace {

using testsupport::kSanitized;

bool names_an_error(const std::string& err) { return error_of(err).has_value(); }

// The whole run with its n-th allocation (as `env` counts them) failing,
// and with `on` every one after it too; `then` as fault() takes it.
WholeRuns::Outcome failing_allocation(const WholeRuns& runs, const WholeRuns::Whole& w,
                                      const WholeRuns::Reference& ref, std::map<std::string, std::string> env,
                                      std::size_t n, bool on = false, WholeRuns::Then then = WholeRuns::Then::Settle) {
  env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
  if (on) env["VARU_FAIL_ALLOC_ON"] = "1";
  return runs.fault(w, ref, env, "VARU_FAIL_ALLOC_MARK", "VARU_FAIL_ALLOC_TRACE", {}, then);
}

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
  const std::map<std::string, std::string> shim = {{"LD_PRELOAD", testsupport::alloc_fail_shim()}};

  // Each whole run's starting point, and its uninterrupted run, counting the
  // allocations it makes.
  const std::vector<Whole> all = wholes();
  struct Prepared {
    Reference ref;
    std::size_t total = 0;
    std::vector<std::size_t> at;  // the allocations made to fail
    std::size_t failed_runs = 0;
  };
  std::vector<Prepared> prepared(all.size());
  testsupport::for_each_concurrently(
      all.size(),
      [&](std::size_t i) {
        Prepared& p = prepared[i];
        p.ref = reference(all[i], shim, "VARU_FAIL_ALLOC_COUNT");
        EXPECT_TRUE(exited(p.ref.run, 0)) << all[i].name;
        EXPECT_TRUE(p.ref.after.left.empty()) << all[i].name << " left " << (p.ref.after.left.empty() ? "" : p.ref.after.left.front());
        p.total = p.ref.run.status == 0 ? std::stoul(p.ref.count) : 0;
        if (stride > 0)
          for (std::size_t n = 1; n <= p.total + 64; n += stride) p.at.push_back(n);
        else
          for (std::size_t k = 1; k <= kSlice && p.total > 0; ++k) p.at.push_back(p.total * k / (kSlice + 1));
      },
      sweep_lanes());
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
  testsupport::for_each_concurrently(
      trials.size(),
      [&](std::size_t i) {
        const auto [w, n, on] = trials[i];
        Prepared& p = prepared[w];
        const Outcome o = failing_allocation(*this, all[w], p.ref, shim, n, on);
        const RunResult& r = o.run;
        const InstallState& before = p.ref.before;
        const InstallState& after = p.ref.after;
        std::vector<std::string> wrong;
        if (r.status != 0 && r.status != 1) wrong.push_back("ended with " + std::to_string(r.status));
        if (r.status == 1 && !names_an_error(r.err)) wrong.push_back("no named error");
        if (r.status == 0 && o.right_after.records != after.records) wrong.push_back("succeeded without its records");
        if (r.status == 1 && o.right_after.same_install(after) && !after.same_install(before))
          wrong.push_back("failed with the run's outcome committed");
        if (!o.faulted && r.status != 0) wrong.push_back("failed without a failed allocation");
        const InstallState& got = o.settled;
        if (o.next.status != 1) wrong.push_back("the next locked run ended with " + std::to_string(o.next.status));
        if (r.status == 0 && !got.same_install(after)) wrong.push_back("the next locked run undid a success");
        if (!got.same_install(after) && !got.same_install(before))
          wrong.push_back("left half-done (" + got.differences(before) + " differ from before, " +
                          got.differences(after) + " from after)");
        if (!got.left.empty()) wrong.push_back("left " + got.left.front());
        std::lock_guard<std::mutex> lk(mu);
        if (r.status == 1) ++p.failed_runs;
        for (const auto& what : wrong)
          ADD_FAILURE() << all[w].name << " with allocation " << n << (on ? " on" : "") << " of " << p.total
                        << " failing: " << what << "\nstderr:\n" << r.err.substr(0, 2000)
                        << "\nthe allocation that failed:\n" << o.trace;
      },
      sweep_lanes());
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
    const InstallState got = capture(*b);
    EXPECT_TRUE(got.left.empty()) << got.left.front();
    if (r.status == 0) continue;
    ASSERT_TRUE(names_an_error(r.err)) << r.err;
    const std::string error = json::parse(r.err.substr(r.err.find("{\n  \"status\""))) ["data"]["error"];
    if (error.rfind("starting a thread", 0) == 0) seen.insert(error.substr(0, error.find(':')));
    EXPECT_EQ(got.prefix, testsupport::Tree{}) << error;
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
    const InstallState before = capture(*b);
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
  testsupport::for_each_concurrently(trials.size(), [&](std::size_t i) {
    const auto [w, c] = trials[i];
    auto b = box();
    w->prepare(*b);
    const InstallState before = capture(*b);
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    b->env["VARU_FAIL_ALLOC_IN"] = c->function;
    b->env["VARU_FAIL_ALLOC_AT"] = "1";
    b->env["VARU_FAIL_ALLOC_MARK"] = (b->root() / "failed").string();
    const RunResult r = b->run(w->args);
    const InstallState got = capture(*b);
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
  const std::map<std::string, std::string> shim = {{"LD_PRELOAD", testsupport::alloc_fail_shim()},
                                                   {"VARU_FAIL_ALLOC_IN", kPathJoin}};
  const Reference ref = reference(uninstall, shim, "VARU_FAIL_ALLOC_COUNT");
  ASSERT_TRUE(exited(ref.run, 0));
  const InstallState& before = ref.before;
  const InstallState& after = ref.after;
  const std::size_t total = std::stoul(ref.count);
  ASSERT_GT(total, kLast);

  std::mutex mu;
  testsupport::for_each_concurrently(kLast, [&](std::size_t i) {
    const std::size_t n = total - i;
    // What the run could not tidy, the next run that takes the lock does.
    const Outcome o = failing_allocation(*this, uninstall, ref, shim, n);
    const RunResult& r = o.run;
    const InstallState& got = o.settled;
    std::lock_guard<std::mutex> lk(mu);
    SCOPED_TRACE("path join " + std::to_string(n) + " of " + std::to_string(total) + " failing");
    if (got.same_install(after)) {
      EXPECT_TRUE(exited(r, 0)) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("{\n  \"status\": \"ok\"", 0), 0u) << r.out;
    } else {
      EXPECT_TRUE(exited(r, 1)) << r.err;
      EXPECT_TRUE(o.faulted);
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
  std::vector<Whole> runs;
  for (Whole& w : wholes())
    if (w.name == "update" || w.name == "uninstall") runs.push_back(std::move(w));
  const std::map<std::string, std::string> shim = {{"LD_PRELOAD", testsupport::alloc_fail_shim()},
                                                   {"VARU_FAIL_ALLOC_IN", kReadDir}};
  std::vector<Reference> refs(runs.size());
  std::vector<std::size_t> totals(runs.size());
  testsupport::for_each_concurrently(
      runs.size(),
      [&](std::size_t i) {
        refs[i] = reference(runs[i], shim, "VARU_FAIL_ALLOC_COUNT");
        EXPECT_TRUE(exited(refs[i].run, 0)) << runs[i].name;
        totals[i] = std::stoul(refs[i].count);
      },
      sweep_lanes());
  if (HasFailure()) return;

  std::mutex mu;
  testsupport::for_each_concurrently(
      runs.size() * kLast,
      [&](std::size_t i) {
        const Whole& w = runs[i / kLast];
        const Reference& ref = refs[i / kLast];
        const std::size_t total = totals[i / kLast];
        if (total <= i % kLast) return;
        const std::size_t n = total - i % kLast;
        // Only what the run itself leaves counts: no next run.
        const Outcome o = failing_allocation(*this, w, ref, shim, n, false, Then::Stop);
        const RunResult& r = o.run;
        const InstallState& got = o.right_after;
        std::lock_guard<std::mutex> lk(mu);
        SCOPED_TRACE(w.name + " with directory reading " + std::to_string(n) + " of " + std::to_string(total) +
                     " failing");
        EXPECT_TRUE(o.faulted);
        EXPECT_TRUE(exited(r, 0)) << r.err;
        EXPECT_TRUE(got.same_install(ref.after));
        EXPECT_EQ(got.left, std::vector<std::string>{});
      },
      sweep_lanes());
}
