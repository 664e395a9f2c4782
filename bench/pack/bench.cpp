// Pack benchmark: generates a package directory (5,000 files, 100 MiB by
// default) and packs it with the real `varu-wiki pkg pack`, with `npm pack`
// and with `tar czf` of the same files, side by side in the same run. Each
// is run a few times, in turn, and the best wall time of each is kept.
// Prints the times, the archive sizes and the ratios; the aim is that
// varu-wiki takes at most 1.10 times what `tar czf` takes. Not a test:
// nothing here fails on a number.
//
//   bench/pack/run [--files N] [--mib M] [--reps R] [--binary PATH] [--keep]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef VARU_WIKI_BINARY
#define VARU_WIKI_BINARY "varu-wiki"
#endif

namespace fs = std::filesystem;

namespace {

struct Options {
  std::size_t files = 5000;
  std::size_t mib = 100;
  int reps = 3;
  std::string binary = VARU_WIKI_BINARY;
  bool keep = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench/pack/run [--files N] [--mib M] [--reps R] [--binary PATH] [--keep]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--files") o.files = std::stoul(next());
    else if (a == "--mib") o.mib = std::stoul(next());
    else if (a == "--reps") o.reps = std::stoi(next());
    else if (a == "--binary") o.binary = next();
    else if (a == "--keep") o.keep = true;
    else usage();
  }
  if (o.files == 0 || o.reps <= 0) usage();
  return o;
}

// Text that reads like source code and prose, so that it compresses the way
// a real package does (several times, not like random bytes).
std::string filler(std::mt19937& rng, std::size_t size) {
  static const char* words[] = {"the", "package", "install", "value", "return", "const", "function", "self",
                                "data", "path", "user", "skill", "build", "error", "result", "page", "import",
                                "from", "Value", "Error", "config_file", "read-only", "src/lib", "a_b", "x-y",
                                "width", "height", "format", "__init__", "http://localhost/x", "0x1f", "42"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::uniform_int_distribution<int> punct(0, 11);
  std::string out;
  out.reserve(size + 32);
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

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The package: a manifest both tools accept, the files a valid component
// package needs, and `files` generated sources under src/. Returns the
// package-relative paths of every file, for `tar -T`.
std::vector<std::string> generate(const fs::path& root, const Options& o) {
  std::vector<std::string> paths;
  auto add = [&](const std::string& rel, const std::string& bytes) {
    write(root / rel, bytes);
    paths.push_back(rel);
  };
  add("package.json",
      "{\n  \"name\": \"pack-bench\",\n  \"slug\": \"pack-bench\",\n  \"title\": \"Pack Bench\",\n"
      "  \"type\": \"component\",\n  \"version\": \"1.0.0\",\n"
      "  \"description\": \"A generated package for timing pack against npm pack and tar.\",\n"
      "  \"tags\": [\"hardware\"],\n  \"dependencies\": {}\n}\n");
  add("README.md", "# Pack Bench\n\nA generated package for timing `pkg pack`.\n");

  std::mt19937 rng(7);
  const std::size_t total = o.mib * 1024 * 1024;
  const std::size_t per_file = std::max<std::size_t>(1, total / o.files);
  static const char* kinds[] = {"js", "py", "md", "json", "txt"};
  for (std::size_t i = 0; i < o.files; ++i) {
    std::string rel = "src/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + "." + kinds[i % 5];
    add(rel, filler(rng, per_file));
  }
  return paths;
}

struct Run {
  int status = -1;
  double seconds = 0;
};

// Runs argv in cwd with its output sent to log; the wall time of the whole
// child, from spawn to exit.
Run run(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& log,
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    FILE* f = std::freopen(log.c_str(), "a", stdout);
    if (f) ::dup2(::fileno(stdout), 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

struct Contender {
  std::string name;
  std::vector<std::string> args;
  fs::path output;  // the archive it writes, removed before each run
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<double> best = std::nullopt;
  std::uintmax_t size = 0;
  bool failed = false;
};

Contender contender(std::string name, std::vector<std::string> args, fs::path output,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
  Contender c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.output = std::move(output);
  c.env = std::move(env);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "varu-pack-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  const fs::path pkg = work / "pkg";
  const fs::path out = work / "out";
  const fs::path home = work / "home";
  fs::create_directories(out);
  fs::create_directories(home);

  std::printf("generating %zu files, %zu MiB in %s ...\n", o.files, o.mib, pkg.c_str());
  std::fflush(stdout);
  std::vector<std::string> paths = generate(pkg, o);
  {
    std::ofstream list(work / "files.txt");
    for (const auto& p : paths) list << p << '\n';
  }

  const std::vector<std::pair<std::string, std::string>> quiet_home = {
      {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}, {"VARU_ZIDO_NO_TELEMETRY", "1"}};
  std::vector<Contender> all;
  all.push_back(contender("varu-wiki pkg pack", {o.binary, "pkg", "pack", "--out", (out / "varu.tgz").string()},
                          out / "varu.tgz", quiet_home));
  all.push_back(contender("tar czf",
                          {"tar", "czf", (out / "tar.tgz").string(), "-C", pkg.string(), "-T",
                           (work / "files.txt").string()},
                          out / "tar.tgz"));
  if (on_path("npm")) {
    // Offline, no scripts, a cache of its own: only the packing is timed.
    all.push_back(contender("npm pack",
                            {"npm", "pack", "--ignore-scripts", "--offline", "--pack-destination", out.string()},
                            out / "pack-bench-1.0.0.tgz",
                            {{"HOME", home.string()},
                             {"npm_config_cache", (work / "npm-cache").string()},
                             {"npm_config_update_notifier", "false"},
                             {"npm_config_fund", "false"},
                             {"npm_config_audit", "false"}}));
  } else {
    std::printf("npm is not on PATH: `npm pack` is left out\n");
  }

  for (int rep = 0; rep < o.reps; ++rep) {
    for (Contender& c : all) {
      if (c.failed) continue;
      std::error_code ec;
      fs::remove(c.output, ec);
      Run r = run(c.args, pkg, work / "log.txt", c.env);
      if (r.status != 0) {
        std::printf("%s failed with status %d (see %s)\n", c.name.c_str(), r.status, (work / "log.txt").c_str());
        c.failed = true;
        continue;
      }
      c.size = fs::file_size(c.output, ec);
      if (!c.best || r.seconds < *c.best) c.best = r.seconds;
    }
  }

  std::printf("\n%zu files, %zu MiB, best of %d runs each\n", paths.size(), o.mib, o.reps);
  for (const Contender& c : all) {
    if (!c.best) continue;
    std::printf("  %-20s %8.3f s   %10ju bytes\n", c.name.c_str(), *c.best, c.size);
  }
  const Contender& ours = all[0];
  if (ours.best) {
    for (std::size_t i = 1; i < all.size(); ++i) {
      if (!all[i].best) continue;
      std::printf("  varu-wiki / %-8s %6.2f%s\n", all[i].name.c_str(), *ours.best / *all[i].best,
                  all[i].name == "tar czf" ? "   (aim: at most 1.10)" : "");
    }
  }
  if (o.keep) {
    std::printf("kept %s\n", work.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return ours.best ? 0 : 1;
}
