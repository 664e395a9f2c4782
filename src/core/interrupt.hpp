#pragma once
// Partial files of a transfer that a signal must not leave behind. While a
// guard is armed, SIGINT, SIGTERM or SIGHUP removes its file (or, for a
// tree, the directory with everything in it) before the process ends, and
// the exit status says which signal ended it (128 + the signal's number: 130
// for Ctrl-C). A SIGKILL cannot be caught; what it leaves carries the dead
// process's id in its name and is swept later.

#include <filesystem>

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

  void arm(const std::filesystem::path& path, What what = What::File);
  // The file has its final name (or is gone): nothing to remove any more.
  void disarm() noexcept;

 private:
  int slot_ = -1;
};

}  // namespace core::interrupt
