// The test harness itself: the fake registry answers and records as promised,
// and the sandbox runs the real binary with its own environment.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_registry.hpp"
#include "support/pkg_fixtures.hpp"
#include "support/run.hpp"

using testsupport::FakeRegistry;
using testsupport::Reply;
using testsupport::Sandbox;

TEST(Sandbox, RunsTheBinaryAndCapturesBothStreams) {
  Sandbox sb;
  auto r = sb.run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1.0.48"), std::string::npos) << r.out;
}

TEST(Sandbox, ChildGetsACleanEnvironmentAndStdin) {
  Sandbox sb;
  sb.env["EXTRA"] = "yes";
  auto r = sb.run_program("sh", {"-c", "cat; echo \"$HOME|$XDG_CONFIG_HOME|$TMPDIR|$VARU_ZIDO_NO_TELEMETRY|$EXTRA|$PWD\" >&2; exit 3"},
                          "from stdin");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "from stdin");
  EXPECT_EQ(r.err, sb.home().string() + "|" + sb.config_home().string() + "|" + sb.tmp().string() + "|1|yes|" +
                       sb.work().string() + "\n");
}

// However the suite was started (in the background of a script, SIGINT is
// ignored; a caller may block signals), the child starts with every signal
// at its default and none blocked, so a signal a test sends arrives.
TEST(Sandbox, ChildStartsWithEverySignalAtItsDefault) {
  struct sigaction ignore {}, int_before {}, quit_before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &int_before);
  ::sigaction(SIGQUIT, &ignore, &quit_before);
  sigset_t term, mask_before;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &mask_before);
  Sandbox sb;
  auto r = sb.run_program("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGINT, &int_before, nullptr);
  ::sigaction(SIGQUIT, &quit_before, nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Sandbox, LargeOutputOnBothStreamsDoesNotDeadlock) {
  Sandbox sb;
  std::string input(1 << 20, 'x');
  auto r = sb.run_program("sh", {"-c", "head -c 300000 /dev/zero >&2; cat"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Sandbox, RemovesItsDirectoryAndKillsAHungChild) {
  std::filesystem::path root;
  {
    Sandbox sb;
    sb.timeout_seconds = 1;
    root = sb.root();
    auto r = sb.run_program("sleep", {"30"});
    EXPECT_EQ(r.status, 128 + 9);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(FakeRegistry, RecordsTargetHeadersAndBodyAsSent) {
  FakeRegistry reg;
  reg.on("POST", "/api/x%2Fy", Reply::json_body(201, {{"ok", true}}));
  httplib::Client cli(reg.host(), reg.port());
  auto res = cli.Post("/api/x%2Fy?q=a%20b", httplib::Headers{{"X-Test", "1"}}, "{\"a\":1}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  auto req = reg.only_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/x%2Fy?q=a%20b");
  EXPECT_EQ(req.path, "/api/x%2Fy");
  EXPECT_EQ(req.query, "q=a%20b");
  EXPECT_EQ(req.header("x-test"), "1");
  EXPECT_EQ(req.json_body()["a"], 1);
}

TEST(FakeRegistry, UnroutedRequestsGetACodedNotFound) {
  FakeRegistry reg;
  httplib::Client cli(reg.host(), reg.port());
  auto res = cli.Get("/nowhere");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"error\":\"no route\",\"code\":\"NO_ROUTE\"}");
}

TEST(FakeRegistry, PrefixRoutesSequencesAndLaterRoutesWin) {
  FakeRegistry reg;
  reg.on("GET", "/api/*", Reply::text(200, "prefix"));
  reg.on("GET", "/api/exact", Reply::text(200, "exact"));
  reg.on_sequence("GET", "/seq", {Reply::text(200, "one"), Reply::text(500, "two")});
  httplib::Client cli(reg.host(), reg.port());
  EXPECT_EQ(cli.Get("/api/anything")->body, "prefix");
  EXPECT_EQ(cli.Get("/api/exact")->body, "exact");
  EXPECT_EQ(cli.Get("/seq")->body, "one");
  EXPECT_EQ(cli.Get("/seq")->status, 500);
  EXPECT_EQ(cli.Get("/seq")->body, "two");
  EXPECT_EQ(reg.requests_to("GET", "/seq").size(), 3u);
}

TEST(FakeRegistry, KeepsMultipartBodyWholeAndSplitsItsParts) {
  FakeRegistry reg;
  reg.on("POST", "/up", Reply::empty(204));
  httplib::Client cli(reg.host(), reg.port());
  httplib::MultipartFormDataItems items = {
      {"meta", "{\"v\":1}", "", ""},
      {"file", std::string("a\0b\r\n", 5), "a.bin", "application/octet-stream"},
  };
  auto res = cli.Post("/up", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  auto req = reg.only_request();
  ASSERT_EQ(req.parts.size(), 2u);
  EXPECT_EQ(req.parts[0].name, "meta");
  EXPECT_FALSE(req.parts[0].has_filename);
  EXPECT_EQ(req.parts[0].bytes, "{\"v\":1}");
  EXPECT_EQ(req.parts[1].filename, "a.bin");
  EXPECT_EQ(req.parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(req.parts[1].bytes, std::string("a\0b\r\n", 5));
  EXPECT_NE(req.body.find("a.bin"), std::string::npos);
  EXPECT_NE(req.header("Content-Type")->find("multipart/form-data"), std::string::npos);
}

TEST(FakeRegistry, DropsTheConnectionWhenAsked) {
  FakeRegistry reg;
  reg.on("GET", "/drop", Reply::drop());
  httplib::Client cli(reg.host(), reg.port());
  auto res = cli.Get("/drop");
  EXPECT_FALSE(res);
  EXPECT_EQ(reg.requests().size(), 1u);
}

TEST(FakeRegistry, ServesHttpsWithASelfSignedCertificate) {
  FakeRegistry reg(FakeRegistry::Options{.https = true});
  reg.on("GET", "/health", Reply::text(200, "up"));
  EXPECT_EQ(reg.url().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient cli(reg.host(), reg.port());
  cli.enable_server_certificate_verification(false);
  auto res = cli.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "up");
}

TEST(FakeRegistry, ListensOnAnotherLoopbackAddress) {
  FakeRegistry reg(FakeRegistry::Options{.host = "127.0.0.2"});
  reg.on("GET", "/x", Reply::empty(200));
  EXPECT_EQ(reg.url().rfind("http://127.0.0.2:", 0), 0u);
  httplib::Client cli("127.0.0.2", reg.port());
  auto res = cli.Get("/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

// A handler can still be running after its client has left (a command that
// ended on an error while a download of its was being answered). Stopping
// waits for it, so that whatever the routes read may go right after.
TEST(FakeRegistry, StopReturnsOnlyOnceNoHandlerRuns) {
  std::atomic<bool> entered{false}, finished{false};
  FakeRegistry reg;
  reg.on("GET", "/slow", testsupport::Handler([&](const testsupport::RecordedRequest&) {
           entered = true;
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           finished = true;
           return Reply::empty(200);
         }));
  std::thread client([&] {
    httplib::Client cli(reg.host(), reg.port());
    cli.set_read_timeout(0, 1000);  // gives up long before the answer
    cli.Get("/slow");
  });
  client.join();
  for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  reg.stop();
  EXPECT_TRUE(finished);
  reg.stop();  // again, as the destructor does: nothing more happens
  EXPECT_EQ(reg.requests().size(), 1u);
  EXPECT_FALSE(httplib::Client(reg.host(), reg.port()).Get("/slow"));
}

// The routes of a package registry read its packages and its key from the
// server's threads: the key it serves is its own copy, and once it is gone
// the server answers nothing more.
TEST(PackageRegistry, ServesItsOwnKeyAndStopsTheServerWhenItGoes) {
  namespace pkgfix = testsupport::pkgfix;
  FakeRegistry server;
  {
    pkgfix::SigningKey first("key-1", 7);
    pkgfix::PackageRegistry reg(server, first);
    pkgfix::PackageDef lib;
    lib.owner = "acme";
    lib.slug = "lib";
    reg.add(lib);
    reg.serve();
    {
      pkgfix::SigningKey rotated("key-2", 9);
      reg.use_key(rotated);
    }
    httplib::Client cli(server.host(), server.port());
    auto key = cli.Get("/api/signing-key");
    ASSERT_TRUE(key);
    EXPECT_EQ(nlohmann::json::parse(key->body)["key_id"], "key-2");
    auto tarball = cli.Get("/tarballs/acme/lib-1.0.0.tgz");
    ASSERT_TRUE(tarball);
    EXPECT_EQ(tarball->status, 200);
  }
  EXPECT_FALSE(httplib::Client(server.host(), server.port()).Get("/tarballs/acme/lib-1.0.0.tgz"));
}
