#pragma once
// The one rule for a name that becomes a single path component on disk or a
// single segment of a request path. Every builder of a path or URL from user
// or registry text goes through here, so no call site spells its own check.

#include <optional>
#include <string>
#include <string_view>

namespace core::segment {

// Why `value` cannot stand as one segment: "is empty", "is '.'", "is '..'",
// "contains '/'" or "contains a NUL byte"; nothing when it can.
std::optional<std::string> problem(std::string_view value);

// Throws zido::Error "<what> '<value>' <problem>" (e.g. "version '..' is
// '..'") when `value` cannot stand as one segment.
void require(std::string_view value, std::string_view what);

// Why `value`, percent-encoded whole, cannot stand as one request segment:
// "is empty", "is '.'" or "is '..'" (the first would address the collection
// route, the others are folded away by URL normalisation). A "/" or a NUL is
// encoded and does no harm there.
std::optional<std::string> encoded_problem(std::string_view value);

// Why a relative, "/"-separated path cannot be used as given: absolute,
// empty, or a piece that is empty ("a//b", "a/"), "." or "..", or a NUL
// byte; nothing when every piece is a plain segment.
std::optional<std::string> path_problem(std::string_view path);

// Throws zido::Error "<what> '<path>' <problem>" when path_problem finds one.
void require_path(std::string_view path, std::string_view what);

// The looser rule for a path only read through a request, each piece
// percent-encoded: a "." or ".." piece ("has a piece that is '..'") would be
// folded into another route; empty pieces stay as they are.
std::optional<std::string> route_problem(std::string_view path);

// The rule for a path taken under a directory on disk: absolute, empty, a
// "." or ".." piece, or a NUL byte. Empty pieces fold away when joined and
// are let through.
std::optional<std::string> local_path_problem(std::string_view path);

// The repository path a relative local path (`repo push`, `pr create`) is
// sent as: its leading "./" pieces removed (text::strip_leading_dot_slash),
// then every "\" made a "/". Checked by path_problem where it is sent.
std::string repository_path(std::string_view relative);

}  // namespace core::segment
