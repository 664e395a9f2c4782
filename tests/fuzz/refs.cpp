// Percent-encoding, page references and wanted versions typed by a user.
#include "commands/common.hpp"
#include "core/segment.hpp"
#include "harness.hpp"
#include "util/error.hpp"

namespace fuzz {

namespace common = commands::common;

namespace {

// Gives 0 to 15, or -1 for a bad digit. Lowercase a to f are bad digits here, so "%2F" decodes to
// a slash while "%2f" is refused.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares character ranges itself, so the locale has no say and a byte of a multibyte character
// is never unreserved.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The text an encoded segment stands for; nothing when it holds a byte that
// should have been escaped or a broken escape.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (!unreserved(s[i])) return std::nullopt;
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and stops here at i = 0, while "%41"
    // has size 3 and goes on.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%C3" gives 12 * 16 + 3 = 195, stored as one raw byte. The loop's own step then passes the
    // last digit.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// A reference or text, then a file path.
int refs(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 2);
  const std::string &text = piece(p, 0), &path = piece(p, 1);

  std::string enc = common::percent_encode(text);
  // An empty optional never equals a string, so this fails both on a refused encoding and on a
  // wrong one.
  expect(decode(enc) == text, "percent-encoding is exact and reversible");

  try {
    std::string seg = common::page_segment(text);
    auto slash = seg.find('/');
    expect(seg.find('/', slash == std::string::npos ? 0 : slash + 1) == std::string::npos,
           "a page segment has at most one slash");
    // Without a slash, substr takes the whole text as the first half, and "x" fills the second
    // place so that the loop needs no special case.
    for (std::string_view part : {std::string_view(seg).substr(0, slash),
                                  slash == std::string::npos ? std::string_view("x") : std::string_view(seg).substr(slash + 1)})
      expect(!core::segment::problem(part), "each half of a checked reference is one plain segment");
  } catch (const zido::Error&) {
  }
  try {
    std::string seg = common::segment("version", text);
    expect(!core::segment::problem(seg), "a checked segment is one plain segment");
  } catch (const zido::Error&) {
  }

  auto spec = common::parse_slug_spec(text);
  expect(!spec.spec.empty(), "a wanted version is never empty");
  common::build_query({{"q", text}, {"none", std::nullopt}, {"path", path}});

  std::string file = common::encode_file_path(path);
  std::string joined;
  std::size_t start = 0;
  // Splits before decoding, so an escaped slash inside a segment is not taken for a separator.
  // "a//b" yields an empty middle part and is joined back with both slashes; an empty path runs
  // the loop once.
  while (true) {
    std::size_t slash = file.find('/', start);
    auto part = decode(std::string_view(file).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    expect(part.has_value(), "a file path is encoded segment by segment");
    joined += *part;
    if (slash == std::string::npos) break;
    joined += '/';
    start = slash + 1;
  }
  expect(joined == path, "an encoded file path reads back the same");
  core::segment::path_problem(path);
  return 0;
}

}  // namespace fuzz
