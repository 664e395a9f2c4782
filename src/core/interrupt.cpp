#include "core/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "core/fsutil.hpp"
#include "core/once.hpp"

namespace core::interrupt {

namespace {

// Fixed storage, so the handler reads nothing that could be freed under it.
constexpr int kSlots = 32;
constexpr std::size_t kPathMax = 4096;

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
  bool tree = false;
  char path[kPathMax]{};  // zero, so the slots need no start-up code (or pages) at all
};

Slot slots[kSlots];
Once handlers_once;

std::atomic<int> taking_over{0};  // live TakeOver scopes
std::atomic<int> taken_signal{0};
// Set while finish_if_taken ends the children: a signal then only adds to
// the one taken, as under a TakeOver.
std::atomic<bool> finishing{false};
// Taken by whoever removes the armed paths and ends the process; a second
// handler (on another thread) waits for the first to end it.
std::atomic<bool> ending{false};
int wake_pipe[2] = {-1, -1};  // the handler's byte for the watcher, one a signal

// What a signal means for the run (TakingBack): nothing to say, taking back
// (not yet said), said, or past the point of taking back.
enum UndoState : int { kNone, kUndoable, kSaid, kCommitted };
std::atomic<int> undo_state{kNone};
std::atomic<const char*> undo_what{nullptr};

// ---- removing a tree inside the handler ----
// Only calls that are safe in a signal handler: no allocation, no lock, no
// stdio (core::fsutil::remove_tree_without_memory, reading directories into
// one static buffer, which only the one caller of remove_armed_and_exit
// uses).

using fsutil::Dirent64;

alignas(8) char dents[16384];

void remove_tree_now(const char* path) { fsutil::remove_tree_without_memory(path, dents, sizeof dents); }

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
    taken_signal.compare_exchange_strong(none, sig);
    // One byte a signal: the first wakes the watcher, a further one has it
    // say that the run is still taking back.
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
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
// process as it is their subreaper. Read without asking for memory (on the
// stack, with the system's calls), so that the watcher and the end of a
// taken-over run go on when memory has run out. Calls `each(pid, done)`,
// `done` for a zombie waiting to be reaped; gives how many were seen.
template <typename Each>
int for_each_child(Each each) {
  int seen = 0;
  const pid_t self = ::getpid();
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return seen;
  alignas(8) char buf[8192];
  long n = 0;
  while ((n = ::syscall(SYS_getdents64, proc, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      const Dirent64* d = reinterpret_cast<const Dirent64*>(buf + at);
      if (d->reclen == 0) break;
      at += d->reclen;
      char* end = nullptr;
      const long pid = std::strtol(d->name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char stat_path[64];
      std::snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
      const int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      const ssize_t got = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      if (got <= 0) continue;
      text[got] = '\0';
      // "pid (name) state ppid ...": the name may hold anything, ")" too.
      const char* close = std::strrchr(text, ')');
      if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') continue;
      const char state = close[2];
      if (std::strtol(close + 4, nullptr, 10) != self) continue;
      ++seen;
      each(static_cast<pid_t>(pid), state == 'Z' || state == 'X');
    }
  }
  ::close(proc);
  return seen;
}

// How many children still run.
int live_children() {
  int live = 0;
  for_each_child([&](pid_t, bool done) { live += done ? 0 : 1; });
  return live;
}

// Reaps the ended children that core::process is not waiting for: only
// these, by pid, as a wait for any child could take one it waits for.
void reap_strays() {
  for_each_child([](pid_t pid, bool done) {
    if (!done) return;
    {
      std::lock_guard<std::mutex> lk(children_mu);
      if (started.count(pid)) return;
    }
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  });
}

void signal_live(int sig) {
  for_each_child([&](pid_t pid, bool done) {
    if (!done) ::kill(pid, sig);
  });
}

// The children sent the signal once, so that each is sent it only once (a
// script may be ending its own children on it) while those that come to
// this process later (a script's children, once the script has ended) are
// sent it as they come, rather than waited for until the SIGKILL. Fixed
// storage, as the watcher asks for no memory; past it, a newcomer waits
// for the SIGKILL.
struct Signalled {
  static constexpr int kMost = 1024;
  pid_t pids[kMost];
  int count = 0;

  bool has(pid_t pid) const {
    for (int i = 0; i < count; ++i)
      if (pids[i] == pid) return true;
    return false;
  }
  // Sends `sig` to every live child not sent it yet.
  void send_new(int sig) {
    for_each_child([&](pid_t pid, bool done) {
      if (done || has(pid) || count == kMost) return;
      pids[count++] = pid;
      ::kill(pid, sig);
    });
  }
};

void pause_answering(std::chrono::milliseconds pause) noexcept;

// Until no child runs, or `budget` has passed: gives whether none does.
// With `signalled`, a child that came meanwhile is sent the signal too.
bool wait_for_children(std::chrono::milliseconds budget, Signalled* signalled = nullptr, int sig = 0) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    reap_strays();
    if (signalled) signalled->send_new(sig);
    if (live_children() == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_answering(std::chrono::milliseconds(10));
  }
}

// The signal first, as it came, so that a child may end its own (sudo
// passes it on to the script it runs), and so may what a child leaves
// behind as it ends; then SIGKILL for whatever is left, and for what those
// leave behind.
void end_children(int sig) {
  static Signalled signalled;  // the watcher's alone, and large for its stack
  signalled.send_new(sig);
  if (wait_for_children(std::chrono::milliseconds(1000), &signalled, sig)) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < until) {
    if (live_children() == 0) break;
    signal_live(SIGKILL);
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
    if (std::chrono::steady_clock::now() >= until) return;
    const int seen = for_each_child([](pid_t pid, bool done) {
      int status = 0;
      if (done) ::waitpid(pid, &status, WNOHANG);
      else ::kill(pid, SIGKILL);
    });
    if (seen == 0) return;
    pause_answering(std::chrono::milliseconds(5));
  }
}

// Writes a line to standard error from a thread that is no handler, without
// asking for memory; a reader that went away (a closed pipe) is no reason
// to end the process in the middle of taking a run back: the SIGPIPE the
// write raises is held on this thread and taken back from it.
void say(const char* first, const char* what) noexcept {
  char line[512];
  const int len = std::snprintf(line, sizeof line, "%s%s\n", first, what);
  if (len <= 0) return;
  sigset_t pipe_only, before, pending;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  ::sigpending(&pending);
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1);
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(STDERR_FILENO, line + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (!was_pending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Says that the run is taking back what it did, once, when it is.
void say_taking_back() noexcept {
  int undoable = kUndoable;
  if (undo_state.compare_exchange_strong(undoable, kSaid)) say("interrupted: ", undo_what.load());
}

// Answers one further signal: the run is still taking back.
void answer_further_signal() noexcept {
  if (undo_state.load() == kSaid) say("still ", undo_what.load());
}

// Waits `pause`, answering each further signal that comes meanwhile, so
// that one is answered at once also while the children are being ended.
void pause_answering(std::chrono::milliseconds pause) noexcept {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd wake{wake_pipe[0], POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(left.count())) <= 0 || !(wake.revents & POLLIN)) continue;
    char byte = 0;
    if (::read(wake_pipe[0], &byte, 1) == 1) answer_further_signal();
  }
}

// Reads the handler's next byte.
void await_signal() {
  char byte = 0;
  while (::read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void watch() {
  await_signal();
  const int sig = taken_signal.load();
  // Said before anything else, as ending the children and what the run
  // then takes back may take a while.
  say_taking_back();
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
  // A further signal changes nothing but is answered: the run is still
  // taking back what it did.
  for (;;) {
    await_signal();
    answer_further_signal();
  }
}

void await_children_ended() {
  std::unique_lock<std::mutex> lk(ended_mu);
  ended_cv.wait_for(lk, std::chrono::seconds(10), [] { return children_ended; });
}

std::mutex watcher_mu;
bool watcher_started = false;

// Once per process. A thread that cannot start is an error, and the next
// TakeOver tries again; a pipe that cannot be made leaves the signals as
// they are outside a run.
void start_watcher() {
  std::lock_guard<std::mutex> lk(watcher_mu);
  if (watcher_started) return;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watcher_started = true;
    return;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  wake_pipe[0] = fds[0];
  wake_pipe[1] = fds[1];
  try {
    std::thread(watch).detach();
  } catch (...) {
    wake_pipe[0] = wake_pipe[1] = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    try {
      throw;
    } catch (const std::system_error& e) {
      throw zido::os_error(e.code().value(), "starting a thread to watch for signals");
    }
  }
  watcher_started = true;
  // What a child leaves running when it ends comes to this process, to be
  // ended with the rest.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

}  // namespace

// ---- RemoveOnSignal ----

RemoveOnSignal::RemoveOnSignal(const std::filesystem::path& path, What what) { arm(path, what); }

RemoveOnSignal::~RemoveOnSignal() { disarm(); }

void RemoveOnSignal::arm(const std::filesystem::path& path, What what) {
  disarm();
  const std::string& text = path.native();
  if (text.empty() || text.size() >= kPathMax) return;
  handlers_once.run(install_handlers);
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
  start_watcher();
  // Without the watcher the signals cannot be taken over; they end the
  // process at once, as outside a run.
  if (wake_pipe[0] < 0) return;
  ++taking_over;
  handlers_once.run(install_handlers);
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

TakingBack::TakingBack(const char* what) noexcept {
  undo_what.store(what);
  undo_state.store(kUndoable);
  // A signal taken before the scope began is said now.
  if (taken()) say_taking_back();
}

TakingBack::~TakingBack() { undo_state.store(kNone); }

void TakingBack::commit() {
  int undoable = kUndoable;
  if (undo_state.compare_exchange_strong(undoable, kCommitted)) return;
  if (undoable == kSaid) throw Interrupted(taken());
}

int taken() noexcept { return taken_signal.load(); }

void check() {
  if (int sig = taken()) {
    // The run may start taking itself back before the watcher thread has
    // run at all (a busy machine): whichever sees the signal first says so.
    say_taking_back();
    throw Interrupted(sig);
  }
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
  // The child's entry is made before the child, under a key no process has:
  // filing it under the child's id then asks for no memory, so that no
  // child runs that the run would not end and reap.
  const auto slot = started.insert(-1).first;
  pid_t pid = 0;
  try {
    pid = spawn();
  } catch (...) {
    started.erase(slot);
    throw;
  }
  auto entry = started.extract(slot);
  entry.value() = pid;
  started.insert(std::move(entry));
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
