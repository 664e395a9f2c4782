// A disk that fails under an install, an upgrade of a component, an update, an
// uninstall or `ci` ends the run as any other error does: exit status 1 with
// an error that names the file or the step (never the system's words alone),
// or 0 with the run's outcome; never a signal. An update that succeeds has
// passed by no package for want of room or descriptors. Once the next run that
// takes the install lock has settled what the failed run left (the disk
// working again), every package (its record, its lockfile entries, its module
// folder, the skill folders it delivers) is as the whole run leaves it or as
// it was before, the run standing or falling whole unless it is an update that
// passed a package by (for another reason than room or descriptors); nothing
// of a run in progress is left (journal, staging, set-aside or removal
// folders, temporary files), and a cached tarball is there whole or not at
// all. What may differ is written in support/install_state.hpp.
//
// The disk fails through a library preloaded into the program
// (tests/support/io_fail): the N-th call of one kind (write, rename, sync,
// mkdir, create, unlink, chmod, close) fails with EIO, ENOSPC, EDQUOT, EROFS
// or EACCES (a create also with EMFILE or ENFILE, descriptors running out),
// once or with every later call of that kind; or the skills folder or the
// prefix turns read-only (EROFS or EACCES) from the N-th file system call of
// the run on, and is writable again for the next run. The suite tries a few N
// of each kind; VARU_IO_SWEEP_STRIDE=S tries every S-th call of each kind of
// each run, both ways, with each errno (VARU_IO_SWEEP_MODE=one|on and
// VARU_IO_SWEEP_ERRNO=EIO,ENOSPC,... narrow it), and every S-th call for the
// read-only folders (scripts/fuzz io-fail). VARU_IO_SWEEP_REPORT=FILE appends
// one JSON line per run that ended wrong, for a report.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "e2e/whole_runs.hpp"

using namespace wholeruns;
using testsupport::Settled;

namespace {

const std::vector<std::string> kKinds = {"write", "rename", "sync", "mkdir", "create", "unlink", "chmod", "close"};
const std::vector<std::string> kErrnos = {"EIO", "ENOSPC", "EDQUOT", "EROFS", "EACCES"};
// A call that makes a name opens a descriptor too: the process's or the
// system's limit on them.
const std::vector<std::string> kDescriptorErrnos = {"EMFILE", "ENFILE"};

int errno_value(const std::string& name) {
  static const std::map<std::string, int> values = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                                                    {"EROFS", EROFS},   {"EACCES", EACCES}, {"EMFILE", EMFILE},
                                                    {"ENFILE", ENFILE}};
  return values.at(name);
}

// Room, quota or descriptors: the machine's want, never a package's failure.
bool machine_wants(const std::string& errno_name) {
  return errno_name == "ENOSPC" || errno_name == "EDQUOT" || errno_name == "EMFILE" || errno_name == "ENFILE";
}

// "write 12\nrename 3\n..." as the library writes it.
std::map<std::string, std::size_t> counts_of(const std::string& text) {
  std::map<std::string, std::size_t> counts;
  std::istringstream in(text);
  std::string kind;
  for (std::size_t n; in >> kind >> n;) counts[kind] = n;
  return counts;
}

// Whether an error says more than the system's words for a failed call
// ("Input/output error (os error 5)"): a file, a step, something of its
// own.
bool names_more_than_the_system(std::string error) {
  std::vector<std::string> names = kErrnos;
  names.insert(names.end(), kDescriptorErrnos.begin(), kDescriptorErrnos.end());
  for (const std::string& name : names) {
    const std::string words = std::strerror(errno_value(name));
    for (auto at = error.find(words); at != std::string::npos; at = error.find(words)) error.erase(at, words.size());
  }
  for (auto at = error.find("(os error "); at != std::string::npos; at = error.find("(os error ")) {
    const auto end = error.find(')', at);
    error.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  for (char c : error)
    if (!std::isspace(static_cast<unsigned char>(c)) && !std::strchr(":;,.()-", c)) return true;
  return false;
}

// What the program said, with the sandbox's paths and the process ids in
// names made alike, so that runs can be grouped by it.
std::string alike(std::string text, const std::string& root) {
  for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.replace(at, root.size(), "~");
  for (const std::string mark : {".tmp-", ".tmp-old-", ".tmp-rm-"})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      const auto digits = at + mark.size();
      auto end = digits;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end > digits) text.replace(digits, end - digits, "<pid>");
    }
  return text;
}

struct IoFaults : WholeRuns {
  // One run with a fault: the n-th call of `kind` failing with `errno_name`
  // (with `on`, every later one of that kind too), or with `read_only` (the
  // names of the sandbox folders) read-only from the n-th call of any kind
  // on.
  struct Fault {
    std::size_t whole;
    std::string kind;
    std::size_t n;
    bool on;
    std::string errno_name;
    std::vector<std::string> read_only;
  };

  std::string label(const Fault& f, std::size_t total) const {
    std::string l = all[f.whole].name + " with ";
    if (!f.read_only.empty()) {
      for (const auto& r : f.read_only) l += r + (&r == &f.read_only.back() ? "" : " and ");
      return l + " read-only (" + f.errno_name + ") from call " + std::to_string(f.n) + " of " +
             std::to_string(total);
    }
    return l + f.kind + " " + std::to_string(f.n) + " of " + std::to_string(total) + " failing " +
           (f.on ? "from then on" : "once") + " with " + f.errno_name;
  }

  const std::vector<Whole> all = wholes();
  std::vector<Reference> refs;
  std::vector<std::map<std::string, std::size_t>> counts;
  const std::map<std::string, std::string> shim = testsupport::io_fail_preload();

  // Each whole run's starting point, and its uninterrupted run, counting
  // its calls of each kind.
  void count_calls() {
    refs.resize(all.size());
    counts.resize(all.size());
    testsupport::for_each_concurrently(
        all.size(),
        [&](std::size_t i) {
          refs[i] = reference(all[i], shim, "VARU_FAIL_IO_COUNT");
          EXPECT_TRUE(exited(refs[i].run, 0)) << all[i].name;
          counts[i] = counts_of(refs[i].count);
        },
        sweep_lanes());
  }

  static std::size_t stride() {
    const char* text = std::getenv("VARU_IO_SWEEP_STRIDE");
    return text ? std::strtoul(text, nullptr, 10) : 0;
  }

  // What is wrong with how a run with fault `f` ended, and with what the
  // next locked run left.
  std::vector<std::string> judge(const Fault& f, const Outcome& o) const {
    const Whole& w = all[f.whole];
    const InstallState& before = refs[f.whole].before;
    const InstallState& after = refs[f.whole].after;
    const RunResult& r = o.run;
    std::vector<std::string> wrong;
    if (r.status != 0 && r.status != 1) wrong.push_back("ended with " + std::to_string(r.status));
    if (r.status == 1) {
      const std::optional<std::string> error = error_of(r.err);
      if (!error) wrong.push_back("no named error");
      else if (!names_more_than_the_system(*error)) wrong.push_back("the system's words alone: " + *error);
      if (!o.faulted) wrong.push_back("failed without a failed call");
    }
    // An update may pass by a package that fails, but not for want of room:
    // then, as in any other run, success is the whole run's.
    const bool whole = !(w.update && r.status == 0 && !machine_wants(f.errno_name));
    if (r.status == 0 && whole && o.right_after.records != after.records)
      wrong.push_back(w.update ? "succeeded having passed a package by for want of room or descriptors"
                               : "succeeded without its records committed");
    else if (r.status == 0 && whole)
      for (const std::string& u : testsupport::unsettled(o.settled, before, after, Settled::AsAfter, true))
        wrong.push_back("after the next locked run, a success undone: " + u);
    if (o.next.status != 1) wrong.push_back("the next locked run ended with " + std::to_string(o.next.status));
    if (const auto at = o.next.err.find("{\n  \"status\""); at != 0 && at != std::string::npos)
      wrong.push_back("the next locked run said: " + o.next.err.substr(0, std::min<std::size_t>(at, 400)));
    // A skill folder that a run which succeeds could not move or remove is
    // left where it is, no longer the package's: the failure to remove a
    // skill folder is no failure of the run.
    for (const std::string& u : testsupport::unsettled(o.settled, before, after,
                                                       whole ? Settled::Whole : Settled::EachPackage, r.status == 0))
      wrong.push_back("after the next locked run, " + u);
    for (const std::string& left : o.settled.left) wrong.push_back("left " + left);
    if (const std::string c = testsupport::cache_whole(o.settled, before, after); !c.empty())
      wrong.push_back("a cached file not whole: " + c);
    for (const std::string& name : o.tmp_left) wrong.push_back("left " + name + " in TMPDIR");
    return wrong;
  }

  // Runs each fault, each in a sandbox of its own, and fails the test for
  // each run that ended wrong; every whole run must have been failed by
  // some fault.
  void try_all(const std::vector<Fault>& faults, std::size_t lanes) {
    std::mutex mu;
    std::vector<std::size_t> failed_runs(all.size(), 0);
    const char* report_path = std::getenv("VARU_IO_SWEEP_REPORT");
    std::ofstream report;
    if (report_path) report.open(report_path, std::ios::app);
    testsupport::for_each_concurrently(
        faults.size(),
        [&](std::size_t i) {
          const Fault& f = faults[i];
          const Reference& ref = refs[f.whole];
          std::map<std::string, std::string> env = shim;
          std::size_t total = 0;
          if (f.read_only.empty()) {
            env["VARU_FAIL_IO_KIND"] = f.kind;
            if (f.on) env["VARU_FAIL_IO_ON"] = "1";
            total = counts[f.whole].at(f.kind);
          } else {
            total = counts[f.whole].at("any");
          }
          env["VARU_FAIL_IO_AT"] = std::to_string(f.n);
          env["VARU_FAIL_IO_ERRNO"] = f.errno_name;
          const Outcome o = fault(all[f.whole], ref, env, "VARU_FAIL_IO_MARK", "VARU_FAIL_IO_TRACE",
                                  [&](testsupport::Sandbox& b) {
                                    std::string folders;
                                    for (const auto& r : f.read_only)
                                      folders += (folders.empty() ? "" : ":") +
                                                 (r == "prefix" ? b.prefix() : skills_of(b)).string();
                                    if (!folders.empty()) b.env["VARU_FAIL_IO_READONLY"] = folders;
                                  });
          const std::vector<std::string> wrong = judge(f, o);
          std::lock_guard<std::mutex> lock(mu);
          if (o.run.status == 1) ++failed_runs[f.whole];
          if (wrong.empty()) return;
          std::string what;
          for (const auto& x : wrong) what += "\n  " + x;
          ADD_FAILURE() << label(f, total) << " (" << o.mark.substr(0, o.mark.find('\n')) << "): exit "
                        << o.run.status << what << "\nstderr:\n"
                        << o.run.err.substr(0, 1500) << "\nthe call that failed:\n"
                        << o.trace;
          if (report.is_open()) {
            json line = {{"whole", all[f.whole].name},
                         {"kind", f.read_only.empty() ? f.kind : "read-only"},
                         {"n", f.n},
                         {"of", total},
                         {"on", f.on},
                         {"errno", f.errno_name},
                         {"call", alike(o.mark.substr(0, o.mark.find('\n')), o.root)},
                         {"status", o.run.status},
                         {"error", alike(error_of(o.run.err).value_or(o.run.err.substr(0, 400)), o.root)},
                         {"next_status", o.next.status},
                         {"wrong", json::array()}};
            for (const auto& x : wrong) line["wrong"].push_back(alike(x, o.root));
            for (const auto& r : f.read_only) line["folders"].push_back(r);
            report << line.dump() << "\n";
            report.flush();
          }
        },
        lanes);
    for (std::size_t w = 0; w < all.size(); ++w)
      EXPECT_GT(failed_runs[w], 0u) << all[w].name << ": no failed call reached an error";
  }
};

}  // namespace

// Each kind of call failing at each point of each whole run (in the suite, a
// point or two of each kind, the errnos and both ways taken in turn).
TEST_F(IoFaults, AFailingDiskEndsTheRunWithANamedErrorAndTheNextLockedRunSettlesIt) {
  count_calls();
  if (HasFailure()) return;
  const std::size_t s = stride();
  const char* mode_text = std::getenv("VARU_IO_SWEEP_MODE");
  const std::string mode = mode_text ? mode_text : "";
  const char* errnos_text = std::getenv("VARU_IO_SWEEP_ERRNO");
  std::vector<Fault> faults;
  std::size_t turn = 0;
  for (std::size_t w = 0; w < all.size(); ++w)
    for (const std::string& kind : kKinds) {
      std::vector<std::string> errnos = kErrnos;
      if (kind == "create") errnos.insert(errnos.end(), kDescriptorErrnos.begin(), kDescriptorErrnos.end());
      if (errnos_text) {
        errnos.clear();
        std::stringstream list(errnos_text);
        for (std::string name; std::getline(list, name, ',');) errnos.push_back(name);
      }
      const std::size_t total = counts[w][kind];
      if (s > 0) {
        for (std::size_t n = 1; n <= total; n += s)
          for (bool on : {false, true})
            if (mode.empty() || (mode == "on") == on)
              for (const std::string& e : errnos) faults.push_back({w, kind, n, on, e, {}});
      } else if (total > 0) {
        // Two points, far apart: most runs make few calls of a kind.
        for (std::size_t n : std::set<std::size_t>{(total + 2) / 3, (2 * total + 2) / 3}) {
          faults.push_back({w, kind, n, turn % 2 == 1, errnos[turn % errnos.size()], {}});
          ++turn;
        }
      }
    }
  try_all(faults, s > 0 ? sweep_lanes() : 0);
  if (s > 0) {
    std::size_t calls = 0;
    for (const auto& c : counts)
      for (const std::string& kind : kKinds) calls += c.at(kind);
    std::printf("%zu runs at stride %zu over %zu calls\n", faults.size(), s, calls);
  }
}

// The skills folder, the prefix, or both turned read-only from a point of
// each whole run on (a folder whose owner changed, a file system remounted),
// and writable again for the next run.
TEST_F(IoFaults, AFolderTurnedReadOnlyMidRunEndsItWithANamedErrorAndTheNextLockedRunSettlesIt) {
  count_calls();
  if (HasFailure()) return;
  const std::size_t s = stride();
  const std::vector<std::vector<std::string>> folders = {{"skills"}, {"prefix"}, {"prefix", "skills"}};
  std::vector<Fault> faults;
  std::size_t turn = 0;
  for (std::size_t w = 0; w < all.size(); ++w) {
    const std::size_t total = counts[w]["any"];
    if (s > 0) {
      for (std::size_t n = 1; n <= total; n += s)
        for (const auto& f : folders)
          for (const char* e : {"EROFS", "EACCES"}) faults.push_back({w, "", n, true, e, f});
    } else {
      for (std::size_t n : std::set<std::size_t>{(total + 2) / 3, (2 * total + 2) / 3}) {
        faults.push_back({w, "", n, true, turn % 2 ? "EACCES" : "EROFS", folders[turn % folders.size()]});
        ++turn;
      }
    }
  }
  try_all(faults, s > 0 ? sweep_lanes() : 0);
  if (s > 0) std::printf("%zu runs at stride %zu\n", faults.size(), s);
}
