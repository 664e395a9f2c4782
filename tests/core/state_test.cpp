/*
 * Checks core::state against real files: how the install prefix is chosen from the environment,
 * which paths follow from it, how the two JSON documents are loaded and saved, how timestamps are
 * printed and how the install lock behaves. The functions under test take no prefix argument, so a
 * test sets the environment variables first and then calls them. Failures are compared as text
 * through error_of, which gives "<no error>" when nothing was thrown. The lock test needs real
 * child processes, and the lock it takes is still held when its last checks run.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/state.hpp"
#include "helpers.hpp"

namespace fs = std::filesystem;
namespace st = core::state;
using coretest::error_of;
using coretest::names_in;
using coretest::read_file;
using coretest::write_file;
using json = nlohmann::ordered_json;

namespace {

// A prefix of its own for each test.
struct Prefix {
  // Members are destroyed in reverse order, so env goes before the directory its value points
  // into.
  coretest::TempDir tmp;
  testsupport::ScopedEnv env;
  // ZEVEREV_PREFIX wins over the other variable, so a value from the developer's shell must be
  // cleared or the tests would write there. The prefix directory is only named here, not created;
  // a test that puts files in it by hand creates it first.
  Prefix() { env.unset("ZEVEREV_PREFIX").set("VARU_ZIDO_PREFIX", (tmp.path() / "prefix").string()); }
  fs::path path() const { return tmp.path() / "prefix"; }
};

}  // namespace

TEST(InstallPrefix, Precedence) {
  testsupport::ScopedEnv home;
  // The last case falls back to a path under HOME, so HOME is pinned for the whole test.
  home.set("HOME", "/home/someone");
  {
    testsupport::ScopedEnv env;
    env.set("ZEVEREV_PREFIX", "/first").set("VARU_ZIDO_PREFIX", "/second");
    EXPECT_EQ(st::prefix(), fs::path("/first"));
  }
  {
    testsupport::ScopedEnv env;
    env.unset("ZEVEREV_PREFIX").set("VARU_ZIDO_PREFIX", " /second ");  // not trimmed
    EXPECT_EQ(st::prefix(), fs::path(" /second "));
  }
  {
    testsupport::ScopedEnv env;
    env.set("ZEVEREV_PREFIX", "").set("VARU_ZIDO_PREFIX", "/second");  // empty counts as set
    EXPECT_EQ(st::prefix(), fs::path(""));
    // Joining a name to an empty path adds no slash, which makes the result relative to the
    // working directory.
    EXPECT_EQ(st::installed_path(), fs::path(".installed.json"));
  }
  {
    testsupport::ScopedEnv env;
    env.set("ZEVEREV_PREFIX", "/bad\xff").unset("VARU_ZIDO_PREFIX");  // not Unicode: unset
    EXPECT_EQ(st::prefix(), fs::path("/home/someone/project/varu_modules"));
  }
}

TEST(InstallPrefix, PathsUnderThePrefix) {
  testsupport::ScopedEnv env;
  env.set("ZEVEREV_PREFIX", "/p");
  EXPECT_EQ(st::module_dir_for("acme", "tool"), fs::path("/p/acme/tool"));
  // An empty owner and an absent one mean the same: the owner level drops out of the path.
  EXPECT_EQ(st::module_dir_for(std::string(), "tool"), fs::path("/p/tool"));
  EXPECT_EQ(st::module_dir_for(std::nullopt, "tool"), fs::path("/p/tool"));
  // Owner and name share one file name in the cache, joined by two underscores, so no directory
  // per owner is needed there.
  EXPECT_EQ(st::cached_tarball_path("acme", "tool", "1.2.0"), fs::path("/p/.cache/acme__tool-1.2.0.tgz"));
  EXPECT_EQ(st::cached_tarball_path(std::string(), "tool", "1.2.0"), fs::path("/p/.cache/tool-1.2.0.tgz"));
  EXPECT_EQ(st::lock_file_path(), fs::path("/p/.install.lock"));
}

TEST(InstallPrefix, NamesMustBeOneComponent) {
  testsupport::ScopedEnv env;
  env.set("ZEVEREV_PREFIX", "/p");
  // The absolute name matters because joining an absolute path with fs::path's "/" discards the
  // left side: "/p" and "/abs" would give "/abs", outside the prefix.
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "x/"}) {
    EXPECT_NE(error_of([&] { st::module_dir_for("acme", bad); }), "<no error>") << bad;
    EXPECT_NE(error_of([&] { st::cached_tarball_path(std::nullopt, bad, "1.0.0"); }), "<no error>") << bad;
    EXPECT_NE(error_of([&] { st::cached_tarball_path("acme", "tool", bad); }), "<no error>") << bad;
  }
  // The empty string is missing from this list because an empty owner is allowed.
  for (const char* bad : {".", "..", "a/b"})
    EXPECT_NE(error_of([&] { st::module_dir_for(std::string(bad), "tool"); }), "<no error>") << bad;
  EXPECT_EQ(error_of([] { st::module_dir_for("..", "tool"); }),
            "refusing owner '..': a name must be a single path component (not empty, \".\" or \"..\", and without "
            "\"/\")");
  // Only the exact names "." and ".." are special to the file system; other names made of or
  // containing dots are ordinary.
  EXPECT_EQ(st::module_dir_for("a..b", "...").filename(), "...");
  // The explicit length 3 keeps the NUL inside the string. System calls stop at a NUL, so such a
  // name would otherwise reach the disk as "a". Only the first 13 characters, "refusing name", are
  // compared.
  EXPECT_EQ(error_of([] { st::module_dir_for(std::nullopt, std::string("a\0b", 3)); }).substr(0, 13), "refusing name");
}

TEST(StateFiles, MissingFilesLoadAsEmpty) {
  Prefix p;
  // The two loaders answer differently: a missing installed file is an empty object, while a
  // missing lockfile is an empty optional that callers can tell from an empty document.
  EXPECT_EQ(st::load_installed(), json::object());
  EXPECT_FALSE(st::load_lock());
  EXPECT_FALSE(fs::exists(p.path()));  // loading creates nothing
}

TEST(StateFiles, SaveWritesPrettyJsonWithoutNewlineAndLoadsBack) {
  Prefix p;
  st::save_installed(json::object());
  EXPECT_EQ(read_file(p.path() / ".installed.json"), "{}");
  EXPECT_TRUE(fs::is_directory(p.path() / ".cache"));

  // The keys are deliberately out of alphabetical order, so a save or load that sorted them would
  // fail the comparisons below.
  json doc = json::parse(R"({"zeta/b": {"version": "1.0.0"}, "acme/a": {"version": "2.0.0"}})");
  st::save_installed(doc);
  EXPECT_EQ(read_file(p.path() / ".installed.json"),
            "{\n  \"zeta/b\": {\n    \"version\": \"1.0.0\"\n  },\n  \"acme/a\": {\n    \"version\": \"2.0.0\"\n  }\n}");
  EXPECT_EQ(st::load_installed().dump(), doc.dump());

  json lock = json::parse(R"({"packages": {"acme/a": {}}, "order": []})");
  st::save_lock(lock);
  EXPECT_EQ(st::load_lock()->dump(), lock.dump());

  // Nothing but the documents and the cache is left behind.
  EXPECT_EQ(names_in(p.path()), (std::vector<std::string>{".cache", ".installed.json", ".lock.json"}));
}

// An empty prefix is the working directory: saving there must not fail for
// want of a directory to create.
TEST(StateFiles, EmptyPrefixSavesInTheWorkingDirectory) {
  coretest::TempDir tmp;
  testsupport::ScopedEnv env;
  env.set("ZEVEREV_PREFIX", "");
  // The working directory belongs to the whole process. Results are therefore gathered into locals
  // and the old directory restored before anything is checked, and error_of keeps an exception
  // from skipping the restore.
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  std::string err = error_of([] {
    st::save_installed(json::object());
    st::save_lock(json{{"a", 1}});
  });
  std::vector<std::string> names = names_in(tmp.path());
  std::string installed = fs::exists(tmp.path() / ".installed.json") ? read_file(tmp.path() / ".installed.json") : "";
  fs::current_path(before);
  EXPECT_EQ(err, "<no error>");
  EXPECT_EQ(names, (std::vector<std::string>{".cache", ".installed.json", ".lock.json"}));
  EXPECT_EQ(installed, "{}");
}

TEST(StateFiles, SaveReplacesTheFileWhole) {
  Prefix p;
  fs::create_directories(p.path());
  // The old content is far longer than the 12 bytes that replace it, so a leftover tail would
  // show.
  write_file(p.path() / ".lock.json", std::string(10000, 'x'));
  // 0640 differs from the 0644 a new file gets under the common umask 022, so a mode that was not
  // carried over would be noticed.
  fs::permissions(p.path() / ".lock.json", fs::perms(0640));
  auto inode_before = fs::status(p.path() / ".lock.json").permissions();
  // A reader that opened the old file keeps reading it whole: the new
  // document arrives by rename, never by truncating the old one in place.
  int old_fd = ::open((p.path() / ".lock.json").c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  st::save_lock(json{{"a", 1}});
  EXPECT_EQ(read_file(p.path() / ".lock.json"), "{\n  \"a\": 1\n}");
  // The buffer is twice the old size: a count of exactly 10000 shows that the old file neither
  // shrank nor grew.
  std::string old_bytes(20000, '\0');
  ssize_t n = ::pread(old_fd, old_bytes.data(), old_bytes.size(), 0);
  ::close(old_fd);
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(old_bytes.substr(0, 10000), std::string(10000, 'x'));
  // The file's mode survives the replacement.
  EXPECT_EQ(fs::status(p.path() / ".lock.json").permissions(), inode_before);
  EXPECT_EQ(names_in(p.path()), (std::vector<std::string>{".cache", ".lock.json"}));
}

TEST(StateFiles, DamagedFilesAreErrorsNamingTheFile) {
  Prefix p;
  fs::create_directories(p.path());
  write_file(p.path() / ".installed.json", "{\"acme/a\": {\"version\": ");  // cut short
  auto err = error_of([] { st::load_installed(); });
  // rfind with position 0 tests for a prefix; what follows the path is the parser's own wording
  // and is left open.
  EXPECT_EQ(err.rfind("failed to parse " + (p.path() / ".installed.json").string() + ": ", 0), 0u) << err;

  // An empty file is not valid JSON and is an error, unlike a missing file, which loads as none.
  write_file(p.path() / ".lock.json", "");
  err = error_of([] { st::load_lock(); });
  EXPECT_EQ(err.rfind("failed to parse " + (p.path() / ".lock.json").string() + ": ", 0), 0u) << err;

  write_file(p.path() / ".lock.json", "\"\xff\"");
  err = error_of([] { st::load_lock(); });
  EXPECT_EQ(err, "failed to parse " + (p.path() / ".lock.json").string() + ": the file is not valid UTF-8");

  // Documents that parse but cannot hold records; a null lockfile is not a
  // missing one either.
  struct Shape {
    const char* file;
    const char* text;
    std::string why;
  } shapes[] = {
      {".installed.json", "[]", "it holds a JSON array, not an object of records"},
      {".installed.json", "null", "it holds a JSON null, not an object of records"},
      {".lock.json", "\"text\"", "it holds a JSON string, not an object of records"},
      {".lock.json", "null", "it holds a JSON null, not an object of records"},
      {".lock.json", R"({"packages": []})", "its \"packages\" is a JSON array, not an object"},
  };
  for (const auto& s : shapes) {
    write_file(p.path() / s.file, s.text);
    err = error_of([&] {
      if (std::string(s.file) == ".lock.json") st::load_lock();
      else st::load_installed();
    });
    EXPECT_EQ(err, "refusing to use " + (p.path() / s.file).string() + ": " + s.why) << s.file << " " << s.text;
    // Refusing a document must leave it on disk byte for byte, so that the user can still repair
    // it.
    EXPECT_EQ(read_file(p.path() / s.file), s.text);
  }
  fs::remove(p.path() / ".installed.json");

  fs::remove(p.path() / ".lock.json");
  // A directory exists, so it must not pass for a missing lockfile; the error says "reading"
  // because no text was ever parsed.
  fs::create_directory(p.path() / ".lock.json");
  err = error_of([] { st::load_lock(); });
  EXPECT_EQ(err, "reading " + (p.path() / ".lock.json").string() + ": Is a directory (os error 21)");
}

TEST(StateFiles, SaveErrors) {
  Prefix p;
  write_file(p.path(), "a file where the prefix should be");
  auto err = error_of([] { st::save_installed(json::object()); });
  EXPECT_EQ(err, "creating " + p.path().string() + ": Not a directory (os error 20)");

  fs::remove(p.path());
  // With the prefix and its cache already in place, creating directories succeeds and the failure
  // comes from replacing .lock.json.
  fs::create_directories(p.path() / ".cache");
  fs::create_directory(p.path() / ".lock.json");  // cannot be replaced by a file
  err = error_of([] { st::save_lock(json::object()); });
  EXPECT_EQ(err, "writing .lock.json: Is a directory (os error 21)");
  // The temporary file went away with the failure.
  EXPECT_EQ(names_in(p.path()), (std::vector<std::string>{".cache", ".lock.json"}));
}

// A document that would be larger than the reader takes back once written
// pretty is refused before anything is written: the file on disk stays
// what every later command can read.
TEST(StateFiles, ADocumentLargerThanTheReaderTakesIsNotWritten) {
  Prefix p;
  st::save_installed(json{{"acme/a", {{"version", "1.0.0"}}}});
  const std::string before = read_file(p.path() / ".installed.json");
  json deep = json::array();
  json* at = &deep;
  // After the loop at points to the innermost of 251 nested arrays. Each parent gets only one
  // element, so no later insertion moves the array at points to.
  for (int i = 0; i < 250; ++i) at = &(at->emplace_back(json::array()));
  // Written pretty, each zero stands on its own line behind 504 spaces, about 507 bytes with comma
  // and newline. 70000 of them make some 35.5 million bytes, above 32 MiB (33,554,432), although
  // the compact text is only about 140 KB.
  for (int i = 0; i < 70000; ++i) at->push_back(0);
  const std::string err = error_of([&] { st::save_installed(json{{"acme/a", deep}}); });
  EXPECT_EQ(err.rfind("writing .installed.json: its new text would be ", 0), 0u) << err;
  EXPECT_EQ(read_file(p.path() / ".installed.json"), before);
  EXPECT_EQ(names_in(p.path()), (std::vector<std::string>{".cache", ".installed.json"}));
}

TEST(StateFiles, Timestamps) {
  EXPECT_EQ(st::iso8601_from(0, 0), "1970-01-01T00:00:00.000Z");
  // Times before the epoch are clamped to it.
  EXPECT_EQ(st::iso8601_from(-5, 0), "1970-01-01T00:00:00.000Z");
  // The second argument is in nanoseconds: 42,000,000 is 42 ms, padded to three digits.
  EXPECT_EQ(st::iso8601_from(1741356309, 42'000'000), "2025-03-07T14:05:09.042Z");
  // 999.9 ms is cut to 999, not rounded, so the fraction never carries into the next second. The
  // date also checks that 2000, divisible by 400, is a leap year.
  EXPECT_EQ(st::iso8601_from(951782400, 999'900'000), "2000-02-29T00:00:00.999Z");
  EXPECT_EQ(st::iso8601_from(253402300799, 0), "9999-12-31T23:59:59.000Z");
  // One second later the year takes five digits and the text grows to 25 characters, so the fixed
  // length of 24 holds only up to the year 9999.
  EXPECT_EQ(st::iso8601_from(253402300800, 0), "10000-01-01T00:00:00.000Z");
  auto now = st::now_iso8601();
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

TEST(InstallLock, WaitsForAnotherProcessThenHoldsTheLock) {
  Prefix p;
  fs::create_directories(p.path());
  // A child holds the lock for a moment.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors and exit handlers; otherwise it would
  // clean up the temporary directory its parent is still using. Its exit also closes fd and so
  // releases the lock.
  if (child == 0) {
    int fd = ::open((p.path() / ".install.lock").c_str(), O_WRONLY | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    ::write(ready[1], "x", 1);
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  // Blocks until the child has written its byte, which it does after taking the lock. Without this
  // the parent might get there first and print no message.
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  testing::internal::CaptureStderr();
  st::acquire_install_lock();
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "waiting for another varu-wiki install to finish...\n");
  int status = 0;
  ::waitpid(child, &status, 0);

  // Held now: another process cannot take it.
  pid_t probe = ::fork();
  // An flock belongs to the open file, not to the path, so the probe opens the file anew instead
  // of using a descriptor inherited from its parent. LOCK_NB makes it return at once; exit code 3
  // means the lock was refused.
  if (probe == 0) {
    int fd = ::open((p.path() / ".install.lock").c_str(), O_WRONLY);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 3);
  }
  ::waitpid(probe, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // A second call returns at once and prints nothing.
  testing::internal::CaptureStderr();
  // A fresh open and flock in the same process would wait for the process's own first lock without
  // end, so the call has to know that it already holds it.
  st::acquire_install_lock();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The lock file carries no content; its existence alone means nothing, only the flock on it
  // counts.
  EXPECT_EQ(read_file(p.path() / ".install.lock"), "");
}
