// End to end: JSON mode, usage errors, aliases, the error envelope of a
// failed command and the daily usage report, run as the real binary.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/fake_registry.hpp"
#include "support/run.hpp"

namespace {

using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::Sandbox;

const json REPORT = json::parse(R"({"owner":"varu","page_slug":"varu-wiki-cli","event_type":"invoke"})");

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_registry(reg.url());
    reg.on("GET", "/health", Reply::json_body(200, {{"ok", true}}));
    reg.on("POST", "/api/telemetry", Reply::json_body(200, {{"ok", true}}));
  }
  std::string stamp_file() const { return (sb.config_home() / "varu-zido" / "telemetry-stamp.json").string(); }
  FakeRegistry reg;
  Sandbox sb;
};

// --- JSON mode ---------------------------------------------------------------

TEST_F(Startup, JsonModeFromTheArgumentAnywhere) {
  for (auto args : {std::vector<std::string>{"--json", "alias", "list"},
                    std::vector<std::string>{"alias", "--json", "list"},
                    std::vector<std::string>{"alias", "list", "--json"}}) {
    RunResult r = sb.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"aliases\": {}\n  }\n}\n");
  }
  RunResult r = sb.run({"alias", "list"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"aliases\": {}\n}\n");
}

TEST_F(Startup, JsonModeFromTheVariable) {
  struct Row {
    std::string value;
    bool json_mode;
  };
  for (const Row& row : std::vector<Row>{{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false},
                                         {"0", false}, {"", false}}) {
    sb.env["VARU_ZIDO_JSON"] = row.value;
    RunResult r = sb.run({"health"});
    ASSERT_EQ(r.status, 0) << row.value << ": " << r.err;
    json out = r.out_json();
    EXPECT_EQ(out.contains("status"), row.json_mode) << "VARU_ZIDO_JSON=" << row.value << "\n" << r.out;
  }
  sb.env["VARU_ZIDO_JSON"] = "0";
  RunResult r = sb.run({"health", "--json"});
  EXPECT_EQ(r.out_json()["status"], "ok");
}

// --- usage errors --------------------------------------------------------------

TEST_F(Startup, UsageErrorsExit2InPlainTextAndSendNothing) {
  sb.set_token("tok-usage");
  sb.telemetry = true;
  sb.env["VARU_ZIDO_JSON"] = "1";
  std::vector<std::vector<std::string>> lines{
      {"api"},
      {"watch", "owner/slug", "--all", "--ignore", "--json"},
      {"--json=1", "health"},
      {"health", "extra"},
      {"health", "--version"},
      {"--json"},
      {"breadcrumb", "post", "owner/slug", "--label", "x", "--category", "Fork"},
      {"alias", "set", "-x", "whoami"},
      {"notifications", "--default", "all", "--default", "ignore"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& a : line) shown += " " + a;
    SCOPED_TRACE("varu-wiki" + shown);
    RunResult r = sb.run(line);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_THROW(r.err_json(), std::exception);  // plain text, not an envelope
  }
  EXPECT_TRUE(reg.requests().empty());
  EXPECT_FALSE(std::ifstream(stamp_file()).good());
}

TEST_F(Startup, CommandWithVerbsButNoneGivenShowsItsHelpOnStderr) {
  RunResult r = sb.run({"secret"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: varu-wiki secret [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_NE(r.err.find("Set or update a page secret (value from the arg, or stdin if omitted)"), std::string::npos);
}

TEST_F(Startup, VersionLine) {
  for (auto flag : {"--version", "-v", "-V"}) {
    RunResult r = sb.run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "varu-zido 1.0.48\n");
  }
}

TEST_F(Startup, ArgumentsThatAreNotUtf8AreRefused) {
  RunResult r = sb.run({"alias", "set", "x", std::string("\xff\xfe")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid UTF-8"), std::string::npos);
}

// --- aliases ---------------------------------------------------------------------

TEST_F(Startup, AliasSetListExpandRemove) {
  RunResult r = sb.run({"alias", "set", "hc", "health", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The raw line holds --json, so this very run prints JSON too.
  json env = r.out_json();
  EXPECT_EQ(env["data"], json::parse(R"({"alias":"hc","expands_to":"health --json"})"));
  EXPECT_EQ(env["hints"], json::parse(R"([{"level":"info","code":"ALIAS_SET","message":"'hc' now runs `health --json`","cmd":"varu-wiki hc"}])"));

  r = sb.run({"alias", "set", "b", "alias", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"alias\": \"b\",\n  \"expands_to\": \"alias list\"\n}\n");
  EXPECT_EQ(r.err, "hint [ALIAS_SET]: 'b' now runs `alias list`\n  $ varu-wiki b\n");

  // Expansion: the expansion's --json switches JSON mode on.
  r = sb.run({"hc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"ok":true})"));
  EXPECT_EQ(reg.requests_to("GET", "/health").size(), 1u);

  // Listing in name order, through an alias of its own.
  r = sb.run({"b", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"].dump(), R"({"aliases":{"b":"alias list","hc":"health --json"}})");

  // Only a leading word is expanded.
  r = sb.run({"--json", "hc"});
  EXPECT_EQ(r.status, 2);

  r = sb.run({"alias", "rm", "hc", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"], json::parse(R"({"removed":"hc"})"));
  r = sb.run({"alias", "rm", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  json cfg = json::parse(sb.read_file(sb.config_file()));
  EXPECT_EQ(cfg["aliases"], json::object());  // stays, empty
}

TEST_F(Startup, AliasWordsSplitAtWhitespaceAndExpandOnce) {
  ASSERT_EQ(sb.run({"alias", "set", "one", "two", "--json"}).status, 0);
  ASSERT_EQ(sb.run({"alias", "set", "two", "health"}).status, 0);
  ASSERT_EQ(sb.run({"alias", "set", "q", "alias list --json"}).status, 0);
  // "one" becomes "two --json"; "two" is not looked up again.
  RunResult r = sb.run({"one"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("'two' is not an varu-wiki command"), std::string::npos);
  r = sb.run({"q"});  // stored from one word holding spaces, used as three
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["status"], "ok");
}

TEST_F(Startup, AliasRefusals) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<Row> rows{
      {{"alias", "set", "pkg", "whoami"}, "'pkg' is a built-in command; choose a different alias name"},
      {{"alias", "set", "help", "x"}, "'help' is a built-in command; choose a different alias name"},
      {{"alias", "set", "discussion", "x"}, "'discussion' is a built-in command; choose a different alias name"},
      {{"alias", "set", "self-update", "x"}, "'self-update' is a built-in command; choose a different alias name"},
      {{"alias", "set", "--", "-x", "whoami"}, "alias name must not start with '-'"},
      {{"alias", "set", "-", "whoami"}, "alias name must not start with '-'"},
      {{"alias", "rm", "nosuch"}, "no alias named 'nosuch'"},
  };
  for (const auto& row : rows) {
    auto args = row.args;
    args.insert(args.begin(), "--json");
    RunResult r = sb.run(args);
    EXPECT_EQ(r.status, 1) << row.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err_json()["data"]["error"], row.error);
  }
  EXPECT_FALSE(std::ifstream(sb.config_file()).good());  // nothing was written
  EXPECT_EQ(sb.run({"alias", "set", "Pkg", "whoami"}).status, 0);
  EXPECT_EQ(sb.run({"alias", "set", "meta", "whoami"}).status, 0);
}

TEST_F(Startup, InvalidConfigMeansNoExpansionAndAClientError) {
  std::filesystem::create_directories(sb.config_file().parent_path());
  std::ofstream(sb.config_file()) << "{ not json";
  RunResult r = sb.run({"whoami", "--json"});
  EXPECT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["status"], "error");
  EXPECT_FALSE(env["data"]["error"].get<std::string>().empty());
  EXPECT_TRUE(reg.requests().empty());

  // Expansion drops the loading error silently: the word stays a word.
  r = sb.run({"hc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("error: 'hc' is not an varu-wiki command\n", 0), 0u);
}

// --- an error returned by a command ------------------------------------------------

TEST_F(Startup, ErrorOfACommandIsTheErrorEnvelope) {
  RunResult r = sb.run({"alias", "rm", "ghost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no alias named 'ghost'"), std::string::npos);

  r = sb.run({"alias", "rm", "ghost", "--json"});
  EXPECT_EQ(r.status, 1);
  json env = r.err_json();
  EXPECT_EQ(env["status"], "error");
  EXPECT_EQ(env["data"], json::parse(R"({"error":"no alias named 'ghost'"})"));
}

// --- the usage report ------------------------------------------------------------------

TEST_F(Startup, ReportSentOnceADay) {
  sb.telemetry = true;
  sb.set_token("tok-tele");
  ASSERT_EQ(sb.run({"alias", "list"}).status, 0);
  auto posts = reg.requests_to("POST", "/api/telemetry");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, REPORT.dump());
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok-tele");
  json stamp = json::parse(sb.read_file(stamp_file()));
  ASSERT_TRUE(stamp.contains(reg.url()));
  auto day = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() / 86400;
  EXPECT_EQ(stamp[reg.url()], day);

  ASSERT_EQ(sb.run({"health"}).status, 0);
  EXPECT_EQ(reg.requests_to("POST", "/api/telemetry").size(), 1u);

  // Another registry gets its own report and its own entry.
  FakeRegistry other;
  other.on("POST", "/api/telemetry", Reply::json_body(200, json::object()));
  sb.use_registry(other.url());
  ASSERT_EQ(sb.run({"alias", "list"}).status, 0);
  EXPECT_EQ(other.requests_to("POST", "/api/telemetry").size(), 1u);
  stamp = json::parse(sb.read_file(stamp_file()));
  EXPECT_EQ(stamp.size(), 2u);
  EXPECT_EQ(stamp.begin().key(), reg.url());
}

TEST_F(Startup, NoReportWithoutTokenOrWhenOptedOut) {
  sb.telemetry = true;
  ASSERT_EQ(sb.run({"alias", "list"}).status, 0);  // no token from any source
  EXPECT_FALSE(std::ifstream(stamp_file()).good());

  sb.set_token("tok-tele");
  sb.env["DO_NOT_TRACK"] = "1";
  sb.env["VARU_ZIDO_NO_TELEMETRY"] = "0";
  ASSERT_EQ(sb.run({"alias", "list"}).status, 0);
  EXPECT_TRUE(reg.requests_to("POST", "/api/telemetry").empty());
  EXPECT_FALSE(std::ifstream(stamp_file()).good());
}

TEST_F(Startup, RegistryThatNeverAnswersCostsAtMostTheWait) {
  sb.telemetry = true;
  sb.set_token("tok-tele");
  reg.on("POST", "/api/telemetry", Reply::json_body(200, json::object()).after_ms(10000));

  // The answer would take 10 s; the run may take the 1.5 s wait plus start-up
  // on a busy machine, and nothing near the 10 s.
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = sb.run({"alias", "list", "--json"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out_json()["status"], "ok");
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_EQ(reg.requests_to("POST", "/api/telemetry").size(), 1u);

  // A command that fails still gets its envelope, after the same bounded wait.
  std::filesystem::remove(stamp_file());
  t0 = std::chrono::steady_clock::now();
  r = sb.run({"alias", "rm", "ghost", "--json"});
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_json()["data"]["error"], "no alias named 'ghost'");
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

}  // namespace

namespace {

// Commands that need no client run where none can be built; the others
// stop with the client's error before any request.
TEST(Dispatcher, OnlyClientCommandsNeedAClient) {
  Sandbox sb;
  sb.use_registry("https://mirror.varu.wiki");
  RunResult r = sb.run({"alias", "list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["status"], "ok");

  r = sb.run({"health", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_json()["status"], "error");
}

}  // namespace
