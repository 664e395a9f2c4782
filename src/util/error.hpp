#pragma once
// The one error type that travels up to the start-up task. It carries a chain
// of context texts, outermost first; its display joins them with ": ".

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace zido {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} { refresh(); }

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
};

// The operating system's text for an errno value, in the form
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// An Error holding os_error_text(err), with `context` above it when not empty.
Error os_error(int err, const std::string& context = {});

// Runs f; a zido::Error (or any std::exception, turned into one) leaving it
// gets `ctx` added as its outer context. Memory running out is not dressed
// up: it travels on as it is, to end the process the way it always does.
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
    throw Error(e.what()).context(ctx);
  }
}

}  // namespace zido
