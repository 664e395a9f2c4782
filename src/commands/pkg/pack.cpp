// `pkg pack` (the install tarball, written locally) and `pkg version` (the
// version bump of package.json), both in the package's source directory.
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "commands/pkg/author.hpp"
#include "core/fsutil.hpp"
#include "core/json_read.hpp"
#include "core/integrity.hpp"
#include "core/json_text.hpp"
#include "core/json_write.hpp"
#include "core/lint/lint.hpp"
#include "core/manifest.hpp"
#include "core/semver.hpp"
#include "core/state.hpp"
#include "core/tarball.hpp"
#include "hints/context.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::local {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

void pack(const std::optional<std::string>& out, bool include_media) {
  const fs::path root = core::fsutil::current_dir();
  core::manifest::Manifest manifest = core::manifest::Manifest::read_from(root);
  std::vector<std::string> problems = core::manifest::validate_local(manifest, root);
  if (!problems.empty()) fail_validation(problems);
  const std::string slug = manifest.slug().value_or("");
  const std::string version = manifest.version().value_or("");

  fs::path tarball;
  if (out) {
    fs::path o(*out);
    tarball = o.is_absolute() ? o : root / o;
  } else {
    // The default name comes from the manifest: it must stay one file in the
    // package root, whatever the slug or version says.
    std::string name = slug + "-" + version + ".tgz";
    core::state::check_component(name, "tarball name");
    tarball = root / name;
  }

  // The text files that publishing reads are held to the same bound here:
  // what pack builds is what publish would send.
  core::lint::Sources sources(root);
  core::lint::read_text_files(sources, manifest);
  core::tarball::BuiltTarball built = core::tarball::build_tarball(root, slug, version, manifest, tarball,
                                                                   include_media, false, &sources.ignore_rules());
  std::error_code ec;
  std::uintmax_t size = fs::file_size(built.path, ec);
  if (ec) throw zido::os_error(ec.value(), built.path.string());
  const std::string digest = core::integrity::sha256_file(built.path);

  std::optional<std::string> reference = slug;
  if (auto org = manifest.str_field("org")) reference = *org + "/" + slug;
  else if (auto owner = manifest.str_field("owner")) reference = *owner + "/" + slug;

  const auto& split = built.split;
  hints::Hints hs;
  if (auto h = hints::catalog::skill_layout(count_skill_files(split.shipped), count_skill_files(split.dev_skills),
                                            count_skill_files(split.publish_skills), reference))
    hs.push_back(std::move(*h));
  if (auto h = hints::catalog::declare_deps(manifest.value, manifest.str_field("type").value_or("")))
    hs.push_back(std::move(*h));
  if (!split.excluded_media.empty())
    hs.push_back(hints::Hint::info("MEDIA_EXCLUDED", "kept " + std::to_string(split.excluded_media.size()) +
                                                         " page-asset media file(s) (" +
                                                         std::to_string(media_kb(root, split.excluded_media)) +
                                                         " KB) out of the tarball: " +
                                                         core::fields::join(split.excluded_media, ", "))
                     .with_action("hero/screenshots/videos are page assets, not install payload; --include-media to "
                                  "keep them"));

  json data = json::object();
  data["tarball"] = built.path.string();
  data["files"] = split.shipped.size();
  data["size_bytes"] = static_cast<std::uint64_t>(size);
  data["sha256"] = digest;
  data["excluded_media"] = split.excluded_media;
  output::emit(data, hs);
}

void version(const std::string& kind) {
  const fs::path root = core::fsutil::current_dir();
  const fs::path file = root / "package.json";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    throw zido::Error("no package.json in " + root.string() + ". Run this from a package source directory.");
  // A file too large for the reader is refused as parsing it would be, by
  // its length, before any of it is read.
  core::fsutil::ReadLimit limit = core::fsutil::json_text_limit();
  limit.too_large = "failed to parse package.json: " + limit.too_large;
  const std::string text =
      core::fsutil::read_user_file(file, "", core::fsutil::InputFile::Accept::RegularOnly, limit);
  json doc;
  try {
    doc = core::json_read::parse(text);
  } catch (const zido::Error& e) {
    throw zido::Error("failed to parse package.json: " + e.display());
  }
  if (!doc.is_object() && !doc.is_null())
    throw zido::Error("package.json holds a JSON " + std::string(doc.type_name()) +
                      ", not an object: there is no place for a version in it");
  std::string from = "0.0.0";
  if (doc.is_object()) {
    auto it = doc.find("version");
    if (it != doc.end() && it->is_string()) from = it->get<std::string>();
  }
  const std::string to = core::semver::bump(from, kind);
  // Written out from the file's own text, so every other value keeps the
  // way it was written (1.0 stays 1.0); the version goes in its place, or
  // last when there was none. The file is changed where it lives: through a
  // link, the file it leads to; whole or not at all, unless it must be
  // written in place (hard-linked, or in a directory that takes no new
  // name), where a failure after the first byte says it was left partly
  // written.
  core::fsutil::rewrite_file(file, zido::with_context("package.json", [&] {
                               return core::json_text::with_top_level_string(text, "version", to);
                             }));
  json data = json::object();
  data["from"] = from;
  data["to"] = to;
  output::emit(data);
}

}  // namespace

void fail_validation(const std::vector<std::string>& problems) {
  hints::Hints hs;
  for (const auto& p : problems) hs.push_back(hints::Hint::error("VALIDATION", p));
  output::fail(json{{"stage", "validate"}}, hs);
}

std::uint64_t media_kb(const fs::path& root, const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat((root / p).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  double kb = std::round(static_cast<double>(total) / 1024.0);
  if (!(kb > 0)) return 0;
  if (kb >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(kb);
}

std::uint64_t count_skill_files(const std::vector<std::string>& paths) {
  std::uint64_t n = 0;
  for (const auto& p : paths) {
    if (p == "SKILL.md" || (p.size() > 9 && p.compare(p.size() - 9, 9, "/SKILL.md") == 0)) ++n;
  }
  return n;
}

std::string manifest_text(const json& doc) {
  return core::json_write::document(doc, "\n");
}

}  // namespace commands::pkg::local

namespace commands::pkg::author {

void pack(const cli::Matches& verb, client::ZidoClient&) {
  local::pack(verb.value("out"), verb.flag("include_media"));
}
void version(const cli::Matches& verb, client::ZidoClient&) { local::version(verb.required("kind")); }

}  // namespace commands::pkg::author
