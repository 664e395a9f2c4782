// Moving whole file trees between the local disk and a page's repository:
// clone and pull download every file of a listing walk, push uploads local
// files as one commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/common.hpp"
#include "commands/repo/fetch_into.hpp"
#include "commands/repo/internal.hpp"
#include "commands/repo/repo.hpp"
#include "commands/rest.hpp"
#include "core/fsutil.hpp"
#include "core/segment.hpp"
#include "core/staged_file.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "hints/context.hpp"
#include "core/json_fields.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace commands::repo {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using client::HttpMethod;
namespace common = commands::common;

namespace {

std::vector<std::string> split_pieces(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// The same directory written as "docs", "docs/" or "docs//" is one directory.
std::string dir_key(const std::string& path) {
  std::string key;
  for (const std::string& piece : split_pieces(path)) {
    if (piece.empty()) continue;
    if (!key.empty()) key += '/';
    key += piece;
  }
  return key;
}

// The deepest path on the way to `dir` that exists already ("." when none
// does, for a relative `dir`).
fs::path existing_ancestor(const fs::path& dir) {
  fs::path p = dir;
  std::error_code ec;
  while (!p.empty() && fs::symlink_status(p, ec).type() == fs::file_type::not_found) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return p.empty() ? fs::path(".") : p;
}

// At most this many names in one hint message; the rest are counted.
constexpr std::size_t kNamesShown = 20;

// The names one hint lists: only those it shows are kept, so a walk over
// many listings holds no more than kNamesShown of them.
class NameList {
 public:
  void add(std::string name) {
    if (shown_.size() < kNamesShown) shown_.push_back(std::move(name));
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::string text() const {
    std::string text = core::fields::join(shown_, ", ");
    if (count_ > kNamesShown) text += ", and " + std::to_string(count_ - kNamesShown) + " more";
    return text;
  }

 private:
  std::vector<std::string> shown_;
  std::size_t count_ = 0;
};

// The most directories one clone or pull follows. Far above any real
// repository; a registry that keeps naming new directories is stopped here.
constexpr std::size_t kMaxDirectories = 10000;
// The deepest directory one clone or pull follows. Each file written is
// checked against the target along its whole path, so the work per file
// grows with the depth; real repositories stay far shallower.
constexpr std::size_t kMaxDepth = 256;

// A repository path shown in a message: long ones are cut.
std::string shown_path(const std::string& path) {
  constexpr std::size_t kShown = 80;
  return path.size() <= kShown ? path : path.substr(0, kShown) + "...";
}

// Throws when `full` cannot be held on disk under `root`: a path or a name
// longer than the file system takes. A walk that goes ever deeper ends here.
void require_local_path(const fs::path& root, const std::string& full) {
  const std::size_t length = (root / full).native().size();
  if (length >= PATH_MAX)
    throw zido::Error("repository path '" + shown_path(full) + "' is too long for this file system: under " +
                      core::text::lossy_utf8(root.native()) + " it would take " + std::to_string(length) +
                      " bytes, and a path holds at most " + std::to_string(PATH_MAX - 1));
  for (const std::string& piece : split_pieces(full)) {
    if (piece.size() > NAME_MAX)
      throw zido::Error("repository path '" + shown_path(full) + "' has a name of " + std::to_string(piece.size()) +
                        " bytes, and a name on this file system holds at most " + std::to_string(NAME_MAX));
  }
}

// A refused path as the warning lists it: the path (an empty one shown as
// '') and why it was not written.
std::string refused_entry(const std::string& path, const std::string& why) {
  return (path.empty() ? "''" : path) + " (" + why + ")";
}

// One repository file into `local` through a temporary file; the status of
// the fetch comes back, and only a 2xx answer replaces the local file.
std::uint16_t fetch_to(client::ZidoClient& client, const std::string& url, const fs::path& local) {
  core::fsutil::StagedFile file(local);
  std::uint16_t status = fetch_into(client, url, file);
  if (output::is_success(status)) {
    file.commit();
  } else {
    file.discard();
  }
  return status;
}

struct WalkState {
  fs::path root;                                  // canonical root of the pushed directory
  std::vector<std::pair<dev_t, ino_t>> ancestors;  // directories being walked
};

void walk(const fs::path& dir, WalkState& state, std::vector<fs::path>& out) {
  int unread = 0;
  for (const std::string& raw_name : core::fsutil::list_dir(dir, &unread)) {
    const std::string name = core::text::lossy_utf8(raw_name);
    if (name == ".git" || name == "node_modules" || name.starts_with(".") || name.ends_with(".tgz")) continue;
    const fs::path path = dir / raw_name;

    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(path, link_ec))) {
      std::error_code canon_ec;
      fs::path resolved = fs::canonical(path, canon_ec);
      core::fsutil::throw_if_out_of_memory(canon_ec);
      if (canon_ec) continue;  // broken link
      if (!core::fsutil::is_within(resolved, state.root)) {
        std::string line = "skip (symbolic link leads outside " + core::text::lossy_utf8(state.root.native()) +
                           "): " + core::text::lossy_utf8(path.native()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        continue;
      }
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      bool loop = false;
      for (const auto& [dev, ino] : state.ancestors) loop = loop || (dev == st.st_dev && ino == st.st_ino);
      if (loop) continue;
      state.ancestors.emplace_back(st.st_dev, st.st_ino);
      walk(path, state, out);
      state.ancestors.pop_back();
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    }
  }
}

// The repository path a collected local file is pushed to.
std::string remote_path_for(const fs::path& path) {
  if (path.is_absolute()) return core::text::lossy_utf8(path.filename().native());
  return core::segment::repository_path(core::text::lossy_utf8(path.native()));
}

}  // namespace

std::optional<std::string> unsafe_path_reason(const std::string& repo_path) {
  return core::segment::local_path_problem(repo_path);
}

UploadEntry UploadEntry::from_bytes(std::string remote_path, std::string bytes) {
  UploadEntry e;
  e.remote_path = std::move(remote_path);
  e.bytes = std::move(bytes);
  return e;
}

UploadEntry UploadEntry::from_file(std::string remote_path, const fs::path& local_path) {
  UploadEntry e;
  e.remote_path = std::move(remote_path);
  e.source = std::make_shared<core::fsutil::InputFile>(local_path);
  e.source->park();
  return e;
}

client::Answer upload_files(client::ZidoClient& client, const std::string& seg, const std::vector<UploadEntry>& entries,
                            const std::string& message) {
  // Each file is written on the page under its remote path: one that is
  // absolute or has an empty, "." or ".." piece names no file there (or one
  // outside the repository), so nothing is sent.
  for (const UploadEntry& e : entries) core::segment::require_path(e.remote_path, "repository path");
  client::MultipartForm form;
  form.add(client::Part::text("message", message));
  for (const UploadEntry& e : entries) {
    if (e.source) {
      form.add(client::Part::file("files", e.remote_path, e.source));
    } else {
      form.add(client::Part::data("files", e.remote_path, e.bytes));
    }
  }
  return client.post_multipart("/api/pages/" + seg + "/files", form);
}

namespace {

// What a finished clone or pull prints.
struct Walked {
  json data;
  hints::Hints hints;
};

Walked walk_listings(client::ZidoClient& client, const std::string& reference, const std::string& seg,
                     const std::optional<std::string>& ref_query, const fs::path& target,
                     const std::string& target_dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (ec) throw zido::os_error(ec.value(), "resolving " + target.string());

  std::vector<std::string> stack{""};
  std::set<std::string> seen_dirs{""};
  std::uint64_t written = 0;
  NameList not_fetched;  // "path (HTTP n)"
  NameList refused;

  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();

    std::optional<std::string> path_query;
    if (!dir.empty()) path_query = "path=" + common::percent_encode(dir);
    client::Answer listing =
        client.send_raw(HttpMethod::Get, "/api/pages/" + seg + "/files" + common::join_query({path_query, ref_query}));
    if (!output::is_success(listing.status))
      throw zido::Error("listing " + reference + " files returned HTTP " + std::to_string(listing.status));

    if (!listing.body.is_object() || !listing.body.contains("files") || !listing.body["files"].is_array()) continue;
    for (const json& entry : listing.body["files"]) {
      if (!entry.is_object()) continue;
      const char* name_key = entry.contains("name") ? "name" : "path";
      if (!entry.contains(name_key) || !entry[name_key].is_string()) continue;
      const std::string name = entry[name_key].get<std::string>();
      if (name.empty()) continue;

      std::string full;
      if (entry.contains("path") && entry["path"].is_string()) {
        full = entry["path"].get<std::string>();
      } else {
        full = dir.empty() ? name : dir + "/" + name;
      }

      // Names come from the registry: none may lead a write out of the target.
      if (auto why = unsafe_path_reason(full)) {
        refused.add(refused_entry(full, *why));
        continue;
      }

      bool is_dir = false;
      if (entry.contains("type") && entry["type"].is_string()) {
        const std::string& type = entry["type"].get_ref<const std::string&>();
        is_dir = type == "dir" || type == "directory" || type == "tree";
      }
      if (is_dir) {
        // A listing that names a directory again is not followed twice.
        if (!seen_dirs.insert(dir_key(full)).second) continue;
        if (seen_dirs.size() - 1 > kMaxDirectories)  // the root is not counted
          throw zido::Error("the repository of " + reference + " names more than " +
                            std::to_string(kMaxDirectories) + " directories, the most one clone or pull follows");
        require_local_path(root, full);
        if (split_pieces(dir_key(full)).size() > kMaxDepth)
          throw zido::Error("repository path '" + shown_path(full) + "' is nested deeper than " +
                            std::to_string(kMaxDepth) + " directories, the most one clone or pull follows");
        stack.push_back(full);
        continue;
      }
      if (full.back() == '/') {
        refused.add(refused_entry(full, "ends in '/', naming no file"));
        continue;
      }
      require_local_path(root, full);

      const fs::path local = target / full;
      // A directory already on disk may be a link elsewhere; nothing is
      // created through it, and the file must still land inside the target.
      fs::path existing_real = fs::canonical(existing_ancestor(local.parent_path()), ec);
      core::fsutil::throw_if_out_of_memory(ec);
      if (ec || !core::fsutil::is_within(existing_real, root)) {
        refused.add(refused_entry(full, "a link on the way leads outside"));
        continue;
      }
      // The directories made for this file go again, as far as they are
      // still empty, unless the file is written into them.
      struct MadeForFile {
        std::vector<fs::path> dirs;
        ~MadeForFile() { core::fsutil::remove_created_dirs(dirs); }
      } made{core::fsutil::create_dirs(local.parent_path())};
      fs::path parent_real = fs::canonical(local.parent_path(), ec);
      core::fsutil::throw_if_out_of_memory(ec);
      if (ec || !core::fsutil::is_within(parent_real, root)) {
        refused.add(refused_entry(full, "a link on the way leads outside"));
        continue;
      }

      const std::string url =
          "/api/pages/" + seg + "/files/" + common::encode_file_path(full) + common::join_query({ref_query});
      std::uint16_t status = fetch_to(client, url, local);
      if (output::is_success(status)) {
        made.dirs.clear();
        ++written;
      } else {
        not_fetched.add(full + " (HTTP " + std::to_string(status) + ")");
      }
    }
  }

  hints::Hints hints;
  if (not_fetched.empty() && refused.empty()) {
    if (auto empty = hints::catalog::empty_repo(reference, written)) hints.push_back(std::move(*empty));
  }
  if (!not_fetched.empty()) {
    hints.push_back(hints::Hint::warn("FILES_NOT_FETCHED", std::to_string(not_fetched.size()) +
                                                               " file(s) could not be fetched and are missing from " +
                                                               target_dir + ": " + not_fetched.text())
                        .with_action("run `varu-wiki repo pull` again to retry them"));
  }
  if (!refused.empty()) {
    // Each path with its own reason: not every refused one would have landed
    // outside the target (an empty or "." piece names no file at all).
    hints.push_back(hints::Hint::warn("UNSAFE_PATH_REFUSED", std::to_string(refused.size()) +
                                                                 " path(s) from the registry were not written into " +
                                                                 target_dir + ": " + refused.text()));
  }

  json data = json::object();
  data["cloned"] = reference;
  data["dir"] = target_dir;
  data["files"] = written;
  return Walked{std::move(data), std::move(hints)};
}

}  // namespace

void clone_into(client::ZidoClient& client, const std::string& reference, const std::string& target_dir,
                const std::optional<std::string>& git_ref) {
  const std::string seg = common::page_segment(reference);
  std::optional<std::string> ref_query;
  if (git_ref) ref_query = "ref=" + common::percent_encode(*git_ref);

  const fs::path target(target_dir);
  // A run that fails leaves whole files only (each is staged until complete),
  // and a target directory it made goes again with all it holds. Into a
  // directory that was there already, what was written stays (pull writes
  // over it by design).
  TargetDir made(target);
  Walked walked = walk_listings(client, reference, seg, ref_query, target, target_dir);
  made.keep();
  output::emit(walked.data, std::move(walked.hints));
}

void clone(const cli::Matches& verb, client::ZidoClient& client) {
  std::string reference = verb.required("reference");
  std::string dir;
  if (auto given = verb.value("dir")) {
    dir = *given;
  } else {
    auto slash = reference.rfind('/');
    dir = slash == std::string::npos ? reference : reference.substr(slash + 1);
  }
  clone_into(client, reference, dir, verb.value("git_ref"));
}

void pull(const cli::Matches& verb, client::ZidoClient& client) {
  clone_into(client, verb.required("reference"), verb.value_or("dir", "."), verb.value("git_ref"));
}

void walk_dir(const fs::path& dir, std::vector<fs::path>& out) {
  WalkState state;
  std::error_code ec;
  state.root = fs::canonical(dir, ec);
  core::fsutil::throw_if_out_of_memory(ec);
  if (ec) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  state.ancestors.emplace_back(st.st_dev, st.st_ino);
  walk(dir, state, out);
}

bool looks_like_ref(const std::string& word) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(word, ec))) return false;
  auto slash = word.find('/');
  if (slash == std::string::npos || word.find('/', slash + 1) != std::string::npos) return false;
  if (slash == 0 || slash + 1 == word.size()) return false;
  return word.find('.') == std::string::npos;
}

void push(const cli::Matches& verb, client::ZidoClient& client) {
  std::vector<std::string> words = verb.all("files");
  std::string reference;
  if (auto given = verb.value("reference")) {
    reference = *given;
  } else {
    if (words.empty() || !looks_like_ref(words.back()))
      throw zido::Error(
          "no page reference. --files is variadic, so `repo push --files a b c <owner>/<slug>` lets --files swallow "
          "the reference. Put the reference FIRST (`repo push <owner>/<slug> --files a b c`), or leave an "
          "owner/slug token last.");
    reference = words.back();
    words.pop_back();
  }

  std::vector<fs::path> paths;
  for (const std::string& word : words) {
    std::error_code ec;
    fs::file_status st = fs::status(word, ec);
    if (fs::is_directory(st)) {
      walk_dir(word, paths);
    } else if (fs::exists(st)) {
      paths.emplace_back(word);
    } else {
      throw zido::Error("file not found: " + word);
    }
  }
  if (paths.empty()) throw zido::Error("nothing to push (no files matched)");

  // Files are streamed from disk while the request is sent; each is opened
  // here (a pipe drained) so that an unreadable one stops the push before
  // anything goes out.
  std::vector<UploadEntry> entries;
  std::map<std::string, fs::path> by_remote;
  for (const fs::path& path : paths) {
    std::string remote = remote_path_for(path);
    auto [it, fresh] = by_remote.emplace(remote, path);
    if (!fresh) {
      std::error_code ec;
      if (!fs::equivalent(it->second, path, ec))
        throw zido::Error("two files would be pushed to the same path '" + remote +
                          "': " + core::text::lossy_utf8(it->second.native()) + " and " +
                          core::text::lossy_utf8(path.native()));
    }
    entries.push_back(UploadEntry::from_file(std::move(remote), path));
  }

  std::string message = verb.value("message").value_or("Update " + std::to_string(entries.size()) + " file(s)");
  client::Answer answer = upload_files(client, common::page_segment(reference), entries, message);
  if (!output::is_success(answer.status)) output::emit_error(answer.status, answer.body);
  output::emit(answer.body, hints::catalog::from_success_body_with(answer.body, reference));
}

}  // namespace commands::repo
