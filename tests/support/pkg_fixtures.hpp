#pragma once
// Packages as a real registry serves them, for tests against the fake
// registry: gzip-compressed tarballs built in memory, their integrity text,
// Ed25519 signatures over the signed message made with a test key, and the
// resolver, signing-key, versions and check endpoints answering from them.
//
//   testsupport::FakeRegistry server;
//   testsupport::pkgfix::SigningKey key;
//   testsupport::pkgfix::PackageRegistry reg(server, key);
//   reg.add({.owner = "acme", .slug = "lib", .version = "1.0.0"});
//   reg.add({.owner = "acme", .slug = "app", .version = "1.0.0",
//            .dependencies = {{"acme/lib", "^1.0.0"}}});
//   reg.serve();

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_registry.hpp"

namespace testsupport::pkgfix {

using json = nlohmann::ordered_json;

// One member of a tarball.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink };
  Kind kind = Kind::File;
  std::string path;
  std::string content;      // files
  std::string link_target;  // links
  int mode = 0644;

  static TarEntry file(std::string path, std::string content, int mode = 0644);
  static TarEntry dir(std::string path, int mode = 0755);
  static TarEntry symlink(std::string path, std::string target);
  static TarEntry hardlink(std::string path, std::string target);
};

// A gzip-compressed tar (pax) holding exactly these members, in this order.
// Names are written as given: "../x" or "/etc/x" make hostile archives.
std::string make_tarball(const std::vector<TarEntry>& entries);

// "sha256-" and the 64 lower-case hexadecimal digits of the bytes' digest.
std::string integrity_of(const std::string& bytes);

std::string base64(const std::string& bytes);

// "zeverev-sig-v1\n{owner}/{slug}@{version}\n{integrity}"
std::string signed_message(const std::string& owner, const std::string& slug, const std::string& version,
                           const std::string& integrity);

// An Ed25519 key pair made from a fixed seed, so runs are reproducible;
// different seeds give different keys. Copies share the key.
class SigningKey {
 public:
  explicit SigningKey(std::string key_id = "test-key-1", unsigned char seed = 7);
  ~SigningKey();
  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);

  const std::string& key_id() const { return key_id_; }
  std::string public_key_b64() const;      // 32 raw bytes, Base64
  std::string public_key_der_b64() const;  // the 44-byte DER form, Base64
  // Base64 signature of the signed message.
  std::string sign(const std::string& owner, const std::string& slug, const std::string& version,
                   const std::string& integrity) const;
  std::string sign_message(const std::string& message) const;
  // The answer of GET /api/signing-key.
  json answer() const;

 private:
  std::string key_id_;
  void* pkey_;  // EVP_PKEY*
};

struct PackageDef {
  std::string owner;  // empty: a package without owner
  std::string slug;
  std::string version = "1.0.0";
  std::string type = "app";
  // Members of the tarball; empty gives package.json and README.md.
  std::vector<TarEntry> files;
  // The tarball's exact bytes instead of one built from `files` (headers
  // no archive library writes on request); signed all the same.
  std::optional<std::string> raw_tarball;
  // Package key ("owner/slug") to the version wanted ("1.0.0", "latest", "*" or
  // any range, which the fake resolves to the highest version).
  json dependencies = json::object();
  json scripts = nullptr;  // {"install": "install.sh", "postinstall": ...}
  bool needs_sudo = false;
  bool optional = false;
  json deprecated = false;  // in the versions listing: false, true or a text
};

struct Package {
  PackageDef def;
  std::string name;        // owner/slug, or slug without owner
  std::string tarball;     // the archive as built
  std::string integrity;   // of `tarball`
  std::string signature;   // over `integrity`, with the registry's key
  std::string tarball_path;  // registry-relative download path
  // What the download answers instead of `tarball` (a tampered archive).
  std::optional<std::string> served_bytes;
  int download_status = 200;
  // Keys replaced in (or, with null, removed from) the resolver entry.
  json entry_overrides = json::object();

  // The resolver entry as the registry sends it.
  json entry(const std::string& key_id) const;
};

// Its routes read its packages and its key from the server's threads, so it
// holds its own copy of the key, and going away it stops the server: a
// handler still running for a client that left never reads what is gone,
// whatever order a fixture declares the two in.
class PackageRegistry {
 public:
  PackageRegistry(FakeRegistry& server, const SigningKey& key);
  ~PackageRegistry();
  PackageRegistry(const PackageRegistry&) = delete;
  PackageRegistry& operator=(const PackageRegistry&) = delete;

  // Builds, digests and signs one package version. The returned reference
  // stays valid; change it before `serve` or between runs (under `mutex()`
  // while a child may be talking to the server).
  Package& add(PackageDef def);
  Package& get(const std::string& name, const std::string& version);

  // Routes on the server: GET /api/signing-key, POST /api/packages/resolve,
  // GET /tarballs/..., GET /api/packages/{owner}/{slug}/versions and
  // GET /api/packages/check.
  void serve();

  // Serves (a copy of) another signing key from now on (the packages stay
  // signed with the key they were built with, unless re-signed).
  void use_key(const SigningKey& key);
  void resign_all();

  // The resolver's answer for a request body, or the refusal for missing
  // names (404 {"error", "missing"}).
  std::pair<int, json> resolve(const json& request_body) const;

  std::mutex& mutex() { return mu_; }

 private:
  const Package* find(const std::string& ref, const std::string& wanted) const;
  void sign(Package& p) const;

  FakeRegistry& server_;
  SigningKey key_;
  std::vector<std::unique_ptr<Package>> packages_;
  mutable std::mutex mu_;
};

// Percent-decoding of a query value ("%2C" -> ",").
std::string percent_decode(const std::string& text);

}  // namespace testsupport::pkgfix
