// What the machine cannot give a run (memory, a process, a pipe, a thread)
// ends it as an error that names it: never an abort, and never taken for a
// package's own failure, which an update or an optional package would pass
// by as if nothing were wrong.
//
// Memory runs out through the library preloaded into the program
// (tests/support/alloc_fail), which a sanitized build cannot take: those
// runs are skipped there. The program's own file system calls fail through
// tests/support/io_fail, which every build takes. Processes run out under a
// process limit, as another user (root is not bound by it).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "e2e/pkg_e2e.hpp"
#include "e2e/whole_runs.hpp"

using namespace pkge2e;
using wholeruns::WholeRuns;
using testsupport::kSanitized;

namespace {

// Whether a run's standard error holds an error: the error envelope, or the
// preformatted one for memory that ran out.
bool ends_with_an_error(const std::string& err) {
  return err.find("\"error\": \"out of memory\"") != std::string::npos ||
         err.find("{\n  \"status\": \"error\"") != std::string::npos;
}

}  // namespace

// Memory running out anywhere in the start-up of these commands, the
// network and TLS libraries' set-up included, ends the run with exit status
// 1 and the memory error, or it succeeds: never an abort. One allocation
// fails, or (memory gone for good) every one from there on, at points
// spread over each whole run (every S-th with VARU_ALLOC_SWEEP_STRIDE=S).
TEST(StartUpMemory, RunningOutAsTheCommandStartsEndsWithTheMemoryErrorNeverAnAbort) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  testsupport::FakeRegistry reg;
  reg.on("GET", "/health", testsupport::Reply::json_body(200, {{"service", "wiki"}, {"version", "1"}}));
  const std::vector<std::vector<std::string>> commands = {
      {"--json", "health"},
      {"--json", "pkg", "install", "acme/x"},
      {"--json", "pkg", "update"},
      {"--json", "pkg", "uninstall", "acme/x"},
      {"--json", "pkg", "version", "patch"},
  };
  const auto box = [&] {
    auto b = std::make_unique<testsupport::Sandbox>();
    b->use_registry(reg.url());
    b->write_file("package.json", "{\"name\": \"x\", \"version\": \"1.0.0\"}\n");
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    return b;
  };
  const char* stride_text = std::getenv("VARU_ALLOC_SWEEP_STRIDE");
  const std::size_t stride = stride_text ? std::strtoul(stride_text, nullptr, 10) : 0;
  constexpr std::size_t kPoints = 10;

  struct Trial {
    std::size_t command, at;
    bool onward;
  };
  std::vector<Trial> trials;
  std::vector<std::size_t> totals(commands.size());
  testsupport::for_each_concurrently(commands.size(), [&](std::size_t c) {
    auto ref = box();
    ref->env["VARU_FAIL_ALLOC_COUNT"] = (ref->root() / "count").string();
    const RunResult r = ref->run(commands[c]);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    totals[c] = std::stoul(slurp(ref->root() / "count"));
  });
  if (HasFailure()) return;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::vector<std::size_t> at;
    if (stride > 0)
      for (std::size_t n = 1; n <= totals[c]; n += stride) at.push_back(n);
    else
      for (std::size_t k = 1; k <= kPoints; ++k) at.push_back(totals[c] * k / (kPoints + 1));
    for (std::size_t n : at)
      for (bool onward : {false, true}) trials.push_back({c, n, onward});
  }

  std::size_t out_of_memory = 0;
  std::mutex mu;
  testsupport::for_each_concurrently(trials.size(), [&](std::size_t i) {
    const Trial& t = trials[i];
    auto b = box();
    b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(t.at);
    if (t.onward) b->env["VARU_FAIL_ALLOC_ON"] = "1";
    const RunResult r = b->run(commands[t.command]);
    std::lock_guard<std::mutex> lk(mu);
    const std::string what = ::testing::PrintToString(commands[t.command]) + " with allocation " +
                             std::to_string(t.at) + " of " + std::to_string(totals[t.command]) +
                             (t.onward ? " and every one after it" : "") + " failing";
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": ended with " << r.status << "\n" << r.err;
    if (r.status == 1) {
      EXPECT_TRUE(ends_with_an_error(r.err)) << what << "\n" << r.err;
    }
    if (r.err.find("\"error\": \"out of memory\"") != std::string::npos) ++out_of_memory;
  });
  EXPECT_GT(out_of_memory, 0u) << "no failed allocation reached the memory error";
}

namespace {

// acme/one and acme/two (which has an install script) at 1.0.0 installed,
// 2.0.0 served; acme/extra, which needs an optional acme/maybe, served but
// not installed.
struct UnpackFailures : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    for (const char* version : {"1.0.0", "2.0.0"}) {
      reg.add(with_files("acme", "one", version, {}));
      PackageDef two = with_files("acme", "two", version, {TarEntry::file("install.sh", "echo ran > ran.txt\n")});
      two.scripts = json{{"install", "install.sh"}};
      reg.add(two);
    }
    PackageDef maybe = with_files("acme", "maybe", "1.0.0", {});
    maybe.optional = true;
    reg.add(maybe);
    PackageDef extra = with_files("acme", "extra", "1.0.0", {});
    extra.dependencies = json{{"acme/maybe", "*"}};
    reg.add(extra);
    reg.serve();
    ASSERT_TRUE(exited(pkg({"install", "acme/one@1.0.0", "acme/two@1.0.0"}), 0));
  }

  // `tar` on PATH: the real one for `--version`, `unpack` (a shell script's
  // text) for everything else.
  static void tar_on_path(testsupport::Sandbox& box, const std::string& unpack) {
    const fs::path bin = box.root() / "fake-tar";
    fs::create_directories(bin);
    const std::string real = fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
    box.write_file(bin / "tar", "#!/bin/sh\n[ \"$1\" = --version ] && exec " + real + " --version\n" + unpack);
    fs::permissions(bin / "tar", fs::perms::owner_all);
    box.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }

  // The error envelope's error, after what tar said.
  static std::string error_of(const RunResult& r) {
    return wholeruns::error_of(r.err).value_or("(no error envelope) " + r.err);
  }
};

}  // namespace

// tar that fails for want of a process, a pipe or memory, or that a signal
// ends, fails the run naming that, in an update, an install, `ci` and for an
// optional package alike, with nothing changed; tar refusing the archive is
// the package's own failure, which an update passes by.
TEST_F(UnpackFailures, TarFailingForTheMachineEndsEveryRunAndOnlyItsRefusalOfTheArchiveIsThePackages) {
  const std::string fatal = "echo 'tar: Error is not recoverable: exiting now' >&2; exit 2\n";
  const struct Case {
    const char* what;
    std::string unpack;
    const char* said;  // what the run's error says tar could not do; null for the archive's fault
  } cases[] = {
      {"no fork", "echo 'tar: child process: Cannot fork: Resource temporarily unavailable' >&2\n" + fatal,
       "tar could not run: child process: Cannot fork: Resource temporarily unavailable"},
      {"no pipe", "echo 'tar: interprocess channel: Cannot pipe: Too many open files' >&2\n" + fatal,
       "tar could not run: interprocess channel: Cannot pipe: Too many open files"},
      {"no gzip",
       "echo 'tar (child): gzip: Cannot exec: No such file or directory' >&2\n"
       "echo 'tar (child): Error is not recoverable: exiting now' >&2\n"
       "echo 'tar: Child returned status 2' >&2\n" + fatal,
       "tar could not run: gzip: Cannot exec: No such file or directory"},
      {"no memory", "echo 'tar: memory exhausted' >&2; exit 2\n", "tar could not run: memory exhausted"},
      {"no descriptor",
       "echo 'tar: ./a: Cannot open: Too many open files' >&2\n"
       "echo 'tar: Exiting with failure status due to previous errors' >&2; exit 2\n",
       "tar could not run: ./a: Cannot open: Too many open files"},
      {"no room",
       "echo 'tar: ./a: Cannot write: No space left on device' >&2\n"
       "echo 'tar: Exiting with failure status due to previous errors' >&2; exit 2\n",
       "tar could not run: ./a: Cannot write: No space left on device"},
      {"too large",
       "echo 'tar: ./a: Cannot write: File too large' >&2\n"
       "echo 'tar: Exiting with failure status due to previous errors' >&2; exit 2\n",
       "tar could not run: ./a: Cannot write: File too large"},
      {"killed", "kill -KILL $$\n", "tar was ended by signal: 9 (SIGKILL)"},
      // A member's name quoted in tar's message cannot pass for tar's own words.
      {"the archive's fault",
       "echo 'tar: child process\\: Cannot fork\\: x: Cannot open: Permission denied' >&2\n"
       "echo 'tar: Exiting with failure status due to previous errors' >&2; exit 2\n",
       nullptr},
  };
  // Each run with what it leaves when it fails: the records as they were
  // (`ci`'s prefix holds its lockfile alone), and whether an archive tar
  // refuses is passed by.
  const struct Run {
    std::vector<std::string> args;
    bool passes_refusal_by;
  } runs[] = {
      {{"--json", "pkg", "update"}, true},
      {{"--json", "pkg", "install", "acme/one@2.0.0"}, false},
      {{"--json", "pkg", "install", "acme/extra"}, true},  // its optional acme/maybe
      {{"--json", "pkg", "ci"}, false},
  };
  const std::string real = fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
  // Every sandbox made before any runs: a script being written while
  // another thread starts a child could not be started itself.
  struct Trial {
    const Case* c;
    const Run* run;
    std::unique_ptr<testsupport::Sandbox> box;
    std::string records;  // before the run
  };
  std::vector<Trial> trials;
  for (const Case& c : cases)
    for (const Run& run : runs) {
      auto own = std::make_unique<testsupport::Sandbox>();
      own->copy_from(sb);
      if (run.args.back() == "ci")
        for (const auto& e : fs::directory_iterator(own->prefix()))
          if (e.path().filename() != ".lock.json") fs::remove_all(e.path());
      // acme/extra itself unpacks.
      tar_on_path(*own, "case \"$2\" in *extra*) exec " + real + " \"$@\";; esac\n" + c.unpack);
      const fs::path records = own->prefix() / ".installed.json";
      const std::string before = fs::exists(records) ? slurp(records) : "";
      trials.push_back({&c, &run, std::move(own), before});
    }
  testsupport::for_each_concurrently(trials.size(), [&](std::size_t i) {
    const Trial& t = trials[i];
    const Case& c = *t.c;
    const Run& run = *t.run;
    SCOPED_TRACE(std::string(c.what) + " " + ::testing::PrintToString(run.args));
    const RunResult r = t.box->run(run.args);
    const fs::path records = t.box->prefix() / ".installed.json";
    const std::string after = fs::exists(records) ? slurp(records) : "";
    if (!c.said) {
      ASSERT_TRUE(exited(r, run.passes_refusal_by ? 0 : 1));
      if (run.passes_refusal_by)
        EXPECT_NE((r.out + r.err).find("skip"), std::string::npos) << r.out << r.err;
      else  // with no cause of the machine's below it
        EXPECT_TRUE(error_of(r).rfind("failed to extract tarball for acme/", 0) == 0 &&
                    error_of(r).find(": ") == std::string::npos)
            << r.err;
      return;
    }
    ASSERT_TRUE(exited(r, 1));
    const std::string error = error_of(r);
    EXPECT_EQ(error.rfind("failed to extract tarball for acme/", 0), 0u) << error;
    EXPECT_NE(error.find(std::string(": ") + c.said), std::string::npos) << error;
    EXPECT_EQ((r.out + r.err).find("skip"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(after, t.records);
    EXPECT_EQ(names_in(t.box->prefix() / "acme"),
              (run.args.back() == "ci" ? std::vector<std::string>{} : std::vector<std::string>{"one", "two"}));
  });
}

// tar is read in the C locale's words, whatever the user's language; the
// character set it reads names in stays the one the user has.
TEST_F(UnpackFailures, TarSpeaksTheCLocalesWordsAndKeepsTheUsersCharacterSet) {
  const fs::path seen = sb.root() / "tar-locale";
  const std::string real = fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
  tar_on_path(sb, "env | grep '^LC_\\|^LANG' | sort > '" + seen.string() + "'\nexec " + real + " \"$@\"\n");
  sb.env["LANG"] = "de_DE.UTF-8";
  sb.env["LC_ALL"] = "de_DE.UTF-8";
  sb.env["LC_MESSAGES"] = "de_DE.UTF-8";
  ASSERT_TRUE(exited(pkg({"install", "acme/one@2.0.0"}), 0));
  EXPECT_EQ(sb.read_file(seen), "LANG=de_DE.UTF-8\nLC_CTYPE=de_DE.UTF-8\nLC_MESSAGES=C\n");
}

// Under a process limit an update's threads, `tar`, its decompressor or the
// install script's shell cannot all start: the update ends with an error
// naming what could not be had, the packages left as they were, and never
// succeeds having skipped them. Each limit from none up to the first that
// is enough.
TEST_F(UnpackFailures, AnUpdateThatCannotHaveAProcessFailsNamingItAndSkipsNothing) {
  const json before = installed();
  const OneCore pinned;
  std::set<std::string> seen;  // what could not be had
  bool updated = false;
  for (std::uint64_t limit = 1; limit <= 32; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " processes and threads");
    testsupport::Sandbox own;
    own.copy_from(sb);
    if (!own.run_as_other_user(limit)) GTEST_SKIP() << "needs root, to run the program as another user";
    const RunResult r = own.run({"--json", "pkg", "update"});
    const json now = read_json(own.prefix() / ".installed.json");
    if (r.status == 0) {
      // Updated whole, or not at all.
      EXPECT_EQ(now["acme/one"]["version"], "2.0.0") << r.err;
      EXPECT_EQ(now["acme/two"]["version"], "2.0.0") << r.err;
      EXPECT_EQ((r.out + r.err).find("skipped"), std::string::npos) << r.out << r.err;
      updated = true;
      break;
    }
    ASSERT_TRUE(exited(r, 1));
    const std::string error = error_of(r);
    EXPECT_EQ(now, before) << error;
    if (error.rfind("starting a thread", 0) == 0) seen.insert("a thread");
    else if (error.find("no process could be had for tar: ") != std::string::npos) seen.insert("tar");
    else if (error.find(": tar could not run: child process: Cannot fork: ") != std::string::npos) seen.insert("gzip");
    else if (error.find("no process could be had for bash: ") != std::string::npos) seen.insert("the script's shell");
    else ADD_FAILURE() << "names nothing the machine could not give: " << error;
  }
  EXPECT_TRUE(updated) << "no limit let the update through";
  EXPECT_TRUE(seen.count("tar") || seen.count("gzip")) << "no limit left tar without a process";
}

namespace {

// acme/p1 to acme/p4 at 1.0.0 installed, 2.0.0 served: acme/p2 a component
// that delivers the skill x, acme/p3 with an install script.
struct OwnWrites : PkgEnv {
  void SetUp() override {
    PkgEnv::SetUp();
    for (const char* version : {"1.0.0", "2.0.0"}) {
      reg.add(with_files("acme", "p1", version, {}));
      PackageDef p2 = component("acme", "p2", version, {TarEntry::file("skills/x/SKILL.md", std::string("x ") + version)});
      reg.add(p2);
      PackageDef p3 = with_files("acme", "p3", version, {TarEntry::file("install.sh", "echo ran > ran.txt\n")});
      p3.scripts = json{{"install", "install.sh"}};
      reg.add(p3);
      reg.add(with_files("acme", "p4", version, {}));
    }
    reg.serve();
    ASSERT_TRUE(exited(pkg({"install", "acme/p1@1.0.0", "acme/p2@1.0.0", "acme/p3@1.0.0", "acme/p4@1.0.0"}), 0));
  }

  // The error envelope's error; empty when there is none.
  static std::string error_of(const RunResult& r) { return wholeruns::error_of(r.err).value_or(""); }

  // What the machine cannot give (room, a quota, a descriptor, a file past
  // the size limit), and what a failing disk or a read-only folder says.
  static constexpr int kMachine[] = {ENOSPC, EDQUOT, EMFILE, ENFILE, EFBIG};
  static constexpr int kDisk[] = {EIO, EROFS, EACCES};
  static bool machines(int err) { return std::find(std::begin(kMachine), std::end(kMachine), err) != std::end(kMachine); }

  // The update's file system call `at` failing (from it on where `onward`)
  // with `err`, from `start`: what the run did, and the call that failed
  // ("<kind> <function> <path>").
  struct Trial {
    std::size_t at;
    int err;
    bool onward;
    const testsupport::Sandbox* start;
    RunResult run;
    std::string mark;
    std::string records;  // .installed.json after the run
    fs::path prefix, skills;  // the run's own
  };

  // How many file system calls the update makes from `start`.
  static std::size_t calls_from(const testsupport::Sandbox& start) {
    testsupport::Sandbox ref;
    ref.copy_from(start);
    for (const auto& [name, value] : testsupport::io_fail_preload()) ref.env[name] = value;
    ref.env["VARU_FAIL_IO_COUNT"] = (ref.root() / "count").string();
    EXPECT_TRUE(exited(ref.run({"--json", "pkg", "update"}), 0));
    std::size_t calls = 0;
    std::istringstream counts(slurp(ref.root() / "count"));
    for (std::string kind; counts >> kind >> calls;)
      if (kind == "any") break;
    EXPECT_GT(calls, 20u);
    return calls;
  }

  static void run_all(std::vector<Trial>& trials) {
    testsupport::for_each_concurrently(trials.size(), [&](std::size_t i) {
      Trial& t = trials[i];
      testsupport::Sandbox own;
      own.copy_from(*t.start);
      for (const auto& [name, value] : testsupport::io_fail_preload()) own.env[name] = value;
      own.env["VARU_FAIL_IO_KIND"] = "any";
      own.env["VARU_FAIL_IO_AT"] = std::to_string(t.at);
      own.env["VARU_FAIL_IO_ERRNO"] = std::to_string(t.err);
      if (t.onward) own.env["VARU_FAIL_IO_ON"] = "1";
      own.env["VARU_FAIL_IO_MARK"] = (own.root() / "mark").string();
      t.run = own.run({"--json", "pkg", "update"});
      if (fs::exists(own.root() / "mark")) t.mark = slurp(own.root() / "mark");
      t.records = slurp(own.prefix() / ".installed.json");
      t.prefix = own.prefix();
      t.skills = own.home() / ".claude" / "skills";
    });
  }
};

// Names the trial for a failure message.
std::string told(const auto& t) {
  return "call " + std::to_string(t.at) + (t.onward ? " and every one after it" : "") + " failing with " +
         std::strerror(t.err) + " (" + t.mark + ")";
}

}  // namespace

// The update's own file system calls (the cached tarball, a staging
// directory, a skill's copy, the journal, the records) fail, each in turn:
//
// Meeting a full disk, a quota, or no descriptor, or going past the
// file-size limit, is the machine's failure: the update ends with exit
// status 1 naming the file and the cause, skips nothing, and leaves the
// records as they were (or, failing after them, with every package
// updated).
//
// A failing disk (EIO), or a folder turned read-only, is no want of the
// machine's: the update may pass by the package whose files meet it (its
// cached tarball, say). Whatever ends a run, its error names the file or the
// step, never the system's words alone.
//
// With acme/p2 alone behind, its calls come one after another in the same
// order in every run, so that each road of its is met: every call fails
// once with an errno of the machine's and once with one of the disk's. With
// every package behind, each call fails alone and with every one after it,
// the errnos taken in turn; the suite tries every fourth call,
// VARU_IO_SWEEP_STRIDE=S every S-th with each errno.
TEST_F(OwnWrites, AnUpdateWhoseOwnWritesFailEndsNamingTheFileAndSkipsAPackageOnlyForTheDisk) {
  std::vector<int> all_errnos(std::begin(kMachine), std::end(kMachine));
  all_errnos.insert(all_errnos.end(), std::begin(kDisk), std::end(kDisk));
  const char* stride_text = std::getenv("VARU_IO_SWEEP_STRIDE");
  const std::size_t stride = stride_text ? std::strtoul(stride_text, nullptr, 10) : 0;
  testsupport::Sandbox p2_behind;
  p2_behind.copy_from(sb);
  ASSERT_TRUE(exited(p2_behind.run({"pkg", "install", "acme/p1@2.0.0", "acme/p3@2.0.0", "acme/p4@2.0.0"}), 0));

  std::vector<Trial> trials;
  const std::size_t p2_calls = calls_from(p2_behind);
  for (std::size_t n = 1; n <= p2_calls; ++n) {
    if (stride > 0) {
      for (int err : all_errnos) trials.push_back({n, err, false, &p2_behind, {}, {}, {}, {}, {}});
    } else {
      trials.push_back({n, kMachine[n % std::size(kMachine)], false, &p2_behind, {}, {}, {}, {}, {}});
      trials.push_back({n, kDisk[n % std::size(kDisk)], false, &p2_behind, {}, {}, {}, {}, {}});
    }
  }
  const std::size_t all_calls = calls_from(sb);
  std::size_t turn = 0;
  for (bool onward : {false, true})
    for (std::size_t n = 1; n <= all_calls; n += stride > 0 ? stride : 4) {
      if (stride > 0)
        for (int err : all_errnos) trials.push_back({n, err, onward, &sb, {}, {}, {}, {}, {}});
      else
        trials.push_back({n, all_errnos[turn++ % all_errnos.size()], onward, &sb, {}, {}, {}, {}, {}});
    }
  if (HasFailure()) return;
  run_all(trials);
  if (stride > 0) std::printf("%zu runs at stride %zu\n", trials.size(), stride);

  std::set<std::string> roads;  // the roads of the machine's that a trial met
  bool skipped_for_its_cache = false;
  for (const Trial& t : trials) {
    SCOPED_TRACE(told(t));
    ASSERT_TRUE(t.run.status == 0 || t.run.status == 1) << t.run.status << "\n" << t.run.err;
    const std::string error = t.run.status == 1 ? error_of(t.run) : "";
    if (t.run.status == 1) {
      EXPECT_NE(error.rfind(std::strerror(t.err), 0), 0u) << "names no file or step: " << error;
    }
    const std::string cache = (t.prefix / ".cache" / "acme__p2-2.0.0.tgz").string();
    if (!machines(t.err)) {
      if (t.run.status == 0) {
        // Nor does a package passed by say only that.
        const json out = json::parse(t.run.out);
        for (const json& hint : out["hints"]) {
          if (hint["code"] != "SCRIPT_FAILED") continue;
          EXPECT_EQ(std::string(hint["message"]).find(std::string("skipped (") + std::strerror(t.err)),
                    std::string::npos)
              << "names no file or step: " << hint["message"];
        }
      }
      // Its writes; a close of the file as it is read for its checks says
      // nothing the program needs to hear.
      if (!t.onward && t.mark.find((t.prefix / ".cache" / ".acme__p2-2.0.0.tgz").string()) != std::string::npos &&
          t.mark.rfind("close", 0) != 0) {
        EXPECT_TRUE(exited(t.run, 0));
        EXPECT_NE(t.run.out.find("acme/p2: install script failed -- skipped (writing " + cache + ")"),
                  std::string::npos)
            << t.run.out;
        skipped_for_its_cache = true;
      }
      continue;
    }
    const std::string before = slurp(t.start->prefix() / ".installed.json");
    EXPECT_EQ((t.run.out + t.run.err).find("SCRIPT_FAILED"), std::string::npos) << t.run.err;
    EXPECT_EQ((t.run.out + t.run.err).find("skip"), std::string::npos) << t.run.err;
    const json records = json::parse(t.records);
    const bool all_new = std::all_of(records.begin(), records.end(), [](const json& r) { return r["version"] == "2.0.0"; });
    EXPECT_TRUE(t.records == before || all_new) << t.records;
    if (t.run.status == 0) {
      EXPECT_TRUE(all_new) << t.records;
      continue;
    }
    EXPECT_NE(error.find(std::strerror(t.err)), std::string::npos) << error;
    // The call that failed alone: its own error is the run's.
    if (t.onward) continue;
    const auto failed = [&](std::initializer_list<const char*> kinds, const std::string& path) {
      return t.mark.find(path) != std::string::npos &&
             std::any_of(kinds.begin(), kinds.end(), [&](const char* k) { return t.mark.rfind(k, 0) == 0; });
    };
    if (failed({"create", "write", "close", "rename"}, (t.prefix / ".cache" / ".acme__p2-2.0.0.tgz").string())) {
      roads.insert("cache");
      EXPECT_EQ(error.rfind("writing " + cache + ": ", 0), 0u) << error;
    }
    if (failed({"mkdir"}, (t.prefix / "acme" / "p2.tmp-").string())) {
      roads.insert("staging");
      const std::string staging = (t.prefix / "acme" / "p2.tmp-").string();
      if (t.mark.find("/package") == std::string::npos)
        EXPECT_EQ(error.rfind("creating the staging directory " + staging, 0), 0u) << error;
      else  // the folder tar fills, inside it
        EXPECT_TRUE(error.rfind("creating " + staging, 0) == 0 && error.find("/package: ") != std::string::npos)
            << error;
    }
    if (failed({"create", "write", "chmod", "close"}, (t.skills / ".x.tmp-").string()) &&
        t.mark.find("/SKILL.md") != std::string::npos) {
      roads.insert("skill copy");
      EXPECT_EQ(error.rfind("copying skill x to " + (t.skills / ".x.tmp-").string(), 0), 0u) << error;
      EXPECT_NE(error.find("/SKILL.md: "), std::string::npos) << error;
    }
    if (failed({"create", "write", "sync", "rename"}, (t.prefix / ".install-journal.json").string())) {
      roads.insert("journal");
      EXPECT_EQ(error.rfind("writing .install-journal.json: ", 0), 0u) << error;
    }
  }
  EXPECT_EQ(roads, (std::set<std::string>{"cache", "journal", "skill copy", "staging"}));
  EXPECT_TRUE(skipped_for_its_cache);
}

// Under a limit on the size of the files it writes (as some batch systems
// set), a write past it fails (EFBIG) instead of ending the program without
// a word: an install, an upgrade of a component, an update, an uninstall
// and `ci` each end with exit status 0, or 1 with an error that says the
// file is too large where that is what stopped it. Limits from 1 to 64 KiB,
// every 4 KiB (every one with VARU_FSIZE_SWEEP_STEP=1, in KiB).
TEST_F(WholeRuns, AFileSizeLimitEndsEveryRunWithItsOutcomeOrANamedError) {
  const char* step_text = std::getenv("VARU_FSIZE_SWEEP_STEP");
  const std::size_t step = std::max<std::size_t>(1, step_text ? std::strtoul(step_text, nullptr, 10) : 4);
  const std::vector<Whole> all = wholes();
  std::vector<std::unique_ptr<testsupport::Sandbox>> starts(all.size());
  for (std::size_t w = 0; w < all.size(); ++w) {
    starts[w] = box();
    all[w].prepare(*starts[w]);
  }
  struct Trial {
    std::size_t whole;
    std::size_t kib;
    RunResult run;
  };
  std::vector<Trial> trials;
  for (std::size_t w = 0; w < all.size(); ++w)
    for (std::size_t kib = 1; kib <= 64; kib += step) trials.push_back({w, kib, {}});
  testsupport::for_each_concurrently(
      trials.size(),
      [&](std::size_t i) {
        Trial& t = trials[i];
        auto b = box();
        wholeruns::copy_state(*starts[t.whole], *b);
        std::vector<std::string> args = {"--fsize=" + std::to_string(t.kib * 1024), b->program()};
        args.insert(args.end(), all[t.whole].args.begin(), all[t.whole].args.end());
        t.run = b->run_program("prlimit", args);
      },
      wholeruns::sweep_lanes());
  std::size_t too_large = 0;
  for (const Trial& t : trials) {
    SCOPED_TRACE(all[t.whole].name + " with files of at most " + std::to_string(t.kib) + " KiB");
    ASSERT_TRUE(t.run.status == 0 || t.run.status == 1) << "ended with " << t.run.status << "\n" << t.run.err;
    if (t.run.status == 0) continue;
    const std::optional<std::string> error = wholeruns::error_of(t.run.err);
    ASSERT_TRUE(error) << t.run.err;
    if (error->find("File too large") == std::string::npos) continue;
    ++too_large;
    // The file is named: the error says more than the system's words.
    EXPECT_NE(error->rfind("File too large", 0), 0u) << *error;
  }
  EXPECT_GT(too_large, 0u) << "no limit was small enough to stop a run";
}

// Under a limit on open descriptors, each from too few to run at all to
// enough: an update ends with every package updated, or with exit status 1
// naming what it could not open; it never passes a package by for it.
// Skipped where the sanitizer needs descriptors of its own to check types
// (ThreadSanitizer's build runs it); the sweeps above, whose descriptors
// run out through the preloaded library, run in every build.
TEST_F(OwnWrites, AnUpdateUnderADescriptorLimitSkipsNothingForIt) {
  if (testsupport::kTypesCheckedThroughAPipe)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer checks types through a pipe, which a program out of descriptors "
                    "cannot make";
  const std::string before = slurp(sb.prefix() / ".installed.json");
  struct Trial {
    int limit;
    RunResult run;
    std::string records;
  };
  std::vector<Trial> trials;
  for (int limit = 8; limit <= 40; ++limit) trials.push_back({limit, {}, {}});
  testsupport::for_each_concurrently(trials.size(), [&](std::size_t i) {
    Trial& t = trials[i];
    testsupport::Sandbox own;
    own.copy_from(sb);
    t.run = own.run_program("prlimit", {"--nofile=" + std::to_string(t.limit), own.program(), "--json", "pkg", "update"});
    t.records = slurp(own.prefix() / ".installed.json");
  });
  bool updated = false;
  for (const Trial& t : trials) {
    SCOPED_TRACE("at most " + std::to_string(t.limit) + " descriptors");
    ASSERT_TRUE(t.run.status == 0 || t.run.status == 1) << t.run.status << "\n" << t.run.err;
    EXPECT_EQ((t.run.out + t.run.err).find("SCRIPT_FAILED"), std::string::npos) << t.run.out << t.run.err;
    if (t.run.status == 0) {
      const json records = json::parse(t.records);
      EXPECT_TRUE(std::all_of(records.begin(), records.end(), [](const json& r) { return r["version"] == "2.0.0"; }))
          << t.records;
      updated = true;
      continue;
    }
    EXPECT_EQ(t.records, before);
    const std::string error = error_of(t.run);
    EXPECT_FALSE(error.empty()) << t.run.err;
    EXPECT_NE(error.rfind("Too many open files", 0), 0u) << "names no file or step: " << error;
  }
  EXPECT_TRUE(updated) << "no limit let the update through";
}
