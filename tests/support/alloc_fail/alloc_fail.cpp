// Preloaded into a program (LD_PRELOAD) to make one of its allocations fail:
// the N-th call of malloc, calloc, realloc or an aligned form, counted from
// the start of the process over every thread, returns null as when memory
// runs out; every other call is served by the C library as usual.
//
//   VARU_FAIL_ALLOC_AT     N, the call that fails (none when unset or 0)
//   VARU_FAIL_ALLOC_ON     "1": every call from the N-th on fails too, as
//                          when memory is gone for good
//   VARU_FAIL_ALLOC_IN     a function a library exports (EVP_MD_fetch):
//                          only the calls made inside it are counted, so that
//                          N names the same call whatever else the process
//                          and its threads allocate (the count below is
//                          then of those calls alone)
//   VARU_FAIL_ALLOC_MARK   a file made when that call comes, so that a run
//                          that never got so far can be told apart
//   VARU_FAIL_ALLOC_COUNT  a file that receives the number of calls made,
//                          written as the process ends (_exit included)
//   VARU_FAIL_ALLOC_TRACE  a file that receives the call stack of the call
//                          that fails (addresses; addr2line names them)
//   VARU_FAIL_RENAME_TO    a file name: a rename() onto a path whose last
//                          name it is fails with EIO, as on a failing disk
//
// The settings and LD_PRELOAD are taken out of the environment at start-up,
// so the programs the process starts (tar, bash, scripts) allocate as usual.
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<unsigned long> calls{0};
unsigned long fail_at = 0;
bool fail_on = false;
char rename_to[256];
char within[256];
std::uintptr_t within_start = 0, within_end = 0;  // its code
char mark_path[4096];
char count_path[4096];
char trace_path[4096];
thread_local bool tracing = false;
// The next definitions of what this library also defines, found at start-up.
int (*next_rename)(const char*, const char*) = nullptr;
void (*next_exit)(int) = nullptr;

void keep_path(const char* name, char (&into)[4096]) {
  const char* v = ::getenv(name);
  if (v && std::strlen(v) < sizeof into) std::strcpy(into, v);
}

__attribute__((constructor)) void read_settings() {
  tracing = true;  // dlsym may allocate
  next_rename = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  next_exit = reinterpret_cast<void (*)(int)>(::dlsym(RTLD_NEXT, "_exit"));
  tracing = false;
  if (const char* v = ::getenv("VARU_FAIL_ALLOC_AT")) fail_at = std::strtoul(v, nullptr, 10);
  if (const char* v = ::getenv("VARU_FAIL_ALLOC_ON")) fail_on = std::strcmp(v, "1") == 0;
  if (const char* v = ::getenv("VARU_FAIL_RENAME_TO"); v && std::strlen(v) < sizeof rename_to)
    std::strcpy(rename_to, v);
  if (const char* v = ::getenv("VARU_FAIL_ALLOC_IN"); v && std::strlen(v) < sizeof within) {
    std::strcpy(within, v);
    // Every library the program needs is loaded by now, if not yet set up.
    tracing = true;
    Dl_info info;
    ElfW(Sym)* symbol = nullptr;
    if (void* code = ::dlsym(RTLD_DEFAULT, within);
        code && ::dladdr1(code, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) && symbol) {
      within_start = reinterpret_cast<std::uintptr_t>(code);
      within_end = within_start + symbol->st_size;
    }
    tracing = false;
    calls = 0;  // those made before the settings were read were not inside it
  }
  keep_path("VARU_FAIL_ALLOC_MARK", mark_path);
  keep_path("VARU_FAIL_ALLOC_COUNT", count_path);
  keep_path("VARU_FAIL_ALLOC_TRACE", trace_path);
  for (const char* name :
       {"LD_PRELOAD", "VARU_FAIL_ALLOC_AT", "VARU_FAIL_ALLOC_ON", "VARU_FAIL_ALLOC_IN", "VARU_FAIL_ALLOC_MARK",
        "VARU_FAIL_ALLOC_COUNT", "VARU_FAIL_ALLOC_TRACE", "VARU_FAIL_RENAME_TO"})
    ::unsetenv(name);
}

// Whether the call comes from inside the function named `within`: one of
// the return addresses on the stack lies within its code.
bool inside_within() {
  tracing = true;  // unwinding the first time loads the unwinder, which allocates
  void* frames[32];
  const int depth = ::backtrace(frames, 32);
  tracing = false;
  for (int i = 0; i < depth; ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (at > within_start && at <= within_end) return true;
  }
  return false;
}

// Whether this call is the one that fails.
bool fails() {
  if (tracing) return false;  // the trace's own allocations
  if (within[0] && ((fail_at != 0 && calls.load(std::memory_order_relaxed) >= fail_at) || !inside_within()))
    return false;
  const unsigned long n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (fail_at == 0 || n < fail_at || (n > fail_at && !fail_on)) return false;
  // The first to fail, whichever thread it is on, leaves the mark (with the
  // calls after it failing too, the N-th may come after them).
  static std::atomic<bool> marked{false};
  if (marked.exchange(true)) {
    errno = ENOMEM;
    return true;
  }
  if (mark_path[0]) {
    const int fd = ::open(mark_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  if (trace_path[0]) {
    tracing = true;
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    const int fd = ::open(trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::backtrace_symbols_fd(frames, depth, fd);
      ::close(fd);
    }
    tracing = false;
  }
  errno = ENOMEM;
  return true;
}

void write_count() {
  if (!count_path[0]) return;
  const int fd = ::open(count_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int at = sizeof text;
  unsigned long n = calls.load();
  text[--at] = '\n';
  do text[--at] = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  [[maybe_unused]] ssize_t w = ::write(fd, text + at, sizeof text - at);
  ::close(fd);
}

__attribute__((destructor)) void count_at_exit() { write_count(); }

}  // namespace

extern "C" {

void* malloc(size_t n) { return fails() ? nullptr : __libc_malloc(n); }
void* calloc(size_t n, size_t size) { return fails() ? nullptr : __libc_calloc(n, size); }
void* realloc(void* p, size_t n) { return fails() ? nullptr : __libc_realloc(p, n); }
void* reallocarray(void* p, size_t n, size_t size) {
  if (size != 0 && n > static_cast<size_t>(-1) / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, n * size);
}
void* memalign(size_t align, size_t n) { return fails() ? nullptr : __libc_memalign(align, n); }
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
void* valloc(size_t n) { return memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), n); }
void* pvalloc(size_t n) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return memalign(page, (n + page - 1) / page * page);
}
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

// What is not failed here goes on to the next definition (the C library's,
// or the I/O-failing shim's when both are preloaded).
int rename(const char* from, const char* to) noexcept {
  if (rename_to[0]) {
    const char* slash = std::strrchr(to, '/');
    if (std::strcmp(slash ? slash + 1 : to, rename_to) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return next_rename ? next_rename(from, to)
                     : static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

// The program ends through _exit, which runs no destructor.
void _exit(int status) {
  write_count();
  if (next_exit) next_exit(status);
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // extern "C"
