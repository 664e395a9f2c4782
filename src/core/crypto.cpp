#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include <nlohmann/json.hpp>

#include "core/fsutil.hpp"
#include "core/json_write.hpp"
#include "core/state.hpp"
#include "util/error.hpp"

namespace core::crypto {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The crypto library's allocations, which keep its defaults (nothing for
// zero bytes, a reallocation of nothing an allocation, of zero bytes a
// release) and count, per thread, those that found no memory.
thread_local unsigned long library_allocation_failures = 0;

void* watched_malloc(std::size_t n, const char*, int) {
  if (n == 0) return nullptr;
  void* p = std::malloc(n);
  if (!p) ++library_allocation_failures;
  return p;
}

void* watched_realloc(void* old, std::size_t n, const char* file, int line) {
  if (!old) return watched_malloc(n, file, line);
  if (n == 0) {
    std::free(old);
    return nullptr;
  }
  void* p = std::realloc(old, n);
  if (!p) ++library_allocation_failures;
  return p;
}

void watched_free(void* p, const char*, int) { std::free(p); }

// The library takes allocation functions only before its first allocation,
// and a library the program loads may start it up as it is loaded (the
// tests' HTTP server does), so they are handed over from the program's
// pre-initialisation, which runs before any library's constructor. Should
// the library have allocated already, its own record of a failed allocation
// is all there is to go by.
void watch_library_allocations() {
  CRYPTO_set_mem_functions(watched_malloc, watched_realloc, watched_free);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const watch_library_allocations_first)() =
    watch_library_allocations;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::string signed_message(std::string_view owner, std::string_view slug, std::string_view version,
                           std::string_view integrity) {
  std::string m = "zeverev-sig-v1\n";
  m.append(owner).append("/").append(slug).append("@").append(version).append("\n").append(integrity);
  return m;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = b64_value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Whatever is left must be zero: a canonical encoding sets no spare bits.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

LibraryCall::LibraryCall() noexcept : failed_allocations_(library_allocation_failures) {
  // Counted from before: emptying the record may set the library up, which
  // ends for good when memory runs out, and says nothing.
  ERR_clear_error();
}

bool LibraryCall::failed() const noexcept {
  return library_allocation_failures != failed_allocations_ || ERR_peek_error() != 0;
}

bool LibraryCall::ran_out() const noexcept { return library_allocation_failures != failed_allocations_; }

void LibraryCall::fail(const std::string& what) const {
  bool out_of_memory = library_allocation_failures != failed_allocations_;
  const char* reason = nullptr;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) out_of_memory = true;
    if (!reason) reason = ERR_reason_error_string(e);
  }
  if (out_of_memory) throw std::bad_alloc();
  throw zido::Error(std::string("the crypto library failed: ") + (reason ? reason : "it gave no reason")).context(what);
}

bool verify_signature(std::string_view owner, std::string_view slug, std::string_view version,
                      std::string_view integrity, std::string_view signature_b64, std::string_view public_key_b64) {
  if (owner.empty() || integrity.empty() || signature_b64.empty() || public_key_b64.empty()) return false;
  auto key = base64_decode_strict(public_key_b64);
  if (!key) return false;
  std::string raw;
  if (key->size() == 32) {
    raw = *key;
  } else if (key->size() == 44) {
    raw = key->substr(12);
  } else {
    return false;
  }
  auto sig = base64_decode_strict(signature_b64);
  if (!sig || sig->size() != 64) return false;

  const std::string msg = signed_message(owner, slug, version, integrity);

  // From here on the inputs have their lengths, and any 32 bytes make a key
  // (whether they are a point is decided as the signature is verified): a
  // failure before the verdict is the library's, never the signature's.
  LibraryCall call;
  auto failed = [&]() -> bool {
    call.fail("checking the signature of " + std::string(owner) + "/" + std::string(slug) + "@" +
              std::string(version));
  };
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  if (!pkey) return failed();
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();  // all it does is allocate
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return failed();
  const int verdict = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  if (verdict == 1) return true;
  // A signature that does not verify leaves no error behind; an allocation
  // that failed, or a recorded error, means no verdict was reached.
  if (verdict < 0 || call.failed()) return failed();
  return false;
}

fs::path key_pin_path() { return state::cache_dir() / "registry-keys.json"; }

std::optional<RegistryKey> resolve_registry_key(const std::string& registry,
                                                const std::optional<RegistryKey>& fetched) {
  const fs::path path = key_pin_path();
  // A pin file that exists but cannot be read is an error: treating it as
  // empty would re-pin whatever key the registry hands out now and so throw
  // away the trust established on first use.
  // Likewise a pin file of another shape: saving over it would drop the pins
  // of every registry it holds.
  json doc = state::load_document(path).value_or(json::object());
  if (!doc.is_object())
    throw zido::Error("refusing to use " + path.string() + ": it holds a JSON " + std::string(doc.type_name()) +
                      ", not an object of pinned keys");

  std::optional<RegistryKey> pinned;
  if (auto it = doc.find(registry); it != doc.end() && it->is_object()) {
    auto id = it->find("key_id");
    auto pk = it->find("public_key");
    if (id != it->end() && id->is_string() && pk != it->end() && pk->is_string())
      pinned = RegistryKey{id->get<std::string>(), pk->get<std::string>()};
  }

  if (pinned) {
    if (!fetched || fetched->key_id == pinned->key_id) return pinned;
    throw zido::Error("registry signing key for " + registry + " changed (pinned " + pinned->key_id + ", now " +
                      fetched->key_id + "). If this is intentional, delete " + path.string() +
                      "; otherwise you may be under attack.");
  }
  if (!fetched) return std::nullopt;
  // A pin is written under the install lock, read again once it is held:
  // the run that takes the lock sweeps every temporary file but its own
  // holder's, and a second writer between the read and the write would lose
  // its pin.
  if (!state::install_lock_held()) {
    zido::with_context("writing key pin " + path.string(), [] { state::acquire_install_lock(); });
    return resolve_registry_key(registry, fetched);
  }

  json entry = json::object();
  entry["key_id"] = fetched->key_id;
  entry["public_key"] = fetched->public_key;
  doc[registry] = std::move(entry);
  zido::with_context("writing key pin " + path.string(), [&] {
    const std::string out = json_write::document(doc);
    fsutil::create_dirs(path.parent_path());
    fsutil::rewrite_file(path, out, fsutil::AtPath::Replace);
  });
  return fetched;
}

}  // namespace core::crypto
