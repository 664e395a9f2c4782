// Files of the install prefix and of a package that the program reads back:
// the installed state, the lockfile, the pinned registry keys, the manifest.
#include "core/crypto.hpp"
#include "core/lint/lint.hpp"
#include "core/manifest.hpp"
#include "core/state.hpp"
#include "core/tarball.hpp"
#include "core/text.hpp"
#include "harness.hpp"
#include "hints/context.hpp"
#include "util/error.hpp"

namespace fuzz {

namespace fs = std::filesystem;
namespace st = core::state;

// .installed.json, .lock.json, then an owner, a name and a version.
int state(const std::uint8_t* data, std::size_t size) {
  (void)scratch();
  auto p = split(data, size, 5);
  fs::path prefix = st::prefix();
  std::error_code ec;
  // An earlier input's files would otherwise remain, for instance its lockfile when this input has
  // only one piece.
  fs::remove_all(prefix, ec);
  fs::create_directories(prefix);
  write_file(st::installed_path(), piece(p, 0));
  // With one piece there is no lockfile at all; a second piece that is empty makes an empty file,
  // which is a different case for the reader.
  if (p.size() > 1) write_file(st::lock_path(), p[1]);

  try {
    st::json installed = st::load_installed();
    st::save_installed(installed);
    expect(st::load_installed() == installed, "the installed state reads back the same");
  } catch (const zido::Error&) {
  }
  // A try block of its own, so a refused installed state does not keep the lockfile from being
  // read.
  try {
    if (auto lock = st::load_lock()) {
      st::save_lock(*lock);
      expect(st::load_lock() == lock, "the lockfile reads back the same");
    }
  } catch (const zido::Error&) {
  }
  const std::string &owner = piece(p, 2), &name = piece(p, 3), &version = piece(p, 4);
  // Two pieces give no owner; a third, even an empty one, is passed on as an owner.
  std::optional<std::string> owner_opt = p.size() > 2 ? std::optional(owner) : std::nullopt;
  for (int which = 0; which < 2; ++which) {
    try {
      fs::path at = which == 0 ? st::module_dir_for(owner_opt, name)
                               : st::cached_tarball_path(owner_opt, name, version);
      // The comparison is of text alone and folds no "..". With prefix /p, /q/x becomes ../q/x and
      // fails the first check, while /p/a/../../x becomes a/../../x, whose four parts fail the
      // second.
      fs::path rel = at.lexically_relative(prefix);
      expect(!rel.empty() && *rel.begin() != "..", "a module's path stays inside the prefix");
      expect(std::distance(rel.begin(), rel.end()) <= 2, "a module's path is at most two names deep");
    } catch (const zido::Error&) {
    }
  }
  return 0;
}

// registry-keys.json, then a registry URL, a key id and a public key.
int key_pin(const std::uint8_t* data, std::size_t size) {
  (void)scratch();
  auto p = split(data, size, 4);
  std::error_code ec;
  fs::remove_all(st::prefix(), ec);
  write_file(core::crypto::key_pin_path(), piece(p, 0));
  // The registry's URL and its key come from the configuration and from
  // answers, both read as UTF-8.
  std::string registry = core::text::lossy_utf8(piece(p, 1));
  std::optional<core::crypto::RegistryKey> fetched;
  // A key id without a key still counts as fetched, with an empty public key.
  if (p.size() > 2) fetched = core::crypto::RegistryKey{core::text::lossy_utf8(p[2]), core::text::lossy_utf8(piece(p, 3))};

  std::optional<core::crypto::RegistryKey> trusted;
  try {
    trusted = core::crypto::resolve_registry_key(registry, fetched);
  } catch (const zido::Error&) {
    return 0;
  }
  if (trusted) {
    // Outside the try: once a key was accepted, asking again with none fetched must neither throw
    // nor give another key.
    auto again = core::crypto::resolve_registry_key(registry, std::nullopt);
    expect(again && again->key_id == trusted->key_id && again->public_key == trusted->public_key,
           "the trusted key stays pinned");
    // The results are dropped, since a pinned key may be any text and need not decode or verify.
    core::crypto::base64_decode_strict(trusted->public_key);
    core::crypto::verify_signature("owner", "slug", "1.0.0", "sha512-x", trusted->key_id, trusted->public_key);
  }
  return 0;
}

// A manifest's bytes; the first byte picks package.json or page.json.
int manifest(const std::uint8_t* data, std::size_t size) {
  // Must come first: the code below reads data[0], and size - 1 would wrap round at zero.
  if (size == 0) return 0;
  fs::path dir = fresh_dir("manifest");
  // The low bit decides: a first byte of 'a' (0x61) writes page.json, 'b' (0x62) package.json.
  write_file(dir / (data[0] & 1 ? "page.json" : "package.json"),
             std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  core::manifest::Manifest m;
  try {
    m = core::manifest::Manifest::read_from(dir);
  } catch (const zido::Error&) {
    return 0;
  }
  m.slug();
  m.version();
  core::manifest::validate_local(m, dir);
  expect(core::manifest::json::parse(m.to_json_string()) == m.value, "the manifest reads back the same");
  core::lint::license_tag(m);
  hints::catalog::declare_deps(m.value, "app");
  auto hero = core::tarball::hero_files(m);
  core::tarball::split_files({"README.md", "docs/hero.png", "dev-skills/a/SKILL.md", "video.mp4"}, m, false, true);
  for (const auto& h : hero) core::tarball::is_excluded_media(h, hero, false);
  m.set_str("version", "1.2.3");
  // Comes last because set_str changes the value compared above. A manifest that is not a JSON
  // object goes through set_str too, but only an object has to give the version back.
  if (m.value.is_object()) expect(m.version() == "1.2.3", "a set version reads back");
  return 0;
}

}  // namespace fuzz
