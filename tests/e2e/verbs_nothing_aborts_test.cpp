// Memory running out anywhere in a whole run of the author's and the
// transfer verbs (pkg lint with and without --fix, pkg pack, pkg publish,
// pkg version, pkg init, release download, repo clone, pr create --files)
// ends it as any other error does: exit status 1 with the memory error,
// never a signal; what it changes is changed whole or left as it was, and
// a run that succeeds prints what the uninterrupted one prints; nothing it
// made is left behind, in its folder, its output folder or TMPDIR.
//
// Memory runs out through the library the tests preload into the program
// (tests/support/alloc_fail): its N-th allocation fails, or every one from
// the N-th on. The suite tries a few N spread over each whole run, both
// ways; VARU_ALLOC_SWEEP_STRIDE=S tries every S-th allocation of each run
// instead, and VARU_ALLOC_SWEEP_MODE=one|on only one of the two ways
// (scripts/fuzz alloc-fail), and VARU_ALLOC_SWEEP_RUNS=name,... only the
// whole runs named ("lint,lint --fix,publish", say). A sanitized build
// cannot take a preloaded allocator: these tests are skipped there.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unicode/uvernum.h>

#include "core/integrity.hpp"
#include "e2e/pkg_author_e2e.hpp"
#include "support/concurrent.hpp"
#include "support/page_tree.hpp"

using namespace authore2e;
using testsupport::FakeRegistry;
using testsupport::kSanitized;
using testsupport::Sandbox;

namespace {

using Tree = std::map<std::string, std::string>;

// What a run leaves that tells two outcomes apart: its working directory
// (the package, a clone, an output folder) and TMPDIR.
struct State {
  Tree work, tmp;
  bool operator==(const State&) const = default;
};

// The run's standard error holds the error memory running out gives: the
// error envelope, or the preformatted one for memory that ran out before
// the mode was known.
bool out_of_memory(const std::string& err) { return err.find("\"error\": \"out of memory\"") != std::string::npos; }

// A SKILL.md whose description the strict reader refuses and --fix repairs.
std::string fixable_skill(const std::string& name) {
  return "---\nname: " + name + "\ndescription: Use when: the user asks for " + name + "\n---\n\n# " + name + "\n";
}

const std::string kAssets = "/api/packages/acme/tool/1.2.0/assets";
const Tree kPageTree = {{"README.md", "# Notes\n"}, {"docs/a.md", "a"}, {"docs/img/b.bin", std::string("\0b", 2)}};
const Tree kReleaseFiles = {{"tool-linux.tar.gz", "linux bytes"}, {"notes.txt", "the notes"}};

struct VerbRuns : ::testing::Test {
  // A run from its starting point.
  struct Run {
    std::string name;
    std::function<void(const Sandbox&)> prepare;
    std::vector<std::string> args;
    // A file whose bytes differ from run to run (a tarball, which records
    // the times of its files): left out of what is compared, with the
    // output that describes it.
    std::string varies;
  };

  // Every run of this file talks to it at once; nothing here reads what it
  // records, which it forgets as it goes.
  FakeRegistry reg{FakeRegistry::Options{.workers = 16}};

  void SetUp() override {
    reg.on("GET", "/api/packages/tool/versions", Reply::json_body(200, {{"versions", json::array()}}));
    reg.on("POST", "/api/packages/tool/publish", Reply::json_body(201, {{"name", "acme/tool"}, {"url", "/acme/tool/"}}));
    json assets = json::array();
    for (const auto& [name, bytes] : kReleaseFiles)
      assets.push_back({{"filename", name},
                        {"platform", "linux"},
                        {"arch", "x64"},
                        {"download_url", "/dl/" + name},
                        {"sha256", "sha256-" + core::integrity::sha256_hex(bytes)}});
    reg.on("GET", kAssets, Reply::json_body(200, {{"assets", assets}}));
    for (const auto& [name, bytes] : kReleaseFiles) reg.on("GET", "/dl/" + name, Reply::bytes(200, bytes));
    testsupport::serve_page_tree(reg, "acme/notes", kPageTree);
    reg.on("POST", "/api/pages/acme/notes/prs", Reply::json_body(201, {{"id", 7}}));
  }

  static std::vector<Run> runs() {
    auto package = [](const Sandbox& sb) {
      write_package(sb, ".", app_manifest("tool", "1.2.0"));
      sb.write_file("SKILL.md", fixable_skill("tool"));
      sb.write_file("skills/review/SKILL.md", fixable_skill("review"));
    };
    auto nothing = [](const Sandbox&) {};
    return {
        {"lint", package, {"--json", "pkg", "lint"}, ""},
        {"lint --fix", package, {"--json", "pkg", "lint", "--fix"}, ""},
        {"pack", package, {"--json", "pkg", "pack"}, "tool-1.2.0.tgz"},
        {"publish", package, {"--json", "pkg", "publish"}, "(the tarball sent)"},
        {"version", package, {"--json", "pkg", "version", "patch"}, ""},
        {"release download", nothing, {"--json", "release", "download", "acme/tool", "1.2.0", "--out", "out/1.2.0"}, ""},
        {"repo clone", nothing, {"--json", "repo", "clone", "acme/notes"}, ""},
        {"init", nothing, {"--json", "pkg", "init", "tool"}, ""},
        {"pr create",
         [](const Sandbox& sb) {
           sb.write_file("a.md", "# A\n");
           sb.write_file("docs/b.md", "# B\n");
         },
         {"--json", "pr", "create", "acme/notes", "--title", "T", "--files", "a.md", "docs/b.md"},
         ""},
    };
  }

  std::unique_ptr<Sandbox> box() const {
    auto b = std::make_unique<Sandbox>();
    b->use_registry(reg.url());
    b->set_token("tok-runs-0001");
    return b;
  }

  // What a run printed, its sandbox's paths made alike.
  static std::string printed(const Sandbox& sb, const RunResult& r) {
    std::string out = r.out;
    const std::string root = sb.root().string();
    for (auto at = out.find(root); at != std::string::npos; at = out.find(root, at)) out.replace(at, root.size(), "~");
    return out;
  }

  static State capture(const Sandbox& sb, const Run& run) {
    testsupport::SnapshotOptions skip{.skip = [&](const std::string& rel) { return rel == run.varies; }};
    return {testsupport::snapshot(sb.work(), skip), testsupport::snapshot(sb.tmp())};
  }

  // A run's starting point, and what its uninterrupted run leaves and
  // prints.
  struct Reference {
    std::unique_ptr<Sandbox> start;
    State before, after;
    std::string out;
    std::size_t total = 0;  // allocations counted (inside `within`, when given)
  };

  // `within`: count only the allocations inside that function.
  Reference reference(const Run& run, const std::string& within = "") const {
    Reference ref;
    ref.start = box();
    run.prepare(*ref.start);
    ref.before = capture(*ref.start, run);
    auto b = box();
    b->copy_from(*ref.start);
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    if (!within.empty()) b->env["VARU_FAIL_ALLOC_IN"] = within;
    b->env["VARU_FAIL_ALLOC_COUNT"] = (b->root() / "count").string();
    const RunResult r = b->run(run.args);
    EXPECT_EQ(r.status, 0) << run.name << "\n" << r.err.substr(0, 2000);
    ref.after = capture(*b, run);
    ref.out = printed(*b, r);
    if (r.status == 0) ref.total = std::stoul(pkge2e::slurp(b->root() / "count"));
    return ref;
  }

  // One allocation that fails: the n-th (counted inside `within`, when
  // given), and with `on` every one after it too.
  struct Failing {
    std::size_t run, n;
    bool on = false;
  };

  // The run with its allocation failing: what is wrong with how it ended.
  std::vector<std::string> trial(const Run& run, const Reference& ref, const Failing& f, const std::string& within,
                                 bool* failed_run) const {
    auto b = box();
    b->copy_from(*ref.start);
    b->env["LD_PRELOAD"] = testsupport::alloc_fail_shim();
    if (!within.empty()) b->env["VARU_FAIL_ALLOC_IN"] = within;
    b->env["VARU_FAIL_ALLOC_AT"] = std::to_string(f.n);
    if (f.on) b->env["VARU_FAIL_ALLOC_ON"] = "1";
    b->env["VARU_FAIL_ALLOC_MARK"] = (b->root() / "failed").string();
    b->env["VARU_FAIL_ALLOC_TRACE"] = (b->root() / "trace").string();
    b->timeout_seconds = 60;
    const RunResult r = b->run(run.args);
    const State got = capture(*b, run);
    std::vector<std::string> wrong;
    if (r.status != 0 && r.status != 1) wrong.push_back("ended with " + std::to_string(r.status));
    if (r.status == 1 && !out_of_memory(r.err)) wrong.push_back("an error other than memory running out");
    if (r.status != 0 && !fs::exists(b->root() / "failed")) wrong.push_back("failed without a failed allocation");
    if (r.status == 0 && got.work != ref.after.work) wrong.push_back("succeeded without the run's outcome");
    if (r.status == 0 && run.varies.empty() && printed(*b, r) != ref.out)
      wrong.push_back("succeeded printing another result:\n" + r.out.substr(0, 2000));
    if (got.work != ref.after.work && got.work != ref.before.work) wrong.push_back("left its files half-done");
    if (!got.tmp.empty()) wrong.push_back("left " + got.tmp.begin()->first + " in TMPDIR");
    if (!wrong.empty()) {
      std::string trace = fs::exists(b->root() / "trace") ? pkge2e::slurp(b->root() / "trace") : "";
      wrong.push_back("\nstderr:\n" + r.err.substr(0, 2000) + "\nthe allocation that failed:\n" + trace);
    }
    *failed_run = r.status == 1;
    return wrong;
  }

  // Tries each of `trials` side by side; `within[w]` is the function run w's
  // allocations are counted inside (none when empty).
  void try_all(const std::vector<Run>& all, const std::vector<Reference>& refs, const std::vector<Failing>& trials,
               const std::vector<std::string>& within, std::size_t lanes) {
    std::mutex mu;
    std::vector<std::size_t> failed_runs(all.size(), 0);
    testsupport::for_each_concurrently(
        trials.size(),
        [&](std::size_t i) {
          const Failing& f = trials[i];
          const std::size_t w = f.run;
          bool failed = false;
          const std::vector<std::string> wrong = trial(all[w], refs[w], f, within[w], &failed);
          reg.clear_requests();
          std::lock_guard<std::mutex> lock(mu);
          if (failed) ++failed_runs[w];
          if (wrong.empty()) return;
          std::string what;
          for (const auto& x : wrong) what += x + "; ";
          ADD_FAILURE() << all[w].name << " with allocation " << f.n << (f.on ? " on" : "") << " of " << refs[w].total
                        << (within[w].empty() ? "" : " inside " + within[w]) << " failing: " << what;
        },
        lanes);
    for (std::size_t w = 0; w < all.size(); ++w) {
      if (refs[w].total > 0) {
        EXPECT_GT(failed_runs[w], 0u) << all[w].name << (within[w].empty() ? "" : " inside " + within[w])
                                      << ": no allocation failure reached an error";
      }
    }
  }

  // Allocations counted inside one function of one run, failing one at a
  // time: the first `first` of them, or all when 0.
  struct Inside {
    std::string run, function;
    std::size_t first = 0;
  };
  void fail_each_inside(const std::vector<Inside>& rows) {
    std::vector<Run> all;
    std::vector<std::string> within;
    for (const Inside& row : rows)
      for (const Run& r : runs())
        if (r.name == row.run) {
          all.push_back(r);
          within.push_back(row.function);
        }
    std::vector<Reference> refs(all.size());
    testsupport::for_each_concurrently(all.size(), [&](std::size_t i) { refs[i] = reference(all[i], within[i]); });
    if (HasFailure()) return;
    std::vector<Failing> trials;
    for (std::size_t w = 0; w < all.size(); ++w) {
      const std::size_t last = rows[w].first ? std::min(rows[w].first, refs[w].total) : refs[w].total;
      for (std::size_t n = 1; n <= last; ++n) trials.push_back({w, n});
    }
    try_all(all, refs, trials, within, 0);
  }
};

unsigned sweep_lanes() { return std::max(2u, std::min(8u, std::thread::hardware_concurrency())); }

}  // namespace

// Each whole run with its N-th allocation failing, for N spread over the run
// (every S-th with VARU_ALLOC_SWEEP_STRIDE=S).
TEST_F(VerbRuns, MemoryRunningOutAnywhereEndsTheRunWithAnErrorAndLeavesNothingBehind) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  const char* stride_text = std::getenv("VARU_ALLOC_SWEEP_STRIDE");
  const std::size_t stride = stride_text ? std::strtoul(stride_text, nullptr, 10) : 0;
  constexpr std::size_t kSlice = 6;  // runs of each whole run in the suite

  std::vector<Run> all = runs();
  if (const char* only = std::getenv("VARU_ALLOC_SWEEP_RUNS")) {
    const std::string names = std::string(",") + only + ",";
    std::erase_if(all, [&](const Run& r) { return names.find("," + r.name + ",") == std::string::npos; });
  }
  std::vector<Reference> refs(all.size());
  testsupport::for_each_concurrently(all.size(), [&](std::size_t i) { refs[i] = reference(all[i]); });
  if (HasFailure()) return;
  const char* mode_text = std::getenv("VARU_ALLOC_SWEEP_MODE");
  const std::string mode = mode_text ? mode_text : "";
  std::vector<bool> ways;  // the N-th allocation alone, or every one from it on
  if (mode != "on") ways.push_back(false);
  if (mode != "one") ways.push_back(true);
  std::vector<Failing> trials;
  for (std::size_t w = 0; w < all.size(); ++w) {
    std::vector<std::size_t> at;
    if (stride > 0)
      for (std::size_t n = 1; n <= refs[w].total + 64; n += stride) at.push_back(n);
    else
      for (std::size_t k = 1; k <= kSlice; ++k) at.push_back(refs[w].total * k / (kSlice + 1));
    for (std::size_t n : at)
      for (bool on : ways) trials.push_back({w, n, on});
  }
  try_all(all, refs, trials, std::vector<std::string>(all.size()), stride > 0 ? sweep_lanes() : 0);
  if (stride > 0) {
    std::size_t total = 0;
    for (const Reference& r : refs) total += r.total;
    std::printf("%zu runs at stride %zu over %zu allocations\n", trials.size(), stride, total);
  }
}

// Memory running out as the paths of a run are made: those made just after
// something is created on disk (a temporary file or folder, the folder a
// clone, a download or a new package makes, a repaired SKILL.md written
// beside the file)
// are where a clean-up not yet armed would leave it behind, or a repair
// half done. Each row tries every call of one path function, or the first
// of them (those made as a clone's folder is made, or as a new package's
// files are written).
TEST_F(VerbRuns, MemoryRunningOutAsAPathIsMadeLeavesNothingBehind) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  constexpr const char* kJoin = "_ZNSt10filesystem7__cxx114pathdVERKS1_";            // path::operator/=
  constexpr const char* kSplit = "_ZNSt10filesystem7__cxx114path14_M_split_cmptsEv";  // a path made from text
  constexpr const char* kParent = "_ZNKSt10filesystem7__cxx114path11parent_pathEv";   // path::parent_path
  fail_each_inside({
      {"lint --fix", kParent}, {"pack", kSplit}, {"publish", kSplit},
      {"repo clone", kJoin, 12}, {"release download", kJoin}, {"init", kSplit, 32},
  });
}

// Memory running out inside a library the verbs use is the memory error:
// never a broken pattern, a failed match, a null handed to the next call
// (SIGSEGV), nor the C library ending the process for a destructor of a
// thread's own object it could not register; nor a request the transfer
// library sent altered (a URL's part it could not copy) and answered as if
// the file were missing.
TEST_F(VerbRuns, MemoryRunningOutInALibraryIsTheMemoryError) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
  fail_each_inside({
      {"lint --fix", "pcre2_compile_context_create_8", 1},
      {"lint --fix", "pcre2_compile_8", 1},
      {"lint --fix", "pcre2_match_data_create_8", 1},
      {"lint --fix", "pcre2_match_context_create_8", 1},
      {"lint --fix", "__cxa_thread_atexit_impl", 1},
      {"version", "pcre2_compile_8", 1},
      {"publish", "pcre2_match_data_create_8", 1},
      // ICU's cache of locales, which hands out a null reference when it
      // cannot be made.
      {"lint --fix", "_ZN6icu_" + std::to_string(U_ICU_VERSION_MAJOR_NUM) + "6Locale14getLocaleCacheEv", 1},
      // Every allocation of the transfer library's URL copies.
      {"repo clone", "curl_url_get"},
  });
}
