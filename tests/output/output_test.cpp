#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <new>
#include <stdexcept>
#include <thread>

#include "capture.hpp"
#include "core/interrupt.hpp"
#include "output/output.hpp"
#include "support/env.hpp"

using hints::Hint;
using hints::Hints;
using output::json;

namespace {

json parse(const std::string& text) { return json::parse(text); }

std::vector<std::string> codes(const Hints& hs) {
  std::vector<std::string> out;
  for (const Hint& h : hs) out.push_back(h.code);
  return out;
}

using Codes = std::vector<std::string>;

}  // namespace

TEST(Envelope, JsonModeKeyOrderAndStreams) {
  Captured ok = capture(true, [] {
    output::print_envelope("ok", json{{"b", 1}, {"a", 2}}, {Hint::warn("W", "careful").with_action("do")}, false);
  });
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out,
            "{\n"
            "  \"status\": \"ok\",\n"
            "  \"data\": {\n"
            "    \"b\": 1,\n"
            "    \"a\": 2\n"
            "  },\n"
            "  \"hints\": [\n"
            "    {\n"
            "      \"level\": \"warn\",\n"
            "      \"code\": \"W\",\n"
            "      \"message\": \"careful\",\n"
            "      \"action\": \"do\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  Captured err = capture(true, [] { output::print_envelope("error", json(nullptr), {}, true); });
  EXPECT_EQ(err.out, "");
  EXPECT_EQ(err.err, "{\n  \"status\": \"error\",\n  \"data\": null\n}\n");
}

TEST(Envelope, HumanMode) {
  struct Case {
    std::string status;
    json data;
    Hints hints;
    bool to_stderr;
    std::string out, err;
  };
  const Hint full = Hint::error("NETWORK", "down").with_action("check").with_cmd("varu-wiki doctor");
  const std::vector<Case> cases = {
      {"ok", json(nullptr), {}, false, "", ""},
      {"ok", json(nullptr), {Hint::info("I", "m")}, false, "", "hint [I]: m\n"},
      {"ok", json{{"k", "v"}}, {full}, false, "{\n  \"k\": \"v\"\n}\n",
       "error [NETWORK]: down\n  -> check\n  $ varu-wiki doctor\n"},
      {"error", json{{"k", 1}}, {Hint::warn("W", "w")}, true, "", "{\n  \"k\": 1\n}\nwarning [W]: w\n"},
      {"unavailable", json("text"), {}, false, "\"text\"\n", ""},
  };
  for (const Case& c : cases) {
    Captured got = capture(false, [&] { output::print_envelope(c.status, c.data, c.hints, c.to_stderr); });
    EXPECT_EQ(got.out, c.out) << c.data.dump();
    EXPECT_EQ(got.err, c.err) << c.data.dump();
  }
}

TEST(Envelope, InvalidUtf8IsReplacedNotAnError) {
  const json data = {{"name", std::string("bad\xff" "byte")}};
  for (bool json_mode : {true, false}) {
    Captured got = capture(json_mode, [&] { output::emit(data); });
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.out.find("bad\xEF\xBF\xBD" "byte"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("\"error\""), std::string::npos);
  }
}

// The address and thread sanitizers reserve more address space than a tight
// limit leaves, and their allocators do not fail an allocation the way the
// program's own does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "needs the program's own allocator"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

namespace {

// `depth` arrays, one inside the other, around `zeros` zeros.
json nested(std::size_t depth, std::size_t zeros) {
  json value = json::array();
  for (std::size_t i = 0; i < zeros; ++i) value.push_back(0);
  for (std::size_t i = 1; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

// What the library's pretty form of the whole envelope prints: the bytes the
// printer must keep, however it makes them.
Captured expected_print(bool json_mode, const std::string& status, const json& data, const Hints& hints,
                        bool to_stderr) {
  const auto pretty = [](const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; };
  Captured c;
  std::string& stream = to_stderr ? c.err : c.out;
  if (json_mode) {
    json envelope = {{"status", status}, {"data", data}};
    if (!hints.empty()) envelope["hints"] = hints;
    stream = pretty(envelope);
    return c;
  }
  if (!data.is_null()) stream = pretty(data);
  for (const Hint& h : hints) c.err += h.render_human() + "\n";
  return c;
}

// Takes the text the library writes and compares it, a buffer at a time,
// with what comes through a pipe: neither text is ever held whole. The pipe
// is read to its end whatever is found, so its writer never waits.
class SameAsPipe : public std::streambuf {
 public:
  explicit SameAsPipe(int fd) : fd_(fd), written_buffer_(64 << 10), read_buffer_(64 << 10) {
    setp(written_buffer_.data(), written_buffer_.data() + written_buffer_.size());
  }
  // Whether everything written matched and the pipe has nothing more.
  bool matched_whole() {
    compare();
    while (read_some(read_buffer_.size()) > 0) same_ = false;
    return same_;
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
  // Up to `n` bytes into the read buffer, fewer only at the pipe's end.
  std::size_t read_some(std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, read_buffer_.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  void compare() {
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    written_ += n;
    if (n > 0) {
      const std::size_t got = read_some(n);
      same_ = same_ && got == n && std::memcmp(read_buffer_.data(), pbase(), n) == 0;
    }
    setp(written_buffer_.data(), written_buffer_.data() + written_buffer_.size());
  }

  int fd_;
  std::vector<char> written_buffer_, read_buffer_;
  bool same_ = true;
  std::uint64_t written_ = 0;
};

struct Compared {
  int status = -1;
  std::string err;
  bool same = false;       // standard output was the library's text, whole
  std::uint64_t bytes = 0;  // the library's text
};

// Runs `body` as capture does, but compares its standard output with the
// library's pretty form of `expected` as the two are made, holding neither.
Compared capture_compared(bool json_mode, const std::function<void()>& body, const json& expected) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::FILE* err = std::tmpfile();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[1]);
    dup2(fileno(err), STDERR_FILENO);
    output::JSON_MODE = json_mode;
    body();
    output::exit_now(0);
  }
  ::close(pipe_fds[1]);
  Compared c;
  {
    SameAsPipe compare(pipe_fds[0]);
    std::ostream library(&compare);
    library << std::setw(2) << expected << '\n';
    library.flush();
    c.same = compare.matched_whole();
    c.bytes = compare.written();
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  c.err = slurp(err);
  std::fclose(err);
  return c;
}

}  // namespace

// The printed bytes are the library's own in both modes, for the envelope of
// a success and for the error envelope that holds a registry's answer, down
// to the deepest value the reader lets in and text that is not UTF-8.
TEST(Envelope, PrintsTheLibrarysPrettyForm) {
  const json values[] = {
      json(nullptr),
      json::object(),
      json::array(),
      json("text"),
      json::parse(R"({"b":[1,2.5,{"c":null}],"a":"x\u00e9\n\"q\"","e":{},"f":[],"hints":[{"code":"S","message":"s"}]})"),
      json{{"name", std::string("bad\xff" "byte")}},
      nested(256, 2),
  };
  const Hints caller = {Hint::warn("W", "careful").with_action("do").with_cmd("varu-wiki x")};
  for (bool json_mode : {true, false}) {
    for (const json& value : values) {
      const std::string label =
          std::string(json_mode ? "json " : "human ") + value.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 60);
      Captured ok = capture(json_mode, [&] { output::print_envelope("ok", value, caller, false); });
      Captured want = expected_print(json_mode, "ok", value, caller, false);
      EXPECT_EQ(ok.status, 0) << label;
      EXPECT_EQ(ok.out, want.out) << label;
      EXPECT_EQ(ok.err, want.err) << label;

      Captured error = capture(json_mode, [&] { output::emit_error(503, value); });
      want = expected_print(json_mode, "error", {{"http_status", 503}, {"response", value}},
                            output::error_hints(503, value), true);
      EXPECT_EQ(error.status, 1) << label;
      EXPECT_EQ(error.out, "") << label;
      EXPECT_EQ(error.err, want.err) << label;
    }
  }
}

// Printing holds none of the text it makes: a result whose text is larger
// than the memory left prints whole, the same bytes as the library's.
TEST(Envelope, ResultLargerThanTheMemoryLeftPrintsWhole) {
  SKIP_UNDER_SANITIZERS();
  // 255 levels around 60,000 zeros: 31 MB of text from a value of 1 MB,
  // printed with 16 MiB left.
  const json data = nested(255, 60000);
  for (bool json_mode : {true, false}) {
    const json shown = json_mode ? json{{"status", "ok"}, {"data", data}} : data;
    Compared got = capture_compared(json_mode, [&] {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
      rlimit rl{limit, limit};
      setrlimit(RLIMIT_AS, &rl);
      output::emit(data);
    }, shown);
    EXPECT_EQ(got.status, 0) << json_mode << got.err;
    EXPECT_GT(got.bytes, std::uint64_t{16} << 20);
    EXPECT_TRUE(got.same) << json_mode;
  }
}

// A result that cannot be written whole is an error. Standard output that
// fails is reported on standard error; a failed standard error leaves the
// exit status to say it.
TEST(Output, AResultThatCannotBeWrittenIsAnError) {
  const std::string cause = "could not write the result to standard output: No space left on device (os error 28)";
  const std::string json_error =
      "{\n  \"status\": \"error\",\n  \"data\": {\n    \"error\": \"" + cause + "\"\n  }\n}\n";
  const std::string human_error = "{\n  \"error\": \"" + cause + "\"\n}\n";
  struct Case {
    const char* what;
    bool json_mode;
    int broken_fd;  // made to write into /dev/full
    std::function<void()> body;
    std::string err;
  };
  const json data = {{"k", "v"}};
  const std::vector<Case> cases = {
      {"envelope", true, STDOUT_FILENO, [&] { output::emit(data); }, json_error},
      {"data for people", false, STDOUT_FILENO, [&] { output::emit(data); }, human_error},
      {"large data", true, STDOUT_FILENO, [] { output::emit(nested(255, 20000)); }, json_error},
      {"text", false, STDOUT_FILENO, [] { output::print_text("1 package(s) installed.\n"); }, human_error},
      {"final flush", false, STDOUT_FILENO, [] { std::fputs("left in stdio's buffer", stdout); }, human_error},
      {"hints for people", false, STDERR_FILENO, [&] { output::emit(data, {Hint::info("I", "m")}); }, ""},
      {"error envelope", true, STDERR_FILENO, [&] { output::fail(data); }, ""},
  };
  for (const Case& c : cases) {
    Captured got = capture(c.json_mode, [&] {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, c.broken_fd);
      c.body();
    });
    EXPECT_EQ(got.status, 1) << c.what;
    EXPECT_EQ(got.err, c.err) << c.what;
  }
}

// Memory running out ends the process with the ordinary error envelope for
// it, written out beforehand so that printing it needs no memory.
TEST(Output, OutOfMemoryIsTheOrdinaryErrorPrintedWithoutMemory) {
  for (bool json_mode : {true, false}) {
    Captured got = capture(json_mode, [] { output::out_of_memory(); });
    Captured ordinary = capture(json_mode, [] { output::print_error_and_exit(zido::Error("out of memory")); });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, ordinary.err) << json_mode;
  }
}

// Memory that runs out where no failure can travel up (here, on a thread of
// its own) ends the process the same way; any other fault still aborts.
TEST(Output, OutOfMemoryWhereNothingCanCatchItIsNoAbort) {
  for (bool json_mode : {true, false}) {
    Captured got = capture(json_mode, [] {
      output::end_on_memory_failure_anywhere();
      std::thread([] { throw std::bad_alloc(); }).join();
    });
    Captured ordinary = capture(json_mode, [] { output::out_of_memory(); });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, ordinary.err);
  }
  Captured other = capture(false, [] {
    output::end_on_memory_failure_anywhere();
    std::thread([] { throw std::runtime_error("a fault"); }).join();
  });
  EXPECT_EQ(other.status, 128 + SIGABRT);
}

// There nothing unwinds to the guards of what the run made: what they still
// hold (a partial file, a directory the run made) goes all the same, as a
// signal would take it.
TEST(Output, OutOfMemoryWhereNothingCanCatchItTakesWhatTheGuardsHold) {
  testsupport::TempDir dir;
  const std::filesystem::path partial = dir / "partial", made = dir / "made", kept = dir / "kept";
  std::filesystem::create_directories(made / "sub");
  for (const auto& file : {partial, made / "sub" / "file", kept}) std::ofstream(file) << "bytes";
  Captured got = capture(true, [&] {
    output::end_on_memory_failure_anywhere();
    static core::interrupt::RemoveOnSignal file(partial);
    static core::interrupt::RemoveOnSignal tree(made, core::interrupt::RemoveOnSignal::What::Tree);
    std::thread([] { throw std::bad_alloc(); }).join();
  });
  EXPECT_EQ(got.status, 1);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST(Emit, CallerHintsWinOverBodyHints) {
  json body = {{"code", "X"}, {"hint", "from body"}, {"hints", {{{"code", "Y"}, {"message", "y"}}, {{"message", "z"}}}}};
  Captured got = capture(true, [&] { output::emit(body, {Hint::warn("X", "from caller")}); });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  json env = parse(got.out);
  EXPECT_EQ(env["status"], "ok");
  EXPECT_EQ(env["data"], body);
  ASSERT_EQ(env["hints"].size(), 3u);
  EXPECT_EQ(env["hints"][0]["message"], "from caller");
  EXPECT_EQ(env["hints"][1]["code"], "Y");
  EXPECT_EQ(env["hints"][2]["code"], "SERVER_HINT");
}

TEST(Emit, NoHintsMeansNoHintsKey) {
  Captured got = capture(true, [] { output::emit(json::array({1, 2})); });
  EXPECT_EQ(got.out, "{\n  \"status\": \"ok\",\n  \"data\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(Fail, PrintsExactlyTheGivenHintsAndExits1) {
  json body = {{"code", "X"}, {"hint", "never added"}};
  Captured got = capture(true, [&] {
    output::fail(body, {Hint::error("LOCAL", "broke")});
    std::puts("unreachable");
  });
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  json env = parse(got.err);
  EXPECT_EQ(env["status"], "error");
  EXPECT_EQ(env["data"], body);
  ASSERT_EQ(env["hints"].size(), 1u);
  EXPECT_EQ(env["hints"][0]["code"], "LOCAL");
}

TEST(EmitError, DataAndHintsForARegistryAnswer) {
  Captured got = capture(true, [] { output::emit_error(503, {{"error", "down"}}); });
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  json env = parse(got.err);
  EXPECT_EQ(env["status"], "error");
  EXPECT_EQ(env["data"].dump(), R"({"http_status":503,"response":{"error":"down"}})");
  ASSERT_EQ(env["hints"].size(), 1u);
  EXPECT_EQ(env["hints"][0]["code"], "REGISTRY_UNAVAILABLE");

  Captured human = capture(false, [] { output::emit_error(404, {{"error", "gone"}}); });
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err,
            "{\n  \"http_status\": 404,\n  \"response\": {\n    \"error\": \"gone\"\n  }\n}\n"
            "warning [NOT_FOUND]: gone\n  -> verify the owner/slug, or search for it\n"
            "  $ varu-wiki discover search -q <term>\n");
}

TEST(ErrorHints, MapWinsOverServerHintsByCode) {
  json body = {{"error", "gone"},
               {"hints", {{{"code", "NOT_FOUND"}, {"message", "server"}}, {{"code", "EXTRA"}, {"message", "e"}}}}};
  Hints hs = output::error_hints(404, body);
  EXPECT_EQ(codes(hs), (Codes{"NOT_FOUND", "EXTRA"}));
  EXPECT_EQ(hs[0].message, "gone");

  json uncoded = {{"hints", {{{"message", "a"}}, {{"message", "b"}}}}};
  EXPECT_EQ(codes(output::error_hints(404, uncoded)), (Codes{"NOT_FOUND", "SERVER_HINT", "SERVER_HINT"}));
  // The map's own SERVER_HINT drops every coded-less server item.
  json advised = uncoded;
  advised["hint"] = "advice";
  EXPECT_EQ(codes(output::error_hints(400, advised)), Codes{"SERVER_HINT"});
}

TEST(MergeByCode, FirstListWins) {
  Hints first = {Hint::info("A", "1"), Hint::info("A", "2"), Hint::info("B", "3")};
  Hints second = {Hint::info("A", "x"), Hint::info("C", "4"), Hint::info("C", "5"), Hint::info("b", "6")};
  Hints merged = output::merge_by_code(first, second);
  std::vector<std::string> messages;
  for (const Hint& h : merged) messages.push_back(h.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_TRUE(output::merge_by_code({}, {}).empty());
}

TEST(PrintErrorAndExit, ErrorChainAndItsHint) {
  Captured got = capture(true, [] {
    zido::Error e("could not connect to server");
    e.context("GET https://varu.wiki/api/x");
    output::print_error_and_exit(e);
  });
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  json env = parse(got.err);
  EXPECT_EQ(env["data"].dump(), R"({"error":"GET https://varu.wiki/api/x: could not connect to server"})");
  ASSERT_EQ(env["hints"].size(), 1u);
  EXPECT_EQ(env["hints"][0]["code"], "NETWORK");

  Captured plain = capture(true, [] { output::print_error_and_exit(zido::Error("bad input")); });
  EXPECT_EQ(plain.err, "{\n  \"status\": \"error\",\n  \"data\": {\n    \"error\": \"bad input\"\n  }\n}\n");
}

TEST(Finish, SuccessRangeIs200To299) {
  for (int status : {200, 204, 299}) {
    Captured got = capture(true, [&] { output::finish(static_cast<std::uint16_t>(status), {{"x", 1}}); });
    EXPECT_EQ(got.status, 0) << status;
    EXPECT_EQ(parse(got.out)["status"], "ok") << status;
  }
  for (int status : {199, 300, 404}) {
    Captured got = capture(true, [&] { output::finish(static_cast<std::uint16_t>(status), {{"x", 1}}); });
    EXPECT_EQ(got.status, 1) << status;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(parse(got.err)["data"]["http_status"], status) << status;
  }
}

TEST(Pending, NotLiveYetOnlyFor404WithoutCode) {
  EXPECT_TRUE(output::not_live_yet(404, {{"status", 404}}));
  EXPECT_TRUE(output::not_live_yet(404, json("Not Found")));
  EXPECT_TRUE(output::not_live_yet(404, json::array()));
  EXPECT_FALSE(output::not_live_yet(404, {{"code", nullptr}}));
  EXPECT_FALSE(output::not_live_yet(404, {{"code", "PAGE_NOT_FOUND"}}));
  EXPECT_FALSE(output::not_live_yet(405, json::object()));
  EXPECT_FALSE(output::not_live_yet(200, json::object()));
}

TEST(Pending, UnavailableEnvelopeOrFinish) {
  output::Pending pending{json{{"endpoint", "/api/status"}}, "not deployed yet", "try later", std::nullopt};
  Captured got = capture(true, [&] {
    output::finish_or_pending(404, {{"status", 404}}, pending);
    std::fputs("returned\n", stderr);
  });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "returned\n");
  EXPECT_EQ(parse(got.out).dump(),
            R"({"status":"unavailable","data":{"endpoint":"/api/status"},"hints":[{"level":"warn",)"
            R"("code":"ENDPOINT_NOT_YET_AVAILABLE","message":"not deployed yet","action":"try later"}]})");

  pending.cmd = "varu-wiki doctor";
  Captured with_cmd = capture(false, [&] { output::print_pending(pending); });
  EXPECT_EQ(with_cmd.out, "{\n  \"endpoint\": \"/api/status\"\n}\n");
  EXPECT_EQ(with_cmd.err,
            "warning [ENDPOINT_NOT_YET_AVAILABLE]: not deployed yet\n  -> try later\n  $ varu-wiki doctor\n");

  Captured real = capture(true, [&] { output::finish_or_pending(404, {{"code", nullptr}}, pending); });
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(parse(real.err)["status"], "error");

  Captured fine = capture(true, [&] { output::finish_or_pending(200, {{"up", true}}, pending); });
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(parse(fine.out)["status"], "ok");
}

TEST(ExitNow, FlushesBufferedOutput) {
  Captured got = capture(false, [] {
    std::fputs("buffered", stdout);  // a file, so fully buffered
    output::exit_now(3);
  });
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, "buffered");
}
