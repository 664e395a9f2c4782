// Pack benchmark: generates a package directory (5,000 files, 100 MiB by
// default) and packs it with the real `varu-wiki pkg pack`, with `npm pack`
// and with `tar czf` of the same files, side by side in the same run. Each
// is run a few times, in turn, and the best wall time of each is kept.
// Prints the times, the archive sizes and the ratios; the aim is that
// varu-wiki takes at most 1.10 times what `tar czf` takes. Not a test:
// nothing here fails on a number.
//
//   bench/pack/run [--files N] [--mib M] [--reps R] [--binary PATH] [--keep]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../measure.hpp"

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

// Runs args in cwd with the benchmark's environment and `env` on top, its
// output sent to log; a bare program name is looked up on PATH.
bench::Measured run(std::vector<std::string> args, const fs::path& cwd, const fs::path& log,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  bench::Env all = bench::inherited_env();
  for (const auto& [k, v] : env) all[k] = v;
  if (args[0].find('/') == std::string::npos) {
    std::string full = bench::find_on_path(args[0]);
    if (!full.empty()) args[0] = full;
  }
  return bench::run_measured(args, all, cwd, log);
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
  if (!bench::find_on_path("npm").empty()) {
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
      bench::Measured r = run(c.args, pkg, work / "log.txt", c.env);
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
