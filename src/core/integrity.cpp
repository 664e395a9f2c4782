#include "core/integrity.hpp"

#include <new>

#include "core/crypto.hpp"
#include "core/fsutil.hpp"
#include "util/error.hpp"

namespace core::integrity {

std::string to_hex(const unsigned char* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

// Memory running out in the crypto library must end the run rather than
// pass for a download or a check that failed.
Sha256::Sha256() : ctx_(nullptr) {
  crypto::LibraryCall call;
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_) throw std::bad_alloc();  // all it does is allocate
  // The library may report a start as done although an allocation inside
  // it failed: such a digest is not trusted either.
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1 || call.failed()) {
    EVP_MD_CTX_free(ctx_);
    call.fail("starting a SHA-256 digest");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Hashing a started digest asks for no memory: a failure here is the
// library's own.
void Sha256::update(const void* data, std::size_t len) {
  if (len && EVP_DigestUpdate(ctx_, data, len) != 1) throw zido::Error("SHA-256 failed");
}

std::string Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &n) != 1) throw zido::Error("SHA-256 failed");
  return to_hex(md, n);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string sha256_bytes(std::string_view bytes) { return "sha256-" + sha256_hex(bytes); }

std::string sha256_file_hex(const std::filesystem::path& path) {
  // A regular file only, read in pieces: a large one is never held whole.
  fsutil::InputFile in(path, "reading " + path.string(), fsutil::InputFile::Accept::RegularOnly);
  Sha256 h;
  in.read_chunks([&](const unsigned char* d, std::size_t n) { h.update(d, n); });
  return h.finish_hex();
}

std::string sha256_file(const std::filesystem::path& path) { return "sha256-" + sha256_file_hex(path); }

}  // namespace core::integrity
