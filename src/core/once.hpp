#pragma once
// A set-up made once per process, by whichever thread asks first; the others
// wait for it. A set-up that throws has not been made: its exception goes to
// the thread that asked, and the next caller tries again.
//
// Never std::call_once: it runs the set-up inside the C library's
// pthread_once, so an exception thrown there unwinds through C frames whose
// unwinding the C library only does after loading the unwinder anew. With
// memory gone that load fails, and the process aborts instead of reporting
// the failure. Here the set-up runs in C++ frames alone.

#include <atomic>
#include <mutex>

namespace core {

class Once {
 public:
  template <typename F>
  void run(F&& set_up) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    set_up();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace core
