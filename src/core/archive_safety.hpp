#pragma once
// The check a downloaded package tarball passes before it is unpacked: no
// member or link may reach outside the directory it is unpacked into. The
// archive is read the way tar reads it when it unpacks; a second check walks
// what tar actually made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text_hash.hpp"

namespace core::archive_safety {

// True for a name or link target that is absolute, starts with "~", holds a
// NUL or has a ".." component. The empty text is safe.
bool is_unsafe_archive_path(std::string_view path);

// Reads the gzip-compressed tar's own headers exactly as GNU tar reads them
// when it unpacks, and throws zido::Error when the file is no gzip'd tar
// archive ("cannot inspect tarball {path}") or when any entry is unsafe
// ("refusing to install unsafe tarball (path traversal / escaping link):"
// and up to five offender lines). A header that tar would skip, or read in a
// way this check does not follow (a header kind, a mix of long-name and
// extended headers), is refused the same way. Unpacks nothing.
void assert_safe_archive(const std::filesystem::path& tarball);
// The same check of a file that the messages name `shown_as` (a download
// not yet under its final name).
void assert_safe_archive(const std::filesystem::path& file, const std::filesystem::path& shown_as);

// The same check over the archive's bytes in memory, for a caller that holds
// them already; `tarball` only names the archive in the messages.
void assert_safe_archive_bytes(std::string_view bytes, const std::filesystem::path& tarball);

// One member as the check reads it: the header's type flag, the name and
// link target as tar puts them together, and the size of its data.
struct Member {
  char type = '0';
  std::string name;
  std::string link;
  std::uint64_t size = 0;
};
using MemberVisitor = std::function<void(const Member&)>;

// The check's own reading, member by member, for holding it against tar's
// listing: hands every member read to `visit` in archive order and returns
// what stopped the reading where tar would go on differently (nothing when
// the whole archive was read). Throws "cannot inspect tarball {tarball}"
// for bytes that are no gzip'd tar archive.
std::optional<std::string> read_archive_bytes(std::string_view bytes, const std::filesystem::path& tarball,
                                              const MemberVisitor& visit);

// Whether a tree may hold hard links: an installed package may not; the
// unpacked source of a build, which is never installed, may.
enum class HardLinks { Refuse, Allow };

// Walks a directory an archive was just unpacked into, following no link,
// and throws the same refusal when it holds a symbolic link that resolves
// outside it (or cannot be resolved), a regular file with more than one
// link (unless allowed), a device, a FIFO or a socket. On the way it makes
// the tree the installer's own, whatever owners and modes tar gave it: every
// entry, the top included, owned by the user who runs this, with no setuid
// or setgid bit and nothing writable by group or others. A directory that
// cannot be read, or an entry whose owner or mode cannot be set, throws with
// the OS error. The caller removes the directory on failure.
void check_unpacked_tree(const std::filesystem::path& dir, HardLinks hard_links = HardLinks::Refuse);

namespace detail {
// What the walk of an unpacked tree files its directories and links under:
// the number of the directory each is in, and its name. The names come from
// the archive, so they are hashed under the process's random key.
struct TreeKey {
  std::uint32_t dir;
  std::string_view name;
  bool operator==(const TreeKey&) const = default;
};
struct TreeKeyHash {
  std::size_t operator()(const TreeKey& k) const { return static_cast<std::size_t>(text_hash::of(k.dir, k.name)); }
};
}  // namespace detail

}  // namespace core::archive_safety
