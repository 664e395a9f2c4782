// `pkg lint`: the pre-publish checks of the package directory as a dry run,
// with an optional repair of SKILL.md front matter first.
#include "commands/common.hpp"
#include "commands/pkg/author.hpp"
#include "core/fsutil.hpp"
#include "core/lint/lint.hpp"
#include "core/manifest.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::local {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string display_relative(const fs::path& path, const fs::path& root) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.generic_string();
}

// The page record the license check compares against; nothing when the
// manifest names no page or the registry does not answer with one.
std::optional<json> page_record(const core::manifest::Manifest& manifest, client::ZidoClient& client) {
  auto slug = manifest.slug();
  if (!slug) return std::nullopt;
  auto owner = manifest.str_field("org");
  if (!owner) owner = manifest.str_field("owner");
  const std::string reference = owner ? *owner + "/" + *slug : *slug;
  try {
    client::Answer a =
        client.send_raw(client::HttpMethod::Get, "/api/pages/" + commands::common::page_segment(reference));
    if (output::is_success(a.status)) return a.body;
  } catch (const zido::Error&) {
    // Without an answer the license-visibility check is simply not made.
  }
  return std::nullopt;
}

// Repairs the front matter of every SKILL.md that needs it, all or none:
// each file is read and repaired, and its new text written whole beside it,
// before any takes its place; from the first rename on nothing asks for
// memory. A repair that would make a file longer than the linter reads is
// refused, naming it, before anything is written. Gives the files repaired.
std::vector<std::string> repair_frontmatter(core::lint::Sources& sources) {
  const fs::path& root = sources.root();
  struct Repair {
    fs::path file;
    std::string text;
  };
  std::vector<Repair> repairs;
  for (const fs::path& file : core::lint::skill_md_files(root)) {
    // Never a pipe, a device or a socket (or a link to one): opening it
    // could wait forever or read without end. The checks report it.
    const std::string* text = sources.text(file);
    if (!text) continue;  // unreadable, or not UTF-8 text: left alone
    std::optional<std::string> repaired = core::lint::fix_frontmatter(*text);
    if (!repaired) continue;
    if (repaired->size() > core::fsutil::PACKAGE_TEXT_MAX_BYTES)
      throw zido::Error("its repaired text would be " + core::text::size_text(repaired->size()) + ", more than the " +
                        core::text::size_text(core::fsutil::PACKAGE_TEXT_MAX_BYTES) +
                        " this program reads of a package's text file; no file was changed")
          .context(display_relative(file, root));
    repairs.push_back({file, std::move(*repaired)});
  }
  std::vector<std::string> fixed;
  fixed.reserve(repairs.size());
  for (const Repair& r : repairs) fixed.push_back(display_relative(r.file, root));
  // Where each file lives: a linked SKILL.md stays a link and the file it
  // leads to gets the repaired text (see rewrite_file).
  std::vector<core::fsutil::PendingFile> pending;
  pending.reserve(repairs.size());
  for (const Repair& r : repairs) pending.emplace_back(r.file, r.text, core::fsutil::AtPath::Follow);
  for (core::fsutil::PendingFile& p : pending) p.commit();
  for (Repair& r : repairs) sources.written(r.file, std::move(r.text));
  return fixed;
}

void lint(bool fix, client::ZidoClient& client) {
  const fs::path root = core::fsutil::current_dir();
  core::manifest::Manifest manifest = core::manifest::Manifest::read_from(root);

  // Each file is read once for the whole run: the checks see what a repair
  // wrote.
  core::lint::Sources sources(root);
  std::vector<std::string> fixed;
  if (fix) fixed = repair_frontmatter(sources);

  std::vector<std::string> errors = core::manifest::validate_local(manifest, root);
  std::vector<core::lint::Finding> findings = core::lint::run_pre_publish(sources, manifest);
  if (auto page = page_record(manifest, client)) {
    for (auto& f : core::lint::license_visibility_finding(manifest, *page)) findings.push_back(std::move(f));
  }
  std::vector<std::string> warnings;
  for (const auto& f : findings) {
    if (f.level == core::lint::FindingLevel::Error) errors.push_back(f.message);
    else warnings.push_back(f.message);
  }

  hints::Hints hs;
  if (!fixed.empty()) {
    std::string list;
    for (size_t i = 0; i < fixed.size(); ++i) list += (i ? ", " : "") + fixed[i];
    hs.push_back(hints::Hint::info("FRONTMATTER_FIXED", "rewrote SKILL.md frontmatter in " +
                                                            std::to_string(fixed.size()) +
                                                            " file(s) as `>-` block scalars (text preserved): " + list));
  }
  for (const auto& e : errors) hs.push_back(hints::Hint::error("LINT", e));
  for (const auto& w : warnings) hs.push_back(hints::Hint::warn("LINT", w));

  json data = json::object();
  data["errors"] = errors;
  data["warnings"] = warnings;
  data["fixed"] = fixed;
  if (!errors.empty()) output::fail(data, hs);
  output::emit(data, hs);
}

}  // namespace

}  // namespace commands::pkg::local

namespace commands::pkg::author {

void lint(const cli::Matches& verb, client::ZidoClient& client) { local::lint(verb.flag("fix"), client); }

}  // namespace commands::pkg::author
