// End to end: JSON mode, usage errors, aliases, the error envelope of a
// failed command and the daily usage report, run as the real binary.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_registry.hpp"
#include "support/page_tree.hpp"
#include "support/run.hpp"
#include "support/verb_env.hpp"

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

// The version, help and an unrecognised command are answered before the usage
// report could start and without reading anything a broken config would spoil.
TEST_F(Startup, EarlyAnswersNeedNoConfigAndSendNothing) {
  sb.telemetry = true;
  sb.set_token("tok-early");
  std::filesystem::create_directories(sb.config_file());  // a directory: every read fails
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  for (const Row& row : std::vector<Row>{{{"--version"}, 0}, {{"help"}, 0}, {{"repo"}, 0}, {{"nosuch"}, 2}}) {
    RunResult r = sb.run(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0] << ": " << r.err;
  }
  EXPECT_TRUE(reg.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(stamp_file()));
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
    std::string error;  // empty: the alias is set
  };
  std::vector<Row> rows{
      {{"alias", "set", "pkg", "whoami"}, "'pkg' is a built-in command; choose a different alias name"},
      {{"alias", "set", "help", "x"}, "'help' is a built-in command; choose a different alias name"},
      {{"alias", "set", "discussion", "x"}, "'discussion' is a built-in command; choose a different alias name"},
      {{"alias", "set", "self-update", "x"}, "'self-update' is a built-in command; choose a different alias name"},
      {{"alias", "set", "--", "-x", "whoami"}, "alias name must not start with '-'"},
      {{"alias", "set", "-", "whoami"}, "alias name must not start with '-'"},
      {{"alias", "rm", "nosuch"}, "no alias named 'nosuch'"},
      // Names that are no built-in command are taken.
      {{"alias", "set", "Pkg", "whoami"}, ""},
      {{"alias", "set", "meta", "whoami"}, ""},
  };
  testsupport::in_lanes(sb, reg, rows.size(), [&](Sandbox& lane, FakeRegistry&, std::size_t i) {
    const Row& row = rows[i];
    auto args = row.args;
    args.insert(args.begin(), "--json");
    RunResult r = lane.run(args);
    if (row.error.empty()) {
      EXPECT_EQ(r.status, 0) << ::testing::PrintToString(row.args) << "\n" << r.err;
      std::filesystem::remove(lane.config_file());  // the lane's next row starts without one again
      return;
    }
    EXPECT_EQ(r.status, 1) << row.error;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err_json()["data"]["error"], row.error);
    EXPECT_FALSE(std::ifstream(lane.config_file()).good()) << row.error;  // nothing was written
  });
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

// --- the configuration file ------------------------------------------------------------

TEST_F(Startup, ConfigIsWrittenPrivatelyAndWhole) {
  namespace fs = std::filesystem;
  // An existing file readable by others is narrowed to its owner on the next save.
  fs::create_directories(sb.config_file().parent_path());
  std::ofstream(sb.config_file()) << R"({"registry_url": null, "api_token": "secret-token", "insecure": null})";
  fs::permissions(sb.config_file(), fs::perms(0644));

  ASSERT_EQ(sb.run({"alias", "set", "ll", "pkg", "list"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(sb.config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.read_file(sb.config_file()),
            "{\n  \"registry_url\": null,\n  \"api_token\": \"secret-token\",\n  \"insecure\": null,\n"
            "  \"aliases\": {\n    \"ll\": \"pkg list\"\n  }\n}");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sb.config_file().parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});  // no temporary file left behind
}

TEST_F(Startup, BadConfigFailsTheCommandAndIsLeftAsItWas) {
  struct Row {
    std::string text;
    std::string error;  // empty: the JSON reader's own words
  };
  const std::vector<Row> rows{
      {"{ not json", ""},
      {R"({"api_token": "a", "api_token": "b"})", "duplicate key \"api_token\" in config"},
      {R"({"insecure": "yes"})", "invalid type for \"insecure\" in config: expected a boolean, found string"},
      {R"({"aliases": {"ll": 5}})", "invalid type for \"aliases.ll\" in config: expected a string, found number"},
      {"[1]", "invalid config: expected a JSON object, found array"},
  };
  const std::vector<std::vector<std::string>> commands = {{"--json", "alias", "set", "x", "whoami"},
                                                          {"--json", "alias", "list"}};
  std::filesystem::create_directories(sb.config_file().parent_path());
  // Each text with each command, side by side.
  testsupport::in_lanes(sb, reg, rows.size() * commands.size(), [&](Sandbox& lane, FakeRegistry& lane_reg,
                                                                     std::size_t i) {
    const Row& row = rows[i / commands.size()];
    const auto& args = commands[i % commands.size()];
    SCOPED_TRACE(row.text + " / " + args[1] + " " + args[2]);
    std::ofstream(lane.config_file(), std::ios::trunc) << row.text;
    RunResult r = lane.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string error = r.err_json()["data"]["error"];
    if (row.error.empty()) EXPECT_FALSE(error.empty());
    else EXPECT_EQ(error, row.error);
    EXPECT_EQ(lane.read_file(lane.config_file()), row.text);
    EXPECT_TRUE(lane_reg.requests().empty());
  });
}

// --- the registry client, through the binary --------------------------------------------

TEST_F(Startup, RefusedConnectionIsAnErrorWithTheNetworkHint) {
  std::string dead_url;
  {
    FakeRegistry gone;
    dead_url = gone.url();
  }  // stopped: nothing listens on its port any more
  sb.use_registry(dead_url);

  RunResult r = sb.run({"health", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  json env = r.err_json();
  std::string error = env["data"]["error"];
  EXPECT_EQ(error.rfind("GET " + dead_url + "/health: could not connect", 0), 0u) << error;
  EXPECT_EQ(env["hints"], json::parse(R"([{"level":"error","code":"NETWORK","message":"could not reach the registry",
      "action":"check connectivity and the VARU_ZIDO_REGISTRY value","cmd":"varu-wiki doctor"}])"));

  r = sb.run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("{\n  \"error\": \"GET " + dead_url + "/health: could not connect", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("}\nerror [NETWORK]: could not reach the registry\n"
                       "  -> check connectivity and the VARU_ZIDO_REGISTRY value\n  $ varu-wiki doctor\n"),
            std::string::npos)
      << r.err;
}

TEST_F(Startup, AnswerBytesThatAreNotUtf8AreReplacedNotAnError) {
  reg.on("GET", "/health", Reply::bytes(200, "{\"note\": \"caf\xe9 \xff\"}"));
  RunResult r = sb.run({"health", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out_json()["data"]["note"], "caf\xEF\xBF\xBD \xEF\xBF\xBD");

  reg.on("GET", "/health", Reply::bytes(200, "up \xc3"));
  r = sb.run({"health"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"raw\": \"up \xEF\xBF\xBD\"\n}\n");
  EXPECT_EQ(r.err, "");
}

// The report builds a client of its own, so an untrusted registry host warns
// twice; neither request carries the token.
TEST(StartupUntrustedHost, TokenWithheldFromCommandAndReport) {
  FakeRegistry reg(FakeRegistry::Options{.host = "127.0.0.2"});
  reg.on("GET", "/health", Reply::json_body(200, {{"ok", true}}));
  reg.on("POST", "/api/telemetry", Reply::json_body(200, json::object()));
  Sandbox sb;
  sb.use_registry(reg.url());
  sb.set_token("tok-withheld");
  sb.telemetry = true;

  RunResult r = sb.run({"health"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warning =
      "warning: registry host '127.0.0.2' is not a trusted Varu host: withholding your auth token. "
      "Set VARU_ZIDO_TRUSTED_REGISTRY_HOSTS=127.0.0.2 to allow it.\n";
  EXPECT_EQ(r.err, warning + warning);
  ASSERT_EQ(reg.requests().size(), 2u);
  for (const auto& req : reg.requests()) EXPECT_EQ(req.header("Authorization"), std::nullopt) << req.target;
  EXPECT_EQ(reg.requests_to("POST", "/api/telemetry").size(), 1u);
}

// --- the process itself -------------------------------------------------------------------

// A reader that stops early ends the program by the broken-pipe signal, quietly,
// even when it was started with that signal ignored.
TEST_F(Startup, ClosedOutputPipeEndsTheProcessQuietly) {
  reg.on("GET", "/health", Reply::json_body(200, {{"blob", std::string(1 << 20, 'x')}}));
  RunResult r = sb.run_program(
      "bash", {"-c", "trap '' PIPE; \"$0\" health | head -c 1 >/dev/null; echo \"${PIPESTATUS[0]}\"",
               testsupport::binary_path()});
  EXPECT_EQ(r.out, "141\n");  // 128 + SIGPIPE
  EXPECT_EQ(r.err, "");
}

// Standard output that takes no byte (a full disk) turns any result into an
// error, whichever road the result takes to it: status 1, and the reason on
// standard error.
TEST_F(Startup, OutputThatCannotBeWrittenIsAnError) {
  reg.on("GET", "/api/x", Reply::json_body(200, {{"ok", true}}));
  reg.on("GET", "/api/status", Reply::json_body(200, {{"services", json::array()}}));
  reg.on("GET", "/api/pages/acme/site/files/notes.md", Reply::bytes(200, "# notes\n"));
  reg.on("POST", "/api/packages/resolve", Reply::json_body(200, json::object()));
  sb.set_token("tok-full-disk");
  sb.stdout_file = "/dev/full";
  const std::string cause = "could not write the result to standard output: No space left on device (os error 28)";
  const std::vector<std::vector<std::string>> cases = {
      {"--json", "api", "/api/x"},                // an envelope
      {"api", "/api/x"},                          // data for people
      {"status"},                                 // a registry rollup
      {"--json", "status"},
      {"repo", "show", "acme/site", "notes.md"},  // a stored file as it is
      {"pkg", "install", "acme/app"},             // the installer's summary line
      {"--help"},                                 // help before parsing
      {"help", "--json"},
      {"repo"},
      {"pkg", "install", "--help"},               // the parser's own help
      {"--version"},
  };
  testsupport::in_lanes(sb, reg, cases.size(), [&](Sandbox& lane, FakeRegistry&, std::size_t i) {
    const auto& args = cases[i];
    const std::string label = ::testing::PrintToString(args);
    RunResult r = lane.run(args);
    EXPECT_EQ(r.status, 1) << label << "\n" << r.err;
    EXPECT_NE(r.err.find(cause), std::string::npos) << label << "\n" << r.err;
    // In JSON mode the reason is the error envelope's, alone.
    if (i == 0) {
      EXPECT_EQ(r.err_json()["data"]["error"], cause);
    }
  });
}

// A standard output the caller closed (`>&-`) takes no result either: the
// next descriptor the program opens (the HTTP library's own) never stands in
// for it. Status 1 with the reason, in both modes and for a clone, whose
// files are written all the same.
TEST_F(Startup, AClosedStandardOutputIsAnError) {
  reg.on("GET", "/api/x", Reply::json_body(200, {{"ok", true}}));
  testsupport::serve_page_tree(reg, "acme/site", {{"notes.md", "# notes\n"}});
  sb.set_token("tok-closed-out");
  sb.stdout_closed = true;
  const std::string cause = "could not write the result to standard output: Bad file descriptor (os error 9)";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"api", "/api/x"}, {"--json", "api", "/api/x"}, {"repo", "clone", "acme/site"}}) {
    const std::string label = ::testing::PrintToString(args);
    RunResult r = sb.run(args);
    EXPECT_EQ(r.status, 1) << label << "\n" << r.err;
    EXPECT_NE(r.err.find(cause), std::string::npos) << label << "\n" << r.err;
  }
  EXPECT_EQ(sb.read_file("site/notes.md"), "# notes\n");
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
  reg.on("POST", "/api/telemetry", Reply::json_body(200, json::object()).after_ms(60000));

  // The answer would take a minute; the run takes the 1.5 s wait plus
  // start-up. The bound only tells the two apart, with room for a loaded
  // machine and a sanitized build. A command that succeeds and one that
  // fails, side by side, each in a sandbox with no report sent yet.
  const auto most = std::chrono::seconds(20);
  testsupport::in_lanes(sb, reg, 2, [&](Sandbox& lane, FakeRegistry& lane_reg, std::size_t i) {
    auto t0 = std::chrono::steady_clock::now();
    if (i == 0) {
      RunResult r = lane.run({"alias", "list", "--json"});
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out_json()["status"], "ok");
      EXPECT_GE(took, std::chrono::milliseconds(1400));
      EXPECT_LT(took, most);
      EXPECT_EQ(lane_reg.requests_to("POST", "/api/telemetry").size(), 1u);
      return;
    }
    // A command that fails still gets its envelope, after the same bounded wait.
    std::filesystem::remove(lane.config_home() / "varu-zido" / "telemetry-stamp.json");
    RunResult r = lane.run({"alias", "rm", "ghost", "--json"});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err_json()["data"]["error"], "no alias named 'ghost'");
    EXPECT_LT(took, most);
  });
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
