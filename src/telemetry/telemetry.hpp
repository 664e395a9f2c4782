#pragma once
// The daily usage report: once a day per registry, one POST /api/telemetry,
// sent beside the command and never allowed to change its outcome.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace telemetry {

// True when VARU_ZIDO_NO_TELEMETRY or DO_NOT_TRACK is exactly "1", "true" or "yes".
bool opted_out();

// True when `registry` is already stamped for `day`; otherwise stamps it
// (telemetry-stamp.json beside config.json) and returns false.
bool already_reported_today(const std::string& registry, std::uint64_t day);

// Decides, stamps and sends; swallows every failure. The request is given up
// after 2.5 seconds.
void report_invoke();

// The report running on its own thread.
class Background {
 public:
  // Starts report_invoke on a new thread. When no thread can be started (a
  // process limit), nothing is reported: the report never changes the
  // command's outcome.
  static Background start();
  // The same for any work; whatever `work` throws is dropped.
  static Background run(std::function<void()> work);

  // Waits at most `limit` for the report; never cancels it. A report still
  // running afterwards is left to end with the process.
  void wait_for(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace telemetry
