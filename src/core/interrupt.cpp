#include "core/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace core::interrupt {

namespace {

// Fixed storage, so the handler reads nothing that could be freed under it.
constexpr int kSlots = 32;
constexpr std::size_t kPathMax = 4096;

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
  char path[kPathMax];
};

Slot slots[kSlots];
std::once_flag handlers_once;

extern "C" void on_signal(int sig) {
  for (auto& slot : slots)
    if (slot.state.load() == 2) ::unlink(slot.path);
  ::_exit(128 + sig);
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the parent told us to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::filesystem::path& path) { arm(path); }

RemoveOnSignal::~RemoveOnSignal() { disarm(); }

void RemoveOnSignal::arm(const std::filesystem::path& path) {
  disarm();
  const std::string& text = path.native();
  if (text.empty() || text.size() >= kPathMax) return;
  std::call_once(handlers_once, install_handlers);
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
    slots[i].state.store(2);
    slot_ = i;
    return;
  }
}

void RemoveOnSignal::disarm() noexcept {
  if (slot_ < 0) return;
  slots[slot_].state.store(0);
  slot_ = -1;
}

}  // namespace core::interrupt
