#pragma once
// The check a downloaded package tarball passes before it is unpacked: no
// member or link may reach outside the directory it is unpacked into.

#include <filesystem>
#include <string_view>

namespace core::archive_safety {

// True for a name or link target that is absolute, starts with "~", holds a
// NUL or has a ".." component. The empty text is safe.
bool is_unsafe_archive_path(std::string_view path);

// Reads the gzip-compressed tar's own entries and throws zido::Error when
// the archive cannot be read ("cannot inspect tarball {path}") or when any
// entry is unsafe ("refusing to install unsafe tarball (path traversal /
// escaping link):" and up to five offender lines). Unpacks nothing.
void assert_safe_archive(const std::filesystem::path& tarball);

// The same check over the archive's bytes in memory, for a caller that holds
// them already; `tarball` only names the archive in the messages.
void assert_safe_archive_bytes(std::string_view bytes, const std::filesystem::path& tarball);

}  // namespace core::archive_safety
