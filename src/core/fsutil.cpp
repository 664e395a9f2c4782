#include "core/fsutil.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "core/interrupt.hpp"
#include "util/error.hpp"

namespace core::fsutil {

namespace {

std::optional<std::string> read_impl(const std::filesystem::path& path, bool missing_ok) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (missing_ok && (err == ENOENT || err == ENOTDIR)) return std::nullopt;
    throw zido::os_error(err);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) throw zido::os_error(EISDIR);
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  read_chunks(fd.get(), [&](const unsigned char* d, std::size_t n) { out.append(reinterpret_cast<const char*>(d), n); });
  return out;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t read_chunks(int fd, const std::function<void(const unsigned char*, std::size_t)>& sink) {
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zido::os_error(errno);
    }
    if (n == 0) return total;
    sink(buf.get(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
}

std::string read_file(const std::filesystem::path& path) { return *read_impl(path, false); }

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) { return read_impl(path, true); }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zido::os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw zido::os_error(errno);
  interrupt::RemoveOnSignal guard(tmp);
  try {
    write_all(fd, bytes);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw zido::os_error(err);
  }
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path current_dir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  if (ec) throw zido::os_error(ec.value());
  return p;
}

}  // namespace core::fsutil
