#include "commands/common.hpp"

#include "util/error.hpp"

namespace commands::common {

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

SplitRef split_ref(const std::string& reference) {
  auto slash = reference.find('/');
  if (slash == std::string::npos) return SplitRef{std::nullopt, reference};
  return SplitRef{reference.substr(0, slash), reference.substr(slash + 1)};
}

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
  for (const auto& [key, value] : pairs)
    if (value) items.push_back(key + "=" + percent_encode(*value));
  return join_query(items);
}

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

void check_segment(const std::string& what, const std::string& segment) {
  if (segment.empty()) throw zido::Error(what + " must not be empty");
  if (segment == "." || segment == "..") throw zido::Error(what + " must not be '" + segment + "'");
}

void check_reference(const std::string& reference) {
  // Either half empty, "." or ".." would make the request path name a
  // collection route or be folded away by path normalisation on the server.
  auto refuse = [&](const std::string& part, const std::string& value) {
    std::string why = value.empty() ? part + " is empty" : part + " must not be '" + value + "'";
    throw zido::Error("invalid page reference '" + reference + "': " + why + " (expected <owner>/<slug>)");
  };
  auto bad = [](const std::string& v) { return v.empty() || v == "." || v == ".."; };
  SplitRef s = split_ref(reference);
  if (!s.owner) {
    if (bad(reference)) refuse("the reference", reference);
    return;
  }
  if (bad(*s.owner)) refuse("the owner", *s.owner);
  if (bad(s.rest)) refuse("the slug", s.rest);
}

std::string page_segment(const std::string& reference) {
  check_reference(reference);
  return pkg_path_segment(reference);
}

std::string segment(const std::string& what, const std::string& value) {
  check_segment(what, value);
  return percent_encode(value);
}

}  // namespace commands::common
