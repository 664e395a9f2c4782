/*
 * Turns user input into the path and query parts of request addresses. References are split at the
 * slash, checked, then percent-encoded piece by piece. The checks work on the raw text and have to
 * come first: encoding leaves dots alone, so ".." would pass through it unchanged. The plain
 * encoders and splitters check nothing; page_segment, segment and the two file address functions
 * join both steps.
 */
#include "commands/common.hpp"

#include "core/segment.hpp"
#include "util/error.hpp"

namespace commands::common {

// Works byte by byte, so "a b/é" in UTF-8 becomes "a%20b%2F%C3%A9". The unsigned type keeps the
// shifted value within 0 to 15 for bytes above 127.
std::string percent_encode(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

// Only the first slash divides: "a/b/c" gives owner "a" and rest "b/c". For "/b" the owner is
// present but empty, which check_reference reports as an error.
SplitRef split_ref(const std::string& reference) {
  auto slash = reference.find('/');
  if (slash == std::string::npos) return SplitRef{std::nullopt, reference};
  return SplitRef{reference.substr(0, slash), reference.substr(slash + 1)};
}

// The dividing slash stays literal while later ones are encoded, so "a/b/c" becomes "a/b%2Fc".
std::string pkg_path_segment(const std::string& reference) {
  SplitRef s = split_ref(reference);
  if (s.owner) return percent_encode(*s.owner) + "/" + percent_encode(s.rest);
  return percent_encode(s.rest);
}

SlugSpec parse_slug_spec(const std::string& text) {
  auto at = text.rfind('@');
  if (at == std::string::npos || at == 0) return SlugSpec{text, "latest"};
  std::string spec = text.substr(at + 1);
  return SlugSpec{text.substr(0, at), spec.empty() ? "latest" : spec};
}

// Items must arrive encoded. Absent ones are skipped without leaving a stray "&", and if none
// remain the result is empty, with no "?".
std::string join_query(const std::vector<std::optional<std::string>>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!item) continue;
    out += out.empty() ? "?" : "&";
    out += *item;
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::vector<std::optional<std::string>> items;
  // Keys go in as they are; only values are encoded. A present but empty value is kept as "key=".
  for (const auto& [key, value] : pairs)
    if (value) items.push_back(key + "=" + percent_encode(*value));
  return join_query(items);
}

// Slashes stay as separators: "docs/a b.md" becomes "docs/a%20b.md". Empty parts survive too, so
// "a//b" is unchanged.
std::string encode_file_path(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += percent_encode(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

namespace {

// "must not be empty" or "must not be '..'": the value itself is shown.
std::string must_not_be(const std::string& value) { return value.empty() ? "empty" : "'" + value + "'"; }

}  // namespace

void check_segment(const std::string& what, const std::string& segment) {
  if (core::segment::encoded_problem(segment)) throw zido::Error(what + " must not be " + must_not_be(segment));
}

void check_reference(const std::string& reference) {
  // Either half empty, "." or ".." would make the request path name a
  // collection route or be folded away by path normalisation on the server.
  auto check = [&](const std::string& part, const std::string& value) {
    if (!core::segment::encoded_problem(value)) return;
    std::string why = value.empty() ? part + " is empty" : part + " must not be '" + value + "'";
    throw zido::Error("invalid page reference '" + reference + "': " + why + " (expected <owner>/<slug>)");
  };
  SplitRef s = split_ref(reference);
  // A reference without an owner is accepted, and the whole text is checked as one piece.
  if (!s.owner) return check("the reference", reference);
  check("the owner", *s.owner);
  check("the slug", s.rest);
}

std::string page_segment(const std::string& reference) {
  check_reference(reference);
  return pkg_path_segment(reference);
}

std::string segment(const std::string& what, const std::string& value) {
  check_segment(what, value);
  return percent_encode(value);
}

std::string file_address(const std::string& what, const std::string& path) {
  if (auto why = core::segment::route_problem(path)) throw zido::Error(what + " '" + path + "' " + *why);
  return encode_file_path(path);
}

// Encodes like file_address but applies a different path check, so the two are not
// interchangeable.
std::string changed_file_address(const std::string& what, const std::string& path) {
  core::segment::require_path(path, what);
  return encode_file_path(path);
}

}  // namespace commands::common
