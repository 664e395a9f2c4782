#pragma once
// Turning references, wanted versions and file paths typed on the command line
// into URL path segments and query strings.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace commands::common {

// RFC 3986 unreserved bytes stay; every other byte becomes %XX (upper case).
std::string percent_encode(const std::string& text);

struct SplitRef {
  std::optional<std::string> owner;
  std::string rest;
};
SplitRef split_ref(const std::string& reference);

// "owner/slug" -> encoded owner "/" encoded slug; a bare slug encoded whole.
std::string pkg_path_segment(const std::string& reference);

struct SlugSpec {
  std::string slug;
  std::string spec;  // "latest" when none
};
SlugSpec parse_slug_spec(const std::string& text);

// "?a&b" from the items that are set ("" when none is), in order; each item is
// already "key=encoded value". Joining here rather than by hand keeps '?' and
// '&' right whichever items are set.
std::string join_query(const std::vector<std::optional<std::string>>& items);

// join_query of "key=" + percent-encoded value for each pair whose value is set.
std::string build_query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

std::string encode_file_path(const std::string& path);

// The checked forms that commands use before a request: a reference or
// segment that is empty, "." or ".." (e.g. "/slug", "owner/", "") would
// address another route, so it is refused with a zido::Error.
void check_reference(const std::string& reference);
void check_segment(const std::string& what, const std::string& segment);
// check_reference, then pkg_path_segment.
std::string page_segment(const std::string& reference);
// check_segment, then percent_encode.
std::string segment(const std::string& what, const std::string& value);

// A "/"-separated file path as a request path, each piece encoded. A "." or
// ".." piece would be folded into another route, so it is refused with
// zido::Error "<what> '<path>' has a piece that is '..'"; empty pieces stay.
std::string file_address(const std::string& what, const std::string& path);
// The same for a verb that deletes or writes the file: an empty path or
// piece ("", "/a", "a/", "a//b") is refused too, since it would address the
// whole file list or another file.
std::string changed_file_address(const std::string& what, const std::string& path);

}  // namespace commands::common
