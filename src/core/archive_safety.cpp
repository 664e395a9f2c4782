#include "core/archive_safety.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::archive_safety {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxOffenders = 5;
constexpr std::size_t kBlock = 512;
// Long names and extended headers are held whole; nothing real comes close.
constexpr std::uint64_t kMaxHeaderData = 1 << 20;

const char kRefusal[] = "refusing to install unsafe tarball (path traversal / escaping link):";

// Offender lines in the order they are shown: first what is wrong with the
// members themselves, then what is wrong with where links lead.
struct Offenders {
  std::vector<std::string> members;
  std::vector<std::string> links;

  void raise_if_any() const {
    std::vector<std::string> all = members;
    all.insert(all.end(), links.begin(), links.end());
    if (all.empty()) return;
    if (all.size() > kMaxOffenders) all.resize(kMaxOffenders);
    std::string msg = kRefusal;
    for (const auto& o : all) msg += "\n  " + o;
    throw zido::Error(msg);
  }
};

// ---------------------------------------------------------------------------
// The tar stream, judged block by block the way GNU tar reads it when it
// unpacks: the same name fields, the same long-name and extended headers, the
// same sizes. Whatever it would read differently, or this reader cannot be
// sure of, refuses the archive rather than being guessed at.

// A text field: up to its first NUL, or the whole width.
std::string field(const unsigned char* block, std::size_t offset, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(block + offset);
  return std::string(p, strnlen(p, width));
}

// A numeric field: octal digits after optional spaces, ended by a space or a
// NUL (or the field's end), or GNU's base-256 form for a positive number.
std::optional<std::uint64_t> number(const unsigned char* block, std::size_t offset, std::size_t width) {
  const unsigned char* p = block + offset;
  if (p[0] == 0x80) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < width; ++i) {
      if (v >> 55) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < width && p[i] == ' ') ++i;
  std::size_t first = i;
  std::uint64_t v = 0;
  while (i < width && p[i] >= '0' && p[i] <= '7') {
    if (v >> 60) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    ++i;
  }
  if (i == first) return std::nullopt;
  if (i < width && p[i] != ' ' && p[i] != '\0') return std::nullopt;
  return v;
}

bool checksum_matches(const unsigned char* block) {
  auto stored = number(block, 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

struct PaxRecord {
  std::string key;
  std::string value;
};

// "<length> <key>=<value>\n" records, the length counting the whole record.
std::optional<std::vector<PaxRecord>> pax_records(const std::string& data) {
  std::vector<PaxRecord> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t space = data.find(' ', pos);
    if (space == std::string::npos || space == pos || space - pos > 18) return std::nullopt;
    std::uint64_t len = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return std::nullopt;
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (len <= space - pos + 1 || len > data.size() - pos || data[pos + len - 1] != '\n') return std::nullopt;
    std::string_view record(data.data() + space + 1, pos + len - 1 - (space + 1));
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    out.push_back({std::string(record.substr(0, eq)), std::string(record.substr(eq + 1))});
    pos += len;
  }
  return out;
}

// Keywords of a member's own extended header that change nothing about
// where it lands or what it is, next to the three that are modelled.
bool harmless_member_keyword(const std::string& key, const std::string& value) {
  static const char* const plain[] = {
      "mtime",         "atime",      "ctime",      "uid",          "gid",
      "uname",         "gname",      "comment",    "charset",      "SCHILY.dev",
      "SCHILY.ino",    "SCHILY.nlink", "SCHILY.fflags", "LIBARCHIVE.creationtime", "SCHILY.acl.access",
      "SCHILY.acl.default", "SCHILY.acl.ace", "RHT.security.selinux",
  };
  for (const char* k : plain)
    if (key == k) return true;
  if (key.starts_with("SCHILY.xattr.") || key.starts_with("LIBARCHIVE.xattr.")) return true;
  // Names written as raw bytes are what this reader sees anyway; any other
  // character set could be converted on the way out.
  return key == "hdrcharset" && value == "BINARY";
}

// A global header applies to every member after it; only keywords that
// cannot move or change a member are let through.
bool harmless_global_keyword(const std::string& key) {
  static const char* const plain[] = {"mtime", "atime", "ctime", "uid", "gid", "uname", "gname", "comment", "charset"};
  for (const char* k : plain)
    if (key == k) return true;
  return false;
}

const char* unsupported_type(char type) {
  switch (type) {
    case '3': return "character device";
    case '4': return "block device";
    case '6': return "fifo";
    default: return nullptr;
  }
}

class TarJudge {
 public:
  explicit TarJudge(Offenders& offenders) : offenders_(offenders) {}

  void feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::size_t take = std::min(size, kBlock - filled_);
      std::memcpy(block_ + filled_, data, take);
      filled_ += take;
      data += take;
      size -= take;
      if (filled_ == kBlock) {
        filled_ = 0;
        on_block();
      }
    }
  }

  // False when the stream stopped in the middle of a block or a member: what
  // tar would make of the rest cannot be judged.
  bool finish() {
    if (filled_ != 0 || (state_ == State::Data && data_blocks_left_ > 0)) return stopped_;
    if (state_ == State::Header && pending_any()) unjudged("an extended or long-name header with no member after it");
    return true;
  }

 private:
  enum class State { Header, Data, End, Stopped };
  enum class Meta { None, Pax, Global, LongName, LongLink };

  Offenders& offenders_;
  unsigned char block_[kBlock] = {};
  std::size_t filled_ = 0;
  State state_ = State::Header;
  bool stopped_ = false;

  // The data of the current member or header.
  std::uint64_t data_blocks_left_ = 0;
  std::uint64_t data_size_ = 0;
  Meta capturing_ = Meta::None;
  std::string captured_;

  // Headers read for the member that comes next.
  bool pending_pax_ = false;
  bool pending_long_name_ = false;
  bool pending_long_link_ = false;
  std::optional<std::string> pax_path_, pax_linkpath_;
  std::optional<std::uint64_t> pax_size_;
  std::string long_name_, long_link_;

  bool pending_any() const { return pending_pax_ || pending_long_name_ || pending_long_link_; }

  // Nothing after this point is read the way tar reads it: the archive is
  // refused, and reading stops.
  void unjudged(const std::string& what) {
    offenders_.members.push_back("archive header not judged: " + what);
    state_ = State::Stopped;
    stopped_ = true;
  }

  void on_block() {
    switch (state_) {
      case State::Stopped: return;
      case State::End:
        if (std::any_of(block_, block_ + kBlock, [](unsigned char c) { return c != 0; }))
          unjudged("data after the end-of-archive blocks");
        return;
      case State::Data: on_data_block(); return;
      case State::Header: on_header(); return;
    }
  }

  void on_data_block() {
    if (capturing_ != Meta::None) {
      std::uint64_t want = data_size_ - captured_.size();
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(want, kBlock));
      captured_.append(reinterpret_cast<const char*>(block_), take);
    }
    if (--data_blocks_left_ == 0) {
      state_ = State::Header;
      if (capturing_ != Meta::None) on_meta_data();
    }
  }

  void expect_data(std::uint64_t size, Meta capture) {
    data_size_ = size;
    data_blocks_left_ = (size + kBlock - 1) / kBlock;
    capturing_ = capture;
    captured_.clear();
    state_ = data_blocks_left_ > 0 ? State::Data : State::Header;
    if (state_ == State::Header && capture != Meta::None) on_meta_data();
  }

  void on_header() {
    if (std::all_of(block_, block_ + kBlock, [](unsigned char c) { return c == 0; })) {
      if (pending_any()) {
        unjudged("an extended or long-name header with no member after it");
        return;
      }
      state_ = State::End;
      return;
    }
    if (!checksum_matches(block_)) {
      // tar skips a damaged header and goes on unpacking what follows.
      unjudged("a header with a wrong checksum");
      return;
    }
    auto size = number(block_, 124, 12);
    if (!size) {
      unjudged("a header with an unreadable size");
      return;
    }
    const char type = static_cast<char>(block_[156]);
    switch (type) {
      case 'x': return meta_header(Meta::Pax, *size);
      case 'g': return meta_header(Meta::Global, *size);
      case 'L': return meta_header(Meta::LongName, *size);
      case 'K': return meta_header(Meta::LongLink, *size);
      default: return member_header(type, *size);
    }
  }

  void meta_header(Meta kind, std::uint64_t size) {
    // One extended header, or GNU long names, per member: tar and other
    // readers disagree on which one wins when they are mixed or repeated.
    const char* clash = nullptr;
    if (kind == Meta::Pax && pending_any()) clash = "an extended header after another header for the same member";
    if (kind == Meta::Global && pending_any()) clash = "a global header between a member and its own headers";
    if (kind == Meta::LongName && (pending_pax_ || pending_long_name_))
      clash = "a long-name header after another header for the same member";
    if (kind == Meta::LongLink && (pending_pax_ || pending_long_link_))
      clash = "a long-link header after another header for the same member";
    if (clash) return unjudged(clash);
    if (size > kMaxHeaderData) return unjudged("an oversized extended or long-name header");
    expect_data(size, kind);
  }

  void on_meta_data() {
    const Meta kind = capturing_;
    capturing_ = Meta::None;
    std::string data = std::move(captured_);
    captured_.clear();
    switch (kind) {
      case Meta::LongName:
      case Meta::LongLink: {
        std::string text(data.c_str());  // up to the first NUL, as tar reads it
        if (kind == Meta::LongName) {
          pending_long_name_ = true;
          long_name_ = std::move(text);
        } else {
          pending_long_link_ = true;
          long_link_ = std::move(text);
        }
        return;
      }
      case Meta::Pax:
      case Meta::Global: {
        auto records = pax_records(data);
        if (!records) return unjudged("a malformed extended header");
        for (const PaxRecord& r : *records) {
          if (kind == Meta::Global) {
            if (!harmless_global_keyword(r.key)) return unjudged("a global header that sets '" + r.key + "'");
            continue;
          }
          if (r.key == "path" || r.key == "linkpath" || r.key == "size") {
            // An empty value would fall back to a global one or the header's.
            if (r.value.empty()) return unjudged("an extended header that clears '" + r.key + "'");
            if (r.key == "path") pax_path_ = r.value;
            if (r.key == "linkpath") pax_linkpath_ = r.value;
            if (r.key == "size") {
              if (r.value.size() > 18 || r.value.find_first_not_of("0123456789") != std::string::npos)
                return unjudged("an extended header with an unreadable size");
              pax_size_ = std::stoull(r.value);
            }
          } else if (!harmless_member_keyword(r.key, r.value)) {
            return unjudged("an extended header that sets '" + r.key + "'");
          }
        }
        if (kind == Meta::Pax) pending_pax_ = true;
        return;
      }
      case Meta::None: return;
    }
  }

  void member_header(char type, std::uint64_t header_size) {
    // The name as tar puts it together: a long name, else the POSIX prefix
    // (only under the POSIX magic) and the name field; an extended header's
    // path over either.
    std::string name;
    if (pending_long_name_) {
      name = long_name_;
    } else {
      const bool posix = std::memcmp(block_ + 257, "ustar", 6) == 0;
      std::string prefix = posix ? field(block_, 345, 155) : std::string();
      name = prefix.empty() ? field(block_, 0, 100) : prefix + "/" + field(block_, 0, 100);
    }
    if (pax_path_) name = *pax_path_;
    std::string link = pending_long_link_ ? long_link_ : field(block_, 157, 100);
    if (pax_linkpath_) link = *pax_linkpath_;
    const std::uint64_t size = pax_size_.value_or(header_size);

    pending_pax_ = pending_long_name_ = pending_long_link_ = false;
    pax_path_.reset();
    pax_linkpath_.reset();
    pax_size_.reset();
    long_name_.clear();
    long_link_.clear();

    const bool plain_file = type == '0' || type == '\0' || type == '7';
    const bool link_or_dir = type == '1' || type == '2' || type == '5';
    const char* special = unsupported_type(type);
    if (!plain_file && !link_or_dir && !special)
      return unjudged(std::string("a member of type '") + (type >= 0x20 && type < 0x7f ? std::string(1, type) : "?") +
                      "': " + name);
    // tar reads no data for a directory, so data there would be taken for
    // headers; for links it is not modelled either.
    if (link_or_dir && size != 0) return unjudged("a link or directory that carries data: " + name);
    // tar makes a directory of a file whose name ends in "/", and reads no
    // data for it either.
    if (plain_file && size != 0 && name.ends_with("/"))
      return unjudged("a file named as a directory that carries data: " + name);

    if (name.empty() || is_unsafe_archive_path(text::strip_leading_dot_slash(name)))
      offenders_.members.push_back("member escapes package dir: " + name);
    if (type == '1') {
      if (link.empty() || is_unsafe_archive_path(link))
        offenders_.links.push_back("hardlink target escapes package dir: " + link);
    } else if (type == '2') {
      if (link.empty() || is_unsafe_archive_path(link))
        offenders_.links.push_back("symlink target escapes package dir: " + link);
    } else if (special) {
      offenders_.members.push_back(std::string("member has an unsupported type (") + special + "): " + name);
    }
    expect_data(size, Meta::None);
  }
};

// ---------------------------------------------------------------------------
// The gzip layer: tar's gzip option reads concatenated gzip members; anything
// else (no gzip at all, a damaged stream, bytes after the last member) is not
// a package tarball.
class Gunzip {
 public:
  Gunzip(TarJudge& judge, const std::string& cannot) : judge_(judge), cannot_(cannot) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw zido::Error(cannot_);
  }
  ~Gunzip() { inflateEnd(&z_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  void feed(const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    seen_input_ = true;
    z_.next_in = const_cast<unsigned char*>(data);
    z_.avail_in = static_cast<uInt>(size);
    unsigned char out[1 << 16];
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another gzip member follows the one that ended.
        if (inflateReset(&z_) != Z_OK) throw zido::Error(cannot_);
        ended_ = false;
      }
      z_.next_out = out;
      z_.avail_out = sizeof out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw zido::Error(cannot_);
      judge_.feed(out, sizeof out - z_.avail_out);
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && z_.avail_in > 0) throw zido::Error(cannot_);
    }
    // Whatever is still held back by zlib comes out with the next input or
    // at the end.
    while (!ended_) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      judge_.feed(out, sizeof out - z_.avail_out);
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc != Z_OK || z_.avail_out != 0) break;
    }
  }

  void finish() {
    if (!seen_input_ || !ended_) throw zido::Error(cannot_);
    if (!judge_.finish()) throw zido::Error(cannot_);
  }

 private:
  TarJudge& judge_;
  const std::string& cannot_;
  z_stream z_{};
  bool ended_ = false;
  bool seen_input_ = false;
};

// ---------------------------------------------------------------------------
// The unpacked tree. A link is resolved the way the kernel would, one piece
// at a time inside the tree, so that a link through another link (or a ".."
// after one) is judged by where it really leads.

using Pieces = std::vector<std::string>;

fs::path joined(const fs::path& root, const Pieces& at) {
  fs::path p = root;
  for (const auto& piece : at) p /= piece;
  return p;
}

std::string shown(const Pieces& at) {
  std::string s;
  for (const auto& piece : at) s += (s.empty() ? "" : "/") + piece;
  return s;
}

// Where `target`, read in the directory `at`, leads; nothing when it leaves
// the tree or takes more than 40 links to get there.
std::optional<Pieces> resolve(const fs::path& root, Pieces at, std::string_view target, int& budget) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string piece(target.substr(start, slash - start));
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(piece);
    if (!fsutil::is_link(joined(root, at))) continue;
    if (--budget < 0) return std::nullopt;
    std::error_code ec;
    const std::string next = fs::read_symlink(joined(root, at), ec).native();
    if (ec) return std::nullopt;
    at.pop_back();
    auto landed = resolve(root, at, next, budget);
    if (!landed) return std::nullopt;
    at = std::move(*landed);
  }
  return at;
}

const char* special_kind(mode_t mode) {
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return nullptr;
}

void walk(const fs::path& root, Pieces& at, Offenders& offenders) {
  const fs::path dir = joined(root, at);
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw zido::os_error(errno, "cannot inspect unpacked tree " + dir.string());
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw zido::os_error(err, "cannot inspect unpacked tree " + dir.string());
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    at.push_back(name);
    const fs::path path = joined(root, at);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw zido::os_error(errno, "cannot inspect unpacked tree " + path.string());
    if (S_ISDIR(st.st_mode)) {
      walk(root, at, offenders);
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::string target = fs::read_symlink(path, ec).native();
      if (ec) throw zido::os_error(ec.value(), "cannot inspect unpacked tree " + path.string());
      int budget = 40;
      Pieces from(at.begin(), at.end() - 1);
      if (!resolve(root, from, target, budget))
        offenders.links.push_back("symlink leads outside the package: " + shown(at) + " -> " + target);
    } else if (const char* kind = special_kind(st.st_mode)) {
      offenders.members.push_back(std::string("member has an unsupported type (") + kind + "): " + shown(at));
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      offenders.members.push_back("member is a hard link: " + shown(at));
    }
    at.pop_back();
  }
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

void assert_safe_archive(const fs::path& tarball) { assert_safe_archive(tarball, tarball); }

void assert_safe_archive(const fs::path& file, const fs::path& shown_as) {
  const std::string cannot = "cannot inspect tarball " + shown_as.string();
  fsutil::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw zido::os_error(errno, cannot);

  Offenders offenders;
  TarJudge judge(offenders);
  Gunzip gunzip(judge, cannot);
  try {
    fsutil::read_chunks(fd.get(), [&](const unsigned char* data, std::size_t size) { gunzip.feed(data, size); });
  } catch (const zido::Error&) {
    throw zido::Error(cannot);
  }
  gunzip.finish();
  offenders.raise_if_any();
}

void assert_safe_archive_bytes(std::string_view bytes, const fs::path& tarball) {
  const std::string cannot = "cannot inspect tarball " + tarball.string();
  Offenders offenders;
  TarJudge judge(offenders);
  Gunzip gunzip(judge, cannot);
  gunzip.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  gunzip.finish();
  offenders.raise_if_any();
}

void check_unpacked_tree(const fs::path& dir) {
  Offenders offenders;
  Pieces at;
  walk(dir, at, offenders);
  offenders.raise_if_any();
}

}  // namespace core::archive_safety
