// The look-ahead's teardown never waits for ever: packages the run goes past
// while their downloads are still in flight are let go once those end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/pkg/entry.hpp"
#include "commands/pkg/lockfile.hpp"
#include "commands/pkg/prefetch.hpp"
#include "config/config.hpp"
#include "support/env.hpp"
#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"

namespace install = commands::pkg::install;
namespace pkgfix = testsupport::pkgfix;
using json = nlohmann::ordered_json;

namespace {

void run_past_every_package() {
  testsupport::FakeRegistry server;
  pkgfix::SigningKey key("teardown-key", 5);
  pkgfix::PackageRegistry reg(server, key);
  json resolved = json::array();
  for (const char* slug : {"a", "b", "c"}) {
    pkgfix::PackageDef d;
    d.owner = "acme";
    d.slug = slug;
    d.version = "1.0.0";
    resolved.push_back(reg.add(d).entry(key.key_id()));
  }
  reg.serve();
  // Each tarball answers after a pause, so the run goes past the packages
  // while their downloads are in flight.
  for (const char* slug : {"a", "b", "c"}) {
    const pkgfix::Package& p = reg.get(std::string("acme/") + slug, "1.0.0");
    server.on("GET", p.tarball_path, testsupport::Reply::bytes(200, p.tarball).after_ms(300));
  }
  testsupport::TempDir dir;
  {
    testsupport::ScopedEnv env;
    env.set("VARU_ZIDO_PREFIX", (dir / "prefix").string());
    env.set("HOME", dir.path().string());
    config::Config cfg;
    cfg.registry_url = server.url();
    client::ZidoClient client = client::ZidoClient::from_config(cfg);
    const std::vector<install::ResolvedEntry> entries = install::decode_entries(resolved);
    json installed = json::object();
    install::Lockfile lock = install::Lockfile::for_run();
    install::ReplacedDirs replaced;
    install::Opts opts;
    hints::Hints hints;
    install::Run state{install::Records(installed), lock, replaced, {}, opts, hints};
    {
      install::Prefetch prefetch(client, entries, opts, std::nullopt);
      prefetch.reach(0, state);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The run goes past every package without taking one, as it does
      // past packages it skips.
      prefetch.reach(entries.size(), state);
    }
  }
}

}  // namespace

TEST(PrefetchTeardown, PackagesDroppedWhileTheirDownloadsRunAreLetGoOnceTheyEnd) {
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer may refuse to start threads in a forked child; here the
  // test's own time-out stands for the alarm.
  run_past_every_package();
#else
  // In a process of its own, which the alarm ends should the teardown hang.
  // It is forked before any thread starts (the registry's included): a
  // child forked while another thread held an allocator's lock would wait
  // on it for ever.
  const pid_t run = ::fork();
  if (run == 0) {
    ::alarm(30);
    run_past_every_package();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(run, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
#endif
}
