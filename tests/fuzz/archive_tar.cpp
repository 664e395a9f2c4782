// The archive check against GNU tar itself (see archive_tar.hpp).
#include "archive_tar.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "core/archive_safety.hpp"
#include "core/process.hpp"
#include "harness.hpp"
#include "util/error.hpp"

namespace fuzz::tar_diff {

namespace fs = std::filesystem;
namespace as = core::archive_safety;

namespace {

// One line of `tar tvf`: the type letter of the mode, the size column, the
// name and a link's target, unquoted.
struct Listed {
  char kind = '?';
  std::string size;
  std::string name;
  std::string link;
};

// A C-quoted text ("..." with backslash escapes) starting at `at`; moves
// `at` past it.
std::optional<std::string> unquote(const std::string& line, std::size_t& at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= line.size()) return std::nullopt;
    c = line[at];
    if (c >= '0' && c <= '7') {
      int v = 0;
      for (int n = 0; n < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++n, ++at) v = v * 8 + (line[at] - '0');
      --at;
      out += static_cast<char>(v);
      continue;
    }
    static const std::map<char, char> escapes = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'a', '\a'}, {'b', '\b'},
                                                 {'f', '\f'}, {'v', '\v'}, {'\\', '\\'}, {'"', '"'},  {'?', '?'}};
    auto e = escapes.find(c);
    if (e == escapes.end()) return std::nullopt;
    out += e->second;
  }
  return std::nullopt;
}

// Where a listed name begins: at the quote after "<date> <time> ", which
// ends "-MM-DD hh:mm " (an owner's name, from the archive, may hold quotes
// and spaces).
std::size_t name_start(const std::string& line) {
  static constexpr std::string_view form = "-00-00 00:00 ";
  for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
    if (at < form.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; fits && i < form.size(); ++i) {
      const char c = line[at - form.size() + i];
      fits = form[i] == '0' ? c >= '0' && c <= '9' : c == form[i];
    }
    if (fits) return at;
  }
  return std::string::npos;
}

std::optional<std::vector<Listed>> parse_listing(const std::string& text) {
  std::vector<Listed> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    Listed l;
    l.kind = line.empty() ? '?' : line[0];
    std::size_t at = name_start(line);
    if (at == std::string::npos) {
      // Unpacking also tells of the directories it makes for a member's path.
      if (line.find(" Creating directory: \"") != std::string::npos) continue;
      return std::nullopt;
    }
    // "<mode> <owner>/<group> <size> <date> <time> ": the size is the third
    // column from the name.
    std::istringstream columns(line.substr(0, at));
    std::vector<std::string> words;
    for (std::string word; columns >> word;) words.push_back(word);
    if (words.size() < 5) return std::nullopt;
    l.size = words[words.size() - 3];
    auto name = unquote(line, at);
    if (!name) return std::nullopt;
    l.name = *name;
    for (const char* sep : {" -> ", " link to "}) {
      if (line.compare(at, std::strlen(sep), sep) == 0) {
        at += std::strlen(sep);
        auto link = unquote(line, at);
        if (!link) return std::nullopt;
        l.link = *link;
      }
    }
    if (at != line.size()) return std::nullopt;
    out.push_back(std::move(l));
  }
  return out;
}

// The letter tar's listing shows for a member the check read.
char kind_of(const as::Member& m) {
  switch (m.type) {
    case '1': return 'h';
    case '2': return 'l';
    case '3': return 'c';
    case '4': return 'b';
    case '5': return 'd';
    case '6': return 'p';
    default: break;
  }
  // A name ending in "/" makes a directory, which the listing shows as one
  // for a regular file but not for a contiguous one.
  if (m.type == '7') return 'C';
  return m.name.ends_with("/") ? 'd' : '-';
}

std::string shown(const as::Member& m) {
  std::string s = std::string(1, kind_of(m)) + " " + std::to_string(m.size) + " \"" + m.name + "\"";
  if (m.type == '1' || m.type == '2') s += " -> \"" + m.link + "\"";
  return s;
}

std::string shown(const Listed& l) {
  std::string s = std::string(1, l.kind) + " " + l.size + " \"" + l.name + "\"";
  if (!l.link.empty()) s += " -> \"" + l.link + "\"";
  return s;
}

bool same(const as::Member& m, const Listed& l) {
  if (kind_of(m) != l.kind || m.name != l.name) return false;
  // tar lists a hard link's target as it would unpack it: leading "/" and
  // "../" parts taken off, "." for none. The check refuses those anyway.
  const bool shown_as_read = m.type == '2' || (m.type == '1' && !m.link.empty() && !as::is_unsafe_archive_path(m.link));
  if (shown_as_read && m.link != l.link) return false;
  // Sizes count for what carries data; tar shows a device's numbers there.
  if ((l.kind == '-' || l.kind == 'C') && std::to_string(m.size) != l.size) return false;
  return true;
}

// tar runs in the locale the installer gives it, which is this process's
// own: the locale could change how it reads names. Only its messages are
// kept untranslated, as the listing is read by its English words ("link
// to").
core::process::Result tar(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "LANGUAGE=C", "tar"};
  argv.insert(argv.end(), args.begin(), args.end());
  return core::process::run(argv, core::process::quiet_capture());
}

// Every entry under `dir` but the staging directory, links not followed.
std::map<std::string, std::string> outside_tree(const Sandbox& box) {
  static std::map<std::string, std::string>* into = nullptr;
  static const fs::path* skip = nullptr;
  std::map<std::string, std::string> out;
  into = &out;
  skip = &box.staging;
  ::nftw(
      box.root.c_str(),
      [](const char* path, const struct stat* st, int, struct FTW*) -> int {
        if (path == skip->native()) return FTW_SKIP_SUBTREE;
        std::string what = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) + " " +
                           std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec) + " " +
                           std::to_string(st->st_uid);
        if (S_ISLNK(st->st_mode)) {
          char buf[4096];
          ssize_t n = ::readlink(path, buf, sizeof buf);
          what += " -> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        (*into)[path] = what;
        return FTW_CONTINUE;
      },
      16, FTW_PHYS | FTW_ACTIONRETVAL);
  return out;
}

// How tar's long listing (`tar tv`, or `tar xvv` as it unpacks) differs
// from the members the check read; nothing when they are the same.
std::optional<std::string> listed_differently(const std::vector<as::Member>& members,
                                              const core::process::Result& listing) {
  const auto listed = parse_listing(listing.out);
  if (!listed) return "tar's listing could not be read:\n" + listing.out;
  bool differs = listed->size() != members.size();
  for (std::size_t i = 0; !differs && i < members.size(); ++i) differs = !same(members[i], (*listed)[i]);
  if (!differs) return std::nullopt;
  std::string text = "the check read:\n";
  for (const auto& m : members) text += "  " + shown(m) + "\n";
  text += "tar listed (" + core::process::describe_status(listing.status) + "):\n";
  for (const auto& l : *listed) text += "  " + shown(l) + "\n";
  return text;
}

}  // namespace

Sandbox sandbox() {
  static const Sandbox box = [] {
    Sandbox b;
    b.root = scratch() / "archive_tar";
    b.staging = b.root / "a" / "b" / "c" / "d" / "stage";
    b.victim = b.root / "victim";
    return b;
  }();
  return box;
}

std::optional<std::string> difference(std::string_view gz, Seen* seen) {
  const Sandbox box = sandbox();
  std::vector<as::Member> members;
  std::optional<std::string> stopped;
  try {
    stopped = as::read_archive_bytes(gz, "fuzzed.tgz", [&](const as::Member& m) { members.push_back(m); });
  } catch (const zido::Error&) {
    return std::nullopt;  // no tar archive to the check: refused, nothing to compare
  }
  bool accepted = true;
  try {
    as::assert_safe_archive_bytes(gz, "fuzzed.tgz");
  } catch (const zido::Error&) {
    accepted = false;
  }
  if (stopped && accepted) return "the check accepted an archive it did not read to its end";
  if (stopped) return std::nullopt;
  if (seen) seen->read_whole = true;

  std::error_code ec;
  fs::remove_all(box.root, ec);
  fs::create_directories(box.staging);
  write_file(box.victim, "victim");
  const fs::path archive = box.root / "archive.tgz";
  write_file(archive, gz);
  // The gzip layer: what the check read to its end, gzip reads without a
  // complaint (tar's unpacking fails on any).
  const auto gzip = core::process::run({"gzip", "-t", archive.string()}, core::process::quiet_capture());
  if (!core::process::succeeded(gzip.status))
    return "the check read the whole stream, which gzip -t refuses (" + core::process::describe_status(gzip.status) + ")";

  // A refused archive is only listed. An accepted one is held against what
  // the unpacking itself reads, which is not always what listing reads: the
  // data of a link or of a directory is skipped by `tar t` but read as
  // headers by `tar x`, so members could be made that no listing shows.
  if (!accepted) return listed_differently(members, tar({"--quoting-style=c", "--numeric-owner", "-tvzf", archive.string()}));
  if (seen) seen->accepted = true;

  const auto before = outside_tree(box);
  // The installer's unpack command, only made to say what it reads.
  const auto unpacked = tar({"xzf", archive.string(), "-C", box.staging.string(), "--warning=no-unknown-keyword",
                             "-vv", "--quoting-style=c"});
  if (auto differs = listed_differently(members, unpacked)) return differs;
  const auto after = outside_tree(box);
  if (before != after) {
    std::string text = "unpacking changed the tree outside the staging directory:\n";
    for (const auto& [path, what] : after)
      if (!before.count(path) || before.at(path) != what) text += "  " + path + " " + what + "\n";
    for (const auto& [path, what] : before)
      if (!after.count(path)) text += "  gone: " + path + "\n";
    return text;
  }
  return std::nullopt;
}

}  // namespace fuzz::tar_diff

namespace fuzz {

// The bytes of a gzip-compressed tar (scripts/fuzz mutates the tar inside
// and keeps its header checksums right).
int archive_tar(const std::uint8_t* data, std::size_t size) {
  auto found = tar_diff::difference(std::string_view(reinterpret_cast<const char*>(data), size));
  if (found) std::fprintf(stderr, "%s\n", found->c_str());
  expect(!found, "the archive check and GNU tar read an archive differently");
  return 0;
}

}  // namespace fuzz
