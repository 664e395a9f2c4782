// Memory running out as a request is set up ends the command with the short
// memory error, and nothing is sent: never a request that goes out without
// one of its settings, nor a failure reported as another.
//
// Memory runs out through the library preloaded into the program that makes
// one allocation fail (tests/support/alloc_fail), counted inside one of
// libcurl's functions alone. A sanitized build cannot take a preloaded
// allocator: the test is skipped there.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/concurrent.hpp"
#include "support/fake_registry.hpp"
#include "support/run.hpp"

using testsupport::FakeRegistry;
using testsupport::Reply;
using testsupport::Sandbox;

using testsupport::kSanitized;

// Every allocation that reading the URL or setting the options makes, for a
// read (which has its stall limits) and for a write with a method of its own
// and a body: a URL whose reading ran out of memory is no invalid URL, and
// an option that could not be copied no request without it.
TEST(RequestSetUpMemory, EveryFailedAllocationEndsWithTheMemoryErrorAndSendsNothing) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  FakeRegistry reg;
  reg.on("GET", "/api/x", Reply::empty(204));
  reg.on("PATCH", "/api/x", Reply::empty(204));
  const std::vector<std::vector<std::string>> commands = {
      {"--json", "api", "/api/x"},
      {"--json", "api", "-X", "PATCH", "--body", "{\"a\":1}", "/api/x"},
  };
  // Each function with each command: its allocations counted by a run where
  // none fails, then every one of them failing in a run of its own. The
  // counting runs go side by side, then all the failing runs of every case.
  struct Case {
    const char* function;
    const std::vector<std::string>* args;
    std::string label;
    std::map<std::string, std::string> env;
    std::size_t allocations = 0;
  };
  std::vector<Case> cases;
  for (const char* function : {"curl_url_set", "curl_easy_setopt"})
    for (const auto& args : commands)
      cases.push_back({function, &args, std::string(function) + " " + (args.size() > 3 ? args[3] : "GET"), {}});
  testsupport::for_each_concurrently(cases.size(), [&](std::size_t i) {
    Case& c = cases[i];
    SCOPED_TRACE(c.label);
    Sandbox ref;
    ref.use_registry(reg.url());
    ref.env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    ref.env["VARU_FAIL_ALLOC_IN"] = c.function;
    ref.env["VARU_FAIL_ALLOC_COUNT"] = (ref.root() / "count").string();
    const testsupport::RunResult whole = ref.run(*c.args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    c.allocations = std::stoul(ref.read_file(ref.root() / "count"));
    ASSERT_GT(c.allocations, 0u);
    c.env = ref.env;
    c.env.erase("VARU_FAIL_ALLOC_COUNT");
  });
  if (HasFatalFailure()) return;
  struct Run {
    const Case* c;
    std::size_t n;
  };
  std::vector<Run> runs;
  for (const Case& c : cases)
    for (std::size_t n = 1; n <= c.allocations; ++n) runs.push_back({&c, n});
  const std::size_t sent = reg.requests().size();
  testsupport::for_each_concurrently(runs.size(), [&](std::size_t i) {
    const Case& c = *runs[i].c;
    const std::size_t n = runs[i].n;
    SCOPED_TRACE(c.label);
    Sandbox b;
    b.use_registry(reg.url());
    b.env = c.env;
    b.env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
    const testsupport::RunResult r = b.run(*c.args);
    EXPECT_EQ(r.status, 1) << "allocation " << n << " of " << c.allocations << ": " << r.err;
    EXPECT_NE(r.err.find("\"error\": \"out of memory\""), std::string::npos)
        << "allocation " << n << " of " << c.allocations << ": " << r.err;
  });
  EXPECT_EQ(reg.requests().size(), sent) << "a request went out";
}
