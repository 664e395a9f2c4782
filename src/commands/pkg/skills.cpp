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
#include "core/text.hpp"
#include "core/segment.hpp"
#include "core/json_fields.hpp"

namespace commands::pkg::install {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A skill name from the state file or a package joins the skills root only
// when it is one plain path component, so no deletion reaches outside it.
bool plain_component(const std::string& name) { return !core::segment::problem(name); }

void copy_file_content(const fs::path& src, const fs::path& dst) {
  // Following a link on purpose: a linked file is copied as its content.
  core::fsutil::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw zido::os_error(errno, "reading " + src.string());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw zido::os_error(errno, "reading " + src.string());
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw zido::os_error(errno, "writing " + dst.string());
  try {
    core::fsutil::read_chunks(in.get(), [&](const unsigned char* data, std::size_t n) {
      core::fsutil::write_all(out, std::string_view(reinterpret_cast<const char*>(data), n));
    });
  } catch (...) {
    ::close(out);
    throw;
  }
  int rc = ::fchmod(out, st.st_mode & 07777);
  int err = errno;
  if (::close(out) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) throw zido::os_error(err);
}

}  // namespace

fs::path user_skills_root() {
  fs::path home = core::fsutil::home_dir().value_or(fs::path());
  if (home.empty()) home = ".";
  return home / ".claude" / "skills";
}

std::vector<std::string> component_skill_names(const fs::path& module_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(module_dir / "skills", ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (fs::is_regular_file(it->path() / "SKILL.md", sec))
      names.push_back(core::text::lossy_utf8(it->path().filename().string()));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

void copy_dir_all(const fs::path& src, const fs::path& dst) {
  core::fsutil::create_dirs(dst);
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) throw zido::os_error(ec.value(), "reading " + src.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw zido::os_error(ec.value(), "reading " + src.string());
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throw zido::os_error(errno, "reading " + from.string());
    if (S_ISDIR(st.st_mode)) copy_dir_all(from, to);
    else copy_file_content(from, to);
  }
  if (ec) throw zido::os_error(ec.value(), "reading " + src.string());
}

std::vector<std::string> delivered_skills_of(const json& record) {
  return core::fields::strings(core::fields::get(record, "delivered_skills"));
}

SkillReconcile reconcile_component_skills(const fs::path& module_dir, const fs::path& skills_root,
                                          const std::vector<std::string>& previously_delivered) {
  SkillReconcile out;
  const std::vector<std::string> shipped = component_skill_names(module_dir);
  for (const auto& name : shipped) {
    if (!plain_component(name)) continue;
    const fs::path dest = skills_root / name;
    std::error_code ec;
    bool exists = fs::exists(dest, ec);
    if (exists && !contains(previously_delivered, name)) {
      out.collisions.push_back(name);
      continue;
    }
    if (exists || fs::is_symlink(dest, ec)) core::fsutil::remove_tree(dest);
    copy_dir_all(module_dir / "skills" / name, dest);
    out.delivered.push_back(name);
  }
  for (const auto& name : previously_delivered) {
    if (contains(shipped, name)) continue;
    if (plain_component(name)) core::fsutil::remove_tree_quietly(skills_root / name);
    out.removed.push_back(name);
  }
  std::stable_sort(out.delivered.begin(), out.delivered.end());
  std::stable_sort(out.collisions.begin(), out.collisions.end());
  std::stable_sort(out.removed.begin(), out.removed.end());
  return out;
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
