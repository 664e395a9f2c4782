/*
 * Builds package tarballs, signs them with Ed25519 keys derived from a seed, and serves them
 * through a fake registry. PackageRegistry::add turns a definition into a tarball, hashes it,
 * signs the hash together with owner, slug and version, and stores the result. serve registers
 * routes that read the stored packages when a request arrives, so packages may be added before or
 * after it. The handlers take mu_ while they read the packages and the key. After use_key,
 * resign_all must run before the stored signatures match the key that the routes announce.
 */
#include "support/pkg_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/semver.hpp"

namespace testsupport::pkgfix {

// The path is taken as given, with no check or normalisation, so a test can put unusual names in
// an archive.
TarEntry TarEntry::file(std::string path, std::string content, int mode) {
  TarEntry e;
  e.kind = Kind::File;
  e.path = std::move(path);
  e.content = std::move(content);
  e.mode = mode;
  return e;
}

TarEntry TarEntry::dir(std::string path, int mode) {
  TarEntry e;
  e.kind = Kind::Dir;
  e.path = std::move(path);
  e.mode = mode;
  return e;
}

TarEntry TarEntry::symlink(std::string path, std::string target) {
  TarEntry e;
  e.kind = Kind::Symlink;
  e.path = std::move(path);
  e.link_target = std::move(target);
  e.mode = 0777;
  return e;
}

// Sets no mode, because make_tarball writes 0644 for hard links whatever the entry holds. The
// target is not checked against the other entries.
TarEntry TarEntry::hardlink(std::string path, std::string target) {
  TarEntry e;
  e.kind = Kind::Hardlink;
  e.path = std::move(path);
  e.link_target = std::move(target);
  return e;
}

namespace {

// Write callback for libarchive: client is the std::string passed to archive_write_open. Returning
// the full length reports that the whole buffer was consumed.
la_ssize_t append_to_string(struct archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Throws on anything but ARCHIVE_OK, warnings included. The message is built before the free
// because the error string belongs to the archive; the caller must not use the archive after a
// throw.
void check(int rc, struct archive* a, const char* what) {
  if (rc != ARCHIVE_OK) {
    std::string msg = std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
    archive_write_free(a);
    throw std::runtime_error(msg);
  }
}

}  // namespace

// Writes the entries in the given order as a gzipped tar held in memory. Duplicate paths are not
// merged, so a list with the same path twice yields two entries.
std::string make_tarball(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  check(archive_write_set_format_pax_restricted(a), a, "tar format");
  check(archive_write_add_filter_gzip(a), a, "gzip filter");
  // Stops libarchive from padding the final block, so the result ends where the gzip data ends.
  check(archive_write_set_bytes_in_last_block(a, 1), a, "block size");
  check(archive_write_open(a, &out, nullptr, append_to_string, nullptr), a, "open");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A constant time and constant owner names keep these tar header fields independent of the
    // clock and the user running the tests.
    archive_entry_set_mtime(entry, 1700000000, 0);
    archive_entry_set_uname(entry, "varu");
    archive_entry_set_gname(entry, "varu");
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        // The size goes into the header, which is written before the data, so it has to be known
        // here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.link_target.c_str());
        // A hard link carries no bytes of its own; its contents are those of the target entry.
        archive_entry_set_size(entry, 0);
        break;
    }
    int rc = archive_write_header(a, entry);
    // Freed before the check, since a throw from it would otherwise leak the entry.
    archive_entry_free(entry);
    check(rc, a, "header");
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) {
      // archive_write_data returns a byte count on success, which check would take for an error,
      // so only a negative result is passed on, as ARCHIVE_FATAL.
      if (archive_write_data(a, e.content.data(), e.content.size()) < 0) check(ARCHIVE_FATAL, a, "data");
    }
  }
  // Closing flushes the end of the tar and of the gzip stream into out; before this the string is
  // not a complete archive.
  check(archive_write_close(a), a, "close");
  archive_write_free(a);
  return out;
}

namespace {
// Lower-case hex, high half of each byte first: 0xA5 gives 10 and 5, so "a5".
std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}
}  // namespace

// The digest is written in hex, not base64: "sha256-" and 64 digits, 71 characters in all.
std::string integrity_of(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return "sha256-" + hex(md, len);
}

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one because EVP_EncodeBlock also
  // writes a terminator. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44 and the resize
  // drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string signed_message(const std::string& owner, const std::string& slug, const std::string& version,
                           const std::string& integrity) {
  return "zeverev-sig-v1\n" + owner + "/" + slug + "@" + version + "\n" + integrity;
}

SigningKey::SigningKey(std::string key_id, unsigned char seed) : key_id_(std::move(key_id)) {
  unsigned char raw[32];
  // The same seed always gives the same key, and key_id plays no part in it. Seed 1 fills the
  // bytes 31 to 62; larger products wrap at 256, so seed 9 starts at 279 - 256 = 23.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(seed * 31 + i);
  pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  if (!pkey_) throw std::runtime_error("cannot make an Ed25519 key");
}

// Copies share one EVP_PKEY through its reference count, so each copy must add a reference for its
// destructor to release.
SigningKey::SigningKey(const SigningKey& other) : key_id_(other.key_id_), pkey_(other.pkey_) {
  EVP_PKEY_up_ref(static_cast<EVP_PKEY*>(pkey_));
}

SigningKey& SigningKey::operator=(const SigningKey& other) {
  // Taking the new reference before dropping the old one keeps self-assignment valid: the count
  // rises by one and falls by one, and never reaches zero in between.
  EVP_PKEY_up_ref(static_cast<EVP_PKEY*>(other.pkey_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
  key_id_ = other.key_id_;
  pkey_ = other.pkey_;
  return *this;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string SigningKey::public_key_b64() const {
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), pub, &len);
  return base64(std::string(reinterpret_cast<char*>(pub), len));
}

std::string SigningKey::public_key_der_b64() const {
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), pub, &len);
  static const unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The length is passed explicitly because the prefix ends in a zero byte, which a C string
  // constructor would drop. The 12 prefix bytes and 32 key bytes make 44, or 60 characters in
  // base64.
  std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
  der.append(reinterpret_cast<char*>(pub), len);
  return base64(der);
}

// Returns the 64-byte signature as 88 base64 characters. Ed25519 is deterministic, so the same key
// and message give the same text each time.
std::string SigningKey::sign_message(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  // The digest argument must be null for Ed25519, which does its own hashing and takes the whole
  // message in one call.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return base64(std::string(reinterpret_cast<char*>(sig), sig_len));
}

std::string SigningKey::sign(const std::string& owner, const std::string& slug, const std::string& version,
                             const std::string& integrity) const {
  return sign_message(signed_message(owner, slug, version, integrity));
}

json SigningKey::answer() const {
  json j = json::object();
  j["key_id"] = key_id_;
  j["public_key"] = public_key_b64();
  return j;
}

// The package as the resolve answer lists it. The owner is left out when empty, scripts when null,
// and optional unless true.
json Package::entry(const std::string& key_id) const {
  json e = json::object();
  e["name"] = name;
  if (!def.owner.empty()) e["owner"] = def.owner;
  e["slug"] = def.slug;
  e["version"] = def.version;
  e["type"] = def.type;
  e["tarball"] = tarball_path;
  e["integrity"] = integrity;
  e["signature"] = signature;
  e["signing_key_id"] = key_id;
  e["needs_sudo"] = def.needs_sudo;
  if (!def.scripts.is_null()) e["scripts"] = def.scripts;
  e["dependencies"] = def.dependencies;
  if (def.optional) e["optional"] = true;
  // Overrides come last so that they win over the fields above: null removes a field, and another
  // value replaces or adds it. They do not touch the stored package or its signature.
  for (auto it = entry_overrides.begin(); it != entry_overrides.end(); ++it) {
    if (it.value().is_null()) e.erase(it.key());
    else e[it.key()] = it.value();
  }
  return e;
}

PackageRegistry::PackageRegistry(FakeRegistry& server, const SigningKey& key) : server_(server), key_(key) {}

// The handlers capture this, so the server is stopped before the members they use are destroyed.
PackageRegistry::~PackageRegistry() { server_.stop(); }

// Takes no lock itself: resign_all calls it with mu_ held, and locking a std::mutex twice would
// deadlock. A package without an owner gets an integrity but an empty signature.
void PackageRegistry::sign(Package& p) const {
  p.integrity = integrity_of(p.tarball);
  p.signature = p.def.owner.empty() ? std::string() : key_.sign(p.def.owner, p.def.slug, p.def.version, p.integrity);
}

// The returned reference stays valid as more packages are added, because the list holds pointers
// and growing it does not move the packages. Nothing rejects a repeated name and version; get then
// returns the one added first.
Package& PackageRegistry::add(PackageDef def) {
  auto p = std::make_unique<Package>();
  p->name = def.owner.empty() ? def.slug : def.owner + "/" + def.slug;
  if (def.files.empty()) {
    json manifest = json::object();
    manifest["name"] = def.slug;
    manifest["slug"] = def.slug;
    manifest["version"] = def.version;
    manifest["type"] = def.type;
    def.files = {TarEntry::file("package.json", manifest.dump(2) + "\n"),
                  TarEntry::file("README.md", "# " + def.slug + " " + def.version + "\n")};
  }
  p->def = std::move(def);
  // A raw tarball is used byte for byte and the file list is then ignored, which allows archives
  // that make_tarball would not produce.
  p->tarball = p->def.raw_tarball ? *p->def.raw_tarball : make_tarball(p->def.files);
  // For example "/tarballs/owner/slug-1.0.0.tgz", or "/tarballs/slug-1.0.0.tgz" without an owner.
  // The download route compares this whole string.
  p->tarball_path = "/tarballs/" + (p->def.owner.empty() ? std::string() : p->def.owner + "/") + p->def.slug +
                    "-" + p->def.version + ".tgz";
  sign(*p);
  std::lock_guard<std::mutex> lock(mu_);
  packages_.push_back(std::move(p));
  return *packages_.back();
}

Package& PackageRegistry::get(const std::string& name, const std::string& version) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& p : packages_)
    if (p->name == name && p->def.version == version) return *p;
  throw std::runtime_error("no package " + name + "@" + version);
}

// Changes the announced key and key id at once but leaves stored signatures as they were, so a
// test can serve signatures from the previous key until resign_all runs.
void PackageRegistry::use_key(const SigningKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  key_ = key;
}

// Recomputes the integrity as well as the signature, so it also picks up a tarball changed through
// the reference from add or get.
void PackageRegistry::resign_all() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& p : packages_) sign(*p);
}

// The caller must hold mu_. A ref without a slash also matches the slug of an owned package, so
// "tool" finds "owner/tool". Returns null when nothing matches.
const Package* PackageRegistry::find(const std::string& ref, const std::string& wanted) const {
  const Package* best = nullptr;
  for (const auto& p : packages_) {
    bool name_matches = p->name == ref || (ref.find('/') == std::string::npos && p->def.slug == ref);
    if (!name_matches) continue;
    // The digit test singles out exact versions: "1.2.0" must match literally or the package
    // counts as not found, while "^1.2.0" falls through to the highest version.
    if (core::semver::parse(wanted) && wanted[0] >= '0' && wanted[0] <= '9') {
      if (p->def.version == wanted) return p.get();
      continue;
    }
    // "latest", "*" and ranges: the highest version.
    if (!best || core::semver::cmp(p->def.version, best->def.version) > 0) best = p.get();
  }
  return best;
}

// Walks the requested packages and their dependencies depth first. One unresolved name turns the
// whole answer into a 404 listing the missing names; a body without a "packages" object gives 200
// and an empty list.
std::pair<int, json> PackageRegistry::resolve(const json& body) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<const Package*> order;
  std::set<std::string> seen;
  json missing = json::array();
  std::function<void(const std::string&, const std::string&)> visit = [&](const std::string& ref,
                                                                         const std::string& wanted) {
    const Package* p = find(ref, wanted);
    if (!p) {
      missing.push_back(ref);
      return;
    }
    if (seen.count(p->name)) return;
    // Marked before the dependencies are visited, so a cycle ends here instead of recursing
    // forever. A name is resolved once, and the version reached first is kept.
    seen.insert(p->name);
    for (auto it = p->def.dependencies.begin(); it != p->def.dependencies.end(); ++it)
      visit(it.key(), it.value().is_string() ? it.value().get<std::string>() : "latest");
    // Added after its dependencies: if a needs b, the order is b, a.
    order.push_back(p);
  };
  if (body.is_object() && body.contains("packages") && body["packages"].is_object())
    for (auto it = body["packages"].begin(); it != body["packages"].end(); ++it)
      visit(it.key(), it.value().is_string() ? it.value().get<std::string>() : "latest");
  if (!missing.empty()) {
    json err = json::object();
    err["error"] = "cannot resolve: " + missing.dump();
    err["missing"] = missing;
    return {404, err};
  }
  json resolved = json::array();
  for (const Package* p : order) resolved.push_back(p->entry(key_.key_id()));
  json answer = json::object();
  answer["resolved"] = resolved;
  return {200, answer};
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes only when two hex digits follow, so "%2F" becomes "/" while "%zz" and a trailing
    // "%4" stay as they are. A "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void PackageRegistry::serve() {
  server_.on("GET", "/api/signing-key", Handler([this](const RecordedRequest&) {
               std::lock_guard<std::mutex> lock(mu_);
               return Reply::json_body(200, key_.answer());
             }));
  // No lock here, because resolve takes mu_ itself.
  server_.on("POST", "/api/packages/resolve", Handler([this](const RecordedRequest& r) {
               auto [status, body] = resolve(r.json_body());
               return Reply::json_body(status, body);
             }));
  server_.on("GET", "/tarballs/*", Handler([this](const RecordedRequest& r) {
               std::lock_guard<std::mutex> lock(mu_);
               for (const auto& p : packages_)
                 if (p->tarball_path == r.path)
                   return Reply::bytes(p->download_status, p->served_bytes.value_or(p->tarball));
               return Reply::json_body(404, json{{"error", "no such tarball"}, {"code", "NOT_FOUND"}});
             }));
  // The prefix route first: later routes win, so check keeps its own.
  server_.on("GET", "/api/packages/*", Handler([this](const RecordedRequest& r) {
               // /api/packages/{owner}/{slug}/versions
               const std::string prefix = "/api/packages/";
               std::string rest = percent_decode(r.path.substr(prefix.size()));
               const std::string suffix = "/versions";
               // The length test comes first so that the subtraction cannot wrap and the name is
               // not empty. "owner/slug/versions" leaves "owner/slug".
               if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
                 return Reply::json_body(404, json{{"error", "no route"}, {"code", "NO_ROUTE"}});
               std::string name = rest.substr(0, rest.size() - suffix.size());
               std::lock_guard<std::mutex> lock(mu_);
               json versions = json::array();
               std::string latest;
               for (const auto& p : packages_) {
                 if (p->name != name) continue;
                 json v = json::object();
                 v["version"] = p->def.version;
                 v["integrity"] = p->integrity;
                 v["signature"] = p->signature;
                 v["signing_key_id"] = key_.key_id();
                 v["deprecated"] = p->def.deprecated;
                 versions.push_back(v);
                 // Chosen by semver order, not by order of adding, so 1.10.0 beats 1.9.0.
                 if (latest.empty() || core::semver::cmp(p->def.version, latest) > 0) latest = p->def.version;
               }
               if (versions.empty())
                 return Reply::json_body(404, json{{"error", "package not found"}, {"code", "NOT_FOUND"}});
               json answer = json::object();
               answer["versions"] = versions;
               answer["dist_tags"] = json{{"latest", latest}};
               return Reply::json_body(200, answer);
             }));
  server_.on("GET", "/api/packages/check", Handler([this](const RecordedRequest& r) {
               std::lock_guard<std::mutex> lock(mu_);
               std::string installed;
               if (r.query.rfind("installed=", 0) == 0) installed = percent_decode(r.query.substr(10));
               json updates = json::array();
               size_t start = 0;
               while (start <= installed.size() && !installed.empty()) {
                 size_t comma = installed.find(',', start);
                 std::string item = installed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                 auto at = item.rfind('@');
                 std::string name = item.substr(0, at);
                 std::string version = at == std::string::npos ? "" : item.substr(at + 1);
                 const Package* latest = find(name, "latest");
                 // Unknown names are skipped without an error, and a package is reported only if
                 // the registry holds a higher version than the installed one.
                 if (latest && core::semver::cmp(latest->def.version, version) > 0) {
                   json u = json::object();
                   u["name"] = name;
                   u["current"] = version;
                   u["latest"] = latest->def.version;
                   updates.push_back(u);
                 }
                 if (comma == std::string::npos) break;
                 start = comma + 1;
               }
               return Reply::json_body(200, json{{"updates", updates}});
             }));
}

}  // namespace testsupport::pkgfix
