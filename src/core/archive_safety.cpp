#include "core/archive_safety.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/fsutil.hpp"
#include "util/error.hpp"

namespace core::archive_safety {

namespace {

constexpr std::size_t kMaxOffenders = 5;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

const char* type_name(mode_t type) {
  switch (type) {
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "fifo";
    case AE_IFSOCK: return "socket";
    default: return "unknown type";
  }
}

std::string entry_name(archive_entry* e) {
  if (const char* n = archive_entry_pathname(e)) return n;
  if (const char* n = archive_entry_pathname_utf8(e)) return n;
  return {};
}

}  // namespace

bool is_unsafe_archive_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\0') != std::string_view::npos) return true;
  if (path.front() == '/' || path.front() == '~') return true;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

namespace {

std::unique_ptr<archive, ArchiveDeleter> new_reader(const std::string& cannot) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) throw zido::Error(cannot);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // A gzip stream with nothing inside is an empty archive to tar as well.
  archive_read_support_format_empty(a.get());
  return a;
}

void check_entries(archive* a, const std::string& cannot);

}  // namespace

// Reads the archive's own entries rather than a listing printed by tar: the
// listing shows hard links as "link to" (so they slipped through), and any
// entry that cannot be read refuses the whole archive.
void assert_safe_archive(const std::filesystem::path& tarball) {
  const std::string cannot = "cannot inspect tarball " + tarball.string();
  fsutil::Fd fd(::open(tarball.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw zido::os_error(errno, cannot);

  auto a = new_reader(cannot);
  if (archive_read_open_fd(a.get(), fd.get(), 1 << 16) != ARCHIVE_OK) throw zido::Error(cannot);
  check_entries(a.get(), cannot);
}

void assert_safe_archive_bytes(std::string_view bytes, const std::filesystem::path& tarball) {
  const std::string cannot = "cannot inspect tarball " + tarball.string();
  auto a = new_reader(cannot);
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) throw zido::Error(cannot);
  check_entries(a.get(), cannot);
}

namespace {

void check_entries(archive* a, const std::string& cannot) {
  // The installer unpacks with tar's gzip option: anything but a gzip
  // stream is not a package tarball.
  bool gzip = false;
  for (int i = 0; i < archive_filter_count(a); ++i)
    if (archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP) gzip = true;
  if (!gzip) throw zido::Error(cannot);

  std::vector<std::string> members;
  std::vector<std::string> links;
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw zido::Error(cannot);

    std::string name = entry_name(e);
    std::string_view tested = name;
    if (tested.substr(0, 2) == "./") tested.remove_prefix(2);
    if (name.empty() || is_unsafe_archive_path(tested)) {
      // An entry without a readable name cannot be judged, so it is refused.
      members.push_back("member escapes package dir: " + name);
    }

    mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    if (!hardlink) hardlink = archive_entry_hardlink_utf8(e);
    if (hardlink) {
      if (is_unsafe_archive_path(hardlink)) links.push_back(std::string("hardlink target escapes package dir: ") + hardlink);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target) target = archive_entry_symlink_utf8(e);
      if (!target || is_unsafe_archive_path(target))
        links.push_back(std::string("symlink target escapes package dir: ") + (target ? target : ""));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      members.push_back(std::string("member has an unsupported type (") + type_name(type) + "): " + name);
    }

    if (archive_read_data_skip(a) < ARCHIVE_WARN) throw zido::Error(cannot);
  }

  std::vector<std::string> offenders = std::move(members);
  offenders.insert(offenders.end(), links.begin(), links.end());
  if (offenders.empty()) return;
  if (offenders.size() > kMaxOffenders) offenders.resize(kMaxOffenders);
  std::string msg = "refusing to install unsafe tarball (path traversal / escaping link):";
  for (const auto& o : offenders) msg += "\n  " + o;
  throw zido::Error(msg);
}

}  // namespace

}  // namespace core::archive_safety
