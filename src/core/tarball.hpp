#pragma once
// Package file selection and the package tarball built by the external tar.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ignore.hpp"
#include "core/manifest.hpp"

namespace core::tarball {

// A selected file: its package-relative path as text (what the rules match
// and messages show, invalid UTF-8 as U+FFFD) and as the exact bytes of its
// name on disk, which is what opens it and what tar is given; `readded` for
// a name the whitelist step put back without the walk having seen it.
struct Selected {
  std::string rel;
  std::string raw;
  bool readded = false;
};

// The package's files relative to `dir` with "/" separators: the sorted walk
// less ignored and never-shipped names, then the `files` whitelist with
// package.json, README.md and LICENSE re-added. The ignore rules are `rules`
// when given (read once by a caller that also lints), else read from `dir`
// (ignore::load_rules, whose refusals are the only errors).
std::vector<Selected> select_files(const std::filesystem::path& dir, const manifest::Manifest& manifest,
                                   const std::vector<ignore::Rule>* rules = nullptr);

// The same selection by the text of each path (`Selected::rel`): for
// matching and showing, never for opening a file.
std::vector<std::string> collect_files(const std::filesystem::path& dir, const manifest::Manifest& manifest);

// "{tmp}/varu-wiki-{pid}-{nanos}-{name}"; creates nothing.
std::filesystem::path temp_path(std::string_view name);

// A new, empty temporary file created exclusively (mode 0600) under a name
// that carries the process id and `purpose`; `fd` is open for writing and
// owned by the caller (close it). Throws zido::Error.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};
TempFile make_temp_file(std::string_view purpose, std::string_view suffix = {});

// A new private temporary directory (mode 0700) whose name carries the
// process id and `purpose`. Throws zido::Error.
std::filesystem::path make_temp_dir(std::string_view purpose);

struct TierSplit {
  std::vector<std::string> shipped;         // the tarball's members
  std::vector<std::string> dev_skills;      // under dev-skills/, never shipped
  std::vector<std::string> publish_skills;  // under publish-skills/, never shipped
  std::vector<std::string> excluded_media;  // page-asset media set aside
};

// Hero files named by the manifest's hero object ("path", "screenshot"),
// leading "./" removed.
std::vector<std::string> hero_files(const manifest::Manifest& manifest);

// Whether a package-relative path is page-asset media to set aside.
bool is_excluded_media(std::string_view rel_path, const std::vector<std::string>& hero, bool keep_hero);

// The file selection split into tiers, without writing anything.
TierSplit split_files(const std::vector<std::string>& files, const manifest::Manifest& manifest, bool include_media,
                      bool keep_hero);

struct BuiltTarball {
  std::filesystem::path path;
  TierSplit split;
};

// Packs the shipped files of `dir` into a gzip-compressed tar at `out`, or
// at a new temporary file named after slug and version; `rules` as for
// select_files. Throws zido::Error.
BuiltTarball build_tarball(const std::filesystem::path& dir, const manifest::Manifest& manifest,
                           const std::string& slug, const std::string& version,
                           const std::optional<std::filesystem::path>& out, bool include_media, bool keep_hero,
                           const std::vector<ignore::Rule>* rules = nullptr);

// The same with slug and version before the manifest.
inline BuiltTarball build_tarball(const std::filesystem::path& dir, const std::string& slug,
                                  const std::string& version, const manifest::Manifest& manifest,
                                  const std::optional<std::filesystem::path>& out, bool include_media,
                                  bool keep_hero, const std::vector<ignore::Rule>* rules = nullptr) {
  return build_tarball(dir, manifest, slug, version, out, include_media, keep_hero, rules);
}

}  // namespace core::tarball
