// What the machine cannot give a run (memory, a process, a pipe, a thread)
// ends it as an error that names it: never an abort, and never taken for a
// package's own failure, which an update or an optional package would pass
// by as if nothing were wrong.
//
// Memory runs out through the library preloaded into the program
// (tests/support/alloc_fail), which a sanitized build cannot take: those
// runs are skipped there. Processes run out under a process limit, as
// another user (root is not bound by it).
#include <cstdlib>

#include "e2e/pkg_e2e.hpp"

using namespace pkge2e;
using testsupport::kSanitized;

namespace {

// Whether a run's standard error holds an error: the error envelope, or the
// preformatted one for memory that ran out.
bool ends_with_an_error(const std::string& err) {
  return err.find("\"error\": \"out of memory\"") != std::string::npos ||
         err.find("{\n  \"status\": \"error\"") != std::string::npos;
}

}  // namespace

// Memory running out anywhere in the start-up of these commands, the
// network and TLS libraries' set-up included, ends the run with exit status
// 1 and the memory error, or it succeeds: never an abort. One allocation
// fails, or (memory gone for good) every one from there on, at points
// spread over each whole run (every S-th with VARU_ALLOC_SWEEP_STRIDE=S).
TEST(StartUpMemory, RunningOutAsTheCommandStartsEndsWithTheMemoryErrorNeverAnAbort) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  testsupport::FakeRegistry reg;
  reg.on("GET", "/health", testsupport::Reply::json_body(200, {{"service", "wiki"}, {"version", "1"}}));
  const std::vector<std::vector<std::string>> commands = {
      {"--json", "health"},
      {"--json", "pkg", "install", "acme/x"},
      {"--json", "pkg", "update"},
      {"--json", "pkg", "uninstall", "acme/x"},
      {"--json", "pkg", "version", "patch"},
  };
  const auto box = [&] {
    auto b = std::make_unique<testsupport::Sandbox>();
    b->use_registry(reg.url());
    b->write_file("package.json", "{\"name\": \"x\", \"version\": \"1.0.0\"}\n");
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    return b;
  };
  const char* stride_text = std::getenv("VARU_ALLOC_SWEEP_STRIDE");
  const std::size_t stride = stride_text ? std::strtoul(stride_text, nullptr, 10) : 0;
  constexpr std::size_t kPoints = 10;

  struct Trial {
    std::size_t command, at;
    bool onward;
  };
  std::vector<Trial> trials;
  std::vector<std::size_t> totals(commands.size());
  testsupport::for_each_concurrently(commands.size(), [&](std::size_t c) {
    auto ref = box();
    ref->env["VARU_FAIL_ALLOC_COUNT"] = (ref->root() / "count").string();
    const RunResult r = ref->run(commands[c]);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    totals[c] = std::stoul(slurp(ref->root() / "count"));
  });
  if (HasFailure()) return;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::vector<std::size_t> at;
    if (stride > 0)
      for (std::size_t n = 1; n <= totals[c]; n += stride) at.push_back(n);
    else
      for (std::size_t k = 1; k <= kPoints; ++k) at.push_back(totals[c] * k / (kPoints + 1));
    for (std::size_t n : at)
      for (bool onward : {false, true}) trials.push_back({c, n, onward});
  }

  std::size_t out_of_memory = 0;
  std::mutex mu;
  testsupport::for_each_concurrently(trials.size(), [&](std::size_t i) {
    const Trial& t = trials[i];
    auto b = box();
    b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(t.at);
    if (t.onward) b->env["VARU_FAIL_ALLOC_ONWARD"] = "1";
    const RunResult r = b->run(commands[t.command]);
    std::lock_guard<std::mutex> lk(mu);
    const std::string what = ::testing::PrintToString(commands[t.command]) + " with allocation " +
                             std::to_string(t.at) + " of " + std::to_string(totals[t.command]) +
                             (t.onward ? " and every one after it" : "") + " failing";
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": ended with " << r.status << "\n" << r.err;
    if (r.status == 1) {
      EXPECT_TRUE(ends_with_an_error(r.err)) << what << "\n" << r.err;
    }
    if (r.err.find("\"error\": \"out of memory\"") != std::string::npos) ++out_of_memory;
  });
  EXPECT_GT(out_of_memory, 0u) << "no failed allocation reached the memory error";
}
