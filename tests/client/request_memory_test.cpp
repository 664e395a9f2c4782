// Memory running out as a request is set up ends the command with the short
// memory error, and nothing is sent: never a request that goes out without
// one of its settings, nor a failure reported as another.
//
// Memory runs out through the library preloaded into the program that makes
// one allocation fail (tests/support/alloc_fail), counted inside one of
// libcurl's functions alone. A sanitized build cannot take a preloaded
// allocator: the test is skipped there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_registry.hpp"
#include "support/run.hpp"

using testsupport::FakeRegistry;
using testsupport::Reply;
using testsupport::Sandbox;

using testsupport::kSanitized;

// Every allocation that resetting the handle, reading the URL (as the
// request is made, and again as the transfer starts) or setting the options
// makes, for a read (which
// has its stall limits) and for a write with a method of its own and a
// body: a URL whose reading ran out of memory is no invalid URL, and an
// option that could not be copied no request without it.
TEST(RequestSetUpMemory, EveryFailedAllocationEndsWithTheMemoryErrorAndSendsNothing) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  FakeRegistry reg;
  reg.on("GET", "/api/x", Reply::empty(204));
  reg.on("PATCH", "/api/x", Reply::empty(204));
  const std::vector<std::vector<std::string>> commands = {
      {"--json", "api", "/api/x"},
      {"--json", "api", "-X", "PATCH", "--body", "{\"a\":1}", "/api/x"},
  };
  // The reset and the URL's rendering do not depend on the method: the read
  // alone shows them.
  const struct {
    const char* function;
    std::size_t commands;
  } cases[] = {{"curl_easy_reset", 1}, {"curl_url_set", 2}, {"curl_url_get", 1}, {"curl_easy_setopt", 2}};
  for (const auto& [function, how_many] : cases) {
    for (std::size_t c = 0; c < how_many; ++c) {
      const std::vector<std::string>& args = commands[c];
      SCOPED_TRACE(std::string(function) + " " + (args.size() > 3 ? args[3] : "GET"));
      Sandbox ref;
      ref.use_registry(reg.url());
      ref.env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
      ref.env["VARU_FAIL_ALLOC_IN"] = function;
      ref.env["VARU_FAIL_ALLOC_COUNT"] = (ref.root() / "count").string();
      const testsupport::RunResult whole = ref.run(args);
      ASSERT_EQ(whole.status, 0) << whole.err;
      const std::size_t allocations = std::stoul(ref.read_file(ref.root() / "count"));
      ASSERT_GT(allocations, 0u);
      const std::size_t sent = reg.requests().size();
      for (std::size_t n = 1; n <= allocations; ++n) {
        Sandbox b;
        b.use_registry(reg.url());
        b.env = ref.env;
        b.env.erase("VARU_FAIL_ALLOC_COUNT");
        b.env["VARU_FAIL_ALLOC_AT"] = std::to_string(n);
        const testsupport::RunResult r = b.run(args);
        EXPECT_EQ(r.status, 1) << "allocation " << n << " of " << allocations << ": " << r.err;
        EXPECT_NE(r.err.find("\"error\": \"out of memory\""), std::string::npos)
            << "allocation " << n << " of " << allocations << ": " << r.err;
      }
      EXPECT_EQ(reg.requests().size(), sent) << "a request went out";
    }
  }
}
