#include "core/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace core::interrupt {

namespace {

// Fixed storage, so the handler reads nothing that could be freed under it.
constexpr int kSlots = 32;
constexpr std::size_t kPathMax = 4096;

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
  bool tree = false;
  char path[kPathMax];
};

Slot slots[kSlots];
std::once_flag handlers_once;

// ---- removing a tree inside the handler ----
// Only calls that are safe in a signal handler: no allocation, no lock, no
// stdio. Directories are read with getdents64 into one static buffer.

struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

alignas(8) char dents[16384];
constexpr int kMaxDepth = 1024;

// Empties the directory open at `fd`. After each subdirectory it empties it
// reads the directory again from its start, since the walk below reused the
// buffer; a subdirectory that cannot be removed ends the work here, so the
// walk always ends.
void empty_dir(int fd, int depth) {
  bool again = true;
  while (again) {
    again = false;
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    long n = 0;
    while (!again && (n = ::syscall(SYS_getdents64, fd, dents, sizeof dents)) > 0) {
      for (long at = 0; at < n;) {
        const Dirent64* d = reinterpret_cast<const Dirent64*>(dents + at);
        at += d->reclen;
        const char* name = d->name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0 || depth >= kMaxDepth) continue;
        char own[256];
        std::size_t len = ::strlen(name);
        if (len >= sizeof own) continue;
        std::memcpy(own, name, len + 1);
        int sub = ::openat(fd, own, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_dir(sub, depth + 1);
        ::close(sub);
        if (::unlinkat(fd, own, AT_REMOVEDIR) != 0) return;
        again = true;
        break;
      }
    }
  }
}

void remove_tree_now(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  empty_dir(fd, 0);
  ::close(fd);
  ::rmdir(path);
}

extern "C" void on_signal(int sig) {
  // Files first: a partial file inside a tree is one less to walk.
  for (auto& slot : slots)
    if (slot.state.load() == 2 && !slot.tree) ::unlink(slot.path);
  for (auto& slot : slots)
    if (slot.state.load() == 2 && slot.tree) remove_tree_now(slot.path);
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

RemoveOnSignal::RemoveOnSignal(const std::filesystem::path& path, What what) { arm(path, what); }

RemoveOnSignal::~RemoveOnSignal() { disarm(); }

void RemoveOnSignal::arm(const std::filesystem::path& path, What what) {
  disarm();
  const std::string& text = path.native();
  if (text.empty() || text.size() >= kPathMax) return;
  std::call_once(handlers_once, install_handlers);
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
    slots[i].tree = what == What::Tree;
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
