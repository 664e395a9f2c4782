/*
 * Checks names and "/"-separated paths before they become path components or request segments. The
 * rules build on one another: problem adds "/" and NUL to encoded_problem, which adds emptiness to
 * dot_problem, and the path rules run one of these over the pieces through first_bad_piece. A
 * check returns its reason as text, or nothing when the value passes; the require functions turn
 * that reason into a thrown zido::Error.
 */
#include "core/segment.hpp"

#include "core/text.hpp"
#include "util/error.hpp"

namespace core::segment {

namespace {

enum class Empty { Refused, Allowed };

// The first piece of `path` that `judge` refuses, as "has a piece that ...".
template <typename Judge>
std::optional<std::string> first_bad_piece(std::string_view path, Empty empty, Judge judge) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Pieces are what lies between slashes, so "a//b" yields "a", "" and "b", and "a/" ends with
    // an empty one; Allowed skips these before judge can refuse them.
    if (!(piece.empty() && empty == Empty::Allowed)) {
      if (auto why = judge(piece)) return "has a piece that " + *why;
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::optional<std::string> dot_problem(std::string_view piece) {
  if (piece == ".") return "is '.'";
  if (piece == "..") return "is '..'";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> encoded_problem(std::string_view value) {
  if (value.empty()) return "is empty";
  return dot_problem(value);
}

std::optional<std::string> problem(std::string_view value) {
  if (auto why = encoded_problem(value)) return why;
  if (value.find('/') != std::string_view::npos) return "contains '/'";
  if (value.find('\0') != std::string_view::npos) return "contains a NUL byte";
  return std::nullopt;
}

void require(std::string_view value, std::string_view what) {
  if (auto why = problem(value))
    throw zido::Error(std::string(what) + " '" + std::string(value) + "' " + *why);
}

std::optional<std::string> path_problem(std::string_view path) {
  if (path.empty()) return "is empty";
  if (path.front() == '/') return "is absolute";
  return first_bad_piece(path, Empty::Refused, problem);
}

void require_path(std::string_view path, std::string_view what) {
  if (auto why = path_problem(path))
    throw zido::Error(std::string(what) + " '" + std::string(path) + "' " + *why);
}

std::optional<std::string> route_problem(std::string_view path) {
  // An empty path is a single empty piece here and so passes.
  return first_bad_piece(path, Empty::Allowed, dot_problem);
}

std::optional<std::string> local_path_problem(std::string_view path) {
  if (path.empty()) return "is empty";
  // Tested apart, because Allowed would let the empty piece before a leading slash through.
  if (path.front() == '/') return "is absolute";
  return first_bad_piece(path, Empty::Allowed, problem);
}

std::string repository_path(std::string_view relative) {
  std::string path(text::strip_leading_dot_slash(relative));
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace core::segment
