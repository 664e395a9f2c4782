#include "support/alloc_limit.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

thread_local long allocations_left = -1;
thread_local bool failed = false;

}  // namespace

namespace testsupport {

void limit_allocations(long allowed) {
  allocations_left = allowed;
  failed = false;
}

void lift_allocation_limit() { allocations_left = -1; }

bool allocation_failed() { return failed; }

std::string sweep_failing_allocations(const std::function<void()>& step, const std::function<int(bool failed)>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (long n = 0; n < 1000000; ++n) {
      limit_allocations(n);
      bool thrown = false;
      try {
        step();
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      lift_allocation_limit();
      if (failed != thrown) ::_exit(3);
      if (const int verdict = check(failed)) ::_exit(verdict);
      if (!failed) ::_exit(0);
    }
    ::_exit(2);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no child process";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case 0: return "";
    case 2: return "no run went through";
    case 3: return "a failed allocation was not std::bad_alloc";
    default: return "exit " + std::to_string(WEXITSTATUS(status));
  }
}

}  // namespace testsupport

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every allocation through `new` in a test binary that uses the limit
// passes here.
void* operator new(std::size_t n) {
  if (allocations_left == 0) {
    allocations_left = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// A caller that asks for memory without an exception has a way of its own
// to go on without it (a sort's temporary buffer): never failed here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
// Inlined into the JSON library's code, these look to the compiler like
// `new` paired with `free`: they are this binary's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
