// Version texts: parsing, precedence as a total order, and bumps that move
// forward.
#include <compare>
#include <string>

#include "core/semver.hpp"
#include "harness.hpp"
#include "util/error.hpp"

namespace fuzz {

namespace semver = core::semver;

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numeric identifiers by value at any length: fewer significant digits is
// smaller, then digit by digit.
std::strong_ordering numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Precedence as semantic versioning defines it, written independently of
// the program's own.
std::strong_ordering expected(const semver::Version& a, const semver::Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (!a.pre || !b.pre) return b.pre.has_value() <=> a.pre.has_value();
  std::string_view pa = *a.pre, pb = *b.pre;
  while (true) {
    std::size_t da = pa.find('.'), db = pb.find('.');
    std::string_view ia = pa.substr(0, da), ib = pb.substr(0, db);
    std::strong_ordering c = std::strong_ordering::equal;
    if (digits(ia) && digits(ib)) c = numeric(ia, ib);
    else if (digits(ia)) c = std::strong_ordering::less;
    else if (digits(ib)) c = std::strong_ordering::greater;
    else c = ia.compare(ib) <=> 0;
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos)
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    pa = pa.substr(da + 1);
    pb = pb.substr(db + 1);
  }
}

std::strong_ordering flip(std::strong_ordering o) { return 0 <=> o; }

// Semantic versioning has no empty pre-release identifier; the reader
// admits "1.0.0-rc." and the like, and their order is its own choice.
bool well_formed(const semver::Version& v) {
  if (!v.pre) return true;
  const std::string& p = *v.pre;
  return !p.empty() && p.front() != '.' && p.back() != '.' && p.find("..") == std::string::npos;
}

}  // namespace

// Three version texts, NUL-separated.
int version(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 3);
  const std::string &a = piece(p, 0), &b = piece(p, 1), &c = piece(p, 2);
  auto va = semver::parse(a), vb = semver::parse(b), vc = semver::parse(c);

  auto ab = semver::cmp(a, b), ba = semver::cmp(b, a);
  expect(ab == flip(ba), "cmp(a, b) is the reverse of cmp(b, a)");
  expect(semver::cmp(a, a) == 0, "a version equals itself");
  if (va && vb) {
    if (well_formed(*va) && well_formed(*vb))
      expect(ab == expected(*va, *vb), "precedence follows the identifiers exactly");
    if (va->pre && vb->pre)
      expect(semver::cmp_prerelease(*va->pre, *vb->pre) == flip(semver::cmp_prerelease(*vb->pre, *va->pre)),
             "pre-release precedence is antisymmetric");
  }
  if (va && vb && vc) {
    auto bc = semver::cmp(b, c), ac = semver::cmp(a, c);
    if (ab <= 0 && bc <= 0) expect(ac <= 0, "precedence is transitive");
    if (ab >= 0 && bc >= 0) expect(ac >= 0, "precedence is transitive");
  }
  return 0;
}

// A current version, then a bump kind.
int version_bump(const std::uint8_t* data, std::size_t size) {
  auto p = split(data, size, 2);
  const std::string &current = piece(p, 0), &kind = piece(p, 1);
  static const char* kinds[] = {"patch", "minor", "major", "premajor", "preminor", "prepatch", "prerelease"};
  for (const std::string& k : {kind, std::string(kinds[kind.size() % std::size(kinds)])}) {
    std::string next;
    try {
      next = semver::bump(current, k);
    } catch (const zido::Error&) {
      continue;
    }
    expect(semver::parse(next).has_value(), "a bump gives a valid version");
    if (!semver::parse(k)) expect(semver::cmp(next, current) > 0, "a bump by kind gives a higher version");
  }
  return 0;
}

}  // namespace fuzz
