/*
 * Runs a body for each index below a count, on a few threads including the caller's. Lanes draw
 * indices from one shared atomic counter, so a slow index holds up only its own lane. A throwing
 * body does not stop the rest: the first exception caught is rethrown after the joins.
 */
#include "support/concurrent.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

std::size_t default_lanes() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  // Between 1 and 4: 16 permitted CPUs give 4 lanes.
  return std::min<std::size_t>(std::max(1, CPU_COUNT(&set)), 4);
}

void for_each_concurrently(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t lanes) {
  if (lanes == 0) lanes = default_lanes();
  lanes = std::min(lanes, count);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr first_failure;
  auto lane = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first_failure) first_failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < lanes; ++i) {
    try {
      threads.emplace_back(lane);
    } catch (const std::system_error&) {
      break;  // fewer lanes: the ones running take the rest
    }
  }
  // `lanes` is 0 here only when `count` is 0.
  if (lanes > 0) lane();
  for (auto& t : threads) t.join();
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace testsupport
