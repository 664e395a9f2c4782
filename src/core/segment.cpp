#include "core/segment.hpp"

#include "util/error.hpp"

namespace core::segment {

std::optional<std::string> problem(std::string_view value) {
  if (value.empty()) return "is empty";
  if (value == ".") return "is '.'";
  if (value == "..") return "is '..'";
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
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto why = problem(piece)) return "has a piece that " + *why;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

void require_path(std::string_view path, std::string_view what) {
  if (auto why = path_problem(path))
    throw zido::Error(std::string(what) + " '" + std::string(path) + "' " + *why);
}

}  // namespace core::segment
