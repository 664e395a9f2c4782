// Preloaded into a program (LD_PRELOAD) to make its file system calls fail
// as on a failing disk, a full one, or a folder turned read-only, or to kill
// it at one of them. Calls are counted by kind from the start of the
// process, over every thread:
//
//   write   write, pwrite, writev, pwritev, ftruncate, fallocate,
//           posix_fallocate, sendfile, copy_file_range: to a regular file
//           only. A write to a pipe, a socket, a terminal or /dev/null is
//           not the disk's: the standard streams, the network and the
//           program's own wake-up pipes go on as usual (their failures are
//           other roads, tested where they are made).
//   rename  rename, renameat, renameat2
//   sync    fsync, fdatasync, syncfs
//   mkdir   mkdir, mkdirat, mkdtemp
//   create  open, openat, creat (and their 64 and _2 forms) with O_CREAT or
//           O_TMPFILE, mkstemp, mkostemp and their s and 64 forms, link,
//           linkat, symlink, symlinkat: whatever makes a name
//   unlink  unlink, unlinkat, rmdir, remove
//   chmod   chmod, fchmod, fchmodat
//   close   close of a regular file open for writing: what a failing disk
//           reports as its write-back fails (a descriptor only read from has
//           nothing to write back). The descriptor is released whatever
//           close reports, as Linux does.
//   any     all of the above together
//
// The settings:
//
//   VARU_FAIL_IO_KIND    the kind counted for N (one of the above)
//   VARU_FAIL_IO_AT      N: the N-th call of that kind fails (none when unset
//                        or 0)
//   VARU_FAIL_IO_ON      "1": every call of that kind from the N-th on fails
//                        too, as a dying disk keeps failing
//   VARU_FAIL_IO_ERRNO   what the failing call sets errno to: EIO (the
//                        default), ENOSPC, EDQUOT, EROFS or EACCES, by name
//                        or number. The call does nothing.
//   VARU_FAIL_IO_KILL    "before" or "after": instead of failing, the
//                        process is killed with SIGKILL at the N-th call,
//                        before it is made or once it is made. A process
//                        that leads its process group takes the group with
//                        it (its scripts and `tar`), as a kill of the group
//                        does; any other dies alone.
//   VARU_FAIL_IO_READONLY  one folder, or several separated by ":": from
//                        the N-th call of the kind on (`any` when no kind is
//                        given; N = 1 when no N is), every call that would
//                        change something under it fails with ERRNO (EROFS
//                        or EACCES), as after `chmod -R a-w` or a remount:
//                        making, opening for writing, renaming (either
//                        name), removing, changing the mode of a name under
//                        it, and with EROFS also writing to or changing the
//                        mode of a file under it opened before. Paths are
//                        taken as written, made absolute from the working
//                        directory or the directory descriptor; the folder
//                        is matched as given and as its real path. The
//                        folder itself never changes: the next run, started
//                        without the setting, finds it writable again.
//   VARU_FAIL_IO_MARK    a file made at the first call made to fail (or the
//                        kill), holding what that call was:
//                        "<kind> <function> <path>[ -> <path>]"
//   VARU_FAIL_IO_TRACE   a file that receives the call stack of that call
//                        (addresses; addr2line names them)
//   VARU_FAIL_IO_COUNT   a file that receives the number of calls of each
//                        kind made, one "<kind> <n>" a line, written as the
//                        process ends (_exit included): how far a sweep goes
//
// Writes and opens made through stdio (fopen, fwrite) are the C library's
// own calls and are not seen: the installer writes its files with the calls
// above.
//
// The settings and LD_PRELOAD are taken out of the environment at start-up,
// so the programs the process starts (tar, bash, scripts) run as usual.
// What a call does not fail is handed to the next definition of the
// function (the C library's, or another preloaded library's: this one and
// the allocation-failing shim can be preloaded together). The library's
// own files (mark, trace, count) are written with system calls of its own,
// never counted.
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

enum Kind { kWrite, kRename, kSync, kMkdir, kCreate, kUnlink, kChmod, kClose, kAny, kKinds };
const char* kind_name(Kind k) {
  static constexpr const char* names[kKinds] = {"write",  "rename", "sync",  "mkdir", "create",
                                                "unlink", "chmod",  "close", "any"};
  return names[k];
}

std::atomic<unsigned long> counts[kKinds];
Kind fail_kind = kAny;
bool kind_given = false;
unsigned long fail_at = 0;
bool fail_on = false;
int fail_errno = EIO;
enum class Kill { None, Before, After } kill_mode = Kill::None;
constexpr int kMaxFolders = 8;
char folders[kMaxFolders][PATH_MAX];  // as given, then each one's real path
int folder_count = 0;
char mark_path[PATH_MAX];
char trace_path[PATH_MAX];
char count_path[PATH_MAX];
std::atomic<bool> faulted{false};
std::atomic<bool> read_only_now{false};  // the read-only moment has come
// Set while the library itself calls through (the trace's loading of the
// unwinder opens files): those calls are not the program's.
__attribute__((tls_model("initial-exec"))) thread_local bool own_call = false;

// The library's own file writes: system calls, never the hooks below.
int raw_create(const char* path) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}
void raw_write(int fd, const char* text, std::size_t n) {
  while (n > 0) {
    const long w = ::syscall(SYS_write, fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}
void raw_close(int fd) { ::syscall(SYS_close, fd); }
void raw_text(int fd, const char* text) { raw_write(fd, text, std::strlen(text)); }
void raw_number(int fd, unsigned long n) {
  char text[32];
  int at = sizeof text;
  do text[--at] = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  raw_write(fd, text + at, sizeof text - at);
}

void keep_path(const char* name, char (&into)[PATH_MAX]) {
  const char* v = ::getenv(name);
  if (v && std::strlen(v) < sizeof into) std::strcpy(into, v);
}

int errno_named(const char* v) {
  struct Named {
    const char* name;
    int value;
  };
  static constexpr Named known[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
                                    {"EROFS", EROFS},   {"EACCES", EACCES}, {"EPERM", EPERM},
                                    {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EFBIG", EFBIG}};
  for (const Named& k : known)
    if (std::strcmp(v, k.name) == 0) return k.value;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : EIO;
}

void add_folder(const char* begin, std::size_t n) {
  if (n == 0 || n >= PATH_MAX || folder_count + 2 > kMaxFolders) return;
  while (n > 1 && begin[n - 1] == '/') --n;
  std::memcpy(folders[folder_count], begin, n);
  folders[folder_count][n] = '\0';
  char real[PATH_MAX];
  const bool has_real = ::realpath(folders[folder_count], real) != nullptr;
  ++folder_count;
  if (has_real && std::strcmp(real, folders[folder_count - 1]) != 0) std::strcpy(folders[folder_count++], real);
}

void (*next_exit)(int) = nullptr;  // found at start-up, not as the process ends

__attribute__((constructor)) void read_settings() {
  next_exit = reinterpret_cast<void (*)(int)>(::dlsym(RTLD_NEXT, "_exit"));
  if (const char* v = ::getenv("VARU_FAIL_IO_KIND")) {
    for (int k = 0; k < kKinds; ++k)
      if (std::strcmp(v, kind_name(static_cast<Kind>(k))) == 0) {
        fail_kind = static_cast<Kind>(k);
        kind_given = true;
      }
  }
  if (const char* v = ::getenv("VARU_FAIL_IO_AT")) fail_at = std::strtoul(v, nullptr, 10);
  if (const char* v = ::getenv("VARU_FAIL_IO_ON")) fail_on = std::strcmp(v, "1") == 0;
  if (const char* v = ::getenv("VARU_FAIL_IO_ERRNO")) fail_errno = errno_named(v);
  if (const char* v = ::getenv("VARU_FAIL_IO_KILL"))
    kill_mode = std::strcmp(v, "after") == 0 ? Kill::After : std::strcmp(v, "before") == 0 ? Kill::Before : Kill::None;
  if (const char* v = ::getenv("VARU_FAIL_IO_READONLY")) {
    for (const char* at = v; *at;) {
      const char* end = std::strchr(at, ':');
      const std::size_t n = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
      add_folder(at, n);
      at += n + (end ? 1 : 0);
    }
    if (folder_count > 0 && fail_at == 0) fail_at = 1;
    if (folder_count > 0) fail_on = true;
  }
  keep_path("VARU_FAIL_IO_MARK", mark_path);
  keep_path("VARU_FAIL_IO_TRACE", trace_path);
  keep_path("VARU_FAIL_IO_COUNT", count_path);
  for (const char* name : {"LD_PRELOAD", "VARU_FAIL_IO_KIND", "VARU_FAIL_IO_AT", "VARU_FAIL_IO_ON",
                           "VARU_FAIL_IO_ERRNO", "VARU_FAIL_IO_KILL", "VARU_FAIL_IO_READONLY", "VARU_FAIL_IO_MARK",
                           "VARU_FAIL_IO_TRACE", "VARU_FAIL_IO_COUNT"})
    ::unsetenv(name);
}

// The next definition of a function: the C library's, or another preloaded
// library's.
template <typename F>
F next(F& cached, const char* name) {
  F f = __atomic_load_n(&cached, __ATOMIC_RELAXED);
  if (!f) {
    f = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
    __atomic_store_n(&cached, f, __ATOMIC_RELAXED);
  }
  return f;
}
#define NEXT(name) next(next_##name, #name)

bool regular_fd(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
bool file_or_dir_fd(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The absolute form of `path` as the call sees it (relative to `dirfd`), in
// `out`; false when it cannot be made.
bool absolute(int dirfd, const char* path, char (&out)[PATH_MAX]) {
  if (!path) return false;
  if (path[0] == '/') {
    if (std::strlen(path) >= PATH_MAX) return false;
    std::strcpy(out, path);
    return true;
  }
  std::size_t n = 0;
  if (dirfd == AT_FDCWD) {
    if (!::getcwd(out, PATH_MAX)) return false;
    n = std::strlen(out);
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t got = ::readlink(link, out, PATH_MAX - 1);
    if (got <= 0) return false;
    n = static_cast<std::size_t>(got);
  }
  if (n + 1 + std::strlen(path) >= PATH_MAX) return false;
  out[n] = '/';
  std::strcpy(out + n + 1, path);
  return true;
}

bool under_a_folder(const char* abs) {
  for (int i = 0; i < folder_count; ++i) {
    const std::size_t n = std::strlen(folders[i]);
    if (std::strncmp(abs, folders[i], n) == 0 && (abs[n] == '\0' || abs[n] == '/' || n == 1)) return true;
  }
  return false;
}

bool path_under(int dirfd, const char* path) {
  char abs[PATH_MAX];
  return absolute(dirfd, path, abs) && under_a_folder(abs);
}

bool fd_under(int fd) {
  char link[64], abs[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = ::readlink(link, abs, sizeof abs - 1);
  if (got <= 0) return false;
  abs[got] = '\0';
  return under_a_folder(abs);
}

// One call: its kind, the function's name, the paths it names (or the
// descriptor it writes to).
struct Call {
  Kind kind;
  const char* function;
  int dirfd = AT_FDCWD;
  const char* path = nullptr;
  int dirfd2 = AT_FDCWD;
  const char* path2 = nullptr;
  int fd = -1;
  bool changes_a_name = true;  // false for a write or a mode change through a descriptor
};

void describe(int out, const Call& c) {
  raw_text(out, kind_name(c.kind));
  raw_text(out, " ");
  raw_text(out, c.function);
  char abs[PATH_MAX];
  if (c.path) {
    raw_text(out, " ");
    raw_text(out, absolute(c.dirfd, c.path, abs) ? abs : c.path);
  } else if (c.fd >= 0) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", c.fd);
    const ssize_t got = ::readlink(link, abs, sizeof abs - 1);
    raw_text(out, " ");
    if (got > 0) raw_write(out, abs, static_cast<std::size_t>(got));
  }
  if (c.path2) {
    raw_text(out, " -> ");
    raw_text(out, absolute(c.dirfd2, c.path2, abs) ? abs : c.path2);
  }
  raw_text(out, "\n");
}

// The first call made to fail leaves its mark and its stack.
void note_first(const Call& c) {
  if (faulted.exchange(true)) return;
  own_call = true;
  if (mark_path[0]) {
    const int fd = raw_create(mark_path);
    if (fd >= 0) {
      describe(fd, c);
      raw_close(fd);
    }
  }
  if (trace_path[0]) {
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    const int fd = raw_create(trace_path);
    if (fd >= 0) {
      ::backtrace_symbols_fd(frames, depth, fd);
      raw_close(fd);
    }
  }
  own_call = false;
}

[[noreturn]] void die() {
  // A leader of its group takes the group along, as a kill of the group
  // does; a process in its caller's group (a test's child) dies alone.
  ::kill(::getpgrp() == ::getpid() ? 0 : ::getpid(), SIGKILL);
  for (;;) ::pause();
}

enum class Verdict { Go, Fail, KillAfter };

// What becomes of this call: it goes through, fails (errno set), or goes
// through and then the process is killed. A kill before the call happens
// here.
Verdict judge(const Call& c) {
  if (own_call) return Verdict::Go;
  const unsigned long n = counts[c.kind].fetch_add(1, std::memory_order_relaxed) + 1;
  const unsigned long any = counts[kAny].fetch_add(1, std::memory_order_relaxed) + 1;
  if (fail_at == 0) return Verdict::Go;
  const unsigned long at = fail_kind == kAny ? any : c.kind == fail_kind ? n : 0;
  if (folder_count > 0) {
    // Counting toward the read-only moment: once it has come, every call
    // under the folders fails, whatever its kind.
    if (at >= fail_at) read_only_now = true;
    if (!read_only_now) return Verdict::Go;
    // A file opened before stays writable under a folder that lost its
    // write bits, not on a file system remounted read-only; a sync or a
    // close changes nothing.
    bool hit;
    if (c.changes_a_name)
      hit = path_under(c.dirfd, c.path) || (c.path2 && path_under(c.dirfd2, c.path2));
    else
      hit = fail_errno == EROFS && (c.kind == kWrite || c.kind == kChmod) && fd_under(c.fd);
    if (!hit) return Verdict::Go;
    note_first(c);
    errno = fail_errno;
    return Verdict::Fail;
  }
  if (at == 0 || at < fail_at || (at > fail_at && (!fail_on || kill_mode != Kill::None))) return Verdict::Go;
  if (kill_mode != Kill::None) {
    note_first(c);
    if (kill_mode == Kill::Before) die();
    return Verdict::KillAfter;
  }
  note_first(c);
  errno = fail_errno;
  return Verdict::Fail;
}

// The verdict on a call that names a descriptor, not a path.
Verdict judge_fd(Kind kind, const char* function, int fd) {
  Call c{kind, function};
  c.fd = fd;
  c.changes_a_name = false;
  return judge(c);
}

// Makes a call that judge() let through, then kills when asked to.
template <typename R, typename F>
R through(Verdict v, R failed, F&& call) {
  if (v == Verdict::Fail) return failed;
  const R r = call();
  if (v == Verdict::KillAfter) die();
  return r;
}

bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }
bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0 || creates(flags); }

// An open: counted as a create when it may make a name; under a read-only
// folder, any open for writing fails.
template <typename F>
int opening(const char* function, int dirfd, const char* path, int flags, F&& call) {
  if (creates(flags)) return through(judge({kCreate, function, dirfd, path}), -1, call);
  if (folder_count > 0 && writable(flags) && !own_call && read_only_now && path_under(dirfd, path)) {
    errno = fail_errno;
    return -1;
  }
  return call();
}

void write_counts() {
  if (!count_path[0]) return;
  const int fd = raw_create(count_path);
  if (fd < 0) return;
  for (int k = 0; k < kKinds; ++k) {
    raw_text(fd, kind_name(static_cast<Kind>(k)));
    raw_text(fd, " ");
    raw_number(fd, counts[k].load());
    raw_text(fd, "\n");
  }
  raw_close(fd);
}

__attribute__((destructor)) void count_at_exit() { write_counts(); }

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenAt2Fn = int (*)(int, const char*, int);
using CreatFn = int (*)(const char*, mode_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using PwritevFn = ssize_t (*)(int, const struct iovec*, int, off_t);
using Pwritev2Fn = ssize_t (*)(int, const struct iovec*, int, off_t, int);
using TruncFn = int (*)(int, off_t);
using FallocFn = int (*)(int, int, off_t, off_t);
using PosixFallocFn = int (*)(int, off_t, off_t);
using SendfileFn = ssize_t (*)(int, int, off_t*, size_t);
using CopyRangeFn = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned);
using RenameFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);
using FdFn = int (*)(int);
using MkdirFn = int (*)(const char*, mode_t);
using MkdirAtFn = int (*)(int, const char*, mode_t);
using MkdtempFn = char* (*)(char*);
using MkstempFn = int (*)(char*);
using MkstempsFn = int (*)(char*, int);
using MkostempFn = int (*)(char*, int);
using MkostempsFn = int (*)(char*, int, int);
using LinkFn = int (*)(const char*, const char*);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);
using SymlinkAtFn = int (*)(const char*, int, const char*);
using PathFn = int (*)(const char*);
using UnlinkAtFn = int (*)(int, const char*, int);
using ChmodFn = int (*)(const char*, mode_t);
using FchmodFn = int (*)(int, mode_t);
using FchmodAtFn = int (*)(int, const char*, mode_t, int);

OpenFn next_open, next_open64;
OpenAtFn next_openat, next_openat64;
Open2Fn next___open_2, next___open64_2;
OpenAt2Fn next___openat_2, next___openat64_2;
CreatFn next_creat, next_creat64;
WriteFn next_write;
PwriteFn next_pwrite, next_pwrite64;
WritevFn next_writev;
PwritevFn next_pwritev, next_pwritev64;
Pwritev2Fn next_pwritev2, next_pwritev64v2;
TruncFn next_ftruncate, next_ftruncate64;
FallocFn next_fallocate, next_fallocate64;
PosixFallocFn next_posix_fallocate, next_posix_fallocate64;
SendfileFn next_sendfile, next_sendfile64;
CopyRangeFn next_copy_file_range;
RenameFn next_rename;
RenameAtFn next_renameat;
RenameAt2Fn next_renameat2;
FdFn next_fsync, next_fdatasync, next_syncfs, next_close;
MkdirFn next_mkdir;
MkdirAtFn next_mkdirat;
MkdtempFn next_mkdtemp;
MkstempFn next_mkstemp, next_mkstemp64;
MkstempsFn next_mkstemps, next_mkstemps64;
MkostempFn next_mkostemp, next_mkostemp64;
MkostempsFn next_mkostemps, next_mkostemps64;
LinkFn next_link, next_symlink;
LinkAtFn next_linkat;
SymlinkAtFn next_symlinkat;
PathFn next_unlink, next_rmdir, next_remove;
UnlinkAtFn next_unlinkat;
ChmodFn next_chmod;
FchmodFn next_fchmod;
FchmodAtFn next_fchmodat;

mode_t mode_arg(int flags, va_list& args) { return creates(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0; }

// A write through a descriptor: counted when it goes to a regular file.
template <typename R, typename F>
R writing(const char* function, int fd, R failed, F&& call) {
  if (own_call || !regular_fd(fd)) return call();
  return through(judge_fd(kWrite, function, fd), failed, call);
}

// A call that names a path.
template <typename R, typename F>
R naming(Kind kind, const char* function, int dirfd, const char* path, R failed, F&& call) {
  return through(judge({kind, function, dirfd, path}), failed, call);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return opening("open", AT_FDCWD, path, flags, [&] { return NEXT(open)(path, flags, mode); });
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return opening("open64", AT_FDCWD, path, flags, [&] { return NEXT(open64)(path, flags, mode); });
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return opening("openat", dirfd, path, flags, [&] { return NEXT(openat)(dirfd, path, flags, mode); });
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return opening("openat64", dirfd, path, flags, [&] { return NEXT(openat64)(dirfd, path, flags, mode); });
}
int __open_2(const char* path, int flags) {
  return opening("open", AT_FDCWD, path, flags, [&] { return NEXT(__open_2)(path, flags); });
}
int __open64_2(const char* path, int flags) {
  return opening("open64", AT_FDCWD, path, flags, [&] { return NEXT(__open64_2)(path, flags); });
}
int __openat_2(int dirfd, const char* path, int flags) {
  return opening("openat", dirfd, path, flags, [&] { return NEXT(__openat_2)(dirfd, path, flags); });
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return opening("openat64", dirfd, path, flags, [&] { return NEXT(__openat64_2)(dirfd, path, flags); });
}
int creat(const char* path, mode_t mode) {
  return naming(kCreate, "creat", AT_FDCWD, path, -1, [&] { return NEXT(creat)(path, mode); });
}
int creat64(const char* path, mode_t mode) {
  return naming(kCreate, "creat64", AT_FDCWD, path, -1, [&] { return NEXT(creat64)(path, mode); });
}

ssize_t write(int fd, const void* buf, size_t n) {
  return writing("write", fd, ssize_t{-1}, [&] { return NEXT(write)(fd, buf, n); });
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  return writing("pwrite", fd, ssize_t{-1}, [&] { return NEXT(pwrite)(fd, buf, n, at); });
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  return writing("pwrite64", fd, ssize_t{-1}, [&] { return NEXT(pwrite64)(fd, buf, n, at); });
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  return writing("writev", fd, ssize_t{-1}, [&] { return NEXT(writev)(fd, iov, count); });
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) {
  return writing("pwritev", fd, ssize_t{-1}, [&] { return NEXT(pwritev)(fd, iov, count, at); });
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t at) {
  return writing("pwritev64", fd, ssize_t{-1}, [&] { return NEXT(pwritev64)(fd, iov, count, at); });
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
  return writing("pwritev2", fd, ssize_t{-1}, [&] { return NEXT(pwritev2)(fd, iov, count, at, flags); });
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
  return writing("pwritev64v2", fd, ssize_t{-1}, [&] { return NEXT(pwritev64v2)(fd, iov, count, at, flags); });
}
int ftruncate(int fd, off_t n) {
  return writing("ftruncate", fd, -1, [&] { return NEXT(ftruncate)(fd, n); });
}
int ftruncate64(int fd, off_t n) {
  return writing("ftruncate64", fd, -1, [&] { return NEXT(ftruncate64)(fd, n); });
}
int fallocate(int fd, int mode, off_t at, off_t n) {
  return writing("fallocate", fd, -1, [&] { return NEXT(fallocate)(fd, mode, at, n); });
}
int fallocate64(int fd, int mode, off_t at, off_t n) {
  return writing("fallocate64", fd, -1, [&] { return NEXT(fallocate64)(fd, mode, at, n); });
}
// posix_fallocate reports its error as its result, not in errno.
int posix_fallocate(int fd, off_t at, off_t n) {
  const int r = writing("posix_fallocate", fd, -2, [&] { return NEXT(posix_fallocate)(fd, at, n); });
  return r == -2 ? errno : r;
}
int posix_fallocate64(int fd, off_t at, off_t n) {
  const int r = writing("posix_fallocate64", fd, -2, [&] { return NEXT(posix_fallocate64)(fd, at, n); });
  return r == -2 ? errno : r;
}
ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  return writing("sendfile", out, ssize_t{-1}, [&] { return NEXT(sendfile)(out, in, at, n); });
}
ssize_t sendfile64(int out, int in, off_t* at, size_t n) {
  return writing("sendfile64", out, ssize_t{-1}, [&] { return NEXT(sendfile64)(out, in, at, n); });
}
ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n, unsigned flags) {
  return writing("copy_file_range", out, ssize_t{-1},
                 [&] { return NEXT(copy_file_range)(in, in_at, out, out_at, n, flags); });
}

int rename(const char* from, const char* to) noexcept {
  return through(judge({kRename, "rename", AT_FDCWD, from, AT_FDCWD, to}), -1,
                 [&] { return NEXT(rename)(from, to); });
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return through(judge({kRename, "renameat", from_dir, from, to_dir, to}), -1,
                 [&] { return NEXT(renameat)(from_dir, from, to_dir, to); });
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  return through(judge({kRename, "renameat2", from_dir, from, to_dir, to}), -1,
                 [&] { return NEXT(renameat2)(from_dir, from, to_dir, to, flags); });
}

int fsync(int fd) {
  if (own_call || !file_or_dir_fd(fd)) return NEXT(fsync)(fd);
  return through(judge_fd(kSync, "fsync", fd), -1, [&] { return NEXT(fsync)(fd); });
}
int fdatasync(int fd) {
  if (own_call || !file_or_dir_fd(fd)) return NEXT(fdatasync)(fd);
  return through(judge_fd(kSync, "fdatasync", fd), -1, [&] { return NEXT(fdatasync)(fd); });
}
int syncfs(int fd) {
  return through(judge_fd(kSync, "syncfs", fd), -1, [&] { return NEXT(syncfs)(fd); });
}

int mkdir(const char* path, mode_t mode) {
  return naming(kMkdir, "mkdir", AT_FDCWD, path, -1, [&] { return NEXT(mkdir)(path, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  return naming(kMkdir, "mkdirat", dirfd, path, -1, [&] { return NEXT(mkdirat)(dirfd, path, mode); });
}
char* mkdtemp(char* tmpl) {
  return naming(kMkdir, "mkdtemp", AT_FDCWD, tmpl, static_cast<char*>(nullptr), [&] { return NEXT(mkdtemp)(tmpl); });
}

int mkstemp(char* tmpl) { return naming(kCreate, "mkstemp", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkstemp)(tmpl); }); }
int mkstemp64(char* tmpl) {
  return naming(kCreate, "mkstemp64", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkstemp64)(tmpl); });
}
int mkstemps(char* tmpl, int suffix) {
  return naming(kCreate, "mkstemps", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkstemps)(tmpl, suffix); });
}
int mkstemps64(char* tmpl, int suffix) {
  return naming(kCreate, "mkstemps64", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkstemps64)(tmpl, suffix); });
}
int mkostemp(char* tmpl, int flags) {
  return naming(kCreate, "mkostemp", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkostemp)(tmpl, flags); });
}
int mkostemp64(char* tmpl, int flags) {
  return naming(kCreate, "mkostemp64", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkostemp64)(tmpl, flags); });
}
int mkostemps(char* tmpl, int suffix, int flags) {
  return naming(kCreate, "mkostemps", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkostemps)(tmpl, suffix, flags); });
}
int mkostemps64(char* tmpl, int suffix, int flags) {
  return naming(kCreate, "mkostemps64", AT_FDCWD, tmpl, -1, [&] { return NEXT(mkostemps64)(tmpl, suffix, flags); });
}

int link(const char* from, const char* to) {
  return naming(kCreate, "link", AT_FDCWD, to, -1, [&] { return NEXT(link)(from, to); });
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return naming(kCreate, "linkat", to_dir, to, -1, [&] { return NEXT(linkat)(from_dir, from, to_dir, to, flags); });
}
int symlink(const char* target, const char* at) {
  return naming(kCreate, "symlink", AT_FDCWD, at, -1, [&] { return NEXT(symlink)(target, at); });
}
int symlinkat(const char* target, int dirfd, const char* at) {
  return naming(kCreate, "symlinkat", dirfd, at, -1, [&] { return NEXT(symlinkat)(target, dirfd, at); });
}

int unlink(const char* path) {
  return naming(kUnlink, "unlink", AT_FDCWD, path, -1, [&] { return NEXT(unlink)(path); });
}
int unlinkat(int dirfd, const char* path, int flags) {
  return naming(kUnlink, "unlinkat", dirfd, path, -1, [&] { return NEXT(unlinkat)(dirfd, path, flags); });
}
int rmdir(const char* path) {
  return naming(kUnlink, "rmdir", AT_FDCWD, path, -1, [&] { return NEXT(rmdir)(path); });
}
int remove(const char* path) {
  return naming(kUnlink, "remove", AT_FDCWD, path, -1, [&] { return NEXT(remove)(path); });
}

int chmod(const char* path, mode_t mode) {
  return naming(kChmod, "chmod", AT_FDCWD, path, -1, [&] { return NEXT(chmod)(path, mode); });
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  return naming(kChmod, "fchmodat", dirfd, path, -1, [&] { return NEXT(fchmodat)(dirfd, path, mode, flags); });
}
int fchmod(int fd, mode_t mode) {
  if (own_call) return NEXT(fchmod)(fd, mode);
  return through(judge_fd(kChmod, "fchmod", fd), -1, [&] { return NEXT(fchmod)(fd, mode); });
}

// Linux releases the descriptor whatever close reports: a failing close
// still closes it.
int close(int fd) {
  if (own_call || !regular_fd(fd) || (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) return NEXT(close)(fd);
  const Verdict v = judge_fd(kClose, "close", fd);
  const int saved = errno;
  const int r = NEXT(close)(fd);
  if (v == Verdict::KillAfter) die();
  if (v != Verdict::Fail) return r;
  errno = saved;
  return -1;
}

// The program ends through _exit, which runs no destructor.
void _exit(int status) {
  write_counts();
  if (next_exit) next_exit(status);
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // extern "C"
