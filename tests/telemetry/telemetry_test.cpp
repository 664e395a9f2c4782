// The opt-out rule and the daily stamp beside config.json.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/env.hpp"
#include "telemetry/telemetry.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Either variable is enough to opt out, so the row with "0" and "1" is opted out. The match is
// exact and case-sensitive: "yes" counts, while "YES" and "on" do not.
TEST(Telemetry, OptOut) {
  struct Row {
    std::optional<std::string> no_telemetry, do_not_track;
    bool opted_out;
  };
  std::vector<Row> rows{
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true},   {"true", std::nullopt, true},
      {"yes", std::nullopt, true},         {"YES", std::nullopt, false}, {"TRUE", std::nullopt, false},
      {"on", std::nullopt, false},         {"0", "1", true},             {"", "yes", true},
      {"0", "0", false},                   {std::nullopt, "true", true}, {std::nullopt, "True", false},
  };
  for (const auto& r : rows) {
    testsupport::ScopedEnv env;
    // The unset branches matter as much as the set ones: a variable inherited from the shell
    // running the tests would otherwise decide a row meant to leave it out.
    if (r.no_telemetry) env.set("VARU_ZIDO_NO_TELEMETRY", *r.no_telemetry);
    else env.unset("VARU_ZIDO_NO_TELEMETRY");
    if (r.do_not_track) env.set("DO_NOT_TRACK", *r.do_not_track);
    else env.unset("DO_NOT_TRACK");
    EXPECT_EQ(telemetry::opted_out(), r.opted_out)
        << r.no_telemetry.value_or("<unset>") << " / " << r.do_not_track.value_or("<unset>");
  }
}

class Stamp : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_CONFIG_HOME", dir_.path().string()); }
  fs::path file() const { return dir_ / "varu-zido" / "telemetry-stamp.json"; }
  // A missing file reads as an empty string, because the stream that failed to open yields no
  // characters.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // next call under test reads it.
  void write(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Declared before env_ and so destroyed after it: the directory still exists while the
  // environment object is torn down.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

TEST_F(Stamp, FirstCallStampsSecondSeesIt) {
  // The call both asks and records: a false answer leaves the given day in the file, which is why
  // the same question then gets true. Day 20001 differs from the stored 20000, so it answers false
  // and overwrites the entry.
  EXPECT_FALSE(telemetry::already_reported_today("https://a.example", 20000));
  EXPECT_EQ(read(), R"({"https://a.example":20000})");
  EXPECT_TRUE(telemetry::already_reported_today("https://a.example", 20000));
  EXPECT_FALSE(telemetry::already_reported_today("https://a.example", 20001));
  EXPECT_EQ(read(), R"({"https://a.example":20001})");
}

// The file is rewritten compactly, but entries of other registries survive as they are, even the
// unusable "x". A new registry goes to the end, and an existing one is updated in its place.
TEST_F(Stamp, OtherRegistriesKeepTheirEntriesAndOrder) {
  write(R"({"https://z.example": 5, "https://a.example": "x"})");
  EXPECT_FALSE(telemetry::already_reported_today("https://b.example", 7));
  EXPECT_EQ(read(), R"({"https://z.example":5,"https://a.example":"x","https://b.example":7})");
  EXPECT_FALSE(telemetry::already_reported_today("https://a.example", 7));
  EXPECT_EQ(read(), R"({"https://z.example":5,"https://a.example":7,"https://b.example":7})");
}

// Each entry resembles 7 but differs in type or sign; 7.0 parses as a floating-point number. None
// counts as a report for day 7, and each is replaced by the integer.
TEST_F(Stamp, OnlyAnEqualWholeNumberCounts) {
  for (const std::string entry : {"\"7\"", "7.0", "-7", "null", "[7]"}) {
    write(R"({"r":)" + entry + "}");
    EXPECT_FALSE(telemetry::already_reported_today("r", 7)) << entry;
    EXPECT_EQ(read(), R"({"r":7})");
  }
}

// Valid JSON of another kind and text that does not parse end alike: no error reaches the caller,
// and a new object replaces the contents.
TEST_F(Stamp, DocumentsThatAreNoObjectCountAsEmpty) {
  for (const std::string text : {"[1,2]", "42", "not json", ""}) {
    write(text);
    EXPECT_FALSE(telemetry::already_reported_today("r", 3)) << text;
    EXPECT_EQ(read(), R"({"r":3})");
  }
}

TEST_F(Stamp, MissingDirectoryIsCreated) {
  EXPECT_FALSE(fs::exists(file().parent_path()));
  EXPECT_FALSE(telemetry::already_reported_today("r", 1));
  EXPECT_TRUE(fs::exists(file()));
}

}  // namespace

#include "support/fake_registry.hpp"

namespace {

// Points the stamp at a temporary directory and the reports at a local registry. SetUp gives no
// token, so a test that expects a request must set one first.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", dir_.path().string());
    env_.unset("VARU_ZIDO_NO_TELEMETRY");
    env_.set("VARU_ZIDO_REGISTRY", reg_.url());
  }
  testsupport::TempDir dir_;
  testsupport::FakeRegistry reg_;
  testsupport::ScopedEnv env_ = testsupport::ScopedEnv::clean();
};

TEST_F(Report, SentOnceThenStamped) {
  env_.set("VARU_ZIDO_TOKEN", "tok-r");
  // The error answer shows that the stamp does not depend on success: the second call sends
  // nothing although the first was refused.
  reg_.on("POST", "/api/telemetry", testsupport::Reply::json_body(500, json{{"error", "boom"}}));
  telemetry::report_invoke();
  telemetry::report_invoke();
  auto posts = reg_.requests_to("POST", "/api/telemetry");
  ASSERT_EQ(posts.size(), 1u);  // a failed report still counts for the day
  EXPECT_EQ(posts[0].body, R"({"owner":"varu","page_slug":"varu-wiki-cli","event_type":"invoke"})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
}

TEST_F(Report, NothingWithoutAToken) {
  env_.set("HOME", dir_.path().string());
  telemetry::report_invoke();
  EXPECT_TRUE(reg_.requests().empty());
  // Without a token the day is not used up, so a token set later that day can still lead to a
  // report.
  EXPECT_FALSE(fs::exists(dir_ / "varu-zido" / "telemetry-stamp.json"));
}

TEST_F(Report, AnUnansweredRequestIsGivenUpAfterTwoAndAHalfSeconds) {
  env_.set("VARU_ZIDO_TOKEN", "tok-r");
  reg_.on("POST", "/api/telemetry", testsupport::Reply::json_body(200, json::object()).after_ms(10000));
  auto t0 = std::chrono::steady_clock::now();
  telemetry::report_invoke();
  auto took = std::chrono::steady_clock::now() - t0;
  // The upper bound only tells the wait from the answer's ten seconds, with
  // room for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  // The request did arrive; what is given up is the wait for its answer.
  EXPECT_EQ(reg_.requests_to("POST", "/api/telemetry").size(), 1u);
}

TEST_F(Report, BackgroundWaitIsBounded) {
  env_.set("VARU_ZIDO_TOKEN", "tok-r");
  reg_.on("POST", "/api/telemetry", testsupport::Reply::json_body(200, json::object()).after_ms(10000));
  auto t0 = std::chrono::steady_clock::now();
  telemetry::Background bg = telemetry::Background::start();
  bg.wait_for(std::chrono::milliseconds(300));
  // Measured while bg is still in scope, so the time its destruction takes is not included.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
}

// A signal sent to the process never lands on the report's thread: the
// command's own thread decides, also while it holds them back.
TEST(Background, TheReportThreadNeverTakesTheSignals) {
  // Starts at -1, a value the sum of three membership tests cannot give when they succeed, so a
  // thread that never ran is told apart from one with nothing blocked.
  std::atomic<int> blocked{-1};
  telemetry::Background bg = telemetry::Background::run([&] {
    sigset_t mask;
    // With a null new set the call changes nothing and just reads the current mask of the calling
    // thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // Each blocked signal adds 1, so 3 means all three are blocked; one left open would give 2.
    blocked = sigismember(&mask, SIGINT) + sigismember(&mask, SIGTERM) + sigismember(&mask, SIGHUP);
  });
  bg.wait_for(std::chrono::milliseconds(10000));
  EXPECT_EQ(blocked, 3);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the caller's own mask is as it was";
}

}  // namespace
