// Times the bounded JSON reader on an object with many keys, the shape that
// costs an ordered map a linear search per key, at N, 2N and 4N keys, beside
// the JSON library's own reader on N keys. Decoding must grow linearly: 4N
// keys may take at most 10 times as long as N (linear is 4; the slack is for
// a working set that outgrows the caches, and for neighbours on a shared
// machine; a search per key gives 16),
// and N keys (60,000 by default, a 1 MB answer) at most one second.
//
//   bench/json_read/run.sh [keys]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json_read.hpp"

namespace {

std::string many_keys(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

// The best of three rounds, in seconds.
template <typename F>
double best_of_three(F&& f) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 60000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s [keys]\n", argv[0]);
    return 2;
  }
  double times[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::string text = many_keys(n << i);
    times[i] = best_of_three([&] {
      if (core::json_read::parse(text).size() != static_cast<std::size_t>(n << i)) std::abort();
    });
    std::printf("bounded reader, %7d keys (%6zu KB): %.4f s\n", n << i, text.size() / 1000, times[i]);
  }
  const std::string text = many_keys(n);
  // The library's reader takes minutes beyond a few hundred thousand keys.
  if (n <= 240000) {
    const double library = best_of_three([&] { (void)nlohmann::ordered_json::parse(text).size(); });
    std::printf("library reader, %7d keys (%6zu KB): %.4f s\n", n, text.size() / 1000, library);
  }

  const double growth = times[2] / times[0];
  const bool ok = times[0] <= 1.0 && growth <= 10.0;
  std::printf("growth 4N/N: %.2f (at most 10); %d keys: %.4f s (at most 1): %s\n", growth, n, times[0],
              ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
