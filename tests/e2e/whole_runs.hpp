#pragma once
// Whole runs of the installer (an install, an upgrade of a component, an
// update, an uninstall, `ci`), each from its starting point, run again and
// again with a fault that a preloaded library injects (an allocation that
// fails, a file system call that fails), each followed by the next run that
// takes the install lock: the sweeps of pkg_nothing_aborts_test.cpp and
// pkg_io_faults_test.cpp share them.

#include <optional>
#include <string>
#include <thread>

#include "e2e/pkg_e2e.hpp"
#include "support/install_state.hpp"

namespace wholeruns {

using namespace pkge2e;
using testsupport::InstallState;

inline fs::path skills_of(const testsupport::Sandbox& sb) { return sb.home() / ".claude" / "skills"; }

inline InstallState capture(const testsupport::Sandbox& sb) {
  return testsupport::capture_install(sb.prefix(), skills_of(sb));
}

// The sandbox's prefix and home as `from` has them.
inline void copy_state(const testsupport::Sandbox& from, const testsupport::Sandbox& to) {
  for (const auto& [a, b] : {std::pair{from.prefix(), to.prefix()}, std::pair{from.home(), to.home()}}) {
    fs::remove_all(b);
    std::error_code ec;
    if (fs::exists(a, ec)) fs::copy(a, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    else fs::create_directories(b);
  }
}

// The error a run's standard error names: the error envelope's message in
// JSON mode, or the preformatted one for memory that ran out before the
// mode was known. None when there is none, or it is empty.
inline std::optional<std::string> error_of(const std::string& err) {
  if (err.find("{\n  \"error\": \"out of memory\"\n}\n") != std::string::npos) return "out of memory";
  const auto at = err.find("{\n  \"status\": \"error\"");
  if (at == std::string::npos) return std::nullopt;
  try {
    const json e = json::parse(err.substr(at));
    if (!e["data"]["error"].is_string() || e["data"]["error"].get<std::string>().empty()) return std::nullopt;
    return e["data"]["error"].get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

// Side by side, as many as the machine's cores (two at least, eight at
// most): a sweep of thousands of runs.
inline std::size_t sweep_lanes() { return std::max(2u, std::min(8u, std::thread::hardware_concurrency())); }

struct WholeRuns : PkgEnv {
  // An app with an install script and a component with skills, each at two
  // versions, and a plain package. The component's 2.0.0 replaces one of
  // its skill folders, drops one and adds one.
  void SetUp() override {
    PkgEnv::SetUp();
    for (const char* version : {"1.0.0", "2.0.0"}) {
      PackageDef app = with_files("acme", "app", version,
                                  {TarEntry::file("install.sh", "echo ran > ran.txt\n"),
                                   TarEntry::file("uninstall.sh", "true\n"),
                                   TarEntry::file("lib/main.js", std::string("v") + version)});
      app.scripts = json{{"install", "install.sh"}};
      reg.add(app);
      const bool first = std::string(version) == "1.0.0";
      PackageDef comp = component("acme", "comp", version,
                                  {TarEntry::file("skills/comp-a/SKILL.md", std::string("a ") + version),
                                   TarEntry::file(first ? "skills/comp-b/SKILL.md" : "skills/comp-c/SKILL.md", "b or c"),
                                   TarEntry::file("lib/comp.js", std::string("v") + version)});
      reg.add(comp);
      reg.add(with_files("acme", "plain", version, {}));
    }
    reg.serve();
  }

  const std::vector<std::string> v1 = {"acme/app@1.0.0", "acme/comp@1.0.0", "acme/plain@1.0.0"};

  // A run from a starting point. `update`: the run may pass by a package
  // that fails for any reason but the machine's and still succeed.
  struct Whole {
    std::string name;
    std::function<void(const testsupport::Sandbox&)> prepare;
    std::vector<std::string> args;
    bool update = false;
  };

  std::vector<Whole> wholes() const {
    auto install_v1 = [this](const testsupport::Sandbox& box) {
      std::vector<std::string> a = {"pkg", "install"};
      a.insert(a.end(), v1.begin(), v1.end());
      ASSERT_TRUE(exited(box.run(a), 0));
    };
    std::vector<std::string> install = {"--json", "pkg", "install"};
    install.insert(install.end(), v1.begin(), v1.end());
    return {
        {"install", [](const testsupport::Sandbox&) {}, install},
        {"upgrade", install_v1, {"--json", "pkg", "install", "acme/comp@2.0.0"}},
        {"update", install_v1, {"--json", "pkg", "update"}, true},
        {"uninstall", install_v1, {"--json", "pkg", "uninstall", "acme/app", "acme/comp"}},
        {"ci",
         [install_v1](const testsupport::Sandbox& box) {
           install_v1(box);
           for (const auto& e : fs::directory_iterator(box.prefix()))
             if (e.path().filename() != ".lock.json") fs::remove_all(e.path());
           fs::remove_all(box.home() / ".claude");
         },
         {"--json", "pkg", "ci"}},
    };
  }

  std::unique_ptr<testsupport::Sandbox> box() const {
    auto b = std::make_unique<testsupport::Sandbox>();
    b->use_registry(server.url());
    return b;
  }

  // A whole run's starting point, and what its uninterrupted run leaves,
  // run with `env` (a preloaded library and its settings): `count` is the
  // text of the file whose path the run was given in `count_var`.
  struct Reference {
    std::unique_ptr<testsupport::Sandbox> start;
    InstallState before, after;
    RunResult run;
    std::string count;
  };
  Reference reference(const Whole& w, const std::map<std::string, std::string>& env,
                      const std::string& count_var) const {
    Reference ref;
    ref.start = box();
    w.prepare(*ref.start);
    ref.before = capture(*ref.start);
    auto b = box();
    copy_state(*ref.start, *b);
    for (const auto& [k, v] : env) b->env[k] = v;
    b->env[count_var] = (b->root() / "count").string();
    ref.run = b->run(w.args);
    ref.after = capture(*b);
    if (ref.run.status == 0) ref.count = slurp(b->root() / "count");
    return ref;
  }

  // A whole run from its starting point with `env`, and then, with none of
  // it (nothing preloaded), the next run that takes the install lock (an uninstall of a
  // package that is not installed).
  struct Outcome {
    RunResult run, next;
    InstallState right_after, settled;
    bool faulted = false;  // the file named by `mark_var` was made
    std::string mark, trace;
    std::string root;  // the sandbox's, gone by the time the outcome is read
    std::vector<std::string> tmp_left;  // what TMPDIR holds after the next run
  };
  // What fault() does after the faulted run: the next locked run too, or
  // nothing (for a test that reads only `right_after`; `next`, `settled`
  // and `tmp_left` are then left empty).
  enum class Then { Settle, Stop };
  // `more` adds settings that name the sandbox's own paths.
  Outcome fault(const Whole& w, const Reference& ref, const std::map<std::string, std::string>& env,
                const std::string& mark_var, const std::string& trace_var,
                const std::function<void(testsupport::Sandbox&)>& more = {}, Then then = Then::Settle) const {
    Outcome o;
    auto b = box();
    o.root = b->root().string();
    copy_state(*ref.start, *b);
    const std::map<std::string, std::string> plain = b->env;
    for (const auto& [k, v] : env) b->env[k] = v;
    if (more) more(*b);
    b->env[mark_var] = (b->root() / "mark").string();
    b->env[trace_var] = (b->root() / "trace").string();
    b->timeout_seconds = 60;
    o.run = b->run(w.args);
    o.faulted = fs::exists(b->root() / "mark");
    if (o.faulted) o.mark = slurp(b->root() / "mark");
    if (fs::exists(b->root() / "trace")) o.trace = slurp(b->root() / "trace");
    o.right_after = capture(*b);
    if (then == Then::Stop) return o;
    // What a run could not tidy or take back, the next run that takes the
    // install lock settles, whatever it was asked to do.
    b->env = plain;
    o.next = b->run({"--json", "pkg", "uninstall", "acme/not-installed"});
    o.settled = capture(*b);
    o.tmp_left = names_in(b->tmp());
    return o;
  }
};

}  // namespace wholeruns
