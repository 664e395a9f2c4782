#include "core/interrupt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
std::once_flag watcher_once;

std::atomic<int> taking_over{0};  // live TakeOver scopes
std::atomic<int> taken_signal{0};
// Set while finish_if_taken ends the children: a signal then only adds to
// the one taken, as under a TakeOver.
std::atomic<bool> finishing{false};
// Taken by whoever removes the armed paths and ends the process; a second
// handler (on another thread) waits for the first to end it.
std::atomic<bool> ending{false};
int wake_pipe[2] = {-1, -1};  // the handler's byte for the watcher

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
        if (d->reclen == 0) return;  // a record the kernel never gives: stop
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

bool recording() noexcept { return taking_over.load() > 0 || finishing.load(); }

// Removes the armed paths and ends the process. Only one caller does: the
// walk shares one buffer, and signals may reach several threads at once;
// any later caller waits here for the first to end the process.
[[noreturn]] void remove_armed_and_exit(int status) noexcept {
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  // Files first: a partial file inside a tree is one less to walk.
  for (auto& slot : slots)
    if (slot.state.load() == 2 && !slot.tree) ::unlink(slot.path);
  for (auto& slot : slots)
    if (slot.state.load() == 2 && slot.tree) remove_tree_now(slot.path);
  ::_exit(status);
}

extern "C" void on_signal(int sig) {
  if (recording()) {
    const int saved = errno;
    int none = 0;
    if (taken_signal.compare_exchange_strong(none, sig)) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
    }
    // Still taken over: the run ends itself. Otherwise its scope ended
    // while the signal came, and nobody is left to look.
    if (recording()) {
      errno = saved;
      return;
    }
  }
  remove_armed_and_exit(128 + sig);
}

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // Under a TakeOver the handler returns: a slow call it cut (a lock being
  // waited for, a write) goes on instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the parent told us to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

// ---- the children ----

std::mutex children_mu;
std::set<pid_t> started;  // by core::process, not yet reaped by it

std::mutex ended_mu;
std::condition_variable ended_cv;
bool children_ended = false;

std::mutex wakers_mu;
std::list<std::function<void()>*> wakers;

// This process's children, read from /proc: those core::process started,
// and those that the run's children left behind, which come to this
// process as it is their subreaper.
struct Child {
  pid_t pid;
  bool done;  // a zombie, waiting to be reaped
};

std::vector<Child> children_of_self() {
  std::vector<Child> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat_path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, ")" too.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (!close || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    found.push_back({static_cast<pid_t>(pid), state == 'Z' || state == 'X'});
  }
  ::closedir(proc);
  return found;
}

std::vector<pid_t> live_children() {
  std::vector<pid_t> live;
  for (const Child& c : children_of_self())
    if (!c.done) live.push_back(c.pid);
  return live;
}

// Reaps the ended children that core::process is not waiting for: only
// these, by pid, as a wait for any child could take one it waits for.
void reap_strays() {
  std::set<pid_t> waited;
  {
    std::lock_guard<std::mutex> lk(children_mu);
    waited = started;
  }
  for (const Child& c : children_of_self()) {
    int status = 0;
    if (c.done && !waited.count(c.pid)) ::waitpid(c.pid, &status, WNOHANG);
  }
}

void signal_all(const std::vector<pid_t>& pids, int sig) {
  for (pid_t pid : pids) ::kill(pid, sig);
}

// Until no child runs, or `budget` has passed: gives whether none does.
bool wait_for_children(std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    reap_strays();
    if (live_children().empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The signal first, as it came, so that a child may end its own (sudo
// passes it on to the script it runs); then SIGKILL for whatever is left,
// and for what those leave behind.
void end_children(int sig) {
  signal_all(live_children(), sig);
  if (wait_for_children(std::chrono::milliseconds(1000))) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<pid_t> left = live_children();
    if (left.empty()) break;
    signal_all(left, SIGKILL);
    wait_for_children(std::chrono::milliseconds(20));
  }
  reap_strays();
}

// Once the run has taken its work back: SIGKILL for any child still
// running (one that started after the watcher looked, or survived it, and
// what those leave behind, which comes to this process as their subreaper),
// and every child reaped, threads' own included, so that nothing of the run
// is left, not even a zombie, when its exit status is known. Bounded, as a
// child stuck in the kernel cannot be made to end.
void end_children_for_good() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::vector<Child> children = children_of_self();
    if (children.empty() || std::chrono::steady_clock::now() >= until) return;
    for (const Child& c : children) {
      int status = 0;
      if (c.done) ::waitpid(c.pid, &status, WNOHANG);
      else ::kill(c.pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void watch() {
  char byte = 0;
  while (::read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  const int sig = taken_signal.load();
  {
    // No child starts from here on (start_child looks at the signal under
    // this lock), so the children seen below are all there will be.
    std::lock_guard<std::mutex> lk(children_mu);
  }
  {
    std::lock_guard<std::mutex> lk(wakers_mu);
    for (auto* wake : wakers) (*wake)();
  }
  end_children(sig);
  {
    std::lock_guard<std::mutex> lk(ended_mu);
    children_ended = true;
  }
  ended_cv.notify_all();
}

void await_children_ended() {
  std::unique_lock<std::mutex> lk(ended_mu);
  ended_cv.wait_for(lk, std::chrono::seconds(10), [] { return children_ended; });
}

void start_watcher() {
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return;
  ::fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK);
  // What a child leaves running when it ends comes to this process, to be
  // ended with the rest.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::thread(watch).detach();
}

}  // namespace

// ---- RemoveOnSignal ----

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

HoldSignals::HoldSignals() noexcept {
  sigset_t held;
  ::sigemptyset(&held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &before_);
}

HoldSignals::~HoldSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

// ---- taking the signals over ----

Interrupted::Interrupted(int signal)
    : zido::Error(std::string("interrupted by SIG") + (::sigabbrev_np(signal) ? ::sigabbrev_np(signal) : "?")),
      signal_(signal) {}

TakeOver::TakeOver() {
  std::call_once(watcher_once, start_watcher);
  // Without the watcher the signals cannot be taken over; they end the
  // process at once, as outside a run.
  if (wake_pipe[0] < 0) return;
  ++taking_over;
  std::call_once(handlers_once, install_handlers);
}

TakeOver::~TakeOver() {
  if (wake_pipe[0] < 0) return;
  // A signal taken ends the process while the handler still only records:
  // a second one must not end it before the children are.
  finish_if_taken();
  --taking_over;
  // One that came just before the scope let go.
  finish_if_taken();
}

int taken() noexcept { return taken_signal.load(); }

void check() {
  if (int sig = taken()) throw Interrupted(sig);
}

void finish_if_taken() noexcept {
  // Without the watcher no signal is taken over.
  if (wake_pipe[0] < 0) return;
  // The handler records from before the signal is looked at, so that none
  // can come between the look and the handler's knowing that someone looks.
  int sig = 0;
  for (;;) {
    finishing.store(true);
    if ((sig = taken())) break;
    finishing.store(false);
    if (!taken()) return;
  }
  await_children_ended();
  end_children_for_good();
  remove_armed_and_exit(128 + sig);
}

Waker::Waker(std::function<void()> wake) : wake_(new std::function<void()>(std::move(wake))) {
  std::lock_guard<std::mutex> lk(wakers_mu);
  wakers.push_back(wake_);
}

Waker::~Waker() {
  {
    std::lock_guard<std::mutex> lk(wakers_mu);
    wakers.remove(wake_);
  }
  delete wake_;
}

// ---- children ----

pid_t start_child(const std::function<pid_t()>& spawn) {
  std::lock_guard<std::mutex> lk(children_mu);
  check();
  const pid_t pid = spawn();
  started.insert(pid);
  return pid;
}

void child_reaped(pid_t pid) {
  {
    std::lock_guard<std::mutex> lk(children_mu);
    started.erase(pid);
  }
  if (taken()) await_children_ended();
}

}  // namespace core::interrupt
