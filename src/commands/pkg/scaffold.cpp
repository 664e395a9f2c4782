// `pkg init`: a new package directory with a manifest and starter files whose
// placeholder texts the author replaces before linting and publishing.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/pkg/author.hpp"
#include "commands/repo/fetch_into.hpp"
#include "core/fsutil.hpp"
#include "core/lint/lint.hpp"
#include "core/state.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::pkg::local {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A reusable cross-app skill package, named as the example of what a
// standalone skill package is for.
const char* const kExampleSkillPackage = "team/search";

// Tests characters alone, so "my-app2" passes while "My_App" and "a/b" do not. Since dots and
// slashes are refused, the slug stays a single name below the current directory; an empty one
// would make the package directory the current directory itself.
bool kebab(const std::string& slug) {
  if (slug.empty()) return false;
  for (char c : slug) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// True when the directory lists at least one entry; false when it is empty
// or cannot be opened at all.
bool has_entries(const fs::path& dir) {
  int unread = 0;
  return !core::fsutil::list_dir(dir, &unread, 1).empty();
}

// Nothing is written, truncated or chmodded through a symbolic link at a path
// init would write (the package directory itself included): it could lead
// anywhere outside the package. Checked for every path before the first
// write, so a refusal leaves the disk as it was.
void refuse_links(const fs::path& dir, bool scripted) {
  // The package directory comes first, then docs, then the files: five paths for a component,
  // eight for an app or skill. The files come from file_list, so a file added to init must be
  // added there too, or it is written without this check.
  std::vector<fs::path> paths = {dir, dir / "docs"};
  for (const std::string& name : file_list(scripted, scripted)) paths.push_back(dir / name);
  for (const fs::path& p : paths) {
    if (core::fsutil::is_link(p))
      throw zido::Error(p.string() + " is a symbolic link; pkg init writes nothing through a link. Remove it, then "
                                     "run again.");
  }
}

// Of the types init lets through, "bootstrap" is the one that reaches the final return and gets
// "meta".
std::string tag_for(const std::string& type) {
  if (type == "app") return "cli";
  if (type == "skill") return "skill";
  if (type == "component") return "hardware";
  return "meta";
}

// The type must already be validated, as nothing here rejects an unknown one. Keys appear in
// package.json in the order they are assigned, because this json type keeps insertion order. An
// app gets every type-dependent block, a skill gets the same without "metadata", and a component
// or bootstrap gets neither triggers nor scripts.
json manifest_for(const std::string& slug, const std::string& title, const std::string& type, bool family) {
  const bool scripted = type == "app" || type == "skill";
  json m = json::object();
  m["slug"] = slug;
  m["title"] = title;
  m["type"] = type;
  m["version"] = "0.1.0";
  m["description"] = "Describe " + slug + ": what it does, who it is for, and how to use it.";
  m["tags"] = json::array({tag_for(type)});
  m["dependencies"] = json::object();
  if (scripted) {
    m["discovery_triggers"] =
        json::array({"use " + slug, "replace with a few short everyday phrasings a user would actually say"});
    m["discovery_pitch"] = "One line: when should an agent reach for " + slug + "?";
    json prompt = json::object();
    prompt["label"] = "Example";
    prompt["prompt"] = "a real user utterance that should surface " + slug;
    m["sample_prompts"] = json::array({prompt});
  }
  if (type == "app") {
    json activate = json::object();
    activate["kind"] = "bridge";
    // Names the package's own slug, which is also the name init writes at the top of SKILL.md, so
    // the two have to change together.
    activate["skill"] = slug;
    activate["requires"] = json::array();
    activate["verbPrefixes"] = json::array();
    // A braced pair whose first part is a string makes an object in this library, so this is
    // {"activate": {...}} and not an array.
    m["metadata"] = json{{"activate", activate}};
  }
  if (scripted) {
    json scripts = json::object();
    scripts["install"] = "./install.sh";
    scripts["uninstall"] = "./uninstall.sh";
    m["scripts"] = scripts;
  }
  if (family) m["family"] = json{{"members", json::array()}};
  json hero = json::object();
  hero["headline"] = title;
  hero["subhead"] = "A one-line tagline (replace me).";
  // Points at an image that init does not create; docs/HERO.md tells the author to supply it.
  hero["screenshot"] = "docs/hero.png";
  m["hero"] = hero;
  return m;
}

const char* const kHeroDoc =
    "Put a 1200x630 `hero.png` in this folder. It is the billboard reused on the page header, the homepage, and the "
    "screensaver. Until it exists, `varu-wiki pkg lint` reports the hero as the one outstanding item.\n";

// As scaffolded the script just prints a line, the link command being a comment. With set -e, a
// command the author adds that fails ends the script before it reports "installed".
const char* const kInstallSh =
    "#!/bin/sh\n"
    "set -e\n"
    "\n"
    "# Symlink your install targets back into the module dir so edits\n"
    "# propagate and reinstalls do not clobber, e.g.:\n"
    "#   ln -sfn \"$PWD/bin/run\" \"$HOME/.local/bin/run\"\n"
    "echo \"installed\"\n";

const char* const kUninstallSh =
    "#!/bin/sh\n"
    "set -e\n"
    "\n"
    "# Undo what install.sh did (remove the symlinks you created).\n"
    "echo \"uninstalled\"\n";

// Settles the slug, archetype and type, then looks at the disk, and only then starts to write, so
// bad arguments are refused with nothing created. The force flag lifts the check for a non-empty
// directory and no other.
void init(const std::string& slug, const std::optional<std::string>& type_opt,
          const std::optional<std::string>& archetype, const std::optional<std::string>& title_opt, bool force) {
  if (!kebab(slug)) throw zido::Error("slug must be lowercase kebab-case (a-z, 0-9, -): got '" + slug + "'");
  bool family = false;
  std::string type;
  // "skillpack" fixes the type to skill, so a --type given with it is not even validated. "family"
  // and "page" leave the type open for the next step.
  if (archetype) {
    if (*archetype == "skillpack") {
      type = "skill";
    } else if (*archetype == "family") {
      family = true;
    } else if (*archetype != "page") {
      throw zido::Error("unknown --archetype '" + *archetype + "'. Use page | skillpack | family.");
    }
  }
  // Still empty unless the archetype chose it. The default "app" passes the test below, so the
  // error is reached only when --type was given, which is why its value can be read there without
  // a check.
  if (type.empty()) {
    type = type_opt.value_or("app");
    if (type != "app" && type != "skill" && type != "component" && type != "bootstrap")
      throw zido::Error("--type must be one of: app, skill, component, bootstrap (got '" + *type_opt + "')");
  }
  // The same condition as in manifest_for. They must agree, or the manifest would name install and
  // uninstall scripts that are not written.
  const bool scripted = type == "app" || type == "skill";

  const fs::path dir = core::fsutil::current_dir() / slug;
  if (!force) {
    struct stat st {};
    // An existing but empty directory is accepted without --force.
    if (::lstat(dir.c_str(), &st) == 0 && has_entries(dir))
      throw zido::Error(dir.string() + " already exists and is not empty. Re-run with --force to scaffold into it.");
  }
  refuse_links(dir, scripted);
  // A directory or file that cannot be made is reported in the system's
  // own words alone. A scaffold cut short leaves no directory it made.
  commands::repo::TargetDir made(dir / "docs", "");

  // A title given by the user is taken as it stands; otherwise one is made from the slug. It goes
  // into the manifest, the README heading and SKILL.md.
  const std::string title = title_opt ? *title_opt : core::lint::humanize_title(slug);
  // With --force, a file already at one of these paths is replaced by the starter text, while
  // other files in the directory are not touched.
  write_file(dir / "package.json", manifest_text(manifest_for(slug, title, type, family)));
  write_file(dir / "README.md",
             "# " + title + "\n\n" + slug + " is a new " + type +
                 " on the Varu wiki. Replace this with a real description of what it does, who it is for, and how "
                 "to use it. Add at least two screenshots of it in action, and add the billboard image described in "
                 "docs/HERO.md.\n\n## Usage\n\nDescribe how to install and use " +
                 slug + " here.\n");
  write_file(dir / "docs" / "HERO.md", kHeroDoc);
  // The files written here and above must match file_list(scripted, scripted), which serves both
  // the link check and the "files" reported at the end.
  if (scripted) {
    write_script(dir / "install.sh", kInstallSh);
    write_script(dir / "uninstall.sh", kUninstallSh);
    write_file(dir / "SKILL.md", "---\nname: " + slug +
                                     "\ndescription: When to invoke this skill (Claude reads this to decide). "
                                     "Replace me.\n---\n\n# " +
                                     title + "\n\nWhat this skill does and how to use it.\n");
  }

  hints::Hints hs;
  hs.push_back(hints::Hint::info("NEXT_STEP", "scaffolded " + type + " '" + slug + "' in ./" + slug + "/")
                   .with_action("add a 1200x630 docs/hero.png, fill in the README and description, then lint")
                   .with_cmd("cd " + slug + " && varu-wiki pkg lint"));
  if (family)
    hs.push_back(hints::Hint::warn("FAMILY_WIRING_PENDING",
                                   "the family child-linking endpoints are not live yet; the manifest carries an "
                                   "empty family.members stub for now"));
  // Tests the resulting type, so the note appears for --type skill and for the skillpack archetype
  // alike.
  if (type == "skill")
    hs.push_back(
        hints::Hint::info("APP_SKILL_LOCATION",
                          "'" + slug +
                              "' is a STANDALONE skill package (its own wiki page). If you actually want a skill FOR "
                              "an app you're building, do NOT make a separate package -- put it in that app's repo as "
                              "skills/" +
                              slug +
                              "/SKILL.md and it ships with the app. Standalone skill packages are only for reusable, "
                              "cross-app skills (e.g. " +
                              kExampleSkillPackage + ").")
            .with_action("app skill -> move it into <app>/skills/<name>/SKILL.md and delete this package; reusable "
                         "cross-app skill -> keep this"));

  json data = json::object();
  data["created"] = dir.string();
  data["slug"] = slug;
  data["type"] = type;
  // Null records that no archetype was given, which "page" would otherwise be hard to tell from,
  // as both scaffold the same files.
  data["archetype"] = archetype ? json(*archetype) : json(nullptr);
  data["files"] = file_list(scripted, scripted);
  // Comes after the last write and once the reply is built, so an exception before this point
  // still takes back the directory made. From here the scaffold stays, even if printing the reply
  // fails.
  made.keep();
  output::emit(data, hs);
}

}  // namespace

// Paths are relative to the package directory. Both flags set gives six names, neither gives
// three.
std::vector<std::string> file_list(bool scripts, bool skill) {
  std::vector<std::string> out = {"package.json", "README.md", "docs/HERO.md"};
  if (scripts) {
    out.push_back("install.sh");
    out.push_back("uninstall.sh");
  }
  if (skill) out.push_back("SKILL.md");
  return out;
}

// Each file is put in whole or not at all, replacing what is at its path
// (never writing through a link there), keeping the mode of a file it
// replaces.
void write_file(const fs::path& path, const std::string& contents) {
  // A bare name such as "README.md" has no parent to create, so the step is skipped for it.
  if (path.has_parent_path()) core::fsutil::create_dirs(path.parent_path(), "");
  core::fsutil::rewrite_file(path, contents, core::fsutil::AtPath::Replace);
}

// Mode 0755 lets the script be run directly, as the manifest's "./install.sh" and "./uninstall.sh"
// expect.
void write_script(const fs::path& path, const std::string& contents) {
  if (path.has_parent_path()) core::fsutil::create_dirs(path.parent_path(), "");
  core::fsutil::rewrite_file(path, contents, core::fsutil::AtPath::Replace, 0755);
}

}  // namespace commands::pkg::local

namespace commands::pkg::author {

// The client goes unused because scaffolding is purely local. An option left out arrives as an
// empty optional, and the defaults are chosen in local::init.
void init(const cli::Matches& verb, client::ZidoClient&) {
  local::init(verb.required("slug"), verb.value("type_"), verb.value("archetype"), verb.value("title"),
              verb.flag("force"));
}

}  // namespace commands::pkg::author
