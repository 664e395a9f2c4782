/*
 * Parses version texts, orders them and derives the next one. Both cmp and bump work on the
 * Version that parse returns; when parsing fails, cmp falls back to byte order and bump throws.
 * The three main numbers must fit 64 bits, whereas numeric pre-release identifiers stay text and
 * are compared and incremented as digit strings, so their size has no such limit.
 */
#include "core/semver.hpp"

#include <charconv>
#include <limits>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::semver {

namespace {

const re::Regex& version_re() {
  // The possessive quantifiers never give characters back. That loses no match, because what may
  // follow each run lies outside its character class, and it spares long input the backtracking.
  // PCRE2_DOLLAR_ENDONLY stops $ from matching before a final newline.
  static const re::Regex re(R"(^(\d++)\.(\d++)\.(\d++)(?:-([0-9A-Za-z.-]++))?+(?:\+[0-9A-Za-z.-]++)?+$)",
                            PCRE2_DOLLAR_ENDONLY);
  return re;
}

// True for an empty string as well, so a caller that needs at least one digit tests for emptiness
// itself.
bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ASCII digits only; the pattern's \d also admits other scripts' digits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value above 18446744073709551615 as out of range, so such a number makes
  // the version invalid instead of wrapping.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::string_view without_leading_zeros(std::string_view digits) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Two runs of ASCII digits by their value, however long: the one with more
// digits (leading zeros aside) is greater, else the first differing digit
// decides. The empty run is 0.
std::strong_ordering numeric_cmp(std::string_view a, std::string_view b) {
  a = without_leading_zeros(a);
  b = without_leading_zeros(b);
  // Without leading zeros the longer run is the larger number, and equal lengths sort by bytes:
  // "10" beats "9" on size, "12" beats "11" on the second digit.
  if (auto c = a.size() <=> b.size(); c != 0) return c;
  return bytes_cmp(a, b);
}

// A run of ASCII digits plus one, in decimal without leading zeros.
std::string decimal_plus_one(std::string_view digits) {
  std::string n(without_leading_zeros(digits));
  for (std::size_t i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  // Reached when the digits were all 9, or none were left: "99" becomes "00" and then "100", and
  // "0", stripped to nothing, becomes "1".
  return "1" + n;
}

std::uint64_t plus_one(std::uint64_t v, const std::string& current) {
  if (v == std::numeric_limits<std::uint64_t>::max())
    throw zido::Error("cannot bump '" + current + "': a version number would overflow");
  return v + 1;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  auto caps = version_re().captures(text::trim(text));
  if (!caps) return std::nullopt;
  // Groups 1 to 3 are not optional in the pattern, so after a match they can be dereferenced
  // unchecked; group 4 can be unset.
  auto major = parse_u64(*(*caps)[1]);
  auto minor = parse_u64(*(*caps)[2]);
  auto patch = parse_u64(*(*caps)[3]);
  if (!major || !minor || !patch) return std::nullopt;
  Version v{*major, *minor, *patch, std::nullopt};
  if ((*caps)[4]) v.pre = std::string(*(*caps)[4]);
  return v;
}

std::strong_ordering cmp_prerelease(std::string_view a, std::string_view b) {
  auto pa = split_dots(a);
  auto pb = split_dots(b);
  for (std::size_t i = 0;; ++i) {
    // The side that runs out of identifiers first is lower, so "beta" sorts before "beta.0". These
    // tests must precede the reads of pa[i] and pb[i].
    if (i == pa.size() && i == pb.size()) return std::strong_ordering::equal;
    if (i == pa.size()) return std::strong_ordering::less;
    if (i == pb.size()) return std::strong_ordering::greater;
    bool na = all_ascii_digits(pa[i]);
    bool nb = all_ascii_digits(pb[i]);
    if (na && nb) {
      auto c = numeric_cmp(pa[i], pb[i]);
      if (c != 0) return c;
    } else if (na) {
      // A numeric identifier ranks below any other kind: "beta.2" comes before "beta.x".
      return std::strong_ordering::less;
    } else if (nb) {
      return std::strong_ordering::greater;
    } else {
      auto c = bytes_cmp(pa[i], pb[i]);
      if (c != 0) return c;
    }
  }
}

std::strong_ordering cmp(std::string_view a, std::string_view b) {
  auto va = parse(a);
  auto vb = parse(b);
  if (!va || !vb) return bytes_cmp(a, b);
  if (auto c = va->major <=> vb->major; c != 0) return c;
  if (auto c = va->minor <=> vb->minor; c != 0) return c;
  if (auto c = va->patch <=> vb->patch; c != 0) return c;
  if (!va->pre && !vb->pre) return std::strong_ordering::equal;
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-beta.0.
  if (!va->pre) return std::strong_ordering::greater;
  if (!vb->pre) return std::strong_ordering::less;
  return cmp_prerelease(*va->pre, *vb->pre);
}

std::string bump(const std::string& current, const std::string& kind) {
  auto v = parse(current);
  if (!v) throw zido::Error("current version '" + current + "' is not valid semver");
  // An explicit version is returned exactly as given, without being compared to the current one.
  if (parse(kind)) return kind;

  auto s = [](std::uint64_t n) { return std::to_string(n); };
  if (kind == "patch") return s(v->major) + "." + s(v->minor) + "." + s(plus_one(v->patch, current));
  if (kind == "minor") return s(v->major) + "." + s(plus_one(v->minor, current)) + ".0";
  if (kind == "major") return s(plus_one(v->major, current)) + ".0.0";
  if (kind == "premajor") return s(plus_one(v->major, current)) + ".0.0-beta.0";
  if (kind == "preminor") return s(v->major) + "." + s(plus_one(v->minor, current)) + ".0-beta.0";
  if (kind == "prepatch" || (kind == "prerelease" && !v->pre))
    return s(v->major) + "." + s(v->minor) + "." + s(plus_one(v->patch, current)) + "-beta.0";
  if (kind == "prerelease") {
    auto parts = split_dots(*v->pre);
    std::vector<std::string> ids(parts.begin(), parts.end());
    const std::string& last = ids.back();
    // 1.2.3-beta.9 becomes 1.2.3-beta.10, and 1.2.3-beta becomes 1.2.3-beta.0. `last` refers into
    // ids, so it must not be read after the emplace_back, which may reallocate.
    if (!last.empty() && all_ascii_digits(last)) {
      // Exact at any length, so that the bump always compares greater.
      ids.back() = decimal_plus_one(last);
    } else {
      ids.emplace_back("0");
    }
    std::string pre;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) pre += '.';
      pre += ids[i];
    }
    return s(v->major) + "." + s(v->minor) + "." + s(v->patch) + "-" + pre;
  }
  throw zido::Error("unknown version bump kind: '" + kind +
                    "'. Use patch/minor/major/premajor/preminor/prepatch/prerelease or an explicit semver like "
                    "1.2.3.");
}

}  // namespace core::semver
