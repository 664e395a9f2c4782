#include "core/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>

#include "core/fsutil.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/segment.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::state {

namespace fs = std::filesystem;

namespace {

void save_document(const fs::path& path, const json& doc, const std::string& name) {
  ensure_prefix();
  zido::with_context("writing " + name,
                     [&] { fsutil::rewrite_file(path, json_write::document(doc), fsutil::AtPath::Replace); });
}

fsutil::PendingFile prepare_document(const fs::path& path, const json& doc, const std::string& name) {
  ensure_prefix();
  return zido::with_context("writing " + name,
                            [&] { return fsutil::PendingFile(path, json_write::document(doc)); });
}

std::mutex lock_mutex;
int held_lock_fd = -1;  // the once-only cell: stays open until the process ends

}  // namespace

fs::path prefix() {
  if (auto v = core::text::env_text("ZEVEREV_PREFIX")) return fs::path(*v);
  if (auto v = core::text::env_text("VARU_ZIDO_PREFIX")) return fs::path(*v);
  fs::path home = fsutil::home_dir().value_or(fs::path("."));
  return home / "project" / "varu_modules";
}

fs::path installed_path() { return prefix() / ".installed.json"; }
fs::path lock_path() { return prefix() / ".lock.json"; }
fs::path lock_file_path() { return prefix() / ".install.lock"; }
fs::path cache_dir() { return prefix() / ".cache"; }

void ensure_prefix() {
  fs::path p = prefix();
  // An empty prefix is the working directory, which already exists.
  fsutil::create_dirs(p);
  fsutil::create_dirs(p / ".cache");
}

namespace {

// A document that parses but has not the shape of records is as unusable as
// one that does not parse: saving over it would drop whatever it held.
void require_records(const json& doc, const fs::path& path, bool with_packages) {
  const std::string refusing = "refusing to use " + path.string() + ": ";
  if (!doc.is_object())
    throw zido::Error(refusing + "it holds a JSON " + std::string(doc.type_name()) + ", not an object of records");
  if (!with_packages) return;
  auto it = doc.find("packages");
  if (it != doc.end() && !it->is_object())
    throw zido::Error(refusing + "its \"packages\" is a JSON " + std::string(it->type_name()) + ", not an object");
}

}  // namespace

json load_installed() {
  std::optional<json> doc = load_document(installed_path());
  if (!doc) return json::object();
  require_records(*doc, installed_path(), false);
  return std::move(*doc);
}

void save_installed(const json& doc) { save_document(installed_path(), doc, ".installed.json"); }

std::optional<json> load_lock() {
  std::optional<json> doc = load_document(lock_path());
  if (doc) require_records(*doc, lock_path(), true);
  return doc;
}

void save_lock(const json& doc) { save_document(lock_path(), doc, ".lock.json"); }

fsutil::PendingFile prepare_installed(const json& doc) {
  return prepare_document(installed_path(), doc, ".installed.json");
}

fsutil::PendingFile prepare_lock(const json& doc) { return prepare_document(lock_path(), doc, ".lock.json"); }

// An existing document that cannot be read is an error naming it: treating
// it as empty would let the next save drop every record it holds.
std::optional<json> load_document(const fs::path& path) {
  std::optional<std::string> bytes =
      zido::with_context("reading " + path.string(), [&] { return fsutil::read_file_if_exists(path); });
  if (!bytes) return std::nullopt;
  const std::string ctx = "failed to parse " + path.string();
  if (!text::is_valid_utf8(*bytes)) throw zido::Error("the file is not valid UTF-8").context(ctx);
  return zido::with_context(ctx, [&] { return json_read::parse(*bytes); });
}

void check_component(std::string_view value, std::string_view what) {
  if (segment::problem(value))
    throw zido::Error("refusing " + std::string(what) + " '" + std::string(value) +
                      "': a name must be a single path component (not empty, \".\" or \"..\", and without \"/\")");
}

fs::path module_dir_for(const std::optional<std::string>& owner, const std::string& name) {
  check_component(name, "name");
  if (owner && !owner->empty()) {
    check_component(*owner, "owner");
    return prefix() / *owner / name;
  }
  return prefix() / name;
}

fs::path cached_tarball_path(const std::optional<std::string>& owner, const std::string& slug,
                             const std::string& version) {
  check_component(slug, "slug");
  check_component(version, "version");
  if (owner && !owner->empty()) {
    check_component(*owner, "owner");
    return cache_dir() / (*owner + "__" + slug + "-" + version + ".tgz");
  }
  return cache_dir() / (slug + "-" + version + ".tgz");
}

bool install_lock_held() {
  std::lock_guard<std::mutex> guard(lock_mutex);
  return held_lock_fd >= 0;
}

void acquire_install_lock() {
  std::lock_guard<std::mutex> guard(lock_mutex);
  if (held_lock_fd >= 0) return;
  ensure_prefix();
  const std::string path = lock_file_path().string();
  // Close-on-exec: a lifecycle script that leaves a daemon behind must not
  // keep the prefix locked after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw zido::os_error(errno, "cannot open the install lock " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      throw zido::os_error(err, "cannot take the install lock " + path);
    }
    std::fputs("waiting for another varu-wiki install to finish...\n", stderr);
    std::fflush(stderr);
    while (::flock(fd, LOCK_EX) != 0) {
      err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      throw zido::os_error(err, "cannot take the install lock " + path);
    }
  }
  held_lock_fd = fd;
}

void sweep_stale_temp_files(const std::set<std::string>& keep) {
  try {
    const fs::path p = prefix();
    for (const fs::path& dir : {p, p / ".cache"}) {
      const fs::path listed = dir.empty() ? fs::path(".") : dir;
      int unread = 0;
      for (const std::string& name : fsutil::list_dir(listed, &unread)) {
        // Every writer of these holds the install lock: whoever wrote one
        // before this process took it has ended (whatever runs under its id
        // now), and this process has written none yet.
        if (!fsutil::temp_owner(name) || keep.count(name)) continue;
        // Only files: a staging directory is its package's to sweep.
        const fs::path path = listed / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
      }
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
}

std::string iso8601_from(long long seconds, long long nanos) {
  if (seconds < 0 || nanos < 0) seconds = nanos = 0;
  long long days = seconds / 86400;
  long long sod = seconds % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date.
  long long z = days + 719468;
  long long era = z / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", y, m, d, sod / 3600,
                (sod / 60) % 60, sod % 60, nanos / 1000000);
  return buf;
}

std::string now_iso8601() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return iso8601_from(ts.tv_sec, ts.tv_nsec);
}

}  // namespace core::state
