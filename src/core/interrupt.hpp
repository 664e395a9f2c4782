#pragma once
// SIGINT, SIGTERM and SIGHUP, the signals that ask this program to stop.
//
// By default a signal ends the process at once: the partial files and the
// directories a run made that guards hold (RemoveOnSignal) are removed first, and the exit status says
// which signal it was (128 + its number: 130 for Ctrl-C). A SIGKILL cannot
// be caught; what it leaves carries the dead process's id in its name and
// is swept later.
//
// A run that has work on disk to take back (an install placing packages)
// takes the signals over instead (TakeOver). The handler then only records
// the signal; a watcher thread ends every child that core::process started,
// with whatever those children started in turn (the signal first, SIGKILL
// for what is left), and wakes the run's waits (Waker). The run notices the
// signal at its next safe point (check, or the Interrupted that
// core::process::run and the woken waits throw), takes its work back on its
// own thread as it would after a failure, and then ends with finish_if_taken().

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>

#include "util/error.hpp"

namespace core::interrupt {

class RemoveOnSignal {
 public:
  enum class What {
    File,
    // A directory the run made: removed with all it holds, nothing
    // followed (a link in it is removed itself). Files go before trees.
    Tree,
  };

  RemoveOnSignal() = default;
  // Arms at once; a path that cannot be held (too long, or every slot in
  // use) is simply not guarded.
  explicit RemoveOnSignal(const std::filesystem::path& path, What what = What::File);
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  // The slot goes with it: the path stays guarded throughout.
  RemoveOnSignal(RemoveOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

  void arm(const std::filesystem::path& path, What what = What::File);
  // The file has its final name (or is gone): nothing to remove any more.
  void disarm() noexcept;

 private:
  int slot_ = -1;
};

// Removes what the armed guards hold, as a signal does, and ends the process
// with `status`, asking for no memory and taking no lock: also for a process
// that cannot unwind to its guards (memory running out in a destructor).
[[noreturn]] void remove_armed_and_exit(int status) noexcept;

// While one lives, the signals wait on this thread and come once it ends:
// for a step that must not be cut between making something and arming the
// guard that removes it.
class HoldSignals {
 public:
  HoldSignals() noexcept;
  ~HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t before_;
};

// What a run throws where it notices a signal it took over. Nothing may
// treat it as a failure to tolerate: the run stops.
class Interrupted : public zido::Error {
 public:
  explicit Interrupted(int signal);
  int signal() const { return signal_; }

 private:
  int signal_;
};

// While one lives, the signals are taken over (see the top of this file).
// Should the scope end with a signal taken and not yet finished, the
// process ends there, as finish_if_taken() ends it: by then its work is taken back
// or recorded. Throws zido::Error when the watcher's thread cannot start
// (nothing is taken over then).
class TakeOver {
 public:
  TakeOver();
  ~TakeOver();
  TakeOver(const TakeOver&) = delete;
  TakeOver& operator=(const TakeOver&) = delete;
};

// While one lives (inside a TakeOver), a signal taken over means that the
// run takes back what it did, and it says so: at once, on standard error,
// "interrupted: " and `what` (the run may take a while), and on each further
// signal "still " and `what`. Standard output and the exit status are not
// touched. `what` must outlive the scope (a literal).
class TakingBack {
 public:
  explicit TakingBack(const char* what) noexcept;
  ~TakingBack();
  TakingBack(const TakingBack&) = delete;
  TakingBack& operator=(const TakingBack&) = delete;

  // The run is past the point of taking back (its records are being saved)
  // and goes on to its end; a signal from here on says nothing. Throws
  // Interrupted instead when a signal came first and the run has already
  // been said to be taking back: it then does.
  void commit();
};

// The signal taken over so far; 0 for none.
int taken() noexcept;
// Throws Interrupted once a signal has been taken over.
void check();
// Ends the process as the signal taken over would have: every child ended
// and reaped, the guarded partial files removed, exit status 128 + the
// signal. Does nothing when no signal was taken over.
void finish_if_taken() noexcept;

// Runs `wake` (on the watcher thread) when a signal is taken over, so that a
// wait on another thread's progress stops waiting. `wake` must not throw,
// and must not wait for anything that waits for it.
class Waker {
 public:
  explicit Waker(std::function<void()> wake);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

 private:
  std::function<void()>* wake_;
};

// For core::process: starts a child with `spawn` and keeps it among those
// a signal taken over ends; throws Interrupted instead once a signal has
// been taken over, so that no child starts after the watcher has looked.
pid_t start_child(const std::function<pid_t()>& spawn);
// The child has been reaped. With a signal taken over, returns once the
// watcher has ended every other child too, so that whoever goes on to take
// the run's work back finds nothing still writing into it.
void child_reaped(pid_t pid);

}  // namespace core::interrupt
