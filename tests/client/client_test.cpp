// ZidoClient against the fake registry: what goes on the wire, how answers
// come back, and when the token is kept back.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "client/client.hpp"
#include "client/plain_http.hpp"
#include "core/fsutil.hpp"
#include "hints/error_map.hpp"
#include "support/env.hpp"
#include "support/fake_registry.hpp"
#include "util/error.hpp"

using client::HttpMethod;
using client::ZidoClient;
using testsupport::FakeRegistry;
using testsupport::Reply;
using json = nlohmann::ordered_json;

namespace {

class ClientTest : public ::testing::Test {
 protected:
  testsupport::ScopedEnv env = testsupport::ScopedEnv::clean();
  testsupport::TempDir dir;

  ClientTest() {
    // No config file, no container token: only what a test sets counts.
    env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", (dir / "config").string());
  }

  static config::Config cfg_for(const std::string& url, std::optional<std::string> token = std::nullopt) {
    config::Config cfg;
    cfg.registry_url = url;
    cfg.api_token = std::move(token);
    return cfg;
  }

  // Builds a client and returns what it printed on stderr.
  static ZidoClient build(const config::Config& cfg, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    std::optional<ZidoClient> c;
    try {
      c.emplace(ZidoClient::from_config(cfg));
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    std::string printed = ::testing::internal::GetCapturedStderr();
    if (err) *err = printed;
    return std::move(*c);
  }

  static std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const zido::Error& e) {
      return e.display();
    }
    return "(no error)";
  }
};

std::string write_temp_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace

// ---- headers ----------------------------------------------------------------

TEST_F(ClientTest, JsonRequestsCarryContentTypeTokenPlatformAndUserAgent) {
  FakeRegistry reg;
  reg.on("GET", "/api/x", Reply::json_body(200, json::object()));
  auto c = build(cfg_for(reg.url() + "///", "t0k"));
  EXPECT_EQ(c.base_url(), reg.url());
  c.send_raw(HttpMethod::Get, "/api/x");
  auto req = reg.only_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("Content-Type"), "application/json");  // even without a body
  EXPECT_EQ(req.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(req.header("X-Varu-Platform"), "linux-x64");
  EXPECT_EQ(req.header("User-Agent"), "varu-wiki-cli/1.0.48");
}

TEST_F(ClientTest, BodiesAreCompactJsonInTheirOwnKeyOrder) {
  FakeRegistry reg;
  reg.on("PUT", "/api/p", Reply::empty(204));
  reg.on("POST", "/api/p", Reply::empty(204));
  auto c = build(cfg_for(reg.url()));
  json body;
  body["zeta"] = 1;
  body["alpha"] = json::array({"é", nullptr});
  c.send_raw(HttpMethod::Put, "/api/p", body);
  c.post_raw("/api/p", json::object());
  auto reqs = reg.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "{\"zeta\":1,\"alpha\":[\"é\",null]}");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}

TEST_F(ClientTest, DownloadsAndUploadsCarryOnlyTheAuthAndPlatformHeaders) {
  FakeRegistry reg;
  reg.on("GET", "/dl", Reply::bytes(200, "x"));
  reg.on("POST", "/up", Reply::empty(201));
  auto c = build(cfg_for(reg.url(), "t0k"));
  c.get_bytes("/dl");
  c.post_multipart("/up", client::MultipartForm{}.add(client::Part::text("a", "b")));
  auto reqs = reg.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "Bearer t0k");
    EXPECT_EQ(r.header("X-Varu-Platform"), "linux-x64");
  }
}

TEST_F(ClientTest, ATokenThatIsNotAValidHeaderValueIsLeftOutWithAWarning) {
  FakeRegistry reg;
  reg.on("GET", "/x", Reply::empty(200));
  for (const std::string token : {"a\nb", "a\x7f", "a\rb", "tok\n"}) {
    std::string err;
    auto c = build(cfg_for(reg.url(), token), &err);
    EXPECT_EQ(err,
              "warning: your auth token (from config.json) holds a control character, such as a stray line break, "
              "so it cannot be sent: requests go without it. Set it again with `varu-wiki auth token --set "
              "<TOKEN>`.\n");
    EXPECT_EQ(c.auth_headers(), std::vector<std::string>{"X-Varu-Platform: linux-x64"});
  }
  {
    testsupport::ScopedEnv local;
    local.set("VARU_ZIDO_TOKEN", "a\nb");
    std::string err;
    build(cfg_for(reg.url()), &err);
    EXPECT_NE(err.find("your auth token (from VARU_ZIDO_TOKEN) holds a control character"), std::string::npos) << err;
  }
  // Tabs and bytes from 0x80 up are fine.
  auto c = build(cfg_for(reg.url(), "a\tb\xc3\xa9"));
  c.send_raw(HttpMethod::Get, "/x");
  EXPECT_EQ(reg.only_request().header("Authorization"), "Bearer a\tb\xc3\xa9");
}

// Reads share one connection; every write goes on a connection of its own,
// so that nothing can send it a second time on another.
TEST_F(ClientTest, ReadsShareOneConnectionAndEachWriteHasItsOwn) {
  FakeRegistry reg;
  reg.on("GET", "/a", Reply::json_body(200, {{"n", 1}}));
  reg.on("GET", "/b", Reply::bytes(200, "bytes"));
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) reg.on(m, "/c", Reply::empty(204));
  auto c = build(cfg_for(reg.url()));
  c.get("/a");
  c.get_bytes("/b");
  c.post_raw("/c", json::object());
  c.send_raw(HttpMethod::Put, "/c", json::object());
  c.request_raw("patch", "/c");
  c.send_raw(HttpMethod::Delete, "/c");
  c.post_multipart("/c", client::MultipartForm{});
  c.get("/a");
  auto reqs = reg.requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
  std::set<int> ports{reqs[0].remote_port};
  for (std::size_t i = 2; i < 7; ++i)
    EXPECT_TRUE(ports.insert(reqs[i].remote_port).second) << reqs[i].method << " reused a connection";
  EXPECT_TRUE(ports.count(reqs[7].remote_port)) << "the last read opened a connection of its own";
}

// A write whose connection dies before the answer fails with the transport
// error and reaches the registry once, even on a client whose earlier
// requests left a connection open for reuse.
TEST_F(ClientTest, AWriteWhoseAnswerIsLostIsSentOnce) {
  FakeRegistry reg;
  reg.on("GET", "/warm", Reply::empty(200));
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) reg.on(m, "/w", Reply::drop());
  auto c = build(cfg_for(reg.url()));
  const std::pair<std::string, std::function<void()>> writes[] = {
      {"POST", [&] { c.post_raw("/w", json{{"emoji", "+1"}}); }},
      {"PUT", [&] { c.put("/w", json::object()); }},
      {"PATCH", [&] { c.request_raw("PATCH", "/w", json::object()); }},
      {"DELETE", [&] { c.send(HttpMethod::Delete, "/w"); }},
      {"POST", [&] { c.post_multipart("/w", client::MultipartForm{}.add(client::Part::text("m", "x"))); }},
  };
  for (const auto& [method, send] : writes) {
    c.get("/warm");
    reg.clear_requests();
    std::string e = error_of(send);
    EXPECT_EQ(e.rfind(method + " " + reg.url() + "/w: connection", 0), 0u) << e;
    EXPECT_EQ(reg.requests_to(method, "/w").size(), 1u) << method;
  }
}

// ---- trust ------------------------------------------------------------------

TEST_F(ClientTest, TokenGoesToLoopbackButIsWithheldFromAnUnlistedHost) {
  FakeRegistry trusted;                                        // 127.0.0.1
  FakeRegistry untrusted(FakeRegistry::Options{.host = "127.0.0.2"});
  trusted.on("GET", "/x", Reply::empty(200));
  untrusted.on("GET", "/x", Reply::empty(200));
  env.set("VARU_ZIDO_TOKEN", "env-token");

  std::string err;
  auto a = build(cfg_for(trusted.url()), &err);
  EXPECT_EQ(err, "");
  a.send_raw(HttpMethod::Get, "/x");
  EXPECT_EQ(trusted.only_request().header("Authorization"), "Bearer env-token");

  auto b = build(cfg_for(untrusted.url()), &err);
  EXPECT_EQ(err,
            "warning: registry host '127.0.0.2' is not a trusted Varu host: withholding your auth token. "
            "Set VARU_ZIDO_TRUSTED_REGISTRY_HOSTS=127.0.0.2 to allow it.\n");
  EXPECT_EQ(b.token(), std::nullopt);
  b.send_raw(HttpMethod::Get, "/x");
  EXPECT_EQ(untrusted.only_request().header("Authorization"), std::nullopt);
}

TEST_F(ClientTest, TrustListDecidesForOtherHosts) {
  FakeRegistry reg(FakeRegistry::Options{.host = "127.0.0.2"});
  struct Case {
    std::optional<std::string> varu, zeverev;
    bool trusted;
  };
  const Case cases[] = {
      {" 127.0.0.2 ", std::nullopt, true},
      {"other.example, 127.0.0.2", std::nullopt, true},
      {std::nullopt, "127.0.0.2", true},
      {"", "127.0.0.2", false},  // the first variable is set, even if empty
      {"127.0.0.2:8080", std::nullopt, false},
      {"127.0.0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv local;
    local.unset("VARU_ZIDO_TRUSTED_REGISTRY_HOSTS").unset("ZEVEREV_TRUSTED_REGISTRY_HOSTS");
    if (c.varu) local.set("VARU_ZIDO_TRUSTED_REGISTRY_HOSTS", *c.varu);
    if (c.zeverev) local.set("ZEVEREV_TRUSTED_REGISTRY_HOSTS", *c.zeverev);
    std::string err;
    auto cl = build(cfg_for(reg.url(), "tok"), &err);
    EXPECT_EQ(cl.token().has_value(), c.trusted) << c.varu.value_or("-") << " / " << c.zeverev.value_or("-");
    EXPECT_EQ(err.empty(), c.trusted) << err;
  }
}

TEST_F(ClientTest, TrustedHostTable) {
  env.set("VARU_ZIDO_TRUSTED_REGISTRY_HOSTS", "Mirror.Example.ORG ,");
  const std::pair<const char*, bool> cases[] = {
      {"varu.wiki", true},        {"api.varu.wiki", true},      {"evilvaru.wiki", false},
      {"varu.wiki.evil", false},  {"a.varu.internal", true},    {"varu.internal", false},
      {"localhost", true},        {"127.0.0.1", true},          {"[::1]", true},
      {"127.0.0.2", false},       {"mirror.example.org", true}, {"", false},
  };
  for (const auto& [host, trusted] : cases) EXPECT_EQ(client::is_trusted_host(host), trusted) << host;
}

TEST_F(ClientTest, UrlHostTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://VARU.Wiki", "varu.wiki"},
      {"http://127.0.0.1:8080/base", "127.0.0.1"},
      {"http://[::1]:9000", "[::1]"},
      {"https://user:pw@host.example/x", "host.example"},
      {"not a url", ""},
      {"file:///tmp/x", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(client::url_host(url), host) << url;
}

TEST_F(ClientTest, TokenIsNeverSentInClearTextOffThisMachine) {
  env.set("VARU_ZIDO_TRUSTED_REGISTRY_HOSTS", "registry.example");
  // A trusted host over plain http is told to use https, never to trust
  // itself; an untrusted one needs both.
  const std::string plain_trusted =
      "' is reached over plain http: withholding your auth token, which would cross the network in clear text. "
      "Use https:// in the registry address to send it.\n";
  struct Case {
    const char* url;
    std::string warning;  // empty: the token is kept
  };
  const Case cases[] = {
      {"http://registry.example", "warning: registry host 'registry.example" + plain_trusted},
      {"https://registry.example", ""},
      {"http://varu.wiki", "warning: registry host 'varu.wiki" + plain_trusted},
      {"http://api.varu.wiki/", "warning: registry host 'api.varu.wiki" + plain_trusted},
      {"http://other.example",
       "warning: registry host 'other.example' is not a trusted Varu host and is reached over plain http: "
       "withholding your auth token. Use https:// in the registry address and set "
       "VARU_ZIDO_TRUSTED_REGISTRY_HOSTS=other.example to allow it.\n"},
      {"http://localhost:8080", ""},
      {"http://[::1]:8080", ""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto cl = build(cfg_for(c.url, "tok"), &err);
    EXPECT_EQ(cl.token().has_value(), c.warning.empty()) << c.url;
    EXPECT_EQ(err, c.warning) << c.url;
  }
  // Loopback beyond 127.0.0.1 may have it too, once listed.
  env.set("VARU_ZIDO_TRUSTED_REGISTRY_HOSTS", "127.0.0.2");
  EXPECT_TRUE(build(cfg_for("http://127.0.0.2:1", "tok")).token().has_value());
}

TEST_F(ClientTest, NoWarningWhenThereIsNoTokenToWithhold) {
  std::string err;
  auto c = build(cfg_for("https://registry.example"), &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(c.token(), std::nullopt);
}

TEST_F(ClientTest, UnparsableBaseUrlIsUntrustedAndFailsEachRequest) {
  std::string err;
  auto c = build(cfg_for("not a url", "tok"), &err);
  EXPECT_EQ(err,
            "warning: registry host '' is not a trusted Varu host: withholding your auth token. "
            "Set VARU_ZIDO_TRUSTED_REGISTRY_HOSTS= to allow it.\n");
  std::string e = error_of([&] { c.send_raw(HttpMethod::Get, "/api/x"); });
  EXPECT_EQ(e.rfind("GET not a url/api/x: ", 0), 0u) << e;
}

TEST_F(ClientTest, DeadMirrorIsRefused) {
  std::string e = error_of([] { ZidoClient::from_config(cfg_for("https://MIRROR.varu.wiki/")); });
  EXPECT_EQ(e,
            "'mirror.varu.wiki' is a DEAD registry mirror: reads are stale and a publish there goes nowhere "
            "(this is how installs got silently downgraded). Use the live registry: unset VARU_ZIDO_REGISTRY "
            "(defaults to https://varu.wiki) or set VARU_ZIDO_REGISTRY=https://varu.wiki");
  // The host written as a fully qualified name is the same host.
  e = error_of([] { ZidoClient::from_config(cfg_for("http://mirror.varu.wiki.:80")); });
  EXPECT_EQ(e.rfind("'mirror.varu.wiki.' is a DEAD registry mirror", 0), 0u) << e;
}

// A registry address without a scheme is never read as plain http, and one
// with a query or a fragment would cut every request's path short: the
// trust decision sees no host, and every request fails before anything is
// sent, whichever operation makes it.
TEST_F(ClientTest, AddressWithoutASchemeIsNeverContacted) {
  const std::string kQueryOrFragment =
      "invalid URL: a registry address holds no query (\"?\") or fragment (\"#\"), which would cut every request's "
      "path short";
  FakeRegistry reg;
  reg.on("GET", "/*", Reply::empty(200));
  reg.on("POST", "/*", Reply::empty(200));
  const std::string port = std::to_string(reg.port());
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + port, "invalid URL: a registry address begins with https:// (or http://) and names a host"},
      {"localhost:" + port, "invalid URL: a registry address begins with https:// (or http://) and names a host"},
      {"mirror.varu.wiki", "invalid URL: a registry address begins with https:// (or http://) and names a host"},
      {"ftp://127.0.0.1:" + port, "unsupported URL scheme (only http and https are used)"},
      // A query or a fragment would take every request's path in.
      {"http://127.0.0.1:" + port + "/#x", kQueryOrFragment},
      {"http://127.0.0.1:" + port + "#", kQueryOrFragment},
      {"http://127.0.0.1:" + port + "/?q", kQueryOrFragment},
      {"http://127.0.0.1:" + port + "/wiki?", kQueryOrFragment},
  };
  for (const auto& [base, cause] : cases) {
    std::string err;
    auto c = build(cfg_for(base, "tok"), &err);
    EXPECT_EQ(c.token(), std::nullopt) << base;
    // An address refused for its query or fragment is refused alone, with
    // no word on the trust of a host that is never reached.
    if (cause == kQueryOrFragment) {
      EXPECT_EQ(err, "") << base;
    }
    const std::string url = base + "/api/x";
    EXPECT_EQ(error_of([&] { c.send_raw(HttpMethod::Get, "/api/x"); }), "GET " + url + ": " + cause);
    EXPECT_EQ(error_of([&] { c.post_raw("/api/x", json::object()); }), "POST " + url + ": " + cause);
    EXPECT_EQ(error_of([&] { c.get_bytes("/api/x"); }), "GET " + url + ": " + cause);
    EXPECT_EQ(error_of([&] { c.post_multipart("/api/x", client::MultipartForm{}); }), "POST " + url + ": " + cause);
  }
  EXPECT_TRUE(reg.requests().empty());
}

// socket() failing on the calling thread alone with `err`, as it fails
// when the process has no descriptor left (EMFILE): a seccomp filter, which
// goes with the thread. Truly using up the descriptors would starve an
// UndefinedBehaviorSanitizer build, which checks an object's type through
// a pipe it makes then, and report a fault that is not there. False when
// no filter could be installed, with errno saying why.
static bool no_socket_on_this_thread(int err) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without a flag to synchronise threads, the filter is this thread's
  // alone; no new privileges, which installing one requires, only bars
  // this thread from gaining any through exec.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
  (void)err;
  errno = ENOSYS;
  return false;
#endif
}

// No descriptor left for the connection's socket is the machine's want,
// said as such: never "could not connect", which a run would take for the
// registry's failure (and an update for a package's).
TEST_F(ClientTest, NoDescriptorForTheSocketIsTheMachinesWantNamedAsSuch) {
  FakeRegistry reg;
  reg.on("GET", "/*", Reply::empty(200));
  auto c = build(cfg_for(reg.url()));
  int unfiltered = 0;  // why no filter could be installed
  std::optional<zido::Error> failed;
  std::thread([&] {
    if (!no_socket_on_this_thread(EMFILE)) {
      unfiltered = errno;
      return;
    }
    try {
      c.get_bytes("/api/x");
    } catch (const zido::Error& e) {
      failed = e;
    }
  }).join();
  ASSERT_EQ(unfiltered, 0) << "no seccomp filter could be installed: " << std::strerror(unfiltered);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->display(), "GET " + reg.url() + "/api/x: no socket could be had to connect: " +
                                   zido::os_error_text(EMFILE));
  EXPECT_TRUE(failed->machine());
  EXPECT_TRUE(reg.requests().empty());
}

// ---- answers ----------------------------------------------------------------

TEST_F(ClientTest, AnswerDecodingTable) {
  struct Case {
    const char* name;
    Reply reply;
    json expected;
  };
  const Case cases[] = {
      {"empty", Reply::empty(204), json{{"status", 204}}},
      {"empty 404", Reply::empty(404), json{{"status", 404}}},
      {"object", Reply::json_body(200, {{"b", 1}, {"a", 2}}), json{{"b", 1}, {"a", 2}}},
      {"number", Reply::text(200, " 42\n", "application/json"), json(42)},
      {"list", Reply::text(200, "[1,\"x\"]", "application/json"), json::array({1, "x"})},
      {"string", Reply::text(200, "\"hi\"", "application/json"), json("hi")},
      {"text", Reply::text(500, "Internal Server Error"), json{{"raw", "Internal Server Error"}}},
      {"whitespace", Reply::text(200, " \n\t"), json{{"raw", " \n\t"}}},
      {"two values", Reply::text(200, "{} {}"), json{{"raw", "{} {}"}}},
      {"bad utf-8 text", Reply::bytes(200, "a\xff" "b\xe2\x82"), json{{"raw", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}}},
      {"bad utf-8 in json", Reply::bytes(200, "{\"k\":\"\xc3\x28\"}"), json{{"k", "\xEF\xBF\xBD("}}},
      {"nested too deep", Reply::text(200, std::string(300, '[') + std::string(300, ']'), "application/json"),
       json{{"raw", std::string(300, '[') + std::string(300, ']')}}},
  };
  FakeRegistry reg;
  auto c = build(cfg_for(reg.url()));
  for (const auto& tc : cases) {
    reg.on("GET", "/case", tc.reply);
    auto a = c.send_raw(HttpMethod::Get, "/case");
    EXPECT_EQ(a.status, tc.reply.status) << tc.name;
    EXPECT_EQ(a.body, tc.expected) << tc.name << ": " << a.body.dump();
  }
}

TEST_F(ClientTest, SendTurnsAnswersOutside2xxIntoReturnedErrors) {
  struct Case {
    Reply reply;
    std::string expected;
  };
  const Case cases[] = {
      {Reply::empty(404), "GET /api/x returned 404: {\"status\":404}"},
      {Reply::text(500, "boom"), "GET /api/x returned 500: {\"raw\":\"boom\"}"},
      {Reply::json_body(403, {{"error", "not yours"}, {"code", "X"}}), "GET /api/x returned 403: not yours"},
      {Reply::json_body(400, {{"error", {{"m", 1}}}}), "GET /api/x returned 400: {\"error\":{\"m\":1}}"},
      {Reply::json_body(401, json::array({1})), "GET /api/x returned 401: [1]"},
  };
  FakeRegistry reg;
  auto c = build(cfg_for(reg.url()));
  for (const auto& tc : cases) {
    reg.on("GET", "/api/x", tc.reply);
    EXPECT_EQ(error_of([&] { c.get("/api/x"); }), tc.expected);
  }
  reg.on("GET", "/api/x", Reply::json_body(299, {{"ok", true}}));
  EXPECT_EQ(c.get("/api/x"), json({{"ok", true}}));
  reg.on("PUT", "/api/y", Reply::json_body(409, {{"error", "taken"}}));
  EXPECT_EQ(error_of([&] { c.put("/api/y", json::object()); }), "PUT /api/y returned 409: taken");
}

TEST_F(ClientTest, MethodByName) {
  FakeRegistry reg;
  reg.on("PATCH", "/m", Reply::empty(204));
  reg.on("DELETE", "/m", Reply::empty(204));
  auto c = build(cfg_for(reg.url()));
  EXPECT_EQ(c.request_raw("patch", "/m", json{{"a", 1}}).status, 204);
  EXPECT_EQ(c.request_raw("Delete", "/m").status, 204);
  auto reqs = reg.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, "");
  for (const std::string bad : {"", "GE T", "GET\n", "(GET)"})
    EXPECT_EQ(error_of([&] { c.request_raw(bad, "/m"); }), "invalid HTTP method: invalid HTTP method") << bad;
  EXPECT_EQ(reg.requests().size(), 2u);
}

// ---- setting a request up ------------------------------------------------------

// Each step of a request's set-up is looked at: memory running out is
// memory running out, anything else an error naming the step.
TEST(RequestSetUp, MemoryRunsOutOrTheStepIsNamed) {
  EXPECT_NO_THROW(client::require_option(CURLE_OK, CURLOPT_URL));
  EXPECT_THROW(client::require_option(CURLE_OUT_OF_MEMORY, CURLOPT_HTTPHEADER), std::bad_alloc);
  EXPECT_THROW(client::require_set_up(CURLE_OUT_OF_MEMORY, "the name of form part f"), std::bad_alloc);
  struct Case {
    CURLcode code;
    int option;  // one libcurl does not know too
    const char* named;
  } cases[] = {
      {CURLE_UNKNOWN_OPTION, CURLOPT_LOW_SPEED_TIME, "option CURLOPT_LOW_SPEED_TIME"},
      {CURLE_NOT_BUILT_IN, CURLOPT_PROTOCOLS_STR, "option CURLOPT_PROTOCOLS_STR"},
      {CURLE_BAD_FUNCTION_ARGUMENT, CURLOPT_CUSTOMREQUEST, "option CURLOPT_CUSTOMREQUEST"},
      {CURLE_UNKNOWN_OPTION, 99999, "option number 99999"},
  };
  for (const Case& c : cases) {
    try {
      client::require_option(c.code, c.option);
      ADD_FAILURE() << c.named << ": no error";
    } catch (const zido::Error& e) {
      EXPECT_EQ(e.display(), std::string("the request could not be set up: ") + c.named + ": " +
                                 curl_easy_strerror(c.code));
    }
  }
}

// A method name longer than libcurl takes in cannot be set: the request is
// refused naming the option, rather than going out as a GET.
TEST_F(ClientTest, AnOptionThatCannotBeSetSendsNothing) {
  FakeRegistry reg;
  reg.on("GET", "/m", Reply::empty(204));
  auto c = build(cfg_for(reg.url()));
  const std::string method(8'000'001, 'X');
  EXPECT_EQ(error_of([&] { c.request_raw(method, "/m"); }),
            method + " " + reg.url() + "/m: the request could not be set up: option CURLOPT_CUSTOMREQUEST: " +
                curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
  EXPECT_TRUE(reg.requests().empty());
  // The handle holds nothing of the refused request.
  EXPECT_EQ(c.send_raw(HttpMethod::Get, "/m").status, 204);
  EXPECT_EQ(reg.only_request().method, "GET");
}

// ---- refused paths ------------------------------------------------------------

TEST_F(ClientTest, PathsThatWouldChangeTheHostAreRefusedBeforeSending) {
  FakeRegistry reg;
  auto c = build(cfg_for(reg.url(), "tok"));
  for (const std::string path : {"@evil.example/x", ".evil.example/x", "", "api/x"}) {
    const std::string expected = "refusing request path '" + path + "': it must begin with \"/\"";
    EXPECT_EQ(error_of([&] { c.send_raw(HttpMethod::Get, path); }), expected);
    EXPECT_EQ(error_of([&] { c.get_bytes(path); }), expected);
    EXPECT_EQ(error_of([&] { c.get_stream(path, [](const char*, size_t) { return true; }); }), expected);
    EXPECT_EQ(error_of([&] { c.post_multipart(path, client::MultipartForm{}); }), expected);
  }
  EXPECT_TRUE(reg.requests().empty());
}

// A "#" would begin a fragment, which no request carries: what follows it
// would be dropped on the way, so every operation refuses the path, typed or
// handed out by the registry, before anything is sent.
TEST_F(ClientTest, APathHoldingAFragmentIsRefusedBeforeSending) {
  FakeRegistry reg;
  auto c = build(cfg_for(reg.url(), "tok"));
  for (const std::string path : {"/dl/a#b.bin", "/api/x?q=c#sharp", "/api/x#"}) {
    const std::string expected = "invalid request path '" + path +
                                 "': \"#\" begins a fragment, which is never sent to the registry (write it as %23 "
                                 "to send it)";
    EXPECT_EQ(error_of([&] { c.send_raw(HttpMethod::Get, path); }), expected);
    EXPECT_EQ(error_of([&] { c.request_raw("post", path); }), expected);
    EXPECT_EQ(error_of([&] { c.get_bytes(path); }), expected);
    EXPECT_EQ(error_of([&] { c.get_stream(path, [](const char*, size_t) { return true; }); }), expected);
    EXPECT_EQ(error_of([&] { c.post_multipart(path, client::MultipartForm{}); }), expected);
  }
  EXPECT_TRUE(reg.requests().empty());
}

// A path that cannot stand in a URL is refused before anything is sent, by
// every operation, and the error names the path: the registry address is fine.
TEST_F(ClientTest, APathThatFormsNoUrlIsNamed) {
  FakeRegistry reg;
  auto c = build(cfg_for(reg.url(), "tok"));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/a b", "a space cannot stand in a URL (write it as %20)"},
      {"/dl/x\ny", "the control character 0x0A cannot stand in a URL"},
      {"/dl/\x7f", "the control character 0x7F cannot stand in a URL"},
  };
  for (const auto& [path, why] : cases) {
    const std::string cause = reg.url() + path + ": invalid request path '" + path + "': " + why;
    EXPECT_EQ(error_of([&] { c.send_raw(HttpMethod::Get, path); }), "GET " + cause);
    EXPECT_EQ(error_of([&] { c.send_raw(HttpMethod::Delete, path); }), "DELETE " + cause);
    EXPECT_EQ(error_of([&] { c.get_bytes(path); }), "GET " + cause);
    EXPECT_EQ(error_of([&] { c.get_stream(path, [](const char*, size_t) { return true; }); }), "GET " + cause);
    EXPECT_EQ(error_of([&] { c.post_multipart(path, client::MultipartForm{}); }), "POST " + cause);
  }
  EXPECT_TRUE(reg.requests().empty());
}

// A read through which no byte moves for the stall limit is given up; a
// write waits for its answer however long the server works on it, since a
// write given up on is one a retry would send twice.
TEST_F(ClientTest, OnlyReadsAreGivenUpWhenTheyStall) {
  FakeRegistry reg;
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    reg.on(method, "/slow", Reply::json_body(200, {{"done", true}}).after_ms(2500));

  // The read and the writes wait side by side, each on a client of its own:
  // the read is given up after its second while the writes go on.
  auto reader = build(cfg_for(reg.url()));
  reader.set_stall_seconds(1);
  std::future<std::string> read_error =
      std::async(std::launch::async, [&] { return error_of([&] { reader.send_raw(HttpMethod::Get, "/slow"); }); });
  const HttpMethod writes[] = {HttpMethod::Post, HttpMethod::Put, HttpMethod::Patch, HttpMethod::Delete};
  std::vector<ZidoClient> clients;
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    clients.push_back(build(cfg_for(reg.url())));
    clients.back().set_stall_seconds(1);
  }
  std::vector<std::future<client::Answer>> answers;
  for (std::size_t i = 0; i < std::size(writes); ++i)
    answers.push_back(std::async(std::launch::async, [&, i] { return clients[i].send_raw(writes[i], "/slow", json::object()); }));

  const std::string e = read_error.get();
  EXPECT_EQ(e.rfind("GET " + reg.url() +
                        "/slow: the transfer stalled: the request went out, then under one byte a second came back "
                        "for 1 seconds",
                    0),
            0u)
      << e;
  // The registry took the request: the hint says the transfer stalled, not
  // that the registry could not be reached.
  const hints::Hints hints = hints::error_map::from_error(e);
  ASSERT_EQ(hints.size(), 1u) << e;
  EXPECT_EQ(hints[0].code, "TRANSFER_STALLED") << e;

  for (std::size_t i = 0; i < std::size(writes); ++i) {
    client::Answer a = answers[i].get();
    EXPECT_EQ(a.status, 200) << client::method_name(writes[i]);
    EXPECT_EQ(a.body, json({{"done", true}})) << client::method_name(writes[i]);
  }
}

// ---- transport failures -------------------------------------------------------

TEST_F(ClientTest, RefusedConnectionSaysConnect) {
  std::string url;
  {
    FakeRegistry gone;
    url = gone.url();
  }
  auto c = build(cfg_for(url));
  std::string e = error_of([&] { c.send_raw(HttpMethod::Post, "/api/x", json::object()); });
  EXPECT_EQ(e.rfind("POST " + url + "/api/x: could not connect to the server", 0), 0u) << e;
  e = error_of([&] { c.get_bytes("/f"); });
  EXPECT_EQ(e.rfind("GET " + url + "/f: could not connect", 0), 0u) << e;
}

TEST_F(ClientTest, DroppedConnectionIsATransportError) {
  FakeRegistry reg;
  reg.on("GET", "/drop", Reply::drop());
  auto c = build(cfg_for(reg.url()));
  std::string e = error_of([&] { c.get("/drop"); });
  EXPECT_EQ(e.rfind("GET " + reg.url() + "/drop: connection", 0), 0u) << e;
}

TEST_F(ClientTest, AnswerCutShortFailsWhileReading) {
  FakeRegistry reg;
  reg.on("GET", "/short",
         Reply::text(200, "{\"a\": [1, 2, 3]}", "application/json").cut_after_bytes(5));
  auto c = build(cfg_for(reg.url()));
  std::string e = error_of([&] { c.send_raw(HttpMethod::Get, "/short"); });
  EXPECT_EQ(e.rfind("reading response from " + reg.url() + "/short: connection closed before the whole answer", 0), 0u)
      << e;
  e = error_of([&] { c.get_bytes("/short"); });
  EXPECT_EQ(e.rfind("reading bytes from " + reg.url() + "/short: ", 0), 0u) << e;
}

TEST_F(ClientTest, TransportTextsCarryTheWordsTheErrorMapLooksFor) {
  const std::pair<CURLcode, const char*> cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "DNS"},   {CURLE_COULDNT_RESOLVE_PROXY, "DNS"},
      {CURLE_COULDNT_CONNECT, "connect"},    {CURLE_OPERATION_TIMEDOUT, "timed out"},
      {CURLE_GOT_NOTHING, "connect"},        {CURLE_RECV_ERROR, "connect"},
      {CURLE_SEND_ERROR, "connect"},         {CURLE_PARTIAL_FILE, "connect"},
      {CURLE_SSL_CONNECT_ERROR, "connect"},  {CURLE_PEER_FAILED_VERIFICATION, "connect"},
  };
  for (const auto& [code, word] : cases)
    EXPECT_NE(client::transport_error_text(code, "h.example").find(word), std::string::npos) << code;
  EXPECT_EQ(client::transport_error_text(CURLE_COULDNT_RESOLVE_HOST, "h.example"),
            "DNS lookup failed: could not resolve host 'h.example'");
}

// ---- multipart ------------------------------------------------------------------

TEST_F(ClientTest, MultipartFormSendsEveryPartInOrderAndStreamsFiles) {
  FakeRegistry reg;
  reg.on("POST", "/api/upload", Reply::json_body(201, {{"stored", 3}}));
  auto c = build(cfg_for(reg.url()));
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto on_disk = std::make_shared<core::fsutil::InputFile>(write_temp_file(dir / "local-name.bin", big));

  client::MultipartForm form;
  form.add(client::Part::text("message", "first push"))
      .add(client::Part::data("files", "docs/a.md", "# A\r\n", std::string("text/markdown")))
      .add(client::Part::file("files", "assets/tool.tar.gz", on_disk, std::string("application/gzip")))
      .add(client::Part::file("files", "plain.bin", on_disk));
  auto a = c.post_multipart("/api/upload", form);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, json({{"stored", 3}}));

  auto req = reg.only_request();
  ASSERT_EQ(req.parts.size(), 4u);
  EXPECT_EQ(req.parts[0].name, "message");
  EXPECT_FALSE(req.parts[0].has_filename);
  EXPECT_EQ(req.parts[0].bytes, "first push");
  EXPECT_EQ(req.parts[1].filename, "docs/a.md");
  EXPECT_EQ(req.parts[1].content_type, "text/markdown");
  EXPECT_EQ(req.parts[1].bytes, "# A\r\n");
  EXPECT_EQ(req.parts[2].name, "files");
  EXPECT_EQ(req.parts[2].filename, "assets/tool.tar.gz");  // the form's name, not the file's
  EXPECT_EQ(req.parts[2].content_type, "application/gzip");
  EXPECT_TRUE(req.parts[2].bytes == big);
  EXPECT_EQ(req.parts[3].filename, "plain.bin");
  EXPECT_TRUE(req.parts[3].bytes == big);
}

// The length of a file part is fixed when the file is opened; a file that is
// shorter by the time it is sent fails the request, named, instead of going
// out short. Whether its descriptor was let go in between must not matter.
TEST_F(ClientTest, UploadFileThatShrankFailsInsteadOfGoingOutShort) {
  for (bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked" : "held open");
    FakeRegistry reg;
    reg.on("POST", "/api/upload", Reply::json_body(201, {{"stored", 1}}));
    auto c = build(cfg_for(reg.url()));
    const std::string path = write_temp_file(dir / "shrinks.bin", std::string(64 * 1024, 'x'));
    auto source = std::make_shared<core::fsutil::InputFile>(path);
    if (parked) source->park();
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);

    client::MultipartForm form;
    form.add(client::Part::file("files", "shrinks.bin", source));
    const std::string error = error_of([&] { c.post_multipart("/api/upload", form); });
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    for (const auto& req : reg.requests()) EXPECT_TRUE(req.parts.empty()) << "a short file reached the registry";
  }
}

// ---- byte downloads ---------------------------------------------------------------

TEST_F(ClientTest, ByteDownloadsComeBackUnchangedWhateverTheStatus) {
  FakeRegistry reg;
  const std::string raw("\x1f\x8b\x00\xff\xfe binary", 11);
  reg.on("GET", "/dl/a.tgz", Reply::bytes(200, raw));
  reg.on("GET", "/dl/missing", Reply::text(404, "not here \xff"));
  auto c = build(cfg_for(reg.url()));
  auto a = c.get_bytes("/dl/a.tgz");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.bytes == raw);
  auto b = c.get_bytes("/dl/missing");
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.bytes, "not here \xff");
}

TEST_F(ClientTest, StreamedDownloadArrivesInPiecesAndCanBeStopped) {
  FakeRegistry reg;
  // Some sixty of the library's pieces: each request copies the reply a few
  // times over, in fresh pages, so more bytes would cost without showing more.
  std::string big(1024 * 1024, 'z');
  big[12345] = '\0';
  reg.on("GET", "/dl/big", Reply::bytes(200, big));
  auto c = build(cfg_for(reg.url()));

  std::string got;
  got.reserve(big.size());
  size_t calls = 0;
  auto status = c.get_stream("/dl/big", [&](const char* d, size_t n) {
    got.append(d, n);
    ++calls;
    return true;
  });
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(got == big);
  EXPECT_GT(calls, 1u);

  std::string e = error_of([&] { c.get_stream("/dl/big", [](const char*, size_t) { return false; }); });
  EXPECT_EQ(e, "reading bytes from " + reg.url() + "/dl/big: the download was stopped by its receiver");

  // The sink's own error comes through unchanged.
  e = error_of([&] {
    c.get_stream("/dl/big", [](const char*, size_t) -> bool { throw zido::Error("No space left on device (os error 28)"); });
  });
  EXPECT_EQ(e, "No space left on device (os error 28)");

  // The connection is still good afterwards.
  EXPECT_EQ(c.get_bytes("/dl/big").bytes.size(), big.size());
}

// A download held in memory stops at its limit, however long the answer goes
// on, with an error naming the limit; an answer of exactly the limit is
// whole. The plain fetch for other hosts keeps the same bound.
TEST_F(ClientTest, ByteDownloadsStopAtTheirLimit) {
  FakeRegistry reg;
  const std::string big(4 * 1024 * 1024, 'b');
  reg.on("GET", "/dl/big", Reply::bytes(200, big));
  reg.on("GET", "/dl/exact", Reply::bytes(200, std::string(64 * 1024, 'e')));
  auto c = build(cfg_for(reg.url()));

  EXPECT_EQ(error_of([&] { c.get_bytes("/dl/big", 64 * 1024); }),
            "reading bytes from " + reg.url() +
                "/dl/big: the answer is larger than 64 KiB, the most this program reads into memory");
  EXPECT_EQ(c.get_bytes("/dl/exact", 64 * 1024).bytes.size(), 64u * 1024);
  EXPECT_EQ(c.get_bytes("/dl/big").bytes.size(), big.size());  // within the default

  EXPECT_EQ(error_of([&] { client::plain_get(reg.url() + "/dl/big", {}, 1000); }),
            "the answer is larger than 1000 bytes, the most this program reads into memory");
  EXPECT_EQ(client::plain_get(reg.url() + "/dl/exact", {}, 64 * 1024).body.size(), 64u * 1024);
}

// ---- certificates ------------------------------------------------------------------

TEST_F(ClientTest, SelfSignedCertificateFailsUnlessChecksAreOff) {
  FakeRegistry reg(FakeRegistry::Options{.https = true});
  reg.on("GET", "/health", Reply::json_body(200, {{"ok", true}}));

  auto strict = build(cfg_for(reg.url()));
  std::string e = error_of([&] { strict.send_raw(HttpMethod::Get, "/health"); });
  EXPECT_EQ(e.rfind("GET " + reg.url() + "/health: could not connect securely", 0), 0u) << e;
  EXPECT_TRUE(reg.requests().empty());

  auto cfg = cfg_for(reg.url());
  cfg.insecure = true;
  auto lax = build(cfg);
  EXPECT_EQ(lax.send_raw(HttpMethod::Get, "/health").body, json({{"ok", true}}));

  env.set("VARU_ZIDO_INSECURE", "1");
  auto by_env = build(cfg_for(reg.url(), "tok"));
  EXPECT_EQ(by_env.get_bytes("/health").status, 200);
  EXPECT_EQ(reg.requests().back().header("Authorization"), "Bearer tok");
}

// ---- UTF-8 ---------------------------------------------------------------------------

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain é ✓ 𝄞", "plain é ✓ 𝄞"},
      {"\xff", R},
      {"a\xc3", "a" + R},                   // cut short at the end
      {"\xe2\x82" "x", R + "x"},             // a valid prefix counts once
      {"\xf0\x9f\x98", R},
      {"\xed\xa0\x80", R + R + R},           // surrogate: not a valid prefix after ED
      {"\xc0\xaf", R + R},                   // overlong
      {"\xf4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\x80\x80", R + R},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(client::sanitize_utf8(in), out);
}
