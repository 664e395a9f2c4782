#pragma once
// Fixtures for the package-core tests, all made at test time: files, real
// gzip-compressed tar archives (hostile ones included) and Ed25519 keys.

#include <filesystem>
#include <string>
#include <vector>

#include "core/manifest.hpp"
#include "support/env.hpp"

namespace coretest {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// The names of a directory's entries, sorted.
std::vector<std::string> names_in(const fs::path& dir);

// A package.json manifest holding `value`, read from no file.
core::manifest::Manifest manifest_of(const nlohmann::ordered_json& value);

// One archive member. Names and targets are written exactly as given.
struct Member {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  Kind kind = Kind::File;
  std::string name;
  std::string content;  // files
  std::string target;   // links
};
Member file(std::string name, std::string content = "x");
Member dir(std::string name);
Member symlink_to(std::string name, std::string target);
Member hardlink_to(std::string name, std::string target);
Member special(Member::Kind kind, std::string name);

// Writes a gzip-compressed tar (GNU format, or uncompressed when gzip is
// false) holding exactly these members in order.
void write_tar(const fs::path& path, const std::vector<Member>& members, bool gzip = true);

// Member names of a gzip-compressed tar, in archive order, read in-process.
std::vector<std::string> tar_names(const fs::path& path);

// A fresh Ed25519 key pair.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  std::string raw_public() const;  // 32 bytes
  std::string der_public() const;  // 44-byte SubjectPublicKeyInfo
  std::string sign(const std::string& message) const;  // 64 bytes

 private:
  void* pkey_;
};

// A fresh directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// The message of the zido::Error that f throws; fails the test when it
// throws nothing.
template <typename F>
std::string error_of(F&& f);

}  // namespace coretest

#include "util/error.hpp"

namespace coretest {
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const zido::Error& e) {
    return e.display();
  }
  return "<no error>";
}
}  // namespace coretest
