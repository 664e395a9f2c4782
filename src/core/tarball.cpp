#include "core/tarball.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/archive_safety.hpp"
#include "core/fsutil.hpp"
#include "core/glob.hpp"
#include "core/gnu_tar.hpp"
#include "core/ignore.hpp"
#include "core/interrupt.hpp"
#include "core/state.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::tarball {

namespace fs = std::filesystem;

namespace {

bool skipped_dir(std::string_view name) {
  return name == ".git" || name == ".zeverev" || name == "node_modules" || name == ".zeverev-build";
}

bool skipped_file(std::string_view name) {
  return name == ".ovikignore" || (name.size() >= 4 && name.substr(name.size() - 4) == ".tgz");
}

void walk(const fs::path& dir, const std::string& prefix, const std::string& raw_prefix,
          const std::vector<ignore::Rule>& rules, std::vector<Selected>& out) {
  int unread = 0;
  std::vector<std::string> entries = fsutil::list_dir(dir, &unread);
  std::stable_sort(entries.begin(), entries.end());
  for (const std::string& raw_name : entries) {
    const fs::path path = dir / raw_name;
    std::string name = text::lossy_utf8(raw_name);
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::string raw = raw_prefix.empty() ? raw_name : raw_prefix + "/" + raw_name;
    std::error_code tec;
    auto st = fs::symlink_status(path, tec);
    if (tec) continue;
    if (fs::is_regular_file(st)) {
      if (skipped_file(name) || ignore::is_excluded(rules, rel, false)) continue;
      out.push_back({std::move(rel), std::move(raw)});
    } else if (fs::is_directory(st)) {
      if (skipped_dir(name) || ignore::is_excluded(rules, rel, true)) continue;
      walk(path, rel, raw, rules, out);
    }
  }
}

enum class Tier { Shipped, DevSkills, PublishSkills, Media };

std::string nanos_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return std::to_string(n < 0 ? 0 : n);
}

using fsutil::temp_dir;

std::string name_base(std::string_view purpose) {
  return "varu-wiki-" + std::to_string(::getpid()) + "-" + nanos_now() + "-" + std::string(purpose);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The refusals that protect the package itself: tar must never truncate one
// of the files it is about to read, nor be pointed at a directory.
void check_output_path(const fs::path& out, const fs::path& dir, const std::vector<Selected>& files) {
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    throw zido::Error("refusing to write the tarball to " + out.string() + ": it is a directory");
  for (const auto& f : files) {
    struct stat fst {};
    if (::stat((dir / f.raw).c_str(), &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino)
      throw zido::Error("refusing to write the tarball to " + out.string() + ": it is the package file " + f.rel);
  }
}

// A name the whitelist put back is packed as what it is, unlike the walk's
// files: a link stays a link, a pipe a pipe. The installer refuses a package
// holding a link that leads out of it, or a pipe, a device or a socket, so
// such a name is refused here, before tar runs, naming it.
void check_readded(const fs::path& dir, const Selected& f) {
  const fs::path path = dir / f.raw;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // gone: tar reports it
  const std::string refusing = "refusing to pack " + f.rel + ": ";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(path, ec).native();
    if (!ec && !target.empty() && !archive_safety::is_unsafe_archive_path(target)) return;
    // An absolute target is refused wherever it points, into the package
    // included: the reason names what it is.
    const char* why =
        !target.empty() && target.front() == '/' ? ", an absolute path" : ", which leads outside the package";
    throw zido::Error(refusing + "it is a symbolic link to " + text::lossy_utf8(target) + why +
                      ", and an install refuses a package holding one. Put the file itself in its place.");
  }
  const char* kind = S_ISFIFO(st.st_mode)  ? "a named pipe"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                   : nullptr;
  if (kind)
    throw zido::Error(refusing + "it is " + kind + ", not a file, and an install refuses a package holding one.");
}

}  // namespace

std::vector<Selected> select_files(const fs::path& dir, const manifest::Manifest& manifest,
                                   const std::vector<ignore::Rule>* rules) {
  const std::vector<ignore::Rule> loaded = rules ? std::vector<ignore::Rule>() : ignore::load_rules(dir);
  std::vector<Selected> files;
  walk(dir, "", "", rules ? *rules : loaded, files);

  const auto* m = &manifest.value;
  if (!m->is_object()) return files;
  auto it = m->find("files");
  if (it == m->end() || !it->is_array()) return files;

  // An entry that is not well-formed UTF-8 matches no file. One written
  // from the package directory ("./dist/**") names the same files as
  // without its "./": the paths it is matched against have none.
  std::vector<glob::Pattern> globs;
  for (const auto& g : *it) {
    if (!g.is_string()) continue;
    if (auto p = glob::Pattern::compile(text::strip_leading_dot_slash(g.get_ref<const std::string&>()),
                                        glob::Dialect::FilesEntry))
      globs.push_back(std::move(*p));
  }
  std::vector<Selected> kept;
  for (auto& f : files) {
    bool keep = ignore::is_protected(f.rel);
    for (std::size_t i = 0; !keep && i < globs.size(); ++i) keep = globs[i].matches(f.rel);
    if (keep) kept.push_back(std::move(f));
  }
  for (const char* name : {"package.json", "README.md", "LICENSE"}) {
    auto listed = [&](const Selected& f) { return f.rel == name; };
    if (fsutil::exists(dir / name) && std::none_of(kept.begin(), kept.end(), listed))
      kept.push_back({name, name, true});
  }
  return kept;
}

namespace {

Tier tier_of(std::string_view rel, const std::vector<std::string>& hero, bool include_media, bool keep_hero) {
  if (starts_with(rel, "dev-skills/")) return Tier::DevSkills;
  if (starts_with(rel, "publish-skills/")) return Tier::PublishSkills;
  if (!include_media && is_excluded_media(rel, hero, keep_hero)) return Tier::Media;
  return Tier::Shipped;
}

}  // namespace

std::vector<std::string> collect_files(const fs::path& dir, const manifest::Manifest& manifest) {
  std::vector<std::string> out;
  for (Selected& f : select_files(dir, manifest)) out.push_back(std::move(f.rel));
  return out;
}

fs::path temp_path(std::string_view name) { return temp_dir() / name_base(name); }

TempFile make_temp_file(std::string_view purpose, std::string_view suffix) {
  std::string tmpl = (temp_dir() / (name_base(purpose) + "-XXXXXX" + std::string(suffix))).string();
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) throw zido::os_error(errno, "creating a temporary file in " + temp_dir().string());
  // The file exists from here: making its path must not leave it behind.
  try {
    return TempFile{fs::path(tmpl), fd};
  } catch (...) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw;
  }
}

fs::path make_temp_dir(std::string_view purpose) {
  return fsutil::make_unique_dir(temp_dir(), name_base(purpose));
}

std::vector<std::string> hero_files(const manifest::Manifest& manifest) {
  std::vector<std::string> out;
  const auto& m = manifest.value;
  if (!m.is_object()) return out;
  auto hero = m.find("hero");
  if (hero == m.end() || !hero->is_object()) return out;
  for (const char* key : {"path", "screenshot"}) {
    auto it = hero->find(key);
    if (it != hero->end() && it->is_string())
      out.emplace_back(text::strip_leading_dot_slash(it->get_ref<const std::string&>()));
  }
  return out;
}

bool is_excluded_media(std::string_view rel, const std::vector<std::string>& hero, bool keep_hero) {
  if (std::find(hero.begin(), hero.end(), rel) != hero.end()) return !keep_hero;
  std::string lower = text::ascii_lower(rel);
  for (std::string_view ext : {".mp4", ".webm", ".mov"})
    if (lower.size() >= ext.size() && std::string_view(lower).substr(lower.size() - ext.size()) == ext) return true;
  return rel == "screenshots" || starts_with(rel, "screenshots/");
}

TierSplit split_files(const std::vector<std::string>& files, const manifest::Manifest& manifest, bool include_media,
                      bool keep_hero) {
  TierSplit split;
  auto hero = hero_files(manifest);
  for (const auto& f : files) {
    switch (tier_of(f, hero, include_media, keep_hero)) {
      case Tier::DevSkills: split.dev_skills.push_back(f); break;
      case Tier::PublishSkills: split.publish_skills.push_back(f); break;
      case Tier::Media: split.excluded_media.push_back(f); break;
      case Tier::Shipped: split.shipped.push_back(f); break;
    }
  }
  return split;
}

BuiltTarball build_tarball(const fs::path& dir, const manifest::Manifest& manifest, const std::string& slug,
                           const std::string& version, const std::optional<fs::path>& out, bool include_media,
                           bool keep_hero, const std::vector<ignore::Rule>* rules) {
  const std::vector<Selected> files = select_files(dir, manifest, rules);
  std::vector<std::string> rels;
  for (const Selected& f : files) rels.push_back(f.rel);
  TierSplit split = split_files(rels, manifest, include_media, keep_hero);
  if (split.shipped.empty())
    throw zido::Error(
        "nothing to package: no files matched after applying excludes / the 'files' whitelist (dev-skills/ and "
        "publish-skills/ never ship). Check your package.json 'files' field and .ovikignore.");

  // The shipped files by the exact bytes of their names, so one that is not
  // UTF-8 is found and packed (its shown name is not its name).
  const std::vector<std::string> hero = hero_files(manifest);
  std::vector<const Selected*> shipped;
  for (const Selected& f : files) {
    if (tier_of(f.rel, hero, include_media, keep_hero) != Tier::Shipped) continue;
    if (f.readded) check_readded(dir, f);
    shipped.push_back(&f);
  }

  fs::path out_path;
  if (out) {
    out_path = *out;
    check_output_path(out_path, dir, files);
    std::error_code ec;
    fs::remove(out_path, ec);
  } else {
    state::check_component(slug, "slug");
    state::check_component(version, "version");
    TempFile f = make_temp_file(slug + "-" + version, ".tgz");
    ::close(f.fd);
    out_path = std::move(f.path);
  }

  // NUL-separated and read verbatim, so names with newlines or that look
  // like tar options are archived as the files they are.
  // The list goes however the run ends: when this scope does, and when a
  // signal (or memory running out where nothing unwinds) ends the process.
  std::optional<interrupt::HoldSignals> held(std::in_place);
  TempFile list = zido::with_context("writing tar file list", [] { return make_temp_file("files", ".txt"); });
  struct ListGuard {
    TempFile& f;
    interrupt::RemoveOnSignal on_signal{f.path};
    ~ListGuard() {
      if (f.fd >= 0) ::close(f.fd);
      ::unlink(f.path.c_str());
    }
  } guard{list};
  held.reset();
  zido::with_context("writing tar file list", [&] {
    std::string body;
    for (const Selected* f : shipped) {
      body += f->raw;
      body += '\0';
    }
    fsutil::write_all(list.fd, body);
    if (::close(list.fd) != 0) {
      list.fd = -1;
      throw zido::os_error(errno);
    }
    list.fd = -1;
  });

  // Files that share one inode are packed as separate copies: a hard-link
  // member would unpack as a hard link, which the installer refuses. A
  // listed directory (a whitelisted name put back) is packed alone, never
  // with what it holds: the list is exactly what ships.
  std::vector<std::string> args = {"czf",
                                   out_path.string(),
                                   "-C",
                                   dir.string(),
                                   "--hard-dereference",
                                   "--no-recursion",
                                   "--null",
                                   "--verbatim-files-from",
                                   "-T",
                                   list.path.string()};
  int status = 0;
  try {
    status = gnu_tar::run(args).status;
  } catch (const zido::Error& e) {
    throw zido::Error("failed to run `tar` (is it installed?): " + e.display());
  }
  if (!process::succeeded(status)) throw zido::Error("tar exited with status " + process::describe_status(status));
  return BuiltTarball{out_path, std::move(split)};
}

}  // namespace core::tarball
