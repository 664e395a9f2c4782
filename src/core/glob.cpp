#include "core/glob.hpp"

#include "core/text.hpp"

namespace core::glob {

namespace {

// A path character that no pattern token matches: a byte that does not
// begin well-formed UTF-8 is matched by nothing, not even by "**".
constexpr char32_t kInvalid = 0xFFFFFFFF;

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Char c = text::char_at(s, i);
    out.push_back(c.valid ? c.cp : kInvalid);
    i += c.len;
  }
  return out;
}

}  // namespace

std::optional<Pattern> Pattern::compile(std::string_view glob, Dialect dialect) {
  Pattern p;
  for (std::size_t i = 0; i < glob.size();) {
    const text::Char ch = text::char_at(glob, i);
    if (!ch.valid) return std::nullopt;
    const char32_t c = ch.cp;
    i += ch.len;
    if (c == '*' && i < glob.size() && glob[i] == '*') {
      ++i;
      if (dialect == Dialect::IgnoreRule && i < glob.size() && glob[i] == '/') ++i;
      p.tokens_.push_back({Kind::AnyRun, 0});
    } else if (c == '*') {
      p.tokens_.push_back({Kind::Star, 0});
    } else if (c == '?') {
      p.tokens_.push_back({Kind::One, 0});
    } else {
      p.tokens_.push_back({Kind::Char, c});
    }
  }
  return p;
}

bool Pattern::matches(std::string_view path) const { return run(path, false, false); }

bool Pattern::matches_components(std::string_view path, bool anchored) const {
  return run(path, !anchored, true);
}

// A set of positions in the pattern is carried along the path; position k
// means "tokens before k are matched". A star keeps its position on a
// character and also lets the next token start without one.
bool Pattern::run(std::string_view path_text, bool any_start, bool any_end) const {
  const std::vector<char32_t> path = decode(path_text);
  const std::size_t m = tokens_.size();
  std::vector<char> cur(m + 1, 0), next(m + 1, 0);
  bool any_active = false;
  for (std::size_t i = 0;; ++i) {
    if (i == 0 || (any_start && path[i - 1] == '/')) {
      cur[0] = 1;
      any_active = true;
    }
    if (any_active) {
      for (std::size_t k = 0; k < m; ++k)
        if (cur[k] && (tokens_[k].kind == Kind::Star || tokens_[k].kind == Kind::AnyRun)) cur[k + 1] = 1;
      if (cur[m] && (i == path.size() || (any_end && path[i] == '/'))) return true;
    }
    if (i == path.size()) return false;
    if (!any_active) {
      if (!any_start) return false;
      continue;  // nothing can match before the next start
    }
    const char32_t c = path[i];
    std::fill(next.begin(), next.end(), 0);
    any_active = false;
    for (std::size_t k = 0; k < m; ++k) {
      if (!cur[k] || c == kInvalid) continue;
      const Token& t = tokens_[k];
      switch (t.kind) {
        case Kind::Char:
          if (c == t.c) next[k + 1] = 1, any_active = true;
          break;
        case Kind::One:
          if (c != '/') next[k + 1] = 1, any_active = true;
          break;
        case Kind::Star:
          if (c != '/') next[k] = 1, any_active = true;
          break;
        case Kind::AnyRun:
          next[k] = 1, any_active = true;
          break;
      }
    }
    cur.swap(next);
  }
}

}  // namespace core::glob
