// Times the package core's file digest against `sha256sum` on the same file,
// in the same run, and prints the ratio (ours / sha256sum; 1.10 is the limit).
//
//   bench/digest/run.sh [size-in-MiB]      (default 1024)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/integrity.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string run_sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
  pclose(p);
  return out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  double best_ours = 1e9, best_theirs = 1e9;
  std::string ours, theirs;
  // Alternate the two, three rounds each, so that neither gains from the
  // page cache alone; the best round of each counts.
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    theirs = run_sha256sum(path);
    best_theirs = std::min(best_theirs, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    ours = core::integrity::sha256_file_hex(path);
    best_ours = std::min(best_ours, seconds_since(t0));
  }
  if (ours != theirs) {
    std::fprintf(stderr, "digests differ: ours %s, sha256sum %s\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  std::printf("sha256_file  %.3f s\nsha256sum    %.3f s\nratio        %.3f\n", best_ours, best_theirs,
              best_ours / best_theirs);
  return best_ours / best_theirs <= 1.10 ? 0 : 1;
}
