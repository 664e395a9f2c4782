// The verbs that keep a machine's installed packages in order around the
// install verb: add, uninstall, update, outdated, ci, bootstrap and audit.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <unistd.h>

#include "commands/common.hpp"
#include "commands/pkg/install.hpp"
#include "commands/pkg/lockfile.hpp"
#include "core/fsutil.hpp"
#include "core/interrupt.hpp"
#include "core/json_keys.hpp"
#include "core/json_read.hpp"
#include "core/json_text.hpp"
#include "core/json_write.hpp"
#include "core/segment.hpp"
#include "core/state.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"

namespace commands::pkg::install {

namespace {

Opts env_opts() { return Opts::from_args(InstallArgs{}); }

}  // namespace

void add(const InstallArgs& args, client::ZidoClient& client) {
  take_install_lock();
  const fs::path manifest_path = core::fsutil::current_dir() / "package.json";
  std::error_code ec;
  if (!fs::exists(manifest_path, ec))
    throw zido::Error("no package.json in this directory. Run this from a package source dir.");

  const std::string text = core::fsutil::read_user_file(manifest_path, "reading " + manifest_path.string(),
                                                        core::fsutil::InputFile::Accept::RegularOnly,
                                                        core::fsutil::json_text_limit());
  // Parsed only to refuse a file that is not JSON: the rewrite works on the
  // text itself.
  zido::with_context("failed to parse " + manifest_path.string(), [&] { return core::json_read::parse(text); });

  const std::string section = args.dev ? "devDependencies" : "dependencies";
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& ref : args.refs) {
    auto spec = common::parse_slug_spec(ref);
    members.emplace_back(spec.slug, spec.spec == "latest" ? std::string("*") : spec.spec);
  }
  // Written out from the file's own text, so every other value keeps the way
  // it was written (1.10 stays 1.10, 2E+3 stays 2E+3). Changed where it
  // lives: a linked package.json stays a link.
  core::fsutil::rewrite_file(manifest_path, zido::with_context(manifest_path.string(), [&] {
                               return core::json_text::with_section_strings(text, section, members);
                             }));
  install(args, client);
}

void uninstall(const std::vector<std::string>& refs, bool force) {
  // Names whose removal an interrupted uninstall had already committed: this
  // run finished them, and reports them as removed.
  const std::vector<std::string> finished = take_install_lock();
  // SIGINT, SIGTERM and SIGHUP are taken over as in an install run: every
  // child a script started is ended with it, the removal is put back (or,
  // once the records are saved, finished), and the process then ends with
  // 128 + the signal.
  core::interrupt::TakeOver signals;
  json installed = core::state::load_installed();

  // Every reference is examined before anything is removed, so a refusal
  // leaves disk and records as they were.
  struct Target {
    std::string name;
    json record;
    std::optional<fs::path> dir;
  };
  std::vector<Target> targets;
  std::vector<std::string> removed;
  RecordLookup lookup(installed);
  for (const auto& ref : refs) {
    const std::string name = lookup.resolve_name(ref);
    const json* record = lookup.find(name);
    if (!record) {
      // Looked up the way an installed name is: the key, or a bare slug.
      auto done = std::find_if(finished.begin(), finished.end(), [&](const std::string& f) {
        return f == name || (name.find('/') == std::string::npos && f.ends_with("/" + name));
      });
      if (done != finished.end()) {
        removed.push_back(*done);
        continue;
      }
      throw zido::Error(name + " is not installed");
    }
    if (!force) {
      auto dependents = lookup.dependents_of(name);
      if (!dependents.empty())
        throw zido::Error(name + " is required by: " + core::fields::join(dependents, ", ") +
                          ". Re-run with --force to remove it anyway.");
    }
    targets.push_back({name, *record, record_module_dir(name, *record)});
    lookup.swap_remove(name);
    removed.push_back(name);
  }
  const json remaining = lookup.document();

  // A linked package's checkout is the developer's own: its uninstall.sh is
  // not run, and only the link goes.
  std::vector<Removal> removals;
  for (const auto& t : targets) {
    const auto& dir = t.dir;
    const bool linked = is_linked(t.record) || (dir && core::fsutil::is_link(*dir));
    if (dir && !linked) {
      const fs::path script = *dir / "uninstall.sh";
      std::error_code ec;
      if (fs::exists(script, ec)) {
        try {
          run_script(script, *dir, false);
        } catch (const core::interrupt::Interrupted&) {
          throw;
        } catch (const zido::Error&) {
        }
      }
    }
    core::interrupt::check();
    Removal r;
    r.name = t.name;
    r.dir = dir;
    r.pid = static_cast<long>(::getpid());
    if (dir) {
      r.aside = leftover_dir_for(*dir, Leftover::Removal);
      r.replaced = core::fsutil::file_id(*dir);
    }
    // Each folder the package delivered, whatever it holds (a link in
    // place of the folder is removed itself), by its identity; one this
    // user may not remove is no longer the package's, and stays.
    r.skills = removable_skills(user_skills_root(), delivered_skills_of(t.record));
    removals.push_back(std::move(r));
  }

  // Script (above), journal, move aside, save, then delete. Each step before
  // the save can be undone: the journal comes first so a kill after it is
  // found and repaired; a rename aside is whole and reversible, so the saved
  // records never name a package whose files are half deleted; the skill
  // folders stay where they are; deleting, the one step that cannot be
  // undone, waits until the records no longer name the package. Killed
  // anywhere, the next run puts the copies back (the records still name
  // them) or finishes. The whole protocol is at the top of install.cpp. The
  // result is composed before the save, so that printing it afterwards asks
  // for no memory.
  core::interrupt::check();
  output::HeldResult result;
  result.compose([&] {
    core::json_read::Owned data(json::object());
    data.value["removed"] = removed;
    output::emit(data.value);
  });
  {
    core::interrupt::TakingBack undo("putting back what this run set aside");
    journal_removals(removals);
    try {
      for (const auto& r : removals) {
        core::interrupt::check();
        if (!r.dir || !core::fsutil::exists_nofollow(*r.dir)) continue;
        clear_for_run(*r.aside);
        if (::rename(r.dir->c_str(), r.aside->c_str()) != 0)
          throw zido::os_error(errno, "moving " + r.dir->string() + " aside");
      }
      core::interrupt::check();
      undo.commit();
      core::state::save_installed(remaining);
    } catch (...) {
      // The records on disk still name every package: each copy goes back,
      // and the journal keeps what could not.
      bool whole = false;
      try {
        whole = settle_journal(nullptr);
      } catch (...) {
      }
      if (!whole) say_roll_back_not_whole();
      throw;
    }
  }
  // The records no longer name the packages: the uninstall is done, and
  // what is left is deletion, which the next locked run finishes should this
  // one not (a signal, memory running out, a disk that fails). The journal
  // keeps each removal until the disk shows it deleted.
  bool stopped = core::interrupt::taken() != 0;
  if (!stopped) {
    try {
      stopped = !settle_journal(&remaining, true);
      if (!stopped) {
        // Leftovers of an interrupted install of a package go with it.
        const RecordedDirs recorded(remaining);
        LeftoverNames beside;
        for (const auto& r : removals)
          if (r.dir) sweep(stale_tmp_dirs(*r.dir, recorded, &beside));
      }
    } catch (...) {
      stopped = true;
    }
  }
  if (stopped && core::interrupt::taken()) {
    std::fputs("the uninstall is done; what is left of it to delete is deleted by the next run that takes the "
               "install lock\n",
               stderr);
    std::fflush(stderr);
  }
  result.write();
  core::interrupt::finish_if_taken();
}

void update(const std::vector<std::string>& refs, client::ZidoClient& client) {
  take_install_lock();
  const Opts opts = env_opts();
  // Read once, for the packages to ask for and the versions they move from.
  json installed = core::state::load_installed();
  json roots = json::object();
  if (!refs.empty()) {
    core::json_keys::Keys asked(roots);
    for (const auto& ref : refs) asked.put(common::parse_slug_spec(ref).slug, "latest");
  } else if (installed.is_object()) {
    for (auto it = installed.begin(); it != installed.end(); ++it) core::json_keys::append(roots, it.key(), "latest");
  }
  if (roots.empty()) {
    json data = json::object();
    data["updated"] = json::array();
    data["note"] = "nothing installed to update";
    output::emit(data);
    return;
  }
  std::map<std::string, std::string> previous;
  if (installed.is_object())
    for (auto it = installed.begin(); it != installed.end(); ++it)
      if (auto v = core::fields::text(&it.value(), "version")) previous[it.key()] = *v;
  run_install(std::move(roots), std::move(installed), client, opts, previous);
}

void outdated(bool quiet, client::ZidoClient& client) {
  const json installed = core::state::load_installed();
  const auto items = installed_name_versions(installed);
  if (items.empty()) {
    if (!quiet) {
      json data = json::object();
      data["updates"] = json::array();
      output::emit(data);
    }
    return;
  }
  const std::string path = "/api/packages/check?installed=" + common::percent_encode(core::fields::join(items, ","));
  auto answer = client.send_raw(client::HttpMethod::Get, path);
  // A registry that cannot answer is no "up to date", also for a hook that
  // asked for silence.
  if (!output::is_success(answer.status)) output::emit_error(answer.status, answer.body);
  if (!quiet) {
    output::emit(answer.body);
    return;
  }
  const json* updates = core::fields::get(answer.body, "updates");
  if (updates && updates->is_array() && !updates->empty()) output::exit_now(1);
}

void ci(client::ZidoClient& client) {
  take_install_lock();
  std::optional<Lockfile> lock = Lockfile::load();
  if (!lock) throw zido::Error("no .lock.json found. Run `varu-wiki pkg install` first to create a lockfile.");
  const std::vector<ResolvedEntry> entries = lock->entries();
  if (entries.empty()) throw zido::Error(".lock.json has no resolved packages to replay.");

  const Opts opts = env_opts();
  core::state::ensure_prefix();
  const auto key = fetch_registry_key(client);
  json installed = core::state::load_installed();
  hints::Hints collected;
  // The install pipeline, in which every failure ends the replay.
  install_entries(client, entries, installed, *lock, opts, key, collected,
                  [](const ResolvedEntry&, const zido::Error&) { return false; }, false,
                  [&](const std::vector<const ResolvedEntry*>& done) {
                    core::json_read::Owned data(json::object());
                    data.value["replayed"] = done.size();
                    data.value["from"] = "lockfile";
                    output::emit(data.value, collected);
                  });
}

void bootstrap(const std::optional<std::string>& slug, client::ZidoClient& client) {
  take_install_lock();
  json roots = json::object();
  roots[slug.value_or("varu/core")] = "latest";
  run_install(std::move(roots), core::state::load_installed(), client, env_opts(), std::nullopt);
}

}  // namespace commands::pkg::install

namespace commands::pkg::dev {

void audit(client::ZidoClient& client) {
  using install::json;
  const json installed = core::state::load_installed();
  size_t checked = 0;
  size_t linked_skipped = 0;
  json deprecated = json::array();
  if (installed.is_object()) {
    for (auto it = installed.begin(); it != installed.end(); ++it) {
      const json& record = it.value();
      if (install::is_linked(record)) {
        ++linked_skipped;
        continue;
      }
      const auto owner = core::fields::text(&record, "owner");
      const std::string slug = core::fields::text(&record, "slug").value_or(it.key());
      const std::string version = core::fields::text(&record, "version").value_or("");
      // Counted before its request, as one whose request fails is: a record
      // that cannot be asked about still counts.
      ++checked;
      // A record naming no plain segment would send the request to another
      // route: it is left unexamined.
      if (core::segment::encoded_problem(slug) || (owner && !owner->empty() && core::segment::encoded_problem(*owner)))
        continue;
      const std::string segment = owner && !owner->empty()
                                      ? common::percent_encode(*owner) + "/" + common::percent_encode(slug)
                                      : common::percent_encode(slug);
      client::Answer answer;
      try {
        answer = client.send_raw(client::HttpMethod::Get, "/api/packages/" + segment + "/versions");
      } catch (const zido::Error&) {
        continue;
      }
      if (!output::is_success(answer.status) || !answer.body.is_object()) continue;
      const json* versions = core::fields::get(answer.body, "versions");
      if (!versions || !versions->is_array()) continue;
      for (const auto& v : *versions) {
        if (core::fields::text(&v, "version") != version) continue;
        const json dep = core::fields::value_or(&v, "deprecated", nullptr);
        const bool counts = (dep.is_boolean() && dep.get<bool>()) || (dep.is_string() && !dep.get<std::string>().empty());
        if (counts) {
          json item = json::object();
          item["package"] = it.key();
          item["version"] = version;
          item["deprecated"] = dep;
          deprecated.push_back(std::move(item));
        }
        break;
      }
    }
  }
  json data = json::object();
  data["checked"] = checked;
  data["linked_skipped"] = linked_skipped;
  const size_t n = deprecated.size();
  data["deprecated"] = std::move(deprecated);
  hints::Hint hint = n > 0 ? hints::Hint::warn("DEPRECATED_INSTALLS", std::to_string(n) + " of " +
                                                                          std::to_string(checked) +
                                                                          " installed package(s) are on a deprecated version")
                                 .with_action("update them to a non-deprecated version")
                                 .with_cmd("varu-wiki pkg update")
                           : hints::Hint::info("AUDIT_CLEAN", "no deprecated installs (" + std::to_string(checked) +
                                                                  " checked)");
  output::emit(data, {hint});
}

}  // namespace commands::pkg::dev
