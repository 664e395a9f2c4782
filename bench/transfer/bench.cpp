// Transfer benchmark: clones a generated page of many files and pushes it
// back, then downloads a large release asset and uploads it again, all
// against the fake registry with the real binary, and prints the wall time and
// the peak resident memory of each run. The asset goes both ways at two sizes
// so that one can see the memory does not follow the asset's size. Not a
// test: nothing here fails on a number.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "core/integrity.hpp"
#include "support/fake_registry.hpp"
#include "support/page_tree.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using bench::Measured;
using testsupport::FakeRegistry;
using testsupport::Reply;

namespace {

void report(const std::string& what, const Measured& m) {
  std::printf("%-40s %8.2f s   peak RSS %8.1f MiB   exit %d\n", what.c_str(), m.seconds, m.peak_kib / 1024.0,
              m.status);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--launcher") return bench::launcher_main();
  std::size_t file_count = 2000;
  std::size_t asset_mib = 500;
  std::string binary = VARU_WIKI_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--files") file_count = std::stoul(argv[i + 1]);
    if (key == "--asset-mib") asset_mib = std::stoul(argv[i + 1]);
    if (key == "--binary") binary = argv[i + 1];
  }

  char tmpl[] = "/tmp/varu-bench-transfer-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  fs::create_directories(root / "work");

  FakeRegistry reg;
  std::map<std::string, std::string> env = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "home/.config").string()},
      {"TMPDIR", (root / "home").string()},
      {"VARU_ZIDO_REGISTRY", reg.url()},
      {"VARU_ZIDO_TOKEN", "bench-token"},
      {"VARU_ZIDO_NO_TELEMETRY", "1"},
      {"LANG", "C.UTF-8"},
  };

  // Started before the page and the assets are made, to keep them out of the
  // peaks; the commands' output is not kept.
  bench::Launcher launcher;
  auto measure = [&](const std::vector<std::string>& args) {
    return launcher.run(root / "work", "/dev/null", env, args);
  };

  // A page of `file_count` files of 1 to 16 KiB in 50 directories, two deep.
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < file_count; ++i) {
    std::string path = "d" + std::to_string(i % 10) + "/s" + std::to_string(i % 5) + "/file-" + std::to_string(i) + ".md";
    files[path] = std::string(1024 * (1 + i % 16), static_cast<char>('a' + i % 26));
  }
  testsupport::serve_page_tree(reg, "bench/page", std::move(files));

  std::printf("varu-wiki transfer benchmark (%s)\n", binary.c_str());
  Measured clone = measure({binary, "repo", "clone", "bench/page", "--dir", (root / "work/clone").string()});
  report("clone, " + std::to_string(file_count) + " files", clone);
  reg.clear_requests();

  // The same tree pushed back as one commit, streamed from disk.
  reg.on("POST", "/api/pages/bench/page/files", Reply::json_body(200, {{"ok", true}}));
  Measured push = measure({binary, "repo", "push", "bench/page", "--files", "clone"});
  report("push, " + std::to_string(file_count) + " files", push);
  reg.clear_requests();

  // Two asset sizes: the peak memory of the download should stay flat.
  for (std::size_t mib : {asset_mib / 10 == 0 ? std::size_t{1} : asset_mib / 10, asset_mib}) {
    std::string bytes(mib << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
    std::string sha = core::integrity::sha256_hex(bytes);
    reg.on("GET", "/api/packages/bench/page/1.0.0/assets",
           Reply::json_body(200, {{"assets",
                                   {{{"filename", "big.bin"},
                                     {"platform", "any"},
                                     {"arch", "any"},
                                     {"download_url", "/dl/big.bin"},
                                     {"sha256", sha}}}}}));
    reg.on("GET", "/dl/big.bin", Reply::bytes(200, std::move(bytes)));
    fs::path out = root / "work" / ("dl-" + std::to_string(mib));
    Measured dl = measure({binary, "release", "download", "bench/page", "1.0.0", "--out", out.string()});
    report("release download, " + std::to_string(mib) + " MiB asset", dl);
    reg.on("GET", "/dl/big.bin", Reply::empty(404));
    reg.clear_requests();

    // And uploaded again from the downloaded file.
    reg.on("POST", "/api/packages/bench/page/1.0.0/assets", Reply::json_body(200, {{"ok", true}}));
    Measured up = measure({binary, "release", "upload", "bench/page", "1.0.0", (out / "big.bin").string(),
                                "--arch", "x64"});
    report("release upload, " + std::to_string(mib) + " MiB asset", up);
    reg.clear_requests();
    fs::remove_all(out);
  }

  fs::remove_all(root);
  return 0;
}
