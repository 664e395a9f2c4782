// `pkg link` and `pkg unlink`: a package's module directory as a symbolic
// link to a local checkout, recorded as linked in .installed.json, and back.
// Both rewrite the module directory and .installed.json like an install
// does, so they wait for a running installer (the install lock) instead of
// racing it; they take the lock only once the reference and the checkout
// have passed their checks.
#include <new>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/common.hpp"
#include "commands/pkg/author.hpp"
#include "commands/pkg/install.hpp"
#include "core/fsutil.hpp"
#include "core/json_keys.hpp"
#include "core/json_read.hpp"
#include "core/segment.hpp"
#include "core/state.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::dev {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

fs::path checkout_dir(const std::optional<std::string>& path) {
  const fs::path given = path ? fs::path(*path) : core::fsutil::current_dir();
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (ec) throw zido::os_error(ec.value(), "resolving link source " + given.string());
  return canonical;
}

// Linking deletes what is at the module directory first; when that is a real
// directory holding the checkout itself, the checkout would go with it.
void refuse_checkout_inside_target(const fs::path& checkout, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::path real_target = fs::canonical(target, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (ec) return;
  if (core::fsutil::is_within(checkout, real_target))
    throw zido::Error("refusing to link " + checkout.string() + ": it is the module directory " + target.string() +
                      " (or lies inside it), which linking replaces. Link a checkout that lives elsewhere.");
}

void link(const std::string& reference, const std::optional<std::string>& path) {
  const LinkRef ref = parse_link_ref(reference);
  const fs::path target = core::state::module_dir_for(ref.owner, ref.name);
  const fs::path checkout = checkout_dir(path);
  std::error_code ec;
  if (!fs::is_directory(checkout, ec)) throw zido::Error("link source " + checkout.string() + " is not a directory");
  refuse_checkout_inside_target(checkout, target);

  hints::Hints hs;
  json version = "linked";
  try {
    // A pipe or a device in its place is not read: it could wait forever or
    // never end. Like a missing or invalid one, it only skips the check.
    if (auto text = core::fsutil::read_file_if_exists(checkout / "package.json")) {
      json pkg = core::json_read::parse(*text);
      if (pkg.is_object()) {
        if (pkg.contains("slug") && pkg["slug"].is_string() && pkg["slug"].get<std::string>() != ref.name)
          hs.push_back(hints::Hint::warn("LINK_SLUG_MISMATCH", "the checkout declares slug '" +
                                                                   pkg["slug"].get<std::string>() +
                                                                   "', but you are linking it as '" + ref.name + "'"));
        if (pkg.contains("version") && pkg["version"].is_string()) version = pkg["version"];
      }
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // An unreadable or invalid package.json only skips the slug check.
  }

  install::take_install_lock();
  // Read before anything changes, so a state file that cannot be read stops
  // the link instead of leaving a link without its record.
  json installed = core::state::load_installed();

  core::state::ensure_prefix();
  core::fsutil::create_dirs(target.parent_path(), "");

  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    zido::with_context("removing " + target.string(), [&] {
      if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
        if (::unlink(target.c_str()) != 0) throw zido::os_error(errno);
      } else if (S_ISDIR(st.st_mode)) {
        core::fsutil::remove_tree(target);
      }
    });
  }
  if (::symlink(checkout.c_str(), target.c_str()) != 0)
    throw zido::os_error(errno, "symlinking " + target.string() + " -> " + checkout.string());

  if (installed.is_object()) {
    json record = json::object();
    record["version"] = version;
    record["owner"] = ref.owner ? json(*ref.owner) : json(nullptr);
    record["slug"] = ref.name;
    record["linked"] = true;
    record["linked_path"] = checkout.string();
    record["installedAt"] = core::state::now_iso8601();
    installed[ref.reference] = record;
  }
  core::state::save_installed(installed);

  hs.push_back(hints::Hint::info("LINKED", ref.reference + " now resolves to your local checkout")
                   .with_cmd("varu-wiki pkg unlink " + ref.reference));
  json data = json::object();
  data["linked"] = ref.reference;
  data["path"] = checkout.string();
  data["target"] = target.string();
  output::emit(data, hs);
}

bool has_linked_record(const json& installed, const std::string& reference) {
  return installed.is_object() && installed.contains(reference) && install::is_linked(installed[reference]);
}

void unlink(const std::string& reference) {
  const LinkRef ref = parse_link_ref(reference);
  const fs::path target = core::state::module_dir_for(ref.owner, ref.name);
  // With nothing to undo nothing changes on disk: taking the lock would
  // create the prefix, its .cache and the lock file.
  if (!core::fsutil::is_link(target) && !has_linked_record(core::state::load_installed(), ref.reference))
    throw zido::Error(ref.reference + " is not linked");
  install::take_install_lock();
  json installed = core::state::load_installed();
  const bool has_record = has_linked_record(installed, ref.reference);

  bool removed_link = false;
  if (core::fsutil::is_link(target)) {
    if (::unlink(target.c_str()) != 0) throw zido::os_error(errno, "removing link " + target.string());
    removed_link = true;
  }
  if (has_record) {
    core::json_keys::swap_remove(installed, ref.reference);
    core::state::save_installed(installed);
  }
  if (!removed_link && !has_record) throw zido::Error(ref.reference + " is not linked");

  json data = json::object();
  data["unlinked"] = ref.reference;
  data["removed_link"] = removed_link;
  output::emit(data, {hints::Hint::info("UNLINKED", ref.reference + " is no longer linked to a local checkout")
                          .with_action("reinstall the published version if you need it")
                          .with_cmd("varu-wiki pkg install " + ref.reference)});
}

}  // namespace

LinkRef parse_link_ref(const std::string& reference) {
  const std::string slug = commands::common::parse_slug_spec(reference).slug;
  auto split = commands::common::split_ref(slug);
  auto bad = [](const std::string& part) { return core::segment::problem(part).has_value(); };
  if (bad(split.rest) || (split.owner && bad(*split.owner)))
    throw zido::Error("invalid package reference '" + reference +
                      "': expected <owner>/<slug> or <slug>, each part a plain name (not empty, '.' or '..', no "
                      "extra '/')");
  return LinkRef{slug, split.owner, split.rest};
}

}  // namespace commands::pkg::dev

namespace commands::pkg::author {

void link(const cli::Matches& verb, client::ZidoClient&) { dev::link(verb.required("reference"), verb.value("path")); }
void unlink(const cli::Matches& verb, client::ZidoClient&) { dev::unlink(verb.required("reference")); }

}  // namespace commands::pkg::author
