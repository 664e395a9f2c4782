#pragma once
// Package signatures (Ed25519 over the signed message) and the registry key
// pinned on first use in <prefix>/.cache/registry-keys.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core::crypto {

struct RegistryKey {
  std::string key_id;
  std::string public_key;  // standard Base64: 32 raw bytes or the 44-byte DER form
};

// "zeverev-sig-v1\n{owner}/{slug}@{version}\n{integrity}"
std::string signed_message(std::string_view owner, std::string_view slug, std::string_view version,
                           std::string_view integrity);

// Strict standard Base64 (canonical padding, zero trailing bits, no white
// space); nothing when the text is not exactly that.
std::optional<std::string> base64_decode_strict(std::string_view text);

// True only when the signature (Base64) verifies over the signed message
// with the public key (Base64); false for a signature that does not, and for
// a key or signature that does not decode or has the wrong length. A check
// that could not be made is no verdict: memory running out throws
// std::bad_alloc, any other failure of the crypto library zido::Error naming
// the package.
bool verify_signature(std::string_view owner, std::string_view slug, std::string_view version,
                      std::string_view integrity, std::string_view signature_b64, std::string_view public_key_b64);

// One call into the crypto library, told apart from a verdict when it fails.
// The library reports memory running out as one failure among others, and
// inside some calls not at all (a verification whose hasher could not be
// allocated answers "does not verify"), so its allocations are watched from
// start-up, thread by thread; where the watch could not be set up, the
// library's own record of a failed allocation is all there is.
class LibraryCall {
 public:
  // Starts with the library's error record of this thread empty.
  LibraryCall() noexcept;
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

  // Whether one of the library's allocations on this thread failed since the
  // start, or the library recorded an error.
  bool failed() const noexcept;
  // Whether one of the library's allocations on this thread failed since
  // the start.
  bool ran_out() const noexcept;
  // std::bad_alloc when memory ran out in the library since the start;
  // otherwise zido::Error, `what` above the library's reason. The error
  // record is left empty.
  [[noreturn]] void fail(const std::string& what) const;

 private:
  unsigned long failed_allocations_;
};

// <prefix>/.cache/registry-keys.json
std::filesystem::path key_pin_path();

// The key to trust for `registry`: the pinned one, or the fetched one pinned
// now when there is no pin. Throws zido::Error when the fetched key id
// differs from the pinned one, when the pin file exists but cannot be read
// or parsed (naming the file), or when a new pin cannot be written
// ("writing key pin {path}").
std::optional<RegistryKey> resolve_registry_key(const std::string& registry,
                                                const std::optional<RegistryKey>& fetched);

}  // namespace core::crypto
