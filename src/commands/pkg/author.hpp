#pragma once
// The `pkg` verbs of a package's author and of the registry's package
// metadata. The package dispatcher hands each one the matches of its verb
// (for `dist-tag`, the `dist-tag` level: its sub-verb is `verb.verb()`) and
// the registry client; each prints its own result or throws zido::Error.
//
// `link` and `unlink` take the install lock themselves (install::take_install_lock)
// after their reference has passed its checks.
//
// Below the entry points are the operations behind them, with plain
// arguments, for the verbs' own tests and for neighbours that reuse them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "client/client.hpp"
#include "hints/hint.hpp"

namespace commands::pkg::author {

void search(const cli::Matches& verb, client::ZidoClient& client);
void info(const cli::Matches& verb, client::ZidoClient& client);
void changelog(const cli::Matches& verb, client::ZidoClient& client);
void view(const cli::Matches& verb, client::ZidoClient& client);
void secrets_list(const cli::Matches& verb, client::ZidoClient& client);
void vouch(const cli::Matches& verb, client::ZidoClient& client);
void dist_tag(const cli::Matches& verb, client::ZidoClient& client);
void deprecate(const cli::Matches& verb, client::ZidoClient& client);
void notes(const cli::Matches& verb, client::ZidoClient& client);
void init(const cli::Matches& verb, client::ZidoClient& client);
void build(const cli::Matches& verb, client::ZidoClient& client);
void pack(const cli::Matches& verb, client::ZidoClient& client);
void lint(const cli::Matches& verb, client::ZidoClient& client);
void version(const cli::Matches& verb, client::ZidoClient& client);
void publish(const cli::Matches& verb, client::ZidoClient& client);
void verify(const cli::Matches& verb, client::ZidoClient& client);
void link(const cli::Matches& verb, client::ZidoClient& client);
void unlink(const cli::Matches& verb, client::ZidoClient& client);

}  // namespace commands::pkg::author

// ---- reading package metadata from the registry ----
namespace commands::pkg::registry {

using json = nlohmann::ordered_json;

// "3 commits ahead of v1.4.0" from the first SOURCE_AHEAD_OF_RELEASE item of
// the answer's "hints"; nothing when that item is missing or incomplete.
std::optional<std::string> source_ahead_summary(const json& body);

}  // namespace commands::pkg::registry

// ---- changing package metadata on the registry ----
namespace commands::pkg::manage {

// The text of a notes file; "reading {path}: {system error}" when it cannot
// be read or is not valid UTF-8.
std::string read_notes_file(const std::string& path);

// The vouch verb's message: "vouched for {slug}{suffix}" or "retracted your
// vouch from {slug}{suffix}", from the answer's "vouched" and "count".
std::string vouch_message(const std::string& slug, bool remove, const nlohmann::ordered_json& answer);

}  // namespace commands::pkg::manage

// ---- building a version from source ----
namespace commands::pkg::build {

using json = nlohmann::ordered_json;

// NEEDS_BUILD, then BUILD_PROVENANCE when the plan carries a vouched build.
hints::Hints needs_build_hints(const json& plan, const std::string& name, const std::string& version);

// Runs `tar xzf archive -C dest` with the client's standard streams.
void extract_tgz(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The declared output under src_root, else under src_root's only directory.
std::filesystem::path resolve_output(const std::filesystem::path& src_root, const std::string& output);

// Refuses a declared output that is absolute or climbs out of the source
// tree, before anything runs.
void check_declared_output(const std::string& output);

// Refuses an artifact whose real location (links resolved) is not inside
// the real source directory.
void check_artifact_inside(const std::filesystem::path& src_root, const std::filesystem::path& artifact);

// Refuses `--run` for a platform this machine cannot build for: the one
// typed with --platform (`typed`), or the one the plan's vouch would name.
void check_run_platform(const std::optional<std::string>& platform, bool typed = true);

}  // namespace commands::pkg::build

// ---- publish and verify ----
namespace commands::pkg::publish {

// MEDIA_EXCLUDED for the media kept out of a published tarball; nothing
// when the list is empty.
std::optional<hints::Hint> media_excluded_hint(const std::filesystem::path& root,
                                               const std::vector<std::string>& excluded);

}  // namespace commands::pkg::publish

// ---- the package directory: scaffolding, pack, version, lint ----
namespace commands::pkg::local {

// "package.json", "README.md", "docs/HERO.md", then the scripts and SKILL.md.
std::vector<std::string> file_list(bool scripts, bool skill);

// Writes the whole file, creating missing parent directories.
void write_file(const std::filesystem::path& path, const std::string& contents);
// The same, then mode 0755.
void write_script(const std::filesystem::path& path, const std::string& contents);

// Prints {"stage": "validate"} with one VALIDATION hint per problem; exits 1.
[[noreturn]] void fail_validation(const std::vector<std::string>& problems);

// Size in KB of the media files under root (missing ones count 0), rounded
// to the nearest whole number, halves away from zero.
std::uint64_t media_kb(const std::filesystem::path& root, const std::vector<std::string>& paths);

// Number of paths that are "SKILL.md" or end in "/SKILL.md".
std::uint64_t count_skill_files(const std::vector<std::string>& paths);

// package.json rendered the way the client writes it: pretty JSON and "\n".
std::string manifest_text(const nlohmann::ordered_json& doc);

}  // namespace commands::pkg::local

// ---- linking a local checkout ----
namespace commands::pkg::dev {

struct LinkRef {
  std::string reference;  // owner/slug or slug, the wanted version dropped
  std::optional<std::string> owner;
  std::string name;
};

// Reduces and splits a reference; refuses one that does not name exactly one
// module directory inside the prefix (empty parts, ".", "..", extra "/").
LinkRef parse_link_ref(const std::string& reference);

}  // namespace commands::pkg::dev
