#pragma once
// The one error type that travels up to the start-up task. It carries a chain
// of context texts, outermost first; its display joins them with ": ".

#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zido {

// Whether the OS error `err` says the machine could not give what was asked
// of it: room on the disk or within a quota (ENOSPC, EDQUOT), a descriptor
// (EMFILE, ENFILE), a file within the size limit (EFBIG). What fails for it
// would fail the next package, file or request too.
bool machines_want(int err);

class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} { refresh(); }
  // Made from the OS error `err`, which it keeps through every context
  // added above it and every copy (a subclass made from it included).
  Error(std::string message, int err) : chain_{std::move(message)}, errno_(err), machine_(machines_want(err)) {
    refresh();
  }

  // Adds an outer context text above everything already in the chain.
  Error& context(std::string outer) {
    chain_.insert(chain_.begin(), std::move(outer));
    refresh();
    return *this;
  }

  // The outermost text alone.
  const std::string& outer() const { return chain_.front(); }
  // The innermost cause alone.
  const std::string& root_cause() const { return chain_.back(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": " (outermost first).
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  // The OS error it was made from; 0 when none.
  int os_errno() const { return errno_; }
  // The machine could not give what the work needed (machines_want, or what
  // whoever found the want marked so: a process, a pipe, a thread). No fault
  // of what was being worked on, so never passed by as a package's own
  // failure: it ends every run that meets it.
  bool machine() const { return machine_; }

 protected:
  void mark_machine() { machine_ = true; }

 private:
  void refresh() {
    display_.clear();
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) display_ += ": ";
      display_ += chain_[i];
    }
  }
  std::vector<std::string> chain_;
  std::string display_;
  int errno_ = 0;
  bool machine_ = false;
};

// The operating system's text for an errno value, in the form
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// An Error holding os_error_text(err), made from `err`, with `context` above
// it when not empty.
Error os_error(int err, const std::string& context = {});

// The Error a standard library exception stands for: its text, and the OS
// error of a std::system_error (a std::filesystem::filesystem_error too).
Error error_of(const std::exception& e);

// Runs f; a zido::Error (or any std::exception, turned into one by error_of)
// leaving it gets `ctx` added as its outer context. Memory running out is
// not dressed up: it travels on as it is, to end the process the way it
// always does.
template <typename F>
auto with_context(const std::string& ctx, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (Error& e) {
    e.context(ctx);
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw error_of(e).context(ctx);
  }
}

}  // namespace zido
