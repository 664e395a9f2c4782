// End to end: whatever the registry answers, the command ends in its
// ordinary result or error envelope. Answers nested without end, too large
// to hold, larger than the memory left, printed far larger than they came,
// or with a great many keys; registry addresses without a scheme and paths
// that form no URL; a write whose answer is lost; and the warnings for a
// token that is not sent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "e2e/pkg_author_e2e.hpp"
#include "support/concurrent.hpp"
#include "support/fake_registry.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testsupport::FakeRegistry;
using testsupport::Reply;
using testsupport::RunResult;
using testsupport::Sandbox;

namespace {

class BoundedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.use_registry(reg.url());
    sb.set_token("tok-bounded-0001");
  }
  FakeRegistry reg;
  Sandbox sb;
};

const std::string kDeep = std::string(90000, '[') + std::string(90000, ']');

// The most address space the process has held, from /proc; 0 once it is gone.
std::uint64_t vm_peak(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) != 0) continue;
    std::istringstream fields(line.substr(7));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib << 10;
  }
  return 0;
}

// Whether the process is asleep (waiting on something), from /proc.
bool asleep(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// What the program holds before an answer arrives: libraries, configuration,
// the connection and the request sent. The registry holds its answer back
// until the program, its request sent, waits for it; then this is read.
std::uint64_t address_space_before_the_answer(FakeRegistry& reg, Sandbox& sb) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  reg.on("GET", "/api/small", testsupport::Handler([gate](const testsupport::RecordedRequest&) {
           std::unique_lock<std::mutex> lock(gate->mu);
           gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
           return Reply::json_body(200, {{"ok", true}});
         }));
  std::uint64_t peak = 0;
  int asleep_since_request = 0;
  RunResult r = sb.run_watching({"--json", "api", "/api/small"}, [&](int pid) {
    if (gate->open || reg.requests_to("GET", "/api/small").empty()) return;
    // Seen asleep twice in a row once its request is in: waiting for the
    // answer, with all it holds until then.
    asleep_since_request = asleep(pid) ? asleep_since_request + 1 : 0;
    if (asleep_since_request < 2) return;
    peak = vm_peak(pid);
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(peak, 0u);
  return peak;
}

// Takes the text the library writes and compares it, a buffer at a time,
// with a file's bytes: neither text is ever held whole.
class SameAsFile : public std::streambuf {
 public:
  explicit SameAsFile(const std::filesystem::path& file)
      : in_(file, std::ios::binary), written_buffer_(64 << 10), file_buffer_(64 << 10) {
    setp(written_buffer_.data(), written_buffer_.data() + written_buffer_.size());
  }
  // Whether everything written matched and the file has nothing more.
  bool matched_whole() {
    compare();
    return same_ && in_.peek() == traits_type::eof();
  }
  std::uint64_t written() const { return written_; }

 protected:
  int_type overflow(int_type c) override {
    compare();
    if (c != traits_type::eof()) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

 private:
  void compare() {
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    written_ += n;
    if (same_ && n > 0) {
      in_.read(file_buffer_.data(), static_cast<std::streamsize>(n));
      same_ = static_cast<std::size_t>(in_.gcount()) == n && std::memcmp(file_buffer_.data(), pbase(), n) == 0;
    }
    setp(written_buffer_.data(), written_buffer_.data() + written_buffer_.size());
  }

  std::ifstream in_;
  std::vector<char> written_buffer_, file_buffer_;
  bool same_ = true;
  std::uint64_t written_ = 0;
};

// What the program printed for a success before printing streamed: the
// library's pretty form of the whole envelope, or of the data alone.
json shown_today(const json& data, bool json_mode) { return json_mode ? json{{"status", "ok"}, {"data", data}} : data; }

}  // namespace

// An answer nested 90,000 levels deep comes back as its text under "raw",
// in either mode, on the success and on the error path.
TEST_F(BoundedAnswers, DeepAnswerIsKeptAsText) {
  reg.on("GET", "/api/deep", Reply::text(200, kDeep, "application/json"));
  reg.on("GET", "/api/deep-error", Reply::text(500, kDeep, "application/json"));
  reg.on("GET", "/api/packages/o/s/versions", Reply::text(200, kDeep, "application/json"));
  reg.on("GET", "/api/packages/o/s/dist-tags", Reply::text(200, kDeep, "application/json"));
  const json raw = {{"raw", kDeep}};

  struct Case {
    std::vector<std::string> args;
    int status;
    std::function<json(const RunResult&)> data;  // the printed data
  };
  const Case cases[] = {
      {{"--json", "api", "/api/deep"}, 0, [](const RunResult& r) { return r.out_json()["data"]; }},
      {{"api", "/api/deep"}, 0, [](const RunResult& r) { return json::parse(r.out); }},
      {{"--json", "api", "/api/deep-error"}, 1,
       [](const RunResult& r) { return r.err_json()["data"]["response"]; }},
      {{"api", "/api/deep-error"}, 1,
       [](const RunResult& r) { return json::parse(r.err.substr(0, r.err.find("\n}\n") + 2))["response"]; }},
      {{"--json", "pkg", "info", "o/s"}, 0, [](const RunResult& r) { return r.out_json()["data"]["versions"]; }},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    RunResult r = sb.run(c.args);
    ASSERT_EQ(r.status, c.status) << label << "\n" << r.err.substr(0, 500);
    EXPECT_EQ(c.data(r), raw) << label;
  }
}

// An answer is one JSON value only when nothing follows it: stray text after
// the value, a NUL byte included, keeps the whole answer as text.
TEST_F(BoundedAnswers, TextAfterTheValueKeepsTheAnswerAsText) {
  for (const std::string& body : {std::string("{\"a\":1} x"), std::string("{\"a\":1}") + '\0' + "{\"b\":2}"}) {
    reg.on("GET", "/api/tail", Reply::text(200, body, "application/json"));
    RunResult r = sb.run({"--json", "api", "/api/tail"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_json()["data"], json({{"raw", body}}));
  }
}

// More than the 32 MiB read into memory for decoding ends the command with
// an error naming the limit.
TEST_F(BoundedAnswers, OversizedAnswerIsAnErrorNamingTheLimit) {
  // Made once and shared: the registry copies a reply's route and its reply
  // on each request, and each copy of 32 MiB costs more than the run.
  auto big = std::make_shared<std::string>();
  big->reserve((std::size_t{32} << 20) + 20);
  big->append("[\"").append((std::size_t{32} << 20) + 16, 'x').append("\"]");
  reg.on("GET", "/api/big", testsupport::Handler([big](const testsupport::RecordedRequest&) {
           return Reply::text(200, *big, "application/json");
         }));
  RunResult r = sb.run({"--json", "api", "/api/big"});
  ASSERT_EQ(r.status, 1) << r.err.substr(0, 500);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_json()["data"]["error"],
            "reading response from " + reg.url() +
                "/api/big: the answer is larger than 32 MiB, the most this program reads into memory");
}

// An answer of 250 kB nested 255 deep prints 64 MB of indentation. It prints
// the same bytes as ever, in both modes, within 16 MiB of what the program
// held before the answer came.
TEST_F(BoundedAnswers, DeepAnswerPrintsInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit leaves";
#endif
  std::string body = std::string(255, '[') + "0";
  for (int i = 1; i < 125000; ++i) body += ",0";
  body += std::string(255, ']');
  reg.on("GET", "/api/deep", Reply::text(200, body, "application/json"));
  sb.address_space_limit = address_space_before_the_answer(reg, sb) + (std::uint64_t{16} << 20);
  const json data = core::json_read::parse(body);
  const std::filesystem::path printed = sb.tmp() / "printed";
  sb.stdout_file = printed;
  for (bool json_mode : {true, false}) {
    RunResult r = sb.run(json_mode ? std::vector<std::string>{"--json", "api", "/api/deep"}
                                   : std::vector<std::string>{"api", "/api/deep"});
    ASSERT_EQ(r.status, 0) << json_mode << "\n" << r.err.substr(0, 500);
    EXPECT_EQ(r.err, "");
    SameAsFile compare(printed);
    std::ostream library(&compare);
    library << std::setw(2) << shown_today(data, json_mode) << '\n';
    EXPECT_GT(compare.written(), 3 * (std::uint64_t{16} << 20));  // several times the limit
    EXPECT_TRUE(compare.matched_whole()) << json_mode << ": " << std::filesystem::file_size(printed) << " bytes printed";
  }
  std::filesystem::remove(printed);
}

// An answer of half a million numbers needs some 14 MiB to decode, and as
// much again for the library to let go of it. Under any limit the command
// either prints it whole or ends with status 1 and the short error, nothing
// printed: never an abort, also at the limits that leave room to decode and
// print it but not to let go of it the library's way. The smallest limit
// cannot hold it, the largest can. (A sixteenth of the numbers an answer
// that aborted had, and the limits scaled with them: the same roads. The
// window where only the library's way of letting go runs short is some
// 2 MiB wide at this size, so the limits step by 1 MiB across it and keep
// landing in it if what the program holds besides moves a little.)
TEST_F(BoundedAnswers, AnswerLargerThanTheMemoryLeftEndsWithTheShortError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limits leave";
#endif
  constexpr int kNumbers = 500000;
  // Made once and shared: the registry copies a reply's route and its reply
  // on each request.
  auto body = std::make_shared<std::string>("[0");
  body->reserve(2 * kNumbers + 1);
  for (int i = 1; i < kNumbers; ++i) body->append(",0");
  body->append("]");
  reg.on("GET", "/api/numbers", testsupport::Handler([body](const testsupport::RecordedRequest&) {
           return Reply::text(200, *body, "application/json");
         }));
  const std::uint64_t before = address_space_before_the_answer(reg, sb);
  // The library's pretty form, spelled out: one number a line.
  std::string ok_output[2] = {"[\n", "{\n  \"status\": \"ok\",\n  \"data\": [\n"};
  ok_output[0].reserve(5 * std::size_t{kNumbers} + 8);
  ok_output[1].reserve(7 * std::size_t{kNumbers} + 64);
  for (int i = 1; i < kNumbers; ++i) {
    ok_output[0].append("  0,\n");
    ok_output[1].append("    0,\n");
  }
  ok_output[0].append("  0\n]\n");
  ok_output[1].append("    0\n  ]\n}\n");
  const std::string short_error[] = {"{\n  \"error\": \"out of memory\"\n}\n",
                                     "{\n  \"status\": \"error\",\n  \"data\": {\n    \"error\": \"out of "
                                     "memory\"\n  }\n}\n"};
  const std::uint64_t extra_mib[] = {4, 12, 14, 15, 16, 32};
  // Each limit and mode in a sandbox of its own, side by side: the runs are
  // independent.
  testsupport::for_each_concurrently(std::size(extra_mib) * 2, [&](std::size_t i) {
    const std::uint64_t extra = extra_mib[i / 2];
    const bool json_mode = i % 2 == 1;
    Sandbox own;
    own.use_registry(reg.url());
    own.set_token("tok-bounded-0001");
    own.address_space_limit = before + (extra << 20);
    RunResult r = own.run(json_mode ? std::vector<std::string>{"--json", "api", "/api/numbers"}
                                    : std::vector<std::string>{"api", "/api/numbers"});
    const std::string label = "+" + std::to_string(extra) + " MiB, json " + std::to_string(json_mode);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << label << ": status " << r.status << "\n" << r.err.substr(0, 500);
    if (r.status == 0) {
      EXPECT_TRUE(r.out == ok_output[json_mode]) << label << ": " << r.out.size() << " bytes printed";
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_EQ(r.out, "") << label;
      EXPECT_EQ(r.err, short_error[json_mode]) << label;
    }
    if (extra == extra_mib[0]) {
      EXPECT_EQ(r.status, 1) << label;
    }
    if (extra == extra_mib[std::size(extra_mib) - 1]) {
      EXPECT_EQ(r.status, 0) << label;
    }
  });
}

// Memory running out in a pkg verb (here reading a package.json of many
// numbers) ends with the short error, as anywhere else, never with the
// allocator's own words.
TEST_F(BoundedAnswers, MemoryRunningOutInAPkgVerbEndsWithTheShortError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limits leave";
#endif
  std::string manifest = "{\"version\": \"1.0.0\", \"n\": [0";
  for (int i = 1; i < 2000000; ++i) manifest += ",0";
  manifest += "]}";
  sb.write_file("package.json", manifest);
  // Decoding the numbers needs twice the memory left.
  sb.address_space_limit = address_space_before_the_answer(reg, sb) + (std::uint64_t{16} << 20);
  RunResult r = sb.run({"--json", "pkg", "version", "patch"});
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 500);
  EXPECT_EQ(r.err, "{\n  \"status\": \"error\",\n  \"data\": {\n    \"error\": \"out of memory\"\n  }\n}\n");
  EXPECT_TRUE(sb.read_file("package.json") == manifest);
}

// An ignore file that memory runs short for while it is read is never taken
// for none: the file it leaves out would ship. `pkg pack` packs nothing and
// `pkg publish --skip-lint` sends nothing; both end with the short error. The
// same limit with a short ignore file packs and publishes without the file.
TEST_F(BoundedAnswers, IgnoreFileThatMemoryRunsShortForShipsNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limits leave";
#endif
  authore2e::write_package(sb, ".", authore2e::app_manifest("tool", "1.2.0"));
  sb.write_file("notes-private.txt", "mine alone\n");
  reg.on("POST", "/api/packages/tool/publish", Reply::json_body(201, {{"name", "acme/tool"}}));
  sb.address_space_limit = address_space_before_the_answer(reg, sb) + (std::uint64_t{16} << 20);
  const std::string rule = "notes-private.txt\n";
  // The rule and 24 MiB of comment, written a piece at a time, once: the same
  // file serves `pkg publish` after `pkg pack`, moved aside meanwhile.
  const fs::path long_file = sb.tmp() / "long-ignore-file";
  {
    std::ofstream out(long_file, std::ios::binary);
    out << rule;
    const std::string piece(std::size_t{1} << 20, '#');
    for (int i = 0; i < 24; ++i) out << piece;
  }
  const std::string out_of_memory =
      "{\n  \"status\": \"error\",\n  \"data\": {\n    \"error\": \"out of memory\"\n  }\n}\n";
  const fs::path tarball = sb.work() / "tool-1.2.0.tgz";
  // Which files the archive holds: the one written by pack, or the one sent.
  auto members = [&](const std::optional<std::string>& sent) {
    const fs::path file = sent ? sb.tmp() / "uploaded.tgz" : tarball;
    if (sent) std::ofstream(file, std::ios::binary) << *sent;
    return authore2e::tgz_members(sb, file);
  };
  auto has_private = [](const std::vector<std::string>& names) {
    return std::count(names.begin(), names.end(), "notes-private.txt") > 0;
  };

  fs::rename(long_file, sb.work() / ".ovikignore");
  RunResult r = sb.run({"--json", "pkg", "pack"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, out_of_memory);
  EXPECT_FALSE(fs::exists(tarball));
  fs::rename(sb.work() / ".ovikignore", long_file);
  sb.write_file(".ovikignore", rule);
  r = sb.run({"--json", "pkg", "pack"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has_private(members(std::nullopt)));
  fs::remove(sb.work() / ".ovikignore");
  fs::remove(tarball);

  fs::rename(long_file, sb.work() / ".gitignore");
  reg.clear_requests();
  r = sb.run({"--json", "pkg", "publish", "--skip-lint"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, out_of_memory);
  EXPECT_TRUE(reg.requests_to("POST", "/api/packages/tool/publish").empty());
  sb.write_file(".gitignore", rule);
  r = sb.run({"--json", "pkg", "publish", "--skip-lint"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sent = reg.requests_to("POST", "/api/packages/tool/publish");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(has_private(members(sent[0].part("tarball")->bytes)));
}

// A README too long to read is refused naming it, and one that memory runs
// short for ends with the short error: never linted as an empty README. The
// same limit lints a short README as ever; a sparse README of 2 GiB is
// refused by its length at once, never read.
TEST_F(BoundedAnswers, ReadmeThatCannotBeHeldIsNeverLintedAsEmpty) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limits leave";
#endif
  sb.write_file("package.json", R"({"slug": "tool", "version": "1.0.0", "description": "A tool."})");
  const std::uint64_t limit = address_space_before_the_answer(reg, sb) + (std::uint64_t{16} << 20);
  const std::string refused = "README.md: larger than 32 MiB, the most this program reads of a package's text file";
  sb.address_space_limit = limit;
  struct Case {
    std::uint64_t readme_mib;
    std::string error;  // empty: the findings of a short README
  };
  for (const Case& c : {Case{40, refused}, Case{24, "out of memory"}, Case{0, ""}, Case{2048, refused}}) {
    const std::string label = std::to_string(c.readme_mib) + " MiB";
    const std::string readme = "# Tool\n\nIt does one thing.\n";
    sb.write_file("README.md", readme);
    ASSERT_EQ(::truncate((sb.work() / "README.md").c_str(), static_cast<off_t>((c.readme_mib << 20) + readme.size())),
              0);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = sb.run({"--json", "pkg", "lint"});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err.find("README.md is empty"), std::string::npos) << label << "\n" << r.err;
    if (c.error.empty()) {
      EXPECT_NE(r.err.find("README.md is only 26 chars"), std::string::npos) << label << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err_json()["data"], json({{"error", c.error}})) << label << "\n" << r.err;
      EXPECT_LT(took.count(), 10.0) << label;
    }
  }
}

// 60,000 keys come back whole and in the registry's order (the time it takes
// is measured in bench/json_read).
TEST_F(BoundedAnswers, ManyKeyAnswerKeepsEveryKeyInOrder) {
  std::string body = "{";
  for (int i = 0; i < 60000; ++i) body += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  body += "}";
  reg.on("GET", "/api/wide", Reply::text(200, body, "application/json"));
  RunResult r = sb.run({"--json", "api", "/api/wide"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 500);
  // Read with the program's own reader: the library's would take seconds.
  const json data = core::json_read::parse(r.out)["data"];
  ASSERT_EQ(data.size(), 60000u);
  int i = 0;
  for (auto it = data.begin(); it != data.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), "key" + std::to_string(i));
    ASSERT_EQ(it.value(), i);
  }
}

// A registry address without a scheme is refused on every request before
// anything is sent, with the request's own context; the dead mirror is not
// reached that way either.
TEST_F(BoundedAnswers, RegistryAddressWithoutASchemeIsNeverContacted) {
  reg.on("GET", "/*", Reply::json_body(200, {{"ok", true}}));
  reg.on("POST", "/*", Reply::json_body(200, {{"ok", true}}));
  const std::string port = std::to_string(reg.port());
  sb.env.erase("VARU_ZIDO_TOKEN");  // no warning about withholding it before the envelope
  for (const std::string& base : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "mirror.varu.wiki"}) {
    sb.use_registry(base);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "api", "/api/x"},
          std::vector<std::string>{"--json", "api", "-X", "POST", "/api/x", "--body", "{}"}}) {
      RunResult r = sb.run(args);
      const std::string label = base + " " + ::testing::PrintToString(args);
      ASSERT_EQ(r.status, 1) << label << "\n" << r.err;
      const std::string method = args.size() > 3 ? "POST" : "GET";
      EXPECT_EQ(r.err_json()["data"]["error"],
                method + " " + base +
                    "/api/x: invalid URL: a registry address begins with https:// (or http://) and names a host")
          << label;
    }
  }
  EXPECT_TRUE(reg.requests().empty());
}

// A registry address with a query or a fragment would take every request's
// path in ("/#x" + "/api/y" asks for "/"): wherever it comes from (either
// variable, or config.json as `config set-registry` writes it) every request
// is refused before anything is sent, and the error names the address.
TEST_F(BoundedAnswers, RegistryAddressWithAQueryOrAFragmentIsNeverContacted) {
  reg.on("GET", "/*", Reply::json_body(200, {{"ok", true}}));
  sb.env.erase("VARU_ZIDO_TOKEN");
  const std::string cause =
      "invalid URL: a registry address holds no query (\"?\") or fragment (\"#\"), which would cut every request's "
      "path short";
  for (const std::string& base : {reg.url() + "/#x", reg.url() + "/?q"}) {
    for (const std::string source : {"VARU_ZIDO_REGISTRY", "ZEVEREV_REGISTRY", "config.json"}) {
      SCOPED_TRACE(base + " from " + source);
      Sandbox own;
      if (source == "config.json") ASSERT_EQ(own.run({"--json", "config", "set-registry", base}).status, 0);
      else own.env[source] = base;
      RunResult r = own.run({"--json", "api", "/api/y"});
      ASSERT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err_json()["data"]["error"], "GET " + base + "/api/y: " + cause);
    }
  }
  EXPECT_TRUE(reg.requests().empty());
}

// A path that cannot stand in a URL is refused before anything is sent, and
// the error says what is wrong: the path, not the registry address.
TEST_F(BoundedAnswers, PathThatFormsNoUrlIsNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path, why;
  };
  const Case cases[] = {
      {{"--json", "api", "/api/a b"}, "GET", "/api/a b", "a space cannot stand in a URL (write it as %20)"},
      {{"--json", "api", "-X", "POST", "/api/a\tb", "--body", "{}"}, "POST", "/api/a\tb",
       "the control character 0x09 cannot stand in a URL"},
  };
  for (const Case& c : cases) {
    RunResult r = sb.run(c.args);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err_json()["data"]["error"],
              c.method + " " + reg.url() + c.path + ": invalid request path '" + c.path + "': " + c.why);
  }
  EXPECT_TRUE(reg.requests().empty());
}

// Closing an issue with a comment sends two writes on one run. When the
// second one's connection dies before the answer, the command fails with the
// transport error and the registry has seen that write once.
TEST_F(BoundedAnswers, WriteWhoseAnswerIsLostIsSentOnce) {
  reg.on("POST", "/api/discussions/12/replies", Reply::json_body(201, {{"id", 1}}));
  reg.on("PUT", "/api/discussions/12/triage", Reply::drop());
  RunResult r = sb.run({"--json", "issue", "close", "12", "-c", "fixed in 1.2"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err_json()["data"]["error"].get<std::string>().rfind(
                "PUT " + reg.url() + "/api/discussions/12/triage: connection", 0),
            0u)
      << r.err;
  EXPECT_EQ(reg.requests_to("POST", "/api/discussions/12/replies").size(), 1u);
  EXPECT_EQ(reg.requests_to("PUT", "/api/discussions/12/triage").size(), 1u);
}

// The warnings for a token that does not go say why. A trusted registry over
// plain http is told to use https; the path refused before sending keeps the
// run off the network.
TEST_F(BoundedAnswers, WithheldTokenWarningSaysWhatIsTrue) {
  sb.use_registry("http://registry.example");
  sb.env["VARU_ZIDO_TRUSTED_REGISTRY_HOSTS"] = "registry.example";
  RunResult r = sb.run({"--json", "api", "no-slash"});
  ASSERT_EQ(r.status, 1) << r.err;
  const std::string first_line = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(first_line,
            "warning: registry host 'registry.example' is reached over plain http: withholding your auth token, "
            "which would cross the network in clear text. Use https:// in the registry address to send it.");
  EXPECT_EQ(r.err.find("VARU_ZIDO_TRUSTED_REGISTRY_HOSTS="), std::string::npos) << r.err;
}

// A token with a stray line break in config.json is not sent, and the run
// says so before the registry's 401 asks for a token.
TEST_F(BoundedAnswers, TokenThatCannotBeSentIsWarnedAbout) {
  sb.env.erase("VARU_ZIDO_TOKEN");
  sb.write_file(sb.config_file(), "{\"api_token\": \"tok-bounded-0001\\n\"}");
  reg.on("GET", "/api/x", Reply::json_body(401, {{"error", "unauthorized"}}));
  RunResult r = sb.run({"--json", "api", "/api/x"});
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("warning: your auth token (from config.json) holds a control character, such as a stray line "
                        "break, so it cannot be sent: requests go without it. Set it again with `varu-wiki auth "
                        "token --set <TOKEN>`.\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(reg.only_request().header("Authorization"), std::nullopt);
}
