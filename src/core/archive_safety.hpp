#pragma once
// The check a downloaded package tarball passes before it is unpacked: no
// member or link may reach outside the directory it is unpacked into. The
// archive is read the way tar reads it when it unpacks; a second check walks
// what tar actually made.

#include <filesystem>
#include <string_view>

namespace core::archive_safety {

// True for a name or link target that is absolute, starts with "~", holds a
// NUL or has a ".." component. The empty text is safe.
bool is_unsafe_archive_path(std::string_view path);

// Reads the gzip-compressed tar's own headers and throws zido::Error when
// the archive cannot be read ("cannot inspect tarball {path}") or when any
// entry is unsafe ("refusing to install unsafe tarball (path traversal /
// escaping link):" and up to five offender lines). A header kind, or a mix
// of long-name and extended headers, that tar could read differently from
// this check is refused the same way. Unpacks nothing.
void assert_safe_archive(const std::filesystem::path& tarball);
// The same check of a file that the messages name `shown_as` (a download
// not yet under its final name).
void assert_safe_archive(const std::filesystem::path& file, const std::filesystem::path& shown_as);

// The same check over the archive's bytes in memory, for a caller that holds
// them already; `tarball` only names the archive in the messages.
void assert_safe_archive_bytes(std::string_view bytes, const std::filesystem::path& tarball);

// Walks a directory an archive was just unpacked into, following no link,
// and throws the same refusal when it holds a symbolic link that resolves
// outside it (or cannot be resolved), a regular file with more than one
// link, a device, a FIFO or a socket. A directory that cannot be read
// throws with the OS error. The caller removes the directory on failure.
void check_unpacked_tree(const std::filesystem::path& dir);

}  // namespace core::archive_safety
