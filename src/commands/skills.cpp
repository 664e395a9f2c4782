/*
 * Installs, removes and lists the client's agent skills below the user's home directory. install()
 * settles the names first, then takes each skill's text from fetch_skill, which goes to the
 * network only when find_local_skill has no copy, and writes it to disk. No state is kept between
 * calls: a skill counts as installed when its SKILL.md exists. The names are checked before
 * anything is written or deleted, so one unknown name stops the whole command with the disk
 * untouched.
 */
#include "commands/skills.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "client/client.hpp"
#include "client/plain_http.hpp"
#include "constants.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/fsutil.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::skills {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// An unset or empty HOME falls through to the password database entry of the real user id.
std::optional<std::string> home_directory() {
  if (auto home = core::text::env_text("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit, hence the fallback size. The strings in
  // `pw` point into `buf`, so the directory has to be copied into a std::string before this
  // function returns.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and signals that only by leaving `found`
  // null, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

// For " abc\n" start is 1 and end is 3, so substr(1, 3) gives "abc". Text made up of whitespace
// alone gives an empty string.
std::string trim(const std::string& s) {
  const char* space = " \t\n\r\f\v";
  size_t start = s.find_first_not_of(space);
  if (start == std::string::npos) return {};
  size_t end = s.find_last_not_of(space);
  return s.substr(start, end - start + 1);
}

// Skills are handled one at a time: if the second fetch throws, the first skill stays installed
// and no result is printed. A name given twice is written twice and listed twice.
void install(const std::vector<std::string>& given) {
  std::vector<std::string> names = resolve_names(given);
  fs::path dir = skills_dir();
  json installed = json::array();
  for (const std::string& name : names) {
    std::string text = fetch_skill(name);
    fs::path target = dir / name;
    core::fsutil::create_dirs(target);
    core::fsutil::replace_file(target / "SKILL.md", text);
    installed.push_back(name);
  }
  output::emit(json{{"installed", installed}, {"dir", std::string("~/.claude/skills/varu-wiki-cli")}});
}

void remove(const std::vector<std::string>& given) {
  fs::path dir = skills_dir();
  std::vector<std::string> names = resolve_names(given);
  json removed = json::array();
  for (const std::string& name : names) {
    fs::path target = dir / name;
    // A skill that is not there is skipped without an error and left out of "removed". This also
    // covers a name given twice, whose folder is gone by the second round.
    if (!core::fsutil::exists(target)) continue;
    core::fsutil::remove_tree(target);
    removed.push_back(name);
  }
  // The shared folder goes only once it is empty. fs::remove does not delete a directory with
  // content, so a file that appears after the check is kept.
  if (core::fsutil::exists(dir) && core::fsutil::list_dir(dir, nullptr, 1).empty()) {
    std::error_code ec;
    fs::remove(dir, ec);  // a failure here is harmless
  }
  output::emit(json{{"removed", removed}});
}

}  // namespace

fs::path skills_dir() {
  std::optional<std::string> home = home_directory();
  if (!home) throw zido::Error("Could not determine home directory");
  return fs::path(*home) / ".claude" / "skills" / "varu-wiki-cli";
}

bool is_installed(const std::string& name) {
  try {
    return core::fsutil::exists(skills_dir() / name / "SKILL.md");
  } catch (const zido::Error&) {
    return false;
  }
}

// install() and remove() build paths from the returned names, so this check keeps text such as
// `../x` from ever becoming part of a path that is written or deleted.
std::vector<std::string> resolve_names(const std::vector<std::string>& names) {
  if (names.empty()) return {KNOWN_SKILLS.begin(), KNOWN_SKILLS.end()};
  for (const std::string& name : names) {
    bool known = false;
    for (const char* k : KNOWN_SKILLS) known = known || name == k;
    if (!known) {
      std::string available;
      for (const char* k : KNOWN_SKILLS) available += (available.empty() ? "" : ", ") + std::string(k);
      throw zido::Error("unknown skill '" + name + "'. Available: " + available);
    }
  }
  return names;
}

std::optional<fs::path> find_local_skill(const std::string& name) {
  auto candidate = [&](const fs::path& dir) { return dir / "skills" / name / "SKILL.md"; };
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path dir = exe.parent_path();
    // Five directories are tried at most. For /opt/v/build/bin/varu-wiki they are
    // /opt/v/build/bin, /opt/v/build, /opt/v, /opt and /.
    for (int tried = 0; tried < 5; ++tried) {
      if (core::fsutil::exists(candidate(dir))) return candidate(dir);
      fs::path parent = dir.parent_path();
      if (parent == dir) break;  // the root has no ancestors left to try
      dir = parent;
    }
  }
  fs::path cwd = fs::current_path(ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (!ec && core::fsutil::exists(candidate(cwd))) return candidate(cwd);
  return std::nullopt;
}

json skill_entries(const std::vector<std::string>& names) {
  json rows = json::array();
  for (const std::string& name : names) rows.push_back(json{{"name", name}, {"installed", is_installed(name)}});
  return rows;
}

json skill_list_rows() { return skill_entries({KNOWN_SKILLS.begin(), KNOWN_SKILLS.end()}); }

std::string remote_base() {
  return std::string(constants::SKILLS_REMOTE_BASE) + "/repos/" + constants::SKILLS_REMOTE_ORG + "/" +
         constants::SKILLS_REMOTE_REPO + "/contents/skills";
}

std::optional<std::string> gh_token() {
  core::process::Result run;
  try {
    // Its complaints (not logged in, ...) are not ours to show.
    run = core::process::run({"gh", "auth", "token"}, core::process::quiet_capture());
  } catch (const zido::Error&) {
    return std::nullopt;
  }
  // Truncated output is refused because part of a token is useless. A missing `gh` or a failed run
  // also gives nothing, and the download then goes out without authorisation.
  if (!core::process::succeeded(run.status) || run.truncated) return std::nullopt;
  // Output that lossy_utf8 would change is not valid text and so cannot be a token.
  if (core::text::lossy_utf8(run.out) != run.out) return std::nullopt;
  return trim(run.out);
}

std::string fetch_remote_skill(const std::string& base, const std::string& name) {
  std::string url = base + "/" + name + "/SKILL.md";
  std::vector<std::string> headers = {"Accept: application/vnd.github.raw+json", "User-Agent: varu-wiki-cli"};
  if (std::optional<std::string> token = gh_token()) headers.push_back("Authorization: Bearer " + *token);
  client::PlainAnswer answer = zido::with_context("fetching " + url, [&] { return client::plain_get(url, headers); });
  if (!output::is_success(answer.status)) {
    // Gives "404 Not Found" when a reason phrase is known for the status, else just "404".
    std::string status = std::to_string(answer.status);
    std::string reason = client::reason_phrase(answer.status);
    if (!reason.empty()) status += " " + reason;
    throw zido::Error("failed to download skill '" + name + "': HTTP " + status);
  }
  return answer.body;
}

// A local copy that exists but cannot be read raises an error; it does not fall back to the
// download.
std::string fetch_skill(const std::string& name) {
  if (std::optional<fs::path> local = find_local_skill(name))
    return zido::with_context("reading " + local->string(), [&] {
      return core::fsutil::read_user_file(*local, "", core::fsutil::InputFile::Accept::RegularOnly);
    });
  return fetch_remote_skill(remote_base(), name);
}

void run(const cli::Matches& matches) {
  const cli::Matches& v = matches.verb();
  if (v.name == "install") {
    install(v.all("names"));
  } else if (v.name == "remove") {
    remove(v.all("names"));
  } else if (v.name == "list") {
    output::emit(json{{"skills", skill_list_rows()}});
  } else {
    cli::unrecognized_subcommand(v.name);
  }
}

}  // namespace commands::skills
