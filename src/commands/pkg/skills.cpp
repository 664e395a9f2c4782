// Delivery of the agent skills that component packages ship into the
// per-user skills directory, remembering which folders the package placed so
// that a later version replaces only its own and never a stranger's.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/pkg/install.hpp"
#include "core/fsutil.hpp"
#include "core/integrity.hpp"
#include "core/text.hpp"
#include "core/segment.hpp"
#include "core/json_fields.hpp"

namespace commands::pkg::install {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every failure names the file: reading `src`, or `copying` ("copying skill
// x") to `dst`.
void copy_file_content(const fs::path& src, const fs::path& dst, const std::string& copying) {
  const auto reading = [&](int err) { return zido::os_error(err, "reading " + src.string()); };
  const auto writing = [&](int err) { return zido::os_error(err, copying + " to " + dst.string()); };
  // Following a link on purpose: a linked file is copied as its content.
  core::fsutil::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw reading(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw reading(errno);
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw writing(errno);
  // The first failure, reading or writing; the file is closed either way.
  int read_err = 0, write_err = 0;
  char buf[1 << 16];
  while (read_err == 0 && write_err == 0) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        write_err = errno;
        break;
      }
      done += w;
    }
  }
  if (read_err == 0 && write_err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) write_err = errno;
  // A disk may report a failed write only as the file is closed.
  if (::close(out) != 0 && read_err == 0 && write_err == 0) write_err = errno;
  if (read_err != 0) throw reading(read_err);
  if (write_err != 0) throw writing(write_err);
}

void copy_tree(const fs::path& src, const fs::path& dst, const std::string& copying) {
  core::fsutil::create_dirs(dst);
  for (const std::string& name : core::fsutil::list_dir(src)) {
    const fs::path from = src / name;
    const fs::path to = dst / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throw zido::os_error(errno, "reading " + from.string());
    if (S_ISDIR(st.st_mode)) copy_tree(from, to, copying);
    else copy_file_content(from, to, copying);
  }
}

}  // namespace

fs::path user_skills_root() {
  fs::path home = core::fsutil::home_dir().value_or(fs::path());
  if (home.empty()) home = ".";
  return home / ".claude" / "skills";
}

std::vector<std::string> component_skill_names(const fs::path& module_dir) {
  std::vector<std::string> names;
  const fs::path skills = module_dir / "skills";
  int unread = 0;
  for (const std::string& name : core::fsutil::list_dir(skills, &unread)) {
    std::error_code sec;
    if (fs::is_regular_file(skills / name / "SKILL.md", sec)) names.push_back(core::text::lossy_utf8(name));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

void copy_dir_all(const fs::path& src, const fs::path& dst) { copy_tree(src, dst, "copying " + src.string()); }

std::vector<std::string> delivered_skills_of(const json& record) {
  return core::fields::strings(core::fields::get(record, "delivered_skills"));
}

bool plain_component(const std::string& name) { return !core::segment::problem(name); }

fs::path skill_staging_dir(const fs::path& skills_root, const std::string& name, long pid, bool aside) {
  return skills_root / ("." + name + (aside ? ".tmp-old-" : ".tmp-") + std::to_string(pid));
}

fs::path skill_removal_dir(const fs::path& skills_root, const std::string& name, long pid) {
  return skills_root / ("." + name + ".tmp-rm-" + std::to_string(pid));
}

namespace {

// Hashes one folder's entries in name order, depth first; false for what
// a delivery never makes. Deeper than any skill folder is judged the same.
bool hash_folder(const fs::path& dir, const std::string& rel, int depth, core::integrity::Sha256& hash) {
  if (depth > 64) return false;
  int unread = 0;
  std::vector<std::string> names = core::fsutil::list_dir(dir, &unread);
  if (unread != 0 && names.empty()) return false;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = dir / name;
    const std::string here = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      hash.update("D", 1);
      hash.update(here.c_str(), here.size() + 1);
      if (!hash_folder(path, here, depth + 1, hash)) return false;
    } else if (S_ISREG(st.st_mode)) {
      hash.update("F", 1);
      hash.update(here.c_str(), here.size() + 1);
      try {
        // Whatever took the file's place since is refused, never waited on.
        core::fsutil::InputFile in(path, "", core::fsutil::InputFile::Accept::RegularOnly);
        in.read_chunks([&](const unsigned char* data, std::size_t n) { hash.update(data, n); });
        const std::string length = std::to_string(in.size());
        hash.update(length.c_str(), length.size() + 1);
      } catch (const zido::Error&) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Renames a staged folder into its place, the folder there set aside until
// the new one is in. Without `changes` the folder set aside goes at once;
// with them it waits there, unless the run has set one aside under that
// name already: then the folder in place is the run's own copy, and goes
// (exchanged with the staged one where the file system can, so that it
// goes under the staging name, which the journal knows it by).
void place_staged(const fs::path& skills_root, const std::string& name, long pid, SkillChanges* changes,
                  const std::string& package) {
  const fs::path dest = skills_root / name;
  const fs::path staged = skill_staging_dir(skills_root, name, pid, false);
  const fs::path aside = skill_staging_dir(skills_root, name, pid, true);
  const bool occupied = core::fsutil::exists_nofollow(dest);
  const bool own_copy = occupied && changes && changes->holds_aside(name);
  const bool set_aside = occupied && !own_copy;
  const std::optional<core::fsutil::FileId> id = core::fsutil::file_id(staged);
  if (!id) throw zido::os_error(ENOENT, "placing " + dest.string());
  // Filed first: memory that runs out then leaves nothing done untold.
  if (changes) changes->placed(package, name, set_aside, *id);
  try {
    if (own_copy) {
      if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
        // In place; the copy it replaced, should it not go now, is the
        // journal's to remove by its identity.
        core::fsutil::remove_tree_quietly(staged);
        return;
      }
      core::fsutil::remove_tree(dest);
    }
    if (set_aside) {
      clear_for_run(aside);
      if (::rename(dest.c_str(), aside.c_str()) != 0)
        throw zido::os_error(errno, "moving " + dest.string() + " aside");
    }
    if (::rename(staged.c_str(), dest.c_str()) != 0) {
      const int err = errno;
      if (set_aside) ::rename(aside.c_str(), dest.c_str());
      throw zido::os_error(err, "placing " + dest.string());
    }
  } catch (...) {
    if (changes) changes->forget_last();
    throw;
  }
  if (!changes && set_aside) core::fsutil::remove_tree_quietly(aside);
}

}  // namespace

std::optional<std::string> skill_digest(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  core::integrity::Sha256 hash;
  if (!hash_folder(folder, "", 0, hash)) return std::nullopt;
  return hash.finish_hex();
}

SkillReconcile reconcile_component_skills(const fs::path& module_dir, const fs::path& skills_root,
                                          const std::vector<std::string>& previously_delivered,
                                          const SkillDelivery* run) {
  SkillReconcile out;
  const std::vector<std::string> shipped = component_skill_names(module_dir);
  std::vector<std::string> placing;
  for (const auto& name : shipped) {
    if (!plain_component(name)) continue;
    std::error_code ec;
    if (fs::exists(skills_root / name, ec) && !contains(previously_delivered, name)) out.collisions.push_back(name);
    else placing.push_back(name);
  }
  std::vector<std::string> dropping;
  for (const auto& name : previously_delivered)
    if (!contains(shipped, name) && plain_component(name)) dropping.push_back(name);

  const long pid = static_cast<long>(::getpid());
  SkillChanges* changes = run ? run->changes : nullptr;
  const std::string package = run ? run->package : std::string();
  // The folders a version dropped that stay until the run's records are
  // saved, each by its identity. One this user may not remove is left where
  // it is, as a failed removal leaves it.
  std::vector<SkillStep> drops;
  if (run) {
    if (!placing.empty()) core::fsutil::create_dirs(skills_root);
    const core::fsutil::Fd root = core::fsutil::open_dir(skills_root);
    // The folders that go aside, each by its identity, or whose set-aside
    // copy this delivery now answers for.
    std::vector<SkillStep> aside;
    for (const auto& name : placing) {
      if (changes && changes->holds_aside(name)) aside.push_back({name, std::nullopt, {}});
      else if (auto id = core::fsutil::file_id(skills_root / name)) aside.push_back({name, id, {}});
    }
    // The run's own copy, placed by an earlier delivery of this run, goes
    // at once: nothing of it is given back.
    std::vector<std::string> held;  // until the records are saved
    for (const auto& name : dropping)
      if (!(changes && changes->holds_aside(name))) held.push_back(name);
    drops = removable_skills(skills_root, held);
    journal_skill_staging(package, placing, aside, drops,
                          run->stamp, root ? std::optional(core::fsutil::file_id_of(root.get())) : std::nullopt);
  }
  const std::size_t mark = changes ? changes->size() : 0;
  std::size_t placed = 0;
  try {
    if (run) {
      // Made empty first and named by identity: the run's staging folder is
      // then told from any folder merely named like one, and the folder it
      // becomes once placed too.
      std::vector<std::pair<std::string, core::fsutil::FileId>> made;
      for (const auto& name : placing) {
        const fs::path staged = skill_staging_dir(skills_root, name, pid, false);
        clear_for_run(staged);
        core::fsutil::create_dirs(staged);
        if (auto id = core::fsutil::file_id(staged)) made.emplace_back(name, *id);
      }
      journal_skill_staged(package, made);
    }
    std::vector<std::pair<std::string, std::string>> digests;
    for (const auto& name : placing) {
      const fs::path staged = skill_staging_dir(skills_root, name, pid, false);
      if (!run) core::fsutil::remove_tree(staged);
      copy_tree(module_dir / "skills" / name, staged, "copying skill " + name);
      if (!run) continue;
      if (auto digest = skill_digest(staged)) digests.emplace_back(name, std::move(*digest));
    }
    if (run) journal_skill_claims(package, digests);
    for (; placed < placing.size(); ++placed) {
      place_staged(skills_root, placing[placed], pid, changes, package);
      out.delivered.push_back(placing[placed]);
    }
  } catch (...) {
    for (std::size_t i = placed; i < placing.size(); ++i)
      core::fsutil::remove_tree_quietly(skill_staging_dir(skills_root, placing[i], pid, false));
    if (changes) {
      // Everything this delivery did is taken back (what the disk does not
      // let go stays in the journal for the run's settling).
      changes->roll_back(mark);
    } else {
      // No record will name the folders placed where the package had none:
      // they go again.
      std::vector<std::string> fresh;
      for (const auto& name : out.delivered)
        if (!contains(previously_delivered, name)) fresh.push_back(name);
      remove_delivered_skills(skills_root, fresh);
    }
    throw;
  }

  for (const auto& name : previously_delivered) {
    if (contains(shipped, name)) continue;
    if (plain_component(name)) {
      // Outside a run, or the run's own copy: it goes now. Otherwise it goes
      // once the records are saved, should this user be able to remove it.
      if (!changes || changes->holds_aside(name)) {
        core::fsutil::remove_tree_quietly(skills_root / name);
      } else {
        auto drop = std::find_if(drops.begin(), drops.end(), [&](const SkillStep& d) { return d.name == name; });
        if (drop != drops.end()) changes->dropped(package, name, *drop->id);
      }
    }
    out.removed.push_back(name);
  }
  std::stable_sort(out.delivered.begin(), out.delivered.end());
  std::stable_sort(out.collisions.begin(), out.collisions.end());
  std::stable_sort(out.removed.begin(), out.removed.end());
  return out;
}

SkillReconcile deliver_component_skills(const SkillDelivery& run, const fs::path& module_dir,
                                        const fs::path& skills_root,
                                        const std::vector<std::string>& previously_delivered) {
  std::vector<std::string> owned = previously_delivered;
  for (auto& name : claimed_skills(run.package, component_skill_names(module_dir), skills_root))
    if (!contains(owned, name)) owned.push_back(std::move(name));
  return reconcile_component_skills(module_dir, skills_root, owned, &run);
}

SkillChanges::SkillChanges() : root_(user_skills_root()) {}

void SkillChanges::placed(const std::string& package, const std::string& name, bool set_aside,
                          const core::fsutil::FileId& staged) {
  const long pid = static_cast<long>(::getpid());
  changes_.push_back({package, name, true, set_aside, staged, root_ / name, skill_staging_dir(root_, name, pid, true),
                      skill_staging_dir(root_, name, pid, false)});
  if (!set_aside) return;
  try {
    asides_.insert(name);
  } catch (...) {
    changes_.pop_back();
    throw;
  }
}

void SkillChanges::dropped(const std::string& package, const std::string& name, const core::fsutil::FileId& id) {
  const long pid = static_cast<long>(::getpid());
  changes_.push_back({package, name, false, false, id, root_ / name, {}, skill_removal_dir(root_, name, pid)});
}

void SkillChanges::forget_last() noexcept {
  if (changes_.empty()) return;
  if (changes_.back().set_aside) asides_.erase(changes_.back().name);
  changes_.pop_back();
}

void SkillChanges::keep() noexcept {
  changes_.clear();
  asides_.clear();
}

bool SkillChanges::roll_back(std::size_t from) noexcept {
  bool whole = true;
  // The folders withdrawn (package, name): the journal's claims on them are
  // settled.
  std::vector<std::pair<std::string, std::string>> withdrawn;
  while (changes_.size() > from) {
    const Change& c = changes_.back();
    // A look that fails leaves the step to the settling, which knows it.
    bool unknown = false;
    const auto look = [&unknown](const fs::path& p) {
      const core::fsutil::Look l = core::fsutil::look(p);
      if (l.failed()) unknown = true;
      return l;
    };
    if (c.placed) {
      // The folder placed goes back under its staging name, then goes: a
      // run killed in between leaves it where the journal knows it.
      if (look(c.dest).id() == c.id && look(c.hidden).absent()) ::rename(c.dest.c_str(), c.hidden.c_str());
      if (look(c.hidden).id() == c.id) core::fsutil::remove_tree_quietly(c.hidden);
      if (look(c.dest).id() == c.id || look(c.hidden).id() == c.id || unknown) {
        whole = false;
      } else {
        try {
          withdrawn.emplace_back(c.package, c.name);
        } catch (...) {
          // The run's settling forgets it.
        }
      }
    }
    if (c.set_aside) {
      if (look(c.aside).there() && look(c.dest).absent()) ::rename(c.aside.c_str(), c.dest.c_str());
      if (!look(c.aside).absent()) whole = false;
      asides_.erase(c.name);
    }
    changes_.pop_back();
  }
  journal_withdrawn(withdrawn);
  return whole;
}

hints::Hints skill_reconcile_hints(const std::string& package, const SkillReconcile& outcome) {
  hints::Hints out;
  for (const auto& name : outcome.collisions) {
    out.push_back(hints::Hint::warn("SKILL_COLLISION", "skill '" + name + "' already exists and wasn't delivered by " +
                                                           package + "; left it untouched")
                      .with_action("part-usage skills should be namespaced by their part (e.g. bq25792-usage); "
                                   "rename to avoid the clash"));
  }
  if (!outcome.delivered.empty()) {
    out.push_back(hints::Hint::info("SKILLS_DELIVERED", package + " installed " +
                                                            std::to_string(outcome.delivered.size()) +
                                                            " skill(s) to ~/.claude/skills: " +
                                                            core::fields::join(outcome.delivered, ", ")));
  }
  if (!outcome.removed.empty()) {
    out.push_back(hints::Hint::info("SKILLS_REMOVED", package + " removed " + std::to_string(outcome.removed.size()) +
                                                          " skill(s) this version dropped: " +
                                                          core::fields::join(outcome.removed, ", ")));
  }
  return out;
}

void remove_delivered_skills(const fs::path& skills_root, const std::vector<std::string>& names) noexcept {
  for (const auto& name : names)
    if (plain_component(name)) core::fsutil::remove_tree_quietly(skills_root / name);
}

}  // namespace commands::pkg::install
