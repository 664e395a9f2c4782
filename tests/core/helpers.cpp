/*
 * Makes the material the core tests work on and reads results back: plain files, tar archives,
 * Ed25519 keys and a scratch directory. An archive starts as a list of Member values from the
 * small makers; write_tar turns them into libarchive entries in list order, and tar_names reads
 * the names back. KeyPair and TempDir own what they create, an OpenSSL key and a directory tree,
 * and release it in their destructors.
 */
#include "helpers.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace coretest {

// Replaces what the file held. Missing parent directories are made first; a bare name has an empty
// parent path, which names nothing to create.
void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets a test compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

core::manifest::Manifest manifest_of(const nlohmann::ordered_json& value) {
  return {"package.json", "package.json", value};
}

Member file(std::string name, std::string content) {
  return Member{Member::Kind::File, std::move(name), std::move(content), {}};
}
Member dir(std::string name) { return Member{Member::Kind::Dir, std::move(name), {}, {}}; }
Member symlink_to(std::string name, std::string target) {
  return Member{Member::Kind::Symlink, std::move(name), {}, std::move(target)};
}
Member hardlink_to(std::string name, std::string target) {
  return Member{Member::Kind::Hardlink, std::move(name), {}, std::move(target)};
}
Member special(Member::Kind kind, std::string name) { return Member{kind, std::move(name), {}, {}}; }

void write_tar(const fs::path& path, const std::vector<Member>& members, bool gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  if (gzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (m.kind) {
      case Member::Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The tar header carries the size ahead of the data, so it is set before the header is
        // written: "abc" is announced as 3 bytes.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case Member::Kind::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case Member::Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.target.c_str());
        break;
      case Member::Kind::Hardlink:
        // A hard link goes in as a regular entry with a target and no data of its own, so
        // unpacking it needs the target's member earlier in the list.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.target.c_str());
        archive_entry_set_size(e, 0);
        break;
      case Member::Kind::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case Member::Kind::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (m.kind == Member::Kind::File && !m.content.empty())
      archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<std::string> tar_names(const fs::path& path) {
  archive* a = archive_read_new();
  // Uncompressed input needs no filter, so both forms write_tar makes can be read.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("cannot open " + path.string());
  }
  std::vector<std::string> names;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused for the next header, hence the copy. Archive
    // order and duplicates are kept.
    names.emplace_back(archive_entry_pathname(e));
    archive_read_data_skip(a);
  }
  archive_read_free(a);
  return names;
}

KeyPair::KeyPair() : pkey_(nullptr) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
  pkey_ = key;
}

KeyPair::~KeyPair() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::string KeyPair::raw_public() const {
  std::string out(32, '\0');
  size_t len = out.size();
  // len goes in as the room available and comes out as the bytes written, 32 for Ed25519.
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

std::string KeyPair::der_public() const {
  unsigned char* buf = nullptr;
  // Given a null buf, i2d_PUBKEY allocates the buffer itself, so it is released with OPENSSL_free
  // once copied.
  int len = i2d_PUBKEY(static_cast<EVP_PKEY*>(pkey_), &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

std::string KeyPair::sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing: the digest must be null and the whole message goes in one call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in place, so the template is a writable string. An empty TMPDIR
  // counts as unset.
  std::string tmpl = (fs::path(t && *t ? t : "/tmp") / "core-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Links in the path are resolved, so that it compares equal to paths resolved elsewhere.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again, also after permission tests.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Done before the increment descends into this directory: 0555 becomes 0755, which lets its
    // entries be listed and removed.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

}  // namespace coretest
