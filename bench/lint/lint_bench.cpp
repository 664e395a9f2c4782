// Lints a generated package of many files and compares the time with reading
// the same files once with `cat`, in the same run. Prints the ratio
// (lint / cat); the aim is at most 3.
//
//   bench/lint/run.sh [files] [MiB]      (default 5000 files, 100 MiB)
//
// With --adversarial, lints instead each adversarial text of the secret
// scan's fuzz corpus, grown to [MB] (default 1) and standing in every file
// the linter reads, and prints the time of each; linear patterns keep each
// in proportion to the size.
//
//   bench/lint/run.sh --adversarial [MB]
//
// With --frontmatter, lints instead a skill package whose SKILL.md front
// matter holds [lines] lines (default 2,000,000, about 10 MiB) of "k: v",
// once with one key repeated and once with every key distinct (which the
// strict reader reads to the end), and prints for each the time of reading
// the front matter alone, of the whole lint, and of `cat` of the file.
//
//   bench/lint/run.sh --frontmatter [lines]
//
// With --shapes, runs `varu-wiki pkg lint` (the build's, or BINARY) on skill
// packages whose SKILL.md front matter holds each shape that once cost the
// product of two of its sizes, next to a control of the same size without
// it, and prints both times and their ratio (the aim is a small factor):
// values full of U+0085, an alias of a long scalar used as a key again and
// again, anchor names holding a quote or ending in ":" (with text around
// them that a quote in a name would end), integer keys of MB/2 digits in two
// bases, one decimal key of MB digits, keys sharing all but their ends,
// quoted scalars with anchors, flow sequences 99 deep, flow sequences
// nested MB/2 deep, MB of unclosed "[", a flow mapping inside a flow
// sequence, "%TAG" and "%FOO" lines ended by a lone carriage return, a block
// sequence of 32 MiB (whatever MB) and collection keys; with the peak memory
// of each run beside its time. MB (default 1) sizes each front matter
// (3.8147 gives a decimal key of 4,000,000 digits).
//
//   bench/lint/run.sh --shapes [MB] [BINARY]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/lint/lint.hpp"
#include "core/manifest.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Text that looks like prose and source code: words, punctuation, the odd
// hyphen, underscore and slash (which the secret scan has to look at).
std::string filler(std::mt19937& rng, size_t size, const std::string& kind) {
  static const char* words[] = {"the", "package", "install", "value", "return", "const", "function", "self",
                                "data", "path", "user", "skill", "build", "error", "result", "page", "import",
                                "from", "Value", "Error", "config_file", "read-only", "src/lib", "a_b", "x-y",
                                "width", "height", "format", "-----", "__init__", "http://localhost/x"};
  std::string out;
  out.reserve(size + 64);
  if (kind == "js") out += "import fs from 'fs'\nimport x from './x'\nconst y = require('lodash')\n";
  if (kind == "py") out += "import os\nfrom typing import List\nimport numpy\n";
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
  std::uniform_int_distribution<int> punct(0, 11);
  while (out.size() < size) {
    out += words[pick(rng)];
    switch (punct(rng)) {
      case 0: out += ".\n"; break;
      case 1: out += ", "; break;
      case 2: out += "();\n  "; break;
      case 3: out += " = "; break;
      default: out += ' ';
    }
  }
  out.resize(size);
  return out;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int adversarial(const fs::path& corpus, double mb) {
  const size_t size = static_cast<size_t>(mb * 1e6);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("varu-lint-adversarial-" + std::to_string(::getpid()));
  std::vector<fs::path> seeds;
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.path().filename().string().rfind("adversarial-", 0) == 0) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  core::manifest::Manifest m;
  m.file_name = "package.json";
  m.path = root / "package.json";
  m.value = {{"slug", "bench"}, {"version", "1.0.0"}, {"type", "skill"}, {"tags", {"cli"}}};
  double total = 0;
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unit.erase(0, 1);  // the harness's choice of file name
    std::string text;
    while (!unit.empty() && text.size() + unit.size() <= size) text += unit;
    std::error_code ec;
    fs::remove_all(root, ec);
    write(m.path, m.value.dump(2) + "\n");
    for (const char* file : {"README.md", "SKILL.md", "install.sh", "a.js", "a.py", "notes.txt", ".gitignore"})
      write(root / file, text);
    write(root / "skills" / "x" / "SKILL.md", "---\nname: " + text + "\ndescription: d\n---\n");
    auto t0 = std::chrono::steady_clock::now();
    std::string outcome;
    try {
      outcome = std::to_string(core::lint::run_pre_publish(root, m).size()) + " findings";
    } catch (const zido::Error& e) {
      outcome = "failed: " + e.display();
    }
    const double took = seconds_since(t0);
    total += took;
    std::printf("%-40s %9zu bytes %8.3f s  %s\n", seed.filename().c_str(), text.size(), took, outcome.c_str());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("total: %.3f s\n", total);
  return 0;
}

int frontmatter(size_t lines) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root =
      fs::path(tmp && *tmp ? tmp : "/tmp") / ("varu-lint-frontmatter-" + std::to_string(::getpid()));
  core::manifest::Manifest m;
  m.file_name = "package.json";
  m.path = root / "package.json";
  m.value = {{"slug", "bench"}, {"version", "1.0.0"}, {"type", "skill"}, {"tags", {"cli"}}};
  std::printf("%-14s %11s %12s %12s %12s %9s\n", "front matter", "bytes", "cat", "read", "lint", "read MB/s");
  for (bool distinct : {false, true}) {
    std::string text = "---\nname: bench\ndescription: a skill whose front matter is long\nversion: 1.0.0\n";
    for (size_t i = 0; i < lines; ++i) text += distinct ? "k" + std::to_string(i) + ": v\n" : "k: v\n";
    text += "---\n# Bench\n";
    std::error_code ec;
    fs::remove_all(root, ec);
    write(m.path, m.value.dump(2) + "\n");
    write(root / "README.md", "# Bench\n\n" + std::string(300, 'r') + "\n![a](b.png)\n");
    write(root / "SKILL.md", text);
    const std::string cat = "cat '" + (root / "SKILL.md").string() + "' > /dev/null";
    double best_cat = 1e9, best_read = 1e9, best_lint = 1e9;
    bool strict = false;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      if (std::system(cat.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
      best_cat = std::min(best_cat, seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      strict = core::lint::analyze_frontmatter(text)->strict;
      best_read = std::min(best_read, seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      core::lint::run_pre_publish(root, m);
      best_lint = std::min(best_lint, seconds_since(t0));
    }
    std::printf("%-14s %11zu %10.3f s %10.3f s %10.3f s %9.1f  (%s)\n", distinct ? "distinct keys" : "one key",
                text.size(), best_cat, best_read, best_lint, static_cast<double>(text.size()) / best_read / 1e6,
                strict ? "strict YAML" : "not strict: a repeated key");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

// A shape of front matter and its control, about `bytes` long each.
struct Shape {
  const char* name;
  std::string text, control;
};

std::vector<Shape> shapes(size_t bytes) {
  std::vector<Shape> out;
  const std::string head = "---\nname: bench\n";
  const std::string tail = "---\n# Bench\n";
  {
    // U+0085 is three bytes with the "a" before it, as is "a b".
    std::string nel, plain;
    for (size_t i = 0; i < bytes / 6; ++i) {
      nel += "a\xC2\x85";
      plain += "a b";
    }
    out.push_back({"U+0085 in name and description",
                   "---\nname: n" + nel + "\ndescription: d" + nel + "\n" + tail,
                   "---\nname: n" + plain + "\ndescription: d" + plain + "\n" + tail});
  }
  {
    const std::string big = "big: &a " + std::string(bytes, 'x') + "\nlist:\n";
    std::string alias, fresh;
    for (size_t i = 0; i < 16000; ++i) {
      alias += "- *a : 1\n";
      fresh += "- k" + std::to_string(i) + " : 1\n";
    }
    out.push_back({"an alias of a long scalar as 16,000 keys", head + "description: d\n" + big + alias + tail,
                   head + "description: d\n" + big + fresh + tail});
  }
  {
    std::string names, plain;
    for (size_t i = 0; names.size() < bytes; ++i) {
      const std::string n = std::to_string(i);
      const char* kind[] = {"'", "\"", ":"};
      const std::string name = "a" + n + kind[i % 3];
      names += "k" + n + ": &" + name + " v\nr" + n + ": *" + name + "\nq" + n + ": \"x *" + n + "\"\n";
      plain += "k" + n + ": &a" + n + "x v\nr" + n + ": *a" + n + "x\nq" + n + ": \"x *" + n + " \"\n";
    }
    out.push_back({"anchor names with a quote or a colon", head + "description: d\n" + names + tail,
                   head + "description: d\n" + plain + tail});
  }
  {
    const size_t digits = bytes / 2;
    const std::string decimal = "1" + std::string(digits - 1, '0');
    const std::string hex = "0x1" + std::string(digits * 83 / 100, '0');
    out.push_back({"integer keys of MB/2 digits in two bases",
                   head + "description: d\n? " + decimal + "\n: a\n? " + hex + "\n: b\n" + tail,
                   head + "description: d\n? \"" + std::string(digits - 2, '1') + "\"\n: a\n? \"" +
                       std::string(hex.size() - 2, '1') + "\"\n: b\n" + tail});
  }
  {
    // One decimal key of MB digits, which the reader compares as text.
    const size_t digits = bytes;
    out.push_back({"one decimal integer key of MB digits",
                   head + "description: d\n? 7" + std::string(digits - 1, '7') + "\n: v\n" + tail,
                   head + "description: d\n? \"" + std::string(digits - 2, '7') + "\"\n: v\n" + tail});
  }
  {
    // Keys that share all but their last characters: an ordered set compares
    // each with about log2(n) others.
    const size_t length = 1000;
    std::string shared, apart;
    for (size_t i = 0; shared.size() < bytes; ++i) {
      const std::string n = std::to_string(i);
      shared += std::string(length - n.size(), 'k') + n + ": v\n";
      apart += n + std::string(length - n.size(), 'k') + ": v\n";
    }
    out.push_back({"keys of 1,000 characters sharing all but the end", head + "description: d\n" + shared + tail,
                   head + "description: d\n" + apart + tail});
  }
  {
    // Quoted scalars with anchors, as many as fit.
    std::string anchored, plain;
    for (size_t i = 0; anchored.size() < bytes; ++i) {
      const std::string n = std::to_string(i);
      anchored += "k" + n + ": &a" + n + " \"v\"\n";
      plain += "k" + n + ": \"v" + std::string(n.size() + 3, 'x') + "\"\n";
    }
    out.push_back({"quoted scalars with anchors", head + "description: d\n" + anchored + tail,
                   head + "description: d\n" + plain + tail});
  }
  {
    // Flow sequences 97 deep (99 with the two collections around them), one
    // after another, against sequences side by side (65 a line: a comma
    // between them makes each a byte longer).
    const std::string deep = "- " + std::string(97, '[') + "x" + std::string(97, ']') + "\n";
    std::string flat = "- [";
    for (int i = 0; i < 64; ++i) flat += "[],";
    flat += "x]\n";
    std::string nested, level;
    while (nested.size() < bytes) {
      nested += deep;
      level += flat;
    }
    out.push_back({"flow sequences 99 deep in all", head + "description: d\nlist:\n" + nested + tail,
                   head + "description: d\nlist:\n" + level + tail});
  }
  {
    // Flow sequences nested as deep as the size allows, closed or not,
    // against plain text of the same size: past the bound on nesting the
    // front matter is not read at all.
    const size_t depth = bytes / 2;
    out.push_back({"flow sequences nested MB/2 deep",
                   head + "description: d\nx: " + std::string(depth, '[') + std::string(depth, ']') + "\n" + tail,
                   head + "description: d\nx: " + std::string(2 * depth, 'a') + "\n" + tail});
    out.push_back({"MB of unclosed \"[\"", head + "description: d\nx: " + std::string(bytes, '[') + "\n" + tail,
                   head + "description: d\nx: " + std::string(bytes, 'a') + "\n" + tail});
  }
  {
    // A flow mapping inside a flow sequence on one line, which the YAML
    // library holds whole while it could still be a key, against the same
    // mapping on its own.
    std::string pairs;
    for (size_t i = 0; pairs.size() < bytes; ++i) pairs += "k" + std::to_string(i) + ": v, ";
    out.push_back({"a flow mapping in a flow sequence", head + "description: d\nx: [{" + pairs + "z: v}]\n" + tail,
                   head + "description: d\nx: {" + pairs + "z: v}\n" + tail});
  }
  {
    // Directive lines ended by a lone carriage return, against the same
    // text as comments.
    for (const char* directive : {"%TAG !t{}! tag:e.com,2000:{}", "%FOO {}"}) {
      std::string lines, comments;
      for (size_t i = 0; lines.size() < bytes; ++i) {
        std::string line = directive;
        for (size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, std::to_string(i));
        lines += line + "\r";
        comments += "#" + line.substr(1) + "\r";
      }
      out.push_back({directive[1] == 'T' ? "%TAG lines ended by a lone CR" : "%FOO lines ended by a lone CR",
                     "---\n" + lines + "---\rname: bench\rdescription: d\n" + tail,
                     "---\n" + comments + "---\rname: bench\rdescription: d\n" + tail});
    }
  }
  {
    // A block sequence as long as a package's text file may be, against
    // the same lines as a literal block scalar.
    const size_t limit = size_t{32} * 1024 * 1024 - 64;
    std::string items, literal;
    for (size_t i = 0;; ++i) {
      const std::string item = "item" + std::to_string(i) + "\n";
      if (items.size() + item.size() + 2 + head.size() + tail.size() + 32 > limit) break;
      items += "- " + item;
      literal += "  " + item;
    }
    out.push_back({"a block sequence of 32 MiB", head + "description: d\nlist:\n" + items + tail,
                   head + "description: d\nlist: |\n" + literal + tail});
  }
  {
    // Collection keys, each identified by its items.
    std::string collections, scalars;
    for (size_t i = 0; collections.size() < bytes; ++i) {
      const std::string n = std::to_string(i);
      collections += "? [" + n + ", {k: " + n + "}]\n: v\n";
      scalars += "? k" + n + std::string(n.size() + 7, 'x') + "\n: v\n";
    }
    out.push_back({"collection keys", head + "description: d\n" + collections + tail,
                   head + "description: d\n" + scalars + tail});
  }
  return out;
}

// One run of `binary pkg lint` in `dir`: its time, and its peak resident
// memory in MiB.
std::pair<double, double> run_lint(const std::string& binary, const fs::path& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(binary.c_str(), binary.c_str(), "pkg", "lint", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 127))
    std::fprintf(stderr, "cannot run %s\n", binary.c_str());
  return {seconds_since(t0), static_cast<double>(ru.ru_maxrss) / 1024};
}

// A process of its own that runs `binary pkg lint` in each folder named on
// the pipe it reads and writes back the time and peak memory: forked before
// the shapes are made, so that the runs it forks start from its own small
// memory (the peak memory a process reports counts what its parent had
// when it was forked).
struct Runner {
  FILE* ask = nullptr;
  FILE* answer = nullptr;

  explicit Runner(const std::string& binary) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    if (::fork() == 0) {
      ::close(to[1]);
      ::close(from[0]);
      FILE* in = ::fdopen(to[0], "r");
      FILE* out = ::fdopen(from[1], "w");
      char dir[4096];
      while (std::fgets(dir, sizeof dir, in)) {
        dir[std::strcspn(dir, "\n")] = '\0';
        const auto [took, mib] = run_lint(binary, dir);
        std::fprintf(out, "%f %f\n", took, mib);
        std::fflush(out);
      }
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    ask = ::fdopen(to[1], "w");
    answer = ::fdopen(from[0], "r");
  }
  ~Runner() {
    std::fclose(ask);
    std::fclose(answer);
    ::wait(nullptr);
  }
  std::pair<double, double> run(const fs::path& dir) {
    std::fprintf(ask, "%s\n", dir.c_str());
    std::fflush(ask);
    double took = 0, mib = 0;
    if (std::fscanf(answer, "%lf %lf", &took, &mib) != 2) std::abort();
    return {took, mib};
  }
};

int front_matter_shapes(double mb, const std::string& given) {
  const std::string binary = fs::absolute(given).string();
  Runner runner(binary);
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("varu-lint-shapes-" + std::to_string(::getpid()));
  // The best time of three runs, and the most memory any of them took.
  const auto lint = [&](const std::string& text) {
    std::error_code ec;
    fs::remove_all(root, ec);
    write(root / "package.json", "{\"slug\": \"bench\", \"version\": \"1.0.0\", \"type\": \"skill\"}\n");
    write(root / "SKILL.md", text);
    double best = 1e9, peak = 0;
    for (int round = 0; round < 3 && best > 0; ++round) {
      const auto [took, mib] = runner.run(root);
      best = std::min(best, took);
      peak = std::max(peak, mib);
      if (best > 20) break;  // slow enough to tell
    }
    return std::pair{best, peak};
  };
  std::printf("%s\n%-42s %10s %10s %10s %7s %10s %10s %7s\n", binary.c_str(), "shape", "bytes", "control", "shape",
              "ratio", "control", "shape", "ratio");
  for (const Shape& s : shapes(static_cast<size_t>(mb * 1024 * 1024))) {
    const auto [control, control_mib] = lint(s.control);
    const auto [shape, shape_mib] = lint(s.text);
    std::printf("%-42s %10zu %8.3f s %8.3f s %7.2f %6.0f MiB %6.0f MiB %7.2f\n", s.name, s.text.size(), control, shape,
                shape / control, control_mib, shape_mib, shape_mib / control_mib);
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--shapes")
    return front_matter_shapes(argc > 2 ? std::strtod(argv[2], nullptr) : 1, argc > 3 ? argv[3] : "varu-wiki");
  if (argc > 2 && std::string(argv[1]) == "--adversarial")
    return adversarial(argv[2], argc > 3 ? std::strtod(argv[3], nullptr) : 1);
  if (argc > 1 && std::string(argv[1]) == "--frontmatter")
    return frontmatter(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000000);
  const size_t nfiles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const size_t total = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100) * 1024 * 1024;
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("varu-lint-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  std::mt19937 rng(42);
  const size_t per_file = total / nfiles;
  for (size_t i = 0; i < nfiles; ++i) {
    std::string kind = i % 20 < 3 ? "js" : i % 20 < 5 ? "py" : i % 20 < 6 ? "json" : "md";
    fs::path dir = root / ("src" + std::to_string(i % 50));
    fs::create_directories(dir);
    std::ofstream(dir / ("file" + std::to_string(i) + "." + kind), std::ios::binary) << filler(rng, per_file, kind);
  }
  std::ofstream(root / "README.md") << "# Bench\n\n" << std::string(300, 'r') << "\n![a](b.png) ![c](d.png) vimeo\n";
  core::manifest::Manifest m;
  m.file_name = "package.json";
  m.path = root / "package.json";
  m.value = {{"slug", "bench"}, {"version", "1.0.0"}, {"type", "skill"}, {"tags", {"cli"}}};
  std::ofstream(m.path) << m.value.dump(2) << "\n";

  // Warm the page cache so that both sides read from memory.
  std::string cat = "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 cat > /dev/null";
  if (std::system(cat.c_str()) != 0) std::fprintf(stderr, "cat failed\n");

  double best_cat = 1e9, best_lint = 1e9, best_lint_cpu = 1e9;
  size_t findings = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cat.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
    best_cat = std::min(best_cat, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    findings = core::lint::run_pre_publish(root, m).size();
    best_lint = std::min(best_lint, seconds_since(t0));
    best_lint_cpu = std::min(best_lint_cpu, cpu_seconds() - c0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("files: %zu, bytes: %zu, findings: %zu\n", nfiles, per_file * nfiles, findings);
  std::printf("cat:  %.3f s\nlint: %.3f s (cpu %.3f s)\nratio (lint / cat): %.2f (aim: at most 3)\n", best_cat, best_lint,
              best_lint_cpu, best_lint / best_cat);
  return 0;
}
