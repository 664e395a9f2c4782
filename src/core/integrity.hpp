#pragma once
// SHA-256 digests: the integrity text "sha256-<64 hex digits>" and the bare
// hexadecimal form.

#include <filesystem>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace core::integrity {

// "sha256-" and the 64 lower-case hexadecimal digits of the bytes' digest.
std::string sha256_bytes(std::string_view bytes);

// The integrity text of a file's content, read in large blocks (never whole).
// Throws zido::Error with the context "reading {path}".
std::string sha256_file(const std::filesystem::path& path);

// The 64 lower-case hexadecimal digits alone.
std::string sha256_hex(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& path);

// The digest without a leading "sha256-", so an integrity text and a bare
// digest compare equal.
inline std::string_view without_sha256_prefix(std::string_view digest) {
  return digest.starts_with("sha256-") ? digest.substr(7) : digest;
}

// Lower-case hexadecimal of raw bytes.
std::string to_hex(const unsigned char* data, std::size_t len);

// Incremental SHA-256 for data that arrives in pieces (downloads, archives
// built on the fly).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The bare hexadecimal digest; the hasher is spent afterwards.
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace core::integrity
