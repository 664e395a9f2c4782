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
// with the public key (Base64). Never throws.
bool verify_signature(std::string_view owner, std::string_view slug, std::string_view version,
                      std::string_view integrity, std::string_view signature_b64, std::string_view public_key_b64);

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
