/*
 * Guards that change process or file system state for a test and put it back on destruction. Each
 * environment change first notes the old value in a list, which the destructor replays backwards.
 * The directory guards work on real paths: one removes its tree, the other locks a directory and
 * tests with a probe file whether the lock holds.
 */
#include "env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace testsupport {

ScopedEnv ScopedEnv::clean() {
  ScopedEnv env;
  for (const char* name :
       {"VARU_ZIDO_REGISTRY", "ZEVEREV_REGISTRY", "VARU_ZIDO_TOKEN", "ZEVEREV_TOKEN",
        "VARU_ZIDO_INSECURE", "VARU_ZIDO_TRUSTED_REGISTRY_HOSTS", "ZEVEREV_TRUSTED_REGISTRY_HOSTS",
        "VARU_ZIDO_JSON", "VARU_ZIDO_PREFIX", "ZEVEREV_PREFIX", "DO_NOT_TRACK", "http_proxy",
        "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
  env.set("VARU_ZIDO_NO_TELEMETRY", "1");
  return env;
}

// The source is left with nothing to undo, so only the new guard restores the variables.
ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::move(other.saved_)) { other.saved_.clear(); }

ScopedEnv::~ScopedEnv() {
  // Undo in reverse so a variable changed twice gets its first value back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Copied at once, since a later setenv may invalidate the pointer; nullopt marks a variable that
  // was unset, as opposed to set but empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so the same string is then
  // the result.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  return tmpl;
}

namespace {

// chattr with one flag change, quietly; true when it succeeded.
bool chattr(const char* change, const std::filesystem::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execlp("chattr", "chattr", change, dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A chattr that could not be started ends the child with 127, which counts as failure here.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

NoNewNames::NoNewNames(std::filesystem::path dir) : dir_(std::move(dir)), root_(::geteuid() == 0) {
  if (root_ ? !chattr("+i", dir_) : ::chmod(dir_.c_str(), 0555) != 0) return;
  // Whether it holds shows only by trying.
  const std::filesystem::path probe = dir_ / ".probe";
  // O_EXCL makes success mean that a new name was really added, in which case held_ stays false.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return;
  }
  held_ = true;
}

NoNewNames::~NoNewNames() {
  if (root_) chattr("-i", dir_);
  else ::chmod(dir_.c_str(), 0755);
}

TempDir::TempDir() : path_(make_temp_dir("varu-test-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
