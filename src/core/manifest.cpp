/*
 * Loads a package's manifest as an ordered JSON document, reads or changes single text fields in
 * it, and checks it against the packaging rules. Loading picks the file, checks its bytes and
 * parses them; the other methods then work on the parsed document alone. A change stays in memory
 * and shows up in the serialized text, since nothing here writes to disk. Validation collects
 * problems instead of stopping at the first, so one pass reports them together, and it also looks
 * in the package directory for the files the manifest promises.
 */
#include "core/manifest.hpp"

#include <array>

#include "core/fsutil.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::manifest {

namespace fs = std::filesystem;

Manifest Manifest::read_from(const fs::path& dir) {
  std::string name;
  if (fsutil::exists(dir / "package.json")) {
    name = "package.json";
  } else if (fsutil::exists(dir / "page.json")) {
    name = "page.json";
  } else {
    throw zido::Error("no package.json or page.json in " + dir.string() +
                      ". Run `varu-wiki pkg init <slug>` to scaffold one.");
  }
  fs::path file = dir / name;
  std::string bytes = zido::with_context("reading " + name, [&] {
    // Never a pipe or a device standing in for the manifest: reading it could
    // wait forever or never end.
    std::string b = fsutil::read_user_file(file, "", fsutil::InputFile::Accept::RegularOnly, fsutil::json_text_limit());
    // Checked inside the reading step, so bad encoding is reported as a read failure and the
    // parser never sees such bytes.
    if (!text::is_valid_utf8(b)) throw zido::Error("stream did not contain valid UTF-8");
    return b;
  });
  json value = zido::with_context("failed to parse " + name + " in " + dir.string(),
                                  [&] { return json_read::parse(bytes); });
  return Manifest{name, file, std::move(value)};
}

// A missing key, a value of another type and a document that is not an object all give nothing; an
// empty text is returned as it is.
std::optional<std::string> Manifest::str_field(std::string_view key) const {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> Manifest::slug() const { return str_field("slug"); }
std::optional<std::string> Manifest::version() const { return str_field("version"); }

void Manifest::set_str(std::string_view key, const std::string& text) {
  // Without this guard, indexing by key would turn a null document into an object and throw on an
  // array.
  if (!value.is_object()) return;
  value[std::string(key)] = text;
}

std::string Manifest::to_json_string() const { return json_write::text(value); }

namespace {

// Gives a pointer into the document, not a copy. Since a non-object gives null, nested lookups
// need no type check of their own. A key holding JSON null still counts as present, so a null
// description is told it "must be a string", not that it is required.
const json* get(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool is_text(const json* v) { return v && v->is_string(); }

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<std::string> validate_local(const Manifest& manifest, const fs::path& dir) {
  std::vector<std::string> problems;
  const json& m = manifest.value;

  if (!is_text(get(m, "slug"))) problems.emplace_back("slug is required");
  if (!is_text(get(m, "version"))) problems.emplace_back("version is required");
  const json* type = get(m, "type");
  if (!is_text(type)) problems.emplace_back("type is required");

  const json* desc = get(m, "description");
  if (!desc) {
    problems.emplace_back("description is required");
  } else if (!desc->is_string()) {
    problems.emplace_back("description must be a string");
  } else {
    std::string_view trimmed = text::trim(desc->get_ref<const std::string&>());
    if (trimmed.empty()) {
      problems.emplace_back("description is required (must be non-empty)");
    } else if (text::char_count(trimmed) < 20) {
      problems.emplace_back("description must be at least 20 characters");
    }
    static const std::array<std::string_view, 5> placeholders = {"tbd", "wip", "todo", "placeholder",
                                                                  "initial commit"};
    std::string lower = text::ascii_lower(trimmed);
    for (auto p : placeholders) {
      if (lower == p) {
        problems.emplace_back("description must be meaningful (not \"" + std::string(trimmed) + "\")");
        break;
      }
    }
  }

  if (!get(m, "dependencies")) problems.emplace_back("dependencies is required (use {} if none)");

  for (const char* section : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
    const json* deps = get(m, section);
    if (!deps || !deps->is_object()) continue;
    for (const auto& [key, _] : deps->items()) {
      std::size_t slash = key.find('/');
      // Both sides of the first slash must be non-empty: "tool", "/tool" and "tool/" are refused,
      // and each message suggests <owner>/tool. For "/" nothing is left after stripping, so the
      // suggestion shows <slug>.
      if (slash == std::string::npos || slash == 0 || slash == key.size() - 1) {
        std::string bare = strip_slashes(key);
        if (bare.empty()) bare = "<slug>";
        problems.push_back(std::string(section) + " key '" + key + "' must be owner-qualified as <owner>/" + bare +
                           " (slugs are per-owner; a bare ref is ambiguous)");
      }
    }
  }

  // Other types need no install scripts, so these checks are skipped for them.
  if (is_text(type) && (*type == "app" || *type == "skill")) {
    const json* scripts = get(m, "scripts");
    const json* install = scripts ? get(*scripts, "install") : nullptr;
    const json* uninstall = scripts ? get(*scripts, "uninstall") : nullptr;
    if (!is_text(install) || *install != "./install.sh")
      problems.emplace_back("scripts.install must be \"./install.sh\"");
    if (!is_text(uninstall) || *uninstall != "./uninstall.sh")
      problems.emplace_back("scripts.uninstall must be \"./uninstall.sh\"");
    if (!fsutil::exists(dir / "install.sh")) problems.emplace_back("install.sh missing from project root");
    if (!fsutil::exists(dir / "uninstall.sh")) problems.emplace_back("uninstall.sh missing from project root");
    const json* inst = get(m, "install");
    const json* binary = inst ? get(*inst, "binary_path") : nullptr;
    if (is_text(binary)) {
      const std::string& written = binary->get_ref<const std::string&>();
      // An absolute or home path points outside the package, so only a relative one is looked up:
      // "./bin/tool" is sought as bin/tool under the directory.
      if (!written.empty() && written.front() != '/' && written.front() != '~') {
        std::string_view rel = text::strip_leading_dot_slash(written);
        if (!fsutil::exists(dir / std::string(rel)))
          problems.push_back("install.binary_path \"" + written +
                             "\" is declared but not in the package: ship the binary (or fix the path)");
      }
    }
  }
  return problems;
}

}  // namespace core::manifest
