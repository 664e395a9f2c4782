// The archive check against GNU tar on generated and mutated archives:
// members of every header kind, names and link targets from a small hostile
// vocabulary, and the header shapes tar reads in its own way. The suite runs
// a short slice; `scripts/fuzz tar-diff COUNT [START]` runs a campaign with
// VARU_TAR_DIFF_COUNT and VARU_TAR_DIFF_START.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "archive_tar.hpp"
#include "support/raw_tar.hpp"
#include "tar_gz.hpp"

namespace {

using raw_tar::Magic;

// A small generator whose sequence is the same on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(unsigned in) { return below(in) == 0; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t s_;
};

std::string base256(std::uint64_t v, std::size_t width) {
  std::string out(width, '\0');
  out[0] = '\x80';
  for (std::size_t i = width; i-- > 1 && v; v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

class Generator {
 public:
  // A third of the archives are hostile: unsafe names and targets, header kinds
  // the check refuses, damaged headers and streams. The others keep to
  // what the check may accept, in every shape tar reads alike, so that they
  // reach the unpacking.
  explicit Generator(std::uint64_t seed) : rng_(seed), hostile_(rng_.chance(3)) {
    const auto box = fuzz::tar_diff::sandbox();
    names_ = {"a", "b/c", "./a", "./d/", "d/e", "a/", ".", "./", "l/x", "s/x", "dot/x", "x\nnl", "a -> b",
              "very/" + std::string(120, 'n') + "/long"};
    targets_ = {"a", "b/c", ".", "./", "l", "s", "dot", "l/x", "d"};
    if (hostile_) {
      names_.insert(names_.end(), {"", "..", "../x", "a/../b", "/abs", "~x", "l/../x"});
      targets_.insert(targets_.end(), {"..", "../victim", "../../../../../victim", "x/../../victim",
                                       box.victim.string(), box.root.string(), "", "a/b/../../..", "./../x"});
    }
  }

  std::string archive() {
    std::string tar;
    const std::size_t members = 1 + rng_.below(6);
    for (std::size_t i = 0; i < members; ++i) tar += member();
    switch (rng_.below(6)) {
      case 0: break;  // no end blocks at all
      case 1: tar += std::string(512, '\0'); break;
      case 2: tar += raw_tar::end() + (hostile_ ? header({.name = "after-end"}) : raw_tar::end()); break;
      default: tar += raw_tar::end(); break;
    }
    if (hostile_ && rng_.chance(3)) mutate(tar);
    return compress(tar);
  }

 private:
  Rng rng_;
  bool hostile_;
  std::vector<std::string> names_, targets_;

  std::string name() {
    std::string n = rng_.pick(names_);
    return rng_.chance(8) ? rng_.pick(names_) + "/" + n : n;
  }

  // A header in one of the shapes tar reads (or skips) its own way.
  std::string header(raw_tar::Header h) {
    std::string b = raw_tar::header(h);
    if (rng_.chance(6)) b = raw_tar::with_field(b, 257, std::string(8, '\0'));  // no magic: an old header
    if (rng_.chance(5)) {
      const std::uint64_t size = h.size;
      std::vector<std::string> sizes = {base256(size, 12), raw_tar::octal(size, 11) + "\t", std::string(1, '\0') + raw_tar::octal(size, 11),
                                        "  " + raw_tar::octal(size, 9) + " "};
      if (hostile_) sizes.insert(sizes.end(), {std::string(12, ' '), std::string(12, '\xff'), std::string(12, '\0'),
                                               raw_tar::octal(size + 1, 11) + " ", "+" + std::string(11, 'A')});
      b = raw_tar::with_field(b, 124, rng_.pick(sizes));
    }
    if (rng_.chance(5)) {
      const unsigned sum = raw_tar::checksum_of(b);
      std::vector<std::string> sums = {raw_tar::octal(sum, 6) + "\t ", std::string(1, '\0') + raw_tar::octal(sum, 6) + " ",
                                       "\t " + raw_tar::octal(sum, 5) + " ", raw_tar::octal(sum, 8)};
      if (hostile_) sums.insert(sums.end(), {base256(sum, 8), std::string(2, '\0') + raw_tar::octal(sum, 5) + " ",
                                             raw_tar::octal(sum + 1, 6) + " " + std::string(1, '\0')});
      b = raw_tar::with_field(b, 148, rng_.pick(sums));
    }
    return b;
  }

  std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
  }

  // A GNU long name or link, whose counted size may stop short of its text.
  std::string long_text(char type) {
    std::string text = rng_.chance(2) ? name() : rng_.pick(targets_);
    if (rng_.chance(3)) text = "x" + std::string(1, '\0') + text;
    const std::size_t counted = rng_.chance(2) ? text.size() + 1 : rng_.below(text.size() + 2);
    return header({.name = "././@LongLink", .type = type, .size = counted, .magic = Magic::Gnu}) + padded(text);
  }

  std::string pax(char type) {
    std::vector<std::pair<std::string, std::string>> records;
    std::vector<std::string> keys = {"path", "linkpath", "mtime", "comment", "uid"};
    if (hostile_) keys.insert(keys.end(), {"size", "GNU.sparse.name", "path", "linkpath"});
    for (std::size_t n = 1 + rng_.below(2); n > 0; --n) {
      const std::string& key = rng_.pick(keys);
      std::string value = key == "path" ? name() : key == "linkpath" ? rng_.pick(targets_) : key == "size" ? "0" : "1";
      records.emplace_back(key, value);
    }
    return raw_tar::pax(type, records);
  }

  std::string member() {
    std::string out;
    // Headers for the member: none, or GNU long names and links, or an
    // extended header, now and then repeated or mixed.
    for (std::size_t n = rng_.below(4) == 0 ? 1 + rng_.below(2) : 0; n > 0; --n) {
      switch (rng_.below(5)) {
        case 0:
        case 1: out += long_text('L'); break;
        case 2: out += long_text('K'); break;
        case 3: out += pax('x'); break;
        default: out += pax(hostile_ ? 'g' : 'x'); break;
      }
    }
    static const std::vector<char> plain = {'0', '0', '0', '\0', '7', '1', '2', '2', '5', '5'};
    static const std::vector<char> any = {'0', '0', '\0', '7', '1', '2', '2', '5', '3', '4', '6', 'S', 'V', 'X', 'A', 'D'};
    const char type = rng_.pick(hostile_ ? any : plain);
    raw_tar::Header h{.name = name(), .type = type, .magic = rng_.chance(3) ? Magic::Gnu : Magic::Posix};
    if (h.name.size() > 100) {
      h.prefix = h.name.substr(0, h.name.rfind('/', 100));
      h.name = h.name.substr(h.prefix.size() + 1);
    } else if (rng_.chance(10)) {
      h.prefix = rng_.pick(names_);
    }
    if (type == '1' || type == '2') h.link = rng_.pick(targets_);
    std::string data;
    if (type == '0' || type == '\0' || type == '7' || (hostile_ && rng_.chance(12))) {
      data = std::string(rng_.below(700), 'd');
      // Now and then the data is a header, which a wrong reading of the size
      // or of the header before it takes for a member.
      if (hostile_ && rng_.chance(6)) data = raw_tar::header({.name = rng_.pick(names_), .type = '2', .link = rng_.pick(targets_)});
    }
    h.size = data.size();
    return out + header(h) + padded(data);
  }

  void mutate(std::string& tar) {
    // A cut can take the last bytes, after which there is nothing to mutate.
    for (std::size_t n = 1 + rng_.below(4); n > 0 && !tar.empty(); --n) {
      const std::size_t at = rng_.below(tar.size());
      switch (rng_.below(4)) {
        case 0: tar[at] = static_cast<char>(rng_.below(256)); break;
        case 1: tar[at] = '\0'; break;
        case 2: tar[at] = "/.0L K2x\t"[rng_.below(9)]; break;
        default: tar.erase(at, std::min<std::size_t>(512, tar.size() - at)); break;
      }
    }
    if (rng_.chance(2)) fuzz::tar_gz::fix_checksums(tar);
  }

  // The tar cut into gzip members anywhere, each with a header of some shape
  // gzip reads. A hostile archive's stream may be one gzip refuses: a header
  // it does not take, a damaged block, trailer or cut, bytes after the end.
  std::string compress(const std::string& tar) {
    std::vector<std::size_t> cuts = {0, tar.size()};
    if (rng_.chance(4))
      for (std::size_t n = 1 + rng_.below(2); n > 0; --n) cuts.push_back(rng_.below(tar.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    std::string gz;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) gz += gzip_member(tar.substr(cuts[i], cuts[i + 1] - cuts[i]));
    if (hostile_ && rng_.chance(4)) damage(gz);
    switch (rng_.below(8)) {
      case 0: gz += std::string(1 + rng_.below(2000), '\0'); break;
      case 1: gz += hostile_ ? std::string(1 + rng_.below(8), '\0') + "x" : std::string(7, '\0'); break;
      default: break;
    }
    return gz;
  }

  std::string gzip_member(const std::string& bytes) {
    if (rng_.chance(8)) return coded_member(bytes);
    raw_tar::GzipHeader h;
    switch (rng_.below(hostile_ ? 9 : 7)) {
      case 0: h.flags = 0x01; break;  // text
      case 1: h = {.flags = 0x18, .name = "pkg.tar", .comment = std::string(rng_.below(300), 'c')}; break;
      case 2: h = {.flags = 0x04, .extra = std::string("AB\x02\0xy", 6)}; break;
      case 3: h = {.flags = 0x1e, .extra = "", .name = "n", .comment = ""}; break;  // with the header's CRC
      case 7: h = {.flags = 0x02, .header_crc_off_by = 1}; break;
      case 8: h.flags = static_cast<unsigned char>(0x20 << rng_.below(3)); break;  // encrypted or reserved
      default: break;
    }
    static const std::vector<int> levels = {-1, -1, 0, 1, 9};
    return raw_tar::gzip(bytes, h, rng_.pick(levels));
  }

  // A member whose stream begins with an empty dynamic block, its codes in
  // one of the shapes gzip tells apart (complete, nothing coded, one code of
  // one bit; a hostile one may leave room unused), then the bytes stored.
  std::string coded_member(const std::string& bytes) {
    std::vector<int> literals(254, 8), distances = {0};
    literals.resize(258, 9);
    switch (rng_.below(hostile_ ? 7 : 4)) {
      case 0: distances = {1, 1}; break;
      case 1: distances = {1}; break;
      case 2: distances.assign(30, 0); break;
      case 3:
        literals.assign(257, 0);
        literals[256] = 1;
        break;
      case 4: distances = {2}; break;
      case 5: distances = {1, 2}; break;
      default:
        literals.assign(257, 0);
        literals[256] = literals['a'] = 2;
        break;
    }
    return raw_tar::gzip_member(raw_tar::Deflate().empty_dynamic(false, literals, distances).stored(true, bytes).bytes(),
                                bytes);
  }

  void damage(std::string& gz) {
    if (gz.size() <= 10) return;
    switch (rng_.below(5)) {
      case 0: gz[gz.size() - 1 - rng_.below(8)] ^= static_cast<char>(1 << rng_.below(8)); break;  // the last trailer
      case 1: gz[10 + rng_.below(gz.size() - 10)] ^= static_cast<char>(1 << rng_.below(8)); break;
      case 2: gz.resize(rng_.below(gz.size())); break;
      case 3: gz += "\x1f\x8b"; break;
      default: gz += "junk"; break;
    }
  }
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

TEST(ArchiveTar, AgreesWithGnuTarOnGeneratedArchives) {
  const std::uint64_t count = env_number("VARU_TAR_DIFF_COUNT", 60);
  const std::uint64_t start = env_number("VARU_TAR_DIFF_START", 0);
  std::uint64_t read_whole = 0, accepted = 0, differences = 0;
  for (std::uint64_t seed = start; seed < start + count && differences < 5; ++seed) {
    const std::string gz = Generator(seed).archive();
    fuzz::tar_diff::Seen seen;
    const auto found = fuzz::tar_diff::difference(gz, &seen);
    read_whole += seen.read_whole;
    accepted += seen.accepted;
    if (found) {
      ++differences;
      ADD_FAILURE() << "archive " << seed << ":\n" << *found;
    }
    if ((seed - start + 1) % 1000 == 0) {
      std::printf("%llu archives read\n", static_cast<unsigned long long>(seed - start + 1));
      std::fflush(stdout);
    }
  }
  std::printf("archives %llu (from %llu): the check read %llu whole and accepted %llu; %llu differences\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(start),
              static_cast<unsigned long long>(read_whole), static_cast<unsigned long long>(accepted),
              static_cast<unsigned long long>(differences));
  // The slice must reach both comparisons, or it holds nothing against tar.
  EXPECT_GT(read_whole, count / 4);
  EXPECT_GT(accepted, count / 10);
}
