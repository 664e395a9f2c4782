#pragma once
// For in-process tests: environment changes undone when the guard goes away,
// and temporary directories removed with their owner.
//
//   testsupport::ScopedEnv env;
//   env.set("VARU_ZIDO_TOKEN", "t0k");
//   env.unset("ZEVEREV_TOKEN");

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Unsets every variable the program reads for its registry, token, trust,
  // certificate switch, telemetry and JSON mode, and any proxy setting, so a
  // test starts from a known environment whatever the machine has.
  static ScopedEnv clean();
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(ScopedEnv&&) noexcept;
  ScopedEnv& operator=(ScopedEnv&&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under TMPDIR (else /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Makes a directory "<base>/<prefix>XXXXXX" that did not exist before.
std::filesystem::path make_temp_dir(const std::string& prefix);

// While it lives, `dir` takes no new name, though the files in it can still
// be written: mode 0555 for an ordinary user, the immutable attribute for
// root, whom modes do not stop. `held()` is false where neither works (a file
// system without the attribute); a test then has nothing to show.
class NoNewNames {
 public:
  explicit NoNewNames(std::filesystem::path dir);
  ~NoNewNames();
  NoNewNames(const NoNewNames&) = delete;
  NoNewNames& operator=(const NoNewNames&) = delete;
  bool held() const { return held_; }

 private:
  std::filesystem::path dir_;
  bool root_ = false;
  bool held_ = false;
};

}  // namespace testsupport
