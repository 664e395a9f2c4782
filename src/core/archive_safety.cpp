#include "core/archive_safety.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::archive_safety {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxOffenders = 5;
constexpr std::size_t kBlock = 512;
// Long names and extended headers are held whole; nothing real comes close.
constexpr std::uint64_t kMaxHeaderData = 1 << 20;

const char kRefusal[] = "refusing to install unsafe tarball (path traversal / escaping link):";

// Offender lines in the order they are shown: first what is wrong with the
// members themselves, then what is wrong with where links lead. Only as many
// as are shown are kept, however many members an archive holds.
struct Offenders {
  std::vector<std::string> members;
  std::vector<std::string> links;

  void member(std::string line) {
    if (members.size() < kMaxOffenders) members.push_back(std::move(line));
  }
  void link(std::string line) {
    if (links.size() < kMaxOffenders) links.push_back(std::move(line));
  }

  void raise_if_any() const {
    std::vector<std::string> all = members;
    all.insert(all.end(), links.begin(), links.end());
    if (all.empty()) return;
    if (all.size() > kMaxOffenders) all.resize(kMaxOffenders);
    std::string msg = kRefusal;
    for (const auto& o : all) msg += "\n  " + o;
    throw zido::Error(msg);
  }
};

// ---------------------------------------------------------------------------
// The tar stream, judged block by block the way GNU tar reads it when it
// unpacks: the same name fields, the same long-name and extended headers, the
// same sizes. Whatever it would read differently, or this reader cannot be
// sure of, refuses the archive rather than being guessed at.

// A text field: up to its first NUL, or the whole width.
std::string field(const unsigned char* block, std::size_t offset, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(block + offset);
  return std::string(p, strnlen(p, width));
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A numeric field read as tar reads one: a single leading NUL skipped, then
// white space, then octal digits (or, where tar allows it, a positive number
// in GNU's base-256 form) ended by white space, a NUL or the field's end.
// `Rejected` is a field tar cannot read, which makes it skip the header;
// `Unmodelled` one it reads in a way this check does not follow.
struct Number {
  enum Kind { Value, Rejected, Unmodelled } kind;
  std::uint64_t value = 0;
};

Number number(const unsigned char* field, std::size_t width, bool octal_only) {
  const unsigned char* const end = field + width;
  const unsigned char* at = field + (field[0] == 0 ? 1 : 0);
  while (at != end && is_space(*at)) ++at;
  if (at == end) return {Number::Rejected};
  std::uint64_t v = 0;
  if (*at >= '0' && *at <= '7') {
    for (; at != end && *at >= '0' && *at <= '7'; ++at) {
      if (v >> 60) return {Number::Rejected};
      v = v * 8 + static_cast<std::uint64_t>(*at - '0');
    }
  } else if (!octal_only && *at == 0xff) {
    return {Number::Rejected};  // negative
  } else if (!octal_only && *at == 0x80) {
    // tar reads the byte after a marker in the field's last byte from the
    // next field; such a header is not followed.
    if (at + 1 == end) return {Number::Unmodelled};
    for (++at; at != end; ++at) {
      if (v >> 56) return {Number::Rejected};
      v = (v << 8) | *at;
    }
  } else if (!octal_only && (*at == '+' || *at == '-')) {
    return {Number::Unmodelled};  // an obsolete base-64 form
  }
  if (at != end && *at != 0 && !is_space(*at)) return {Number::Rejected};
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return {Number::Rejected};
  return {Number::Value, v};
}

// The stored sum is octal only; tar takes it as either the unsigned or the
// signed sum of the block with the field itself counted as spaces.
bool checksum_matches(const unsigned char* block) {
  const Number stored = number(block + 148, 8, true);
  if (stored.kind != Number::Value) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return stored.value == unsigned_sum || static_cast<std::int64_t>(stored.value) == signed_sum;
}

struct PaxRecord {
  std::string key;
  std::string value;
};

// "<length> <key>=<value>\n" records, the length counting the whole record.
std::optional<std::vector<PaxRecord>> pax_records(const std::string& data) {
  std::vector<PaxRecord> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t space = data.find(' ', pos);
    if (space == std::string::npos || space == pos || space - pos > 18) return std::nullopt;
    std::uint64_t len = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return std::nullopt;
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (len <= space - pos + 1 || len > data.size() - pos || data[pos + len - 1] != '\n') return std::nullopt;
    std::string_view record(data.data() + space + 1, pos + len - 1 - (space + 1));
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    out.push_back({std::string(record.substr(0, eq)), std::string(record.substr(eq + 1))});
    pos += len;
  }
  return out;
}

// Keywords of a member's own extended header that change nothing about
// where it lands or what it is, next to the three that are modelled.
bool harmless_member_keyword(const std::string& key, const std::string& value) {
  static const char* const plain[] = {
      "mtime",         "atime",      "ctime",      "uid",          "gid",
      "uname",         "gname",      "comment",    "charset",      "SCHILY.dev",
      "SCHILY.ino",    "SCHILY.nlink", "SCHILY.fflags", "LIBARCHIVE.creationtime", "SCHILY.acl.access",
      "SCHILY.acl.default", "SCHILY.acl.ace", "RHT.security.selinux",
  };
  for (const char* k : plain)
    if (key == k) return true;
  if (key.starts_with("SCHILY.xattr.") || key.starts_with("LIBARCHIVE.xattr.")) return true;
  // Names written as raw bytes are what this reader sees anyway; any other
  // character set could be converted on the way out.
  return key == "hdrcharset" && value == "BINARY";
}

// A global header applies to every member after it; only keywords that
// cannot move or change a member are let through.
bool harmless_global_keyword(const std::string& key) {
  static const char* const plain[] = {"mtime", "atime", "ctime", "uid", "gid", "uname", "gname", "comment", "charset"};
  for (const char* k : plain)
    if (key == k) return true;
  return false;
}

const char* unsupported_type(char type) {
  switch (type) {
    case '3': return "character device";
    case '4': return "block device";
    case '6': return "fifo";
    default: return nullptr;
  }
}

// Reads the tar stream and hands each member to `visit`. Stops at the first
// thing it cannot read the way tar does (`unjudged`), and notes an archive
// whose very first block is no tar header (`not_tar`).
class TarReader {
 public:
  explicit TarReader(const MemberVisitor& visit) : visit_(visit) {}

  void feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      std::size_t take = std::min(size, kBlock - filled_);
      std::memcpy(block_ + filled_, data, take);
      filled_ += take;
      data += take;
      size -= take;
      if (filled_ == kBlock) {
        filled_ = 0;
        on_block();
      }
    }
  }

  // False when the stream is no tar archive, or stopped in the middle of a
  // block or a member: what tar would make of the rest cannot be judged.
  bool finish() {
    if (not_tar_) return false;
    if (filled_ != 0 || (state_ == State::Data && data_blocks_left_ > 0)) return state_ == State::Stopped;
    if (state_ == State::Header && pending_any()) unjudged("an extended or long-name header with no member after it");
    return true;
  }

  const std::optional<std::string>& unjudged_reason() const { return unjudged_; }

 private:
  enum class State { Header, Data, End, Stopped };
  enum class Meta { None, Pax, Global, LongName, LongLink };

  const MemberVisitor& visit_;
  unsigned char block_[kBlock] = {};
  std::size_t filled_ = 0;
  State state_ = State::Header;
  bool first_block_ = true;
  bool not_tar_ = false;
  std::optional<std::string> unjudged_;

  // The data of the current member or header.
  std::uint64_t data_blocks_left_ = 0;
  std::uint64_t data_size_ = 0;
  Meta capturing_ = Meta::None;
  std::string captured_;

  // Headers read for the member that comes next.
  bool pending_pax_ = false;
  bool pending_long_name_ = false;
  bool pending_long_link_ = false;
  std::optional<std::string> pax_path_, pax_linkpath_;
  std::optional<std::uint64_t> pax_size_;
  std::string long_name_, long_link_;

  bool pending_any() const { return pending_pax_ || pending_long_name_ || pending_long_link_; }

  // Nothing after this point is read the way tar reads it: the archive is
  // refused, and reading stops.
  void unjudged(const std::string& what) {
    unjudged_ = what;
    state_ = State::Stopped;
  }

  // tar skips a header it cannot read and takes what follows for headers;
  // when that is the archive's first block, it says the archive does not
  // look like one at all.
  void unreadable_header(const std::string& what) {
    if (first_block_) {
      not_tar_ = true;
      state_ = State::Stopped;
      return;
    }
    unjudged(what);
  }

  void on_block() {
    switch (state_) {
      case State::Stopped: return;
      case State::End:
        if (std::any_of(block_, block_ + kBlock, [](unsigned char c) { return c != 0; }))
          unjudged("data after the end-of-archive blocks");
        return;
      case State::Data: on_data_block(); return;
      case State::Header:
        on_header();
        first_block_ = false;
        return;
    }
  }

  void on_data_block() {
    if (capturing_ == Meta::LongName || capturing_ == Meta::LongLink) {
      // tar copies a long name's blocks whole and reads its text up to the
      // first NUL, whatever the counted size says.
      captured_.append(reinterpret_cast<const char*>(block_), kBlock);
    } else if (capturing_ != Meta::None) {
      std::uint64_t want = data_size_ - captured_.size();
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(want, kBlock));
      captured_.append(reinterpret_cast<const char*>(block_), take);
    }
    if (--data_blocks_left_ == 0) {
      state_ = State::Header;
      if (capturing_ != Meta::None) on_meta_data();
    }
  }

  void expect_data(std::uint64_t size, Meta capture) {
    data_size_ = size;
    data_blocks_left_ = (size + kBlock - 1) / kBlock;
    capturing_ = capture;
    captured_.clear();
    state_ = data_blocks_left_ > 0 ? State::Data : State::Header;
    if (state_ == State::Header && capture != Meta::None) on_meta_data();
  }

  void on_header() {
    if (std::all_of(block_, block_ + kBlock, [](unsigned char c) { return c == 0; })) {
      if (pending_any()) {
        unjudged("an extended or long-name header with no member after it");
        return;
      }
      state_ = State::End;
      return;
    }
    if (!checksum_matches(block_)) return unreadable_header("a header with a wrong checksum");
    const char type = static_cast<char>(block_[156]);
    // tar takes a hard link's data size as zero, whatever the field holds.
    std::uint64_t size = 0;
    if (type != '1') {
      const Number field_size = number(block_ + 124, 12, false);
      if (field_size.kind == Number::Rejected) return unreadable_header("a header with an unreadable size");
      if (field_size.kind == Number::Unmodelled) return unjudged("a header with a size in an unusual form");
      size = field_size.value;
    }
    switch (type) {
      case 'x': return meta_header(Meta::Pax, size);
      case 'g': return meta_header(Meta::Global, size);
      case 'L': return meta_header(Meta::LongName, size);
      case 'K': return meta_header(Meta::LongLink, size);
      default: return member_header(type, size);
    }
  }

  void meta_header(Meta kind, std::uint64_t size) {
    // One extended header per member, and no mix of it with GNU long names:
    // tar and other readers disagree on which one wins. Long names alone
    // may repeat; tar takes the last of each kind.
    const char* clash = nullptr;
    if (kind == Meta::Pax && pending_any()) clash = "an extended header after another header for the same member";
    if (kind == Meta::Global && pending_any()) clash = "a global header between a member and its own headers";
    if (kind == Meta::LongName && pending_pax_) clash = "a long-name header after another header for the same member";
    if (kind == Meta::LongLink && pending_pax_) clash = "a long-link header after another header for the same member";
    if (clash) return unjudged(clash);
    if (size > kMaxHeaderData) return unjudged("an oversized extended or long-name header");
    expect_data(size, kind);
  }

  void on_meta_data() {
    const Meta kind = capturing_;
    capturing_ = Meta::None;
    std::string data = std::move(captured_);
    captured_.clear();
    switch (kind) {
      case Meta::LongName:
      case Meta::LongLink: {
        std::string text(data.c_str());  // up to the first NUL, as tar reads it
        if (kind == Meta::LongName) {
          pending_long_name_ = true;
          long_name_ = std::move(text);
        } else {
          pending_long_link_ = true;
          long_link_ = std::move(text);
        }
        return;
      }
      case Meta::Pax:
      case Meta::Global: {
        auto records = pax_records(data);
        if (!records) return unjudged("a malformed extended header");
        for (const PaxRecord& r : *records) {
          if (kind == Meta::Global) {
            if (!harmless_global_keyword(r.key)) return unjudged("a global header that sets '" + r.key + "'");
            continue;
          }
          if (r.key == "path" || r.key == "linkpath" || r.key == "size") {
            // An empty value would fall back to a global one or the header's.
            if (r.value.empty()) return unjudged("an extended header that clears '" + r.key + "'");
            if (r.key == "path") pax_path_ = r.value;
            if (r.key == "linkpath") pax_linkpath_ = r.value;
            if (r.key == "size") {
              if (r.value.size() > 18 || r.value.find_first_not_of("0123456789") != std::string::npos)
                return unjudged("an extended header with an unreadable size");
              pax_size_ = std::stoull(r.value);
            }
          } else if (!harmless_member_keyword(r.key, r.value)) {
            return unjudged("an extended header that sets '" + r.key + "'");
          }
        }
        if (kind == Meta::Pax) pending_pax_ = true;
        return;
      }
      case Meta::None: return;
    }
  }

  void member_header(char type, std::uint64_t header_size) {
    // The name as tar puts it together: a long name, else the POSIX prefix
    // (only under the POSIX magic) and the name field; an extended header's
    // path over either.
    Member m;
    m.type = type;
    if (pending_long_name_) {
      m.name = long_name_;
    } else {
      const bool posix = std::memcmp(block_ + 257, "ustar", 6) == 0;
      std::string prefix = posix ? field(block_, 345, 155) : std::string();
      m.name = prefix.empty() ? field(block_, 0, 100) : prefix + "/" + field(block_, 0, 100);
    }
    if (pax_path_) m.name = *pax_path_;
    m.link = pending_long_link_ ? long_link_ : field(block_, 157, 100);
    if (pax_linkpath_) m.link = *pax_linkpath_;
    m.size = pax_size_.value_or(header_size);

    pending_pax_ = pending_long_name_ = pending_long_link_ = false;
    pax_path_.reset();
    pax_linkpath_.reset();
    pax_size_.reset();
    long_name_.clear();
    long_link_.clear();

    const bool plain_file = type == '0' || type == '\0' || type == '7';
    const bool link_or_dir = type == '1' || type == '2' || type == '5';
    if (!plain_file && !link_or_dir && !unsupported_type(type))
      return unjudged(std::string("a member of type '") +
                      (type >= 0x20 && type < 0x7f ? std::string(1, type) : "?") + "': " + m.name);
    // tar reads no data for a directory, so data there would be taken for
    // headers; for links it is not modelled either.
    if (link_or_dir && m.size != 0) return unjudged("a link or directory that carries data: " + m.name);
    // tar makes a directory of a file whose name ends in "/", and reads no
    // data for it either.
    if (plain_file && m.size != 0 && m.name.ends_with("/"))
      return unjudged("a file named as a directory that carries data: " + m.name);

    visit_(m);
    expect_data(m.size, Meta::None);
  }
};

// ---------------------------------------------------------------------------
// Deflate block headers judged as `gzip -d` judges them, before the inflater
// reads the block. ISA-L inflates a block whose Huffman codes leave part of
// the code space unused (an incomplete code) as long as the data never uses
// the gap; gzip refuses such a block outright, unless the code has no
// lengths at all or is a single code one bit long. Were the check to read
// past such a block, tar would fail on it after unpacking what came before.

// Bits least significant first, as deflate packs them: first the bits the
// inflater holds, then bytes kept from earlier input, then the new input.
class Bits {
 public:
  Bits(std::uint64_t held, int held_count, const unsigned char* kept, std::size_t kept_size,
       const unsigned char* fresh, const unsigned char* fresh_end)
      : acc_(held_count >= 64 ? held : held & ((std::uint64_t{1} << held_count) - 1)),
        count_(held_count),
        kept_(kept),
        kept_end_(kept + kept_size),
        fresh_(fresh),
        fresh_end_(fresh_end) {}

  // The next `n` bits (at most 16); false at the end of what is there.
  bool take(int n, std::uint32_t& value) {
    while (count_ < n) {
      const unsigned char* byte = kept_ != kept_end_ ? kept_++ : fresh_ != fresh_end_ ? fresh_++ : nullptr;
      if (!byte) return false;
      acc_ |= std::uint64_t{*byte} << count_;
      count_ += 8;
    }
    value = static_cast<std::uint32_t>(acc_ & ((std::uint64_t{1} << n) - 1));
    acc_ >>= n;
    count_ -= n;
    return true;
  }

 private:
  std::uint64_t acc_;
  int count_;
  const unsigned char *kept_, *kept_end_, *fresh_, *fresh_end_;
};

enum class BlockHeader { Taken, Refused, Unfinished };

constexpr int kMaxCodeBits = 15;

// Code lengths as gzip takes them: never more codes than the lengths have
// room for, and no room left over unless nothing is coded or one code of one
// bit is.
bool code_taken(const std::uint8_t* lengths, std::size_t n) {
  int count[kMaxCodeBits + 1] = {};
  for (std::size_t i = 0; i < n; ++i) ++count[lengths[i]];
  std::int64_t left = 1;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    left = 2 * left - count[len];
    if (left < 0) return false;
  }
  if (left == 0 || count[0] == static_cast<int>(n)) return true;
  return count[1] == 1 && static_cast<std::size_t>(count[0]) == n - 1;
}

// The canonical code of the code lengths' own alphabet (at most 7 bits), read
// bit by bit: a code its lengths leave unused is -1.
class LengthCode {
 public:
  explicit LengthCode(const std::uint8_t (&lengths)[19]) {
    std::uint8_t at[8] = {};
    for (std::uint8_t len : lengths) ++count_[len];
    for (int len = 1; len < 7; ++len) at[len + 1] = static_cast<std::uint8_t>(at[len] + count_[len]);
    for (int sym = 0; sym < 19; ++sym)
      if (lengths[sym]) symbols_[at[lengths[sym]]++] = static_cast<std::uint8_t>(sym);
  }

  // The next symbol, -1 for an unused code; false at the end of the bits.
  bool next(Bits& bits, int& symbol) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 7; ++len) {
      std::uint32_t bit;
      if (!bits.take(1, bit)) return false;
      code |= static_cast<int>(bit);
      if (code - count_[len] < first) {
        symbol = symbols_[index + (code - first)];
        return true;
      }
      index += count_[len];
      first = (first + count_[len]) << 1;
      code <<= 1;
    }
    symbol = -1;
    return true;
  }

 private:
  int count_[8] = {};
  std::uint8_t symbols_[19] = {};
};

// The header of the block that begins at `bits`. Only a dynamic block's is
// read to its end; a stored or fixed block's first three bits decide nothing
// here (the inflater checks what follows them as gzip does).
BlockHeader judge_block_header(Bits bits) {
  constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::uint32_t head, literals, distances, coded;
  if (!bits.take(3, head)) return BlockHeader::Unfinished;
  if ((head >> 1) != 2) return BlockHeader::Taken;
  if (!bits.take(5, literals) || !bits.take(5, distances) || !bits.take(4, coded)) return BlockHeader::Unfinished;
  const std::size_t nl = 257 + literals, nd = 1 + distances;
  if (nl > 286 || nd > 30) return BlockHeader::Refused;
  std::uint8_t code_lengths[19] = {};
  for (std::uint32_t i = 0; i < coded + 4; ++i) {
    std::uint32_t len;
    if (!bits.take(3, len)) return BlockHeader::Unfinished;
    code_lengths[kOrder[i]] = static_cast<std::uint8_t>(len);
  }
  if (!code_taken(code_lengths, 19)) return BlockHeader::Refused;
  const LengthCode code(code_lengths);
  std::uint8_t lengths[286 + 30];
  // gzip repeats a length of 0 for a repeat that comes first.
  std::uint8_t previous = 0;
  for (std::size_t i = 0; i < nl + nd;) {
    int symbol;
    if (!code.next(bits, symbol)) return BlockHeader::Unfinished;
    if (symbol < 0) return BlockHeader::Refused;
    if (symbol < 16) {
      lengths[i++] = previous = static_cast<std::uint8_t>(symbol);
      continue;
    }
    const int extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
    std::uint32_t more;
    if (!bits.take(extra, more)) return BlockHeader::Unfinished;
    const std::size_t repeat = more + (symbol == 18 ? 11 : 3);
    if (repeat > nl + nd - i) return BlockHeader::Refused;
    if (symbol != 16) previous = 0;
    std::memset(lengths + i, previous, repeat);
    i += repeat;
  }
  if (!code_taken(lengths, nl) || !code_taken(lengths + nl, nd)) return BlockHeader::Refused;
  return BlockHeader::Taken;
}

// The longest header a dynamic block can have, in whole bytes: 17 bits of
// counts, 19 lengths of 3 bits, and 316 code lengths of at most 7 bits each.
constexpr std::size_t kMaxBlockHeader = (17 + 19 * 3 + 316 * 7 + 7) / 8;

// ---------------------------------------------------------------------------
// The gzip layer, read as `gzip -d` reads it for tar: concatenated gzip
// members, then nothing but zero bytes. Anything else (no gzip at all, a
// damaged stream, other bytes after the last member) is not a package
// tarball. Each member's header and trailer are read here, as gzip reads
// them; its compressed data goes to ISA-L's inflater one deflate block at a
// time, each block's header judged first (above). (The inflater's own header
// reading lets through flags that gzip refuses, and sums a header's CRC
// wrong when the header comes in pieces.)
class Gunzip {
 public:
  // The inflater's state is large (its window and tables): it lives on the
  // heap, allocated here, so memory running out is std::bad_alloc.
  Gunzip(TarReader& tar, const std::string& cannot)
      : tar_(tar), cannot_(cannot), state_(std::make_unique_for_overwrite<State>()) {}

  void feed(const unsigned char* data, std::size_t size) {
    if (size > 0) seen_input_ = true;
    const unsigned char* const end = data + size;
    while (data != end) {
      switch (part_) {
        case Part::Between:
          // Zero bytes after the last member are padding gzip ignores; once
          // they begin, nothing else may follow.
          if (padding_ || *data == 0) {
            padding_ = true;
            if (std::any_of(data, end, [](unsigned char c) { return c != 0; })) throw zido::Error(cannot_);
            return;
          }
          // Another gzip member follows the one that ended.
          begin(Part::Fixed);
          break;
        case Part::Body: data = inflate(data, end); break;
        case Part::Trailer: data = trailer(data, end); break;
        default: data = header(data, end); break;
      }
    }
  }

  void finish() {
    if (!seen_input_ || part_ != Part::Between) throw zido::Error(cannot_);
    if (!tar_.finish()) throw zido::Error(cannot_);
  }

 private:
  // Where the reading stands in a member: its header's parts in their order,
  // then the compressed data with the trailer; `Between` after a member.
  enum class Part { Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc, Body, Trailer, Between };
  static constexpr unsigned char kHeaderCrc = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10;
  // Encrypted and reserved: gzip refuses a member with any of them.
  static constexpr unsigned char kRefusedFlags = 0xe0;
  static constexpr std::uint32_t kFixedSize = 10;

  static constexpr std::size_t kHistory = ISAL_DEF_HIST_SIZE;  // how far back deflate may reach
  struct State {
    inflate_state inflater;
    // Made into by turns, so that the last two calls' output is at hand
    // without a copy: together with `history` (a ring of what came before
    // them, kept only while those two are shorter than kHistory), it is the
    // history a block after the first is inflated with.
    unsigned char out[2][1 << 16];
    unsigned char history[kHistory];
    // A block header's bytes while it comes in pieces.
    unsigned char header[kMaxBlockHeader];
  };
  static_assert(sizeof(inflate_state::tmp_out_buffer) >= kHistory);

  // Reads header bytes from `p` up to the end of the header's current part
  // or of the input; returns where it stopped.
  const unsigned char* header(const unsigned char* p, const unsigned char* end) {
    const unsigned char* const from = p;
    switch (part_) {
      case Part::Fixed:
        for (; p != end && got_ < kFixedSize; ++p, ++got_) {
          static constexpr unsigned char kStart[] = {0x1f, 0x8b, 8};  // the magic, then deflate
          if (got_ < sizeof kStart && *p != kStart[got_]) throw zido::Error(cannot_);
          if (got_ == 3) {
            if (*p & kRefusedFlags) throw zido::Error(cannot_);
            flags_ = *p;
          }
        }
        if (got_ == kFixedSize) after(Part::Fixed);
        break;
      case Part::ExtraLength:
        p = little_endian(p, end);
        if (got_ == 2) {
          const std::uint32_t length = number_;
          begin(Part::Extra);
          number_ = length;
          if (number_ == 0) after(Part::Extra);
        }
        break;
      case Part::Extra: {
        const std::size_t skipped = std::min<std::size_t>(number_, static_cast<std::size_t>(end - p));
        p += skipped;
        number_ -= static_cast<std::uint32_t>(skipped);
        if (number_ == 0) after(Part::Extra);
        break;
      }
      case Part::Name:
      case Part::Comment:
        // Both end at a NUL, however long.
        if (const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p))) {
          p = static_cast<const unsigned char*>(nul) + 1;
          after(part_);
        } else {
          p = end;
        }
        break;
      case Part::HeaderCrc:
        // The low half of the CRC of every header byte before it.
        p = little_endian(p, end);
        if (got_ == 2) {
          if (number_ != (header_crc_ & 0xffff)) throw zido::Error(cannot_);
          after(Part::HeaderCrc);
        }
        return p;
      default: break;
    }
    header_crc_ = crc32_gzip_refl(header_crc_, const_cast<unsigned char*>(from), static_cast<std::uint64_t>(p - from));
    return p;
  }

  // A two-byte little-endian number read into `number_`, byte by byte.
  const unsigned char* little_endian(const unsigned char* p, const unsigned char* end) {
    for (; p != end && got_ < 2; ++p, ++got_) number_ |= std::uint32_t{*p} << (8 * got_);
    return p;
  }

  void begin(Part part) {
    part_ = part;
    got_ = 0;
    number_ = 0;
    if (part == Part::Fixed) header_crc_ = 0;
    if (part == Part::Body) {
      // Raw deflate: the trailer is read here, once the last block is known.
      isal_inflate_init(&state_->inflater);
      state_->inflater.crc_flag = ISAL_DEFLATE;
      crc_ = 0;
      size_ = 0;
      history_size_ = history_end_ = 0;
      made_[0] = made_[1] = 0;
      next_block();
    }
  }

  // The part after `done`, past those the flags leave out.
  void after(Part done) {
    const std::pair<Part, unsigned char> optional[] = {
        {Part::ExtraLength, kExtra}, {Part::Name, kName}, {Part::Comment, kComment}, {Part::HeaderCrc, kHeaderCrc}};
    for (const auto& [part, flag] : optional) {
      if (part > done && (flags_ & flag)) return begin(part);
    }
    begin(Part::Body);
  }

  void next_block() {
    forced_ = judged_ = false;
    header_size_ = 0;
  }

  // The inflater is told that every block is the last (the block's first
  // bit), so that it stops at each block's end: there the next header begins,
  // and is judged before the inflater reads on. Returns where the input
  // stopped.
  const unsigned char* inflate(const unsigned char* p, const unsigned char* end) {
    inflate_state& z = state_->inflater;
    while (true) {
      if (!forced_) {
        if (z.read_in_length == 0) {
          if (p == end) return p;
          z.read_in = *p++;
          z.read_in_length = 8;
        }
        last_block_ = (z.read_in & 1) != 0;
        z.read_in |= 1;
        held_ = z.read_in;
        held_count_ = z.read_in_length;
        forced_ = true;
      }
      if (!judged_) {
        switch (judge_block_header(Bits(held_, held_count_, state_->header, header_size_, p, end))) {
          case BlockHeader::Refused: throw zido::Error(cannot_);
          case BlockHeader::Taken: judged_ = true; break;
          case BlockHeader::Unfinished: {
            // Everything left is header: kept for when the rest comes.
            const auto rest = static_cast<std::size_t>(end - p);
            if (rest > sizeof state_->header - header_size_) throw zido::Error(cannot_);
            std::memcpy(state_->header + header_size_, p, rest);
            header_size_ += rest;
            break;
          }
        }
      }
      z.next_in = const_cast<unsigned char*>(p);
      // The inflater counts its input in 32 bits; the rest comes in later calls.
      z.avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(end - p), UINT32_MAX));
      while (true) {
        // The other buffer's bytes are about to go: those the history may
        // still reach back to are kept.
        const int into = latest_ ^ 1;
        if (made_[latest_] < kHistory) keep(state_->out[into], made_[into]);
        made_[into] = 0;
        unsigned char* const out = state_->out[into];
        z.next_out = out;
        z.avail_out = sizeof state_->out[into];
        const std::uint32_t in_before = z.avail_in;
        const int rc = isal_inflate(&z);
        if (rc != ISAL_DECOMP_OK) throw zido::Error(cannot_);
        const std::size_t made = sizeof state_->out[into] - z.avail_out;
        made_[into] = made;
        latest_ = into;
        tar_.feed(out, made);
        crc_ = crc32_gzip_refl(crc_, out, made);
        size_ += made;
        if (z.block_state == ISAL_BLOCK_FINISH) break;
        // Room left over means all the input was taken in.
        if (z.avail_out != 0 && z.avail_in == 0) return z.next_in;
        if (made == 0 && z.avail_in == in_before) throw zido::Error(cannot_);
      }
      p = z.next_in;
      // A block ended where this check had not read its header to the end.
      if (!judged_) throw zido::Error(cannot_);
      if (last_block_) {
        // The trailer begins at the next whole byte; the inflater may hold
        // some of it already.
        const int skip = z.read_in_length % 8;
        std::uint64_t held = z.read_in >> skip;
        begin(Part::Trailer);
        for (int bits = z.read_in_length - skip; bits >= 8; bits -= 8, held >>= 8)
          trailer_[got_++] = static_cast<unsigned char>(held & 0xff);
        if (got_ == sizeof trailer_) end_of_member();
        return p;
      }
      // The inflater reads back into what it made before from its own buffer
      // (`tmp_out_buffer`, up to `tmp_out_valid`), which it does not bring up
      // to date at the end of what it takes for the last block: the last
      // 32 KiB made are put there from this check's own, whichever way the
      // inflater made them, and it goes on to the next header.
      restore_history();
      z.block_state = ISAL_BLOCK_NEW_HDR;
      z.bfinal = 0;
      next_block();
    }
  }

  // `made` bytes at `from` added to the history ring.
  void keep(const unsigned char* from, std::size_t made) {
    if (made >= kHistory) {
      std::memcpy(state_->history, from + made - kHistory, kHistory);
      history_size_ = kHistory;
      history_end_ = 0;
      return;
    }
    const std::size_t first = std::min(made, kHistory - history_end_);
    std::memcpy(state_->history + history_end_, from, first);
    std::memcpy(state_->history, from + first, made - first);
    history_end_ = (history_end_ + made) % kHistory;
    history_size_ = std::min(kHistory, history_size_ + made);
  }

  // The last kHistory bytes made (or all, when fewer), from the end back:
  // the latest call's output, the one before it, then the ring.
  void restore_history() {
    inflate_state& z = state_->inflater;
    const int older = latest_ ^ 1;
    std::size_t left = std::min(kHistory, history_size_ + made_[older] + made_[latest_]);
    z.tmp_out_valid = z.tmp_out_processed = static_cast<std::int32_t>(left);
    for (const int b : {latest_, older}) {
      const std::size_t n = std::min(left, made_[b]);
      std::memcpy(z.tmp_out_buffer + left - n, state_->out[b] + made_[b] - n, n);
      left -= n;
    }
    // The ring's last `left` bytes, which may wrap round its end.
    const std::size_t tail = std::min(left, history_end_);
    std::memcpy(z.tmp_out_buffer + left - tail, state_->history + history_end_ - tail, tail);
    std::memcpy(z.tmp_out_buffer, state_->history + kHistory - (left - tail), left - tail);
  }

  // The trailer: the CRC and the length (modulo 2^32) of what the member made.
  const unsigned char* trailer(const unsigned char* p, const unsigned char* end) {
    for (; p != end && got_ < sizeof trailer_; ++p) trailer_[got_++] = *p;
    if (got_ == sizeof trailer_) end_of_member();
    return p;
  }

  void end_of_member() {
    std::uint32_t crc = 0, size = 0;
    for (int i = 3; i >= 0; --i) {
      crc = (crc << 8) | trailer_[i];
      size = (size << 8) | trailer_[4 + i];
    }
    if (crc != crc_ || size != static_cast<std::uint32_t>(size_)) throw zido::Error(cannot_);
    begin(Part::Between);
  }

  TarReader& tar_;
  const std::string& cannot_;
  std::unique_ptr<State> state_;
  Part part_ = Part::Fixed;
  unsigned char flags_ = 0;
  std::uint32_t got_ = 0;     // bytes read of the current fixed-size part
  std::uint32_t number_ = 0;  // a two-byte field as read so far; then the extra field's bytes still to skip
  std::uint32_t header_crc_ = 0;
  // The member's deflate stream: the current block, what it made so far,
  // and its trailer as it comes in.
  bool forced_ = false, judged_ = false, last_block_ = false;
  std::uint64_t held_ = 0;  // the block's first bits, as the inflater held them
  int held_count_ = 0;
  std::size_t header_size_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  std::size_t history_size_ = 0, history_end_ = 0;
  std::size_t made_[2] = {0, 0};
  int latest_ = 0;  // the buffer the last call made into
  unsigned char trailer_[8] = {};
  bool padding_ = false;
  bool seen_input_ = false;
};

// The offenders among the members, in the order they are read.
class Judge {
 public:
  void operator()(const Member& m) {
    if (m.name.empty() || is_unsafe_archive_path(text::strip_leading_dot_slash(m.name)))
      offenders.member("member escapes package dir: " + m.name);
    if (m.type == '1') {
      if (m.link.empty() || is_unsafe_archive_path(m.link))
        offenders.link("hardlink target escapes package dir: " + m.link);
    } else if (m.type == '2') {
      if (m.link.empty() || is_unsafe_archive_path(m.link))
        offenders.link("symlink target escapes package dir: " + m.link);
    } else if (const char* special = unsupported_type(m.type)) {
      offenders.member(std::string("member has an unsupported type (") + special + "): " + m.name);
    }
  }

  void raise(const std::optional<std::string>& unjudged) {
    if (unjudged) offenders.member("archive header not judged: " + *unjudged);
    offenders.raise_if_any();
  }

 private:
  Offenders offenders;
};

// ---------------------------------------------------------------------------
// The unpacked tree. It is walked first, from one directory to the next by
// their descriptors, making every entry ordinary and noting its directories
// and links; the links are judged afterwards, on what the walk noted, the way
// the kernel would resolve them: piece by piece, a link on the way through
// where it leads. No directory's permissions decide a verdict then (every one
// is open to its owner by that time), and each link is resolved once however
// many targets go through it, so that judging costs what the targets are
// long, not that times the links they pass.

using Pieces = std::vector<std::string>;

fs::path joined(const fs::path& root, const Pieces& at) {
  fs::path p = root;
  for (const auto& piece : at) p /= piece;
  return p;
}

std::string shown(const Pieces& at) {
  std::string s;
  for (const auto& piece : at) s += (s.empty() ? "" : "/") + piece;
  return s;
}

// An open directory, closed when it goes.
class Dir {
 public:
  explicit Dir(int fd = -1) : fd_(fd) {}
  ~Dir() { reset(-1); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The target of the link `name` in the directory `dir`, `size` bytes long
// when it was looked at; nothing when it cannot be read.
std::optional<std::string> link_target(int dir, const char* name, off_t size) {
  std::string target(static_cast<std::size_t>(std::max<off_t>(size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The most links the kernel follows in one resolution, the first included.
constexpr std::uint32_t kMaxLinks = 40;

// What a link's target passes through: the tree's directories and links, each
// found by its name in its directory. Anything else, and a name that is not
// there, is the same to a target: a place it goes on past into nothing, where
// no link can be.
class TreeMap {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  TreeMap() {
    dirs_.push_back({kNone, {}});  // the top
  }

  std::uint32_t add_dir(std::uint32_t parent, std::string_view name) {
    const auto index = static_cast<std::uint32_t>(dirs_.size());
    dirs_.push_back({parent, add(parent, name, {Kind::Dir, index})});
    return index;
  }
  void add_link(std::uint32_t dir, std::string_view name, std::string target) {
    const auto index = static_cast<std::uint32_t>(links_.size());
    links_.push_back({dir, add(dir, name, {Kind::Link, index}), std::move(target), {}});
  }

  std::size_t links() const { return links_.size(); }
  const std::string& target(std::uint32_t link) const { return links_[link].target; }

  // The link's path below the top, as the refusal shows it.
  std::string shown(std::uint32_t link) const {
    std::vector<std::string_view> pieces = {links_[link].name};
    for (std::uint32_t d = links_[link].dir; d != 0; d = dirs_[d].parent) pieces.push_back(dirs_[d].name);
    std::string s;
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) s += (s.empty() ? "" : "/") + std::string(*it);
    return s;
  }

  // Whether the link's target leads to a place inside the tree within the
  // kernel's count of links.
  bool stays_inside(std::uint32_t link) {
    resolve(link);
    return links_[link].verdict.state == State::Inside;
  }

 private:
  enum class Kind : std::uint8_t { Dir, Link };
  struct Entry {
    Kind kind;
    std::uint32_t index;
  };
  using Key = detail::TreeKey;
  // Where a target has got to: a directory of the tree, and how many pieces
  // it goes on past it.
  struct Place {
    std::uint32_t dir = 0;
    std::uint64_t beyond = 0;
  };
  enum class State : std::uint8_t { Unknown, Resolving, Inside, Nowhere };
  struct Verdict {
    State state = State::Unknown;
    Place place;
    std::uint32_t count = 0;  // links followed, this one included
  };
  struct DirNode {
    std::uint32_t parent;
    std::string_view name;
  };
  struct LinkNode {
    std::uint32_t dir;
    std::string_view name;
    std::string target;
    Verdict verdict;
  };

  std::string_view add(std::uint32_t dir, std::string_view name, Entry entry) {
    const std::string_view kept = names_.emplace_back(name);
    entries_.emplace(Key{dir, kept}, entry);
    return kept;
  }

  // Resolves `first` and every link its target passes through that has no
  // verdict yet, each once, on a stack of its own rather than the call
  // stack: a chain of links may be as long as the archive allows.
  void resolve(std::uint32_t first) {
    if (links_[first].verdict.state != State::Unknown) return;
    struct Frame {
      std::uint32_t link;
      std::size_t at = 0;  // where in the target the next piece begins
      Place place;
      std::uint32_t count = 1;
    };
    std::vector<Frame> stack;
    const auto start = [&](std::uint32_t link) {
      links_[link].verdict.state = State::Resolving;
      stack.push_back({link, 0, {links_[link].dir, 0}, 1});
    };
    // The frame on top ends; the one below, which met its link, goes on
    // from where that leads, or leads nowhere with it.
    const auto finish = [&](bool inside) {
      Frame f = stack.back();
      stack.pop_back();
      links_[f.link].verdict = inside ? Verdict{State::Inside, f.place, f.count} : Verdict{State::Nowhere, {}, 0};
    };
    start(first);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::string& target = links_[f.link].target;
      if (f.count > kMaxLinks || target.empty() || target.front() == '/') {
        finish(false);
        continue;
      }
      if (f.at > target.size()) {
        finish(true);
        continue;
      }
      std::size_t slash = target.find('/', f.at);
      if (slash == std::string::npos) slash = target.size();
      const std::string_view piece = std::string_view(target).substr(f.at, slash - f.at);
      const std::size_t next = slash + 1;
      if (piece.empty() || piece == ".") {
        f.at = next;
      } else if (piece == "..") {
        if (f.place.beyond > 0) {
          --f.place.beyond;
        } else if (f.place.dir == 0) {
          finish(false);  // above the top
          continue;
        } else {
          f.place.dir = dirs_[f.place.dir].parent;
        }
        f.at = next;
      } else if (f.place.beyond > 0) {
        ++f.place.beyond;
        f.at = next;
      } else {
        const auto found = entries_.find(Key{f.place.dir, piece});
        if (found == entries_.end()) {
          ++f.place.beyond;
        } else if (found->second.kind == Kind::Dir) {
          f.place.dir = found->second.index;
        } else {
          const Verdict& v = links_[found->second.index].verdict;
          if (v.state == State::Unknown) {
            start(found->second.index);  // this piece is read again once that link has its verdict
            continue;
          }
          if (v.state != State::Inside) {  // nowhere, or a loop back to a link being resolved
            finish(false);
            continue;
          }
          f.place = v.place;
          f.count += v.count;
        }
        f.at = next;
      }
    }
  }

  std::deque<std::string> names_;  // where the names the map is keyed by live
  std::vector<DirNode> dirs_;
  std::vector<LinkNode> links_;
  std::unordered_map<Key, Entry, detail::TreeKeyHash> entries_;
};

const char* special_kind(mode_t mode) {
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  return nullptr;
}

// What the walk does besides judging: the tree is made the installer's own
// as it goes, and what a link's target can pass through is noted.
struct Walk {
  Walk(fs::path r, HardLinks h) : root(std::move(r)), hard_links(h) {}
  fs::path root;
  HardLinks hard_links;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  Offenders offenders;
  Pieces at;  // where the walk is, below the top
  TreeMap map;

  [[noreturn]] void cannot_inspect(int err) const {
    throw zido::os_error(err, "cannot inspect unpacked tree " + joined(root, at).string());
  }
};

// The entry `name` of the directory `dir` (whose lstat is `st`; the walk's
// place) made ordinary: owned by the user who runs this, with no setuid or
// setgid bit, nothing writable by group or others, and a directory open to
// its owner. Never through a link: a link's own owner changes, and it has no
// mode of its own to change. A directory is made so before it is read, so
// that from then on nobody else can put anything into it.
void make_ordinary(int dir, const char* name, const struct stat& st, const Walk& w) {
  const auto fail = [&](int err) {
    throw zido::os_error(err, "cannot take ownership of " + joined(w.root, w.at).string());
  };
  if ((st.st_uid != w.uid || st.st_gid != w.gid) && ::fchownat(dir, name, w.uid, w.gid, AT_SYMLINK_NOFOLLOW) != 0)
    fail(errno);
  if (S_ISLNK(st.st_mode)) return;
  mode_t mode = st.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID | S_IWGRP | S_IWOTH};
  // The owner can always read, enter and change a directory: the walk goes
  // on into it, and the tree can be removed again.
  if (S_ISDIR(st.st_mode)) mode |= S_IRWXU;
  // A change of owner may have cleared the setuid bits already; the mode is
  // set whenever it could differ.
  if (mode == (st.st_mode & 07777) && st.st_uid == w.uid && st.st_gid == w.gid) return;
  if (::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return;
  // Without /proc the C library cannot change a mode without following a
  // link; the entry is no link, and its directory is nobody else's by now.
  if (errno != EOPNOTSUPP || ::fchmodat(dir, name, mode, 0) != 0) fail(errno);
}

// The names in the directory `dir`, sorted.
std::vector<std::string> names_in(int dir, const Walk& w) {
  DIR* d = nullptr;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !(d = ::fdopendir(fd))) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    w.cannot_inspect(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) w.cannot_inspect(err);
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the directory held in `dir` (`index` in the walk's map), the walk's
// place. Only one directory is held open at a time, however deep the tree:
// `dir` is given up while a directory inside it is walked, and found again by
// that one's "..".
void walk(Walk& w, Dir& dir, std::uint32_t index) {
  struct stat here {};
  if (::fstat(dir.get(), &here) != 0) w.cannot_inspect(errno);
  for (const auto& name : names_in(dir.get(), w)) {
    w.at.push_back(name);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) w.cannot_inspect(errno);
    if (S_ISDIR(st.st_mode)) {
      make_ordinary(dir.get(), name.c_str(), st, w);
      Dir inside(::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
      if (inside.get() < 0) w.cannot_inspect(errno);
      dir.reset(-1);
      walk(w, inside, w.map.add_dir(index, name));
      dir.reset(::openat(inside.get(), "..", kDirFlags));
      struct stat back {};
      if (dir.get() < 0 || ::fstat(dir.get(), &back) != 0) w.cannot_inspect(errno);
      // Nobody else can reach the tree; should its shape have changed all
      // the same, the walk does not go on somewhere else.
      if (back.st_dev != here.st_dev || back.st_ino != here.st_ino) w.cannot_inspect(ESTALE);
    } else if (S_ISLNK(st.st_mode)) {
      auto target = link_target(dir.get(), name.c_str(), st.st_size);
      if (!target) w.cannot_inspect(errno);
      make_ordinary(dir.get(), name.c_str(), st, w);
      w.map.add_link(index, name, std::move(*target));
    } else if (const char* kind = special_kind(st.st_mode)) {
      // A path is put together only for an offender that is shown.
      if (w.offenders.members.size() < kMaxOffenders)
        w.offenders.member(std::string("member has an unsupported type (") + kind + "): " + shown(w.at));
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1 && w.hard_links == HardLinks::Refuse) {
      if (w.offenders.members.size() < kMaxOffenders) w.offenders.member("member is a hard link: " + shown(w.at));
    } else {
      make_ordinary(dir.get(), name.c_str(), st, w);
    }
    w.at.pop_back();
  }
}

// The archive's members, read from `read` (which feeds the gzip layer).
std::optional<std::string> read_members(const std::string& cannot, const MemberVisitor& visit,
                                        const std::function<void(Gunzip&)>& read) {
  TarReader tar(visit);
  Gunzip gunzip(tar, cannot);
  read(gunzip);
  gunzip.finish();
  return tar.unjudged_reason();
}

}  // namespace

bool is_unsafe_archive_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\0') != std::string_view::npos) return true;
  if (path.front() == '/' || path.front() == '~') return true;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

void assert_safe_archive(const fs::path& tarball) { assert_safe_archive(tarball, tarball); }

void assert_safe_archive(const fs::path& file, const fs::path& shown_as) {
  const std::string cannot = "cannot inspect tarball " + shown_as.string();
  fsutil::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw zido::os_error(errno, cannot);
  Judge judge;
  auto unjudged = read_members(cannot, std::ref(judge), [&](Gunzip& gunzip) {
    try {
      fsutil::read_chunks(fd.get(), [&](const unsigned char* data, std::size_t size) { gunzip.feed(data, size); });
    } catch (const zido::Error&) {
      throw zido::Error(cannot);
    }
  });
  judge.raise(unjudged);
}

void assert_safe_archive_bytes(std::string_view bytes, const fs::path& tarball) {
  Judge judge;
  judge.raise(read_archive_bytes(bytes, tarball, std::ref(judge)));
}

std::optional<std::string> read_archive_bytes(std::string_view bytes, const fs::path& tarball,
                                              const MemberVisitor& visit) {
  return read_members("cannot inspect tarball " + tarball.string(), visit, [&](Gunzip& gunzip) {
    gunzip.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  });
}

void check_unpacked_tree(const fs::path& dir, HardLinks hard_links) {
  Walk w(dir, hard_links);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) w.cannot_inspect(errno);
  // The archive's own "." entry gives the top its owner and mode.
  make_ordinary(AT_FDCWD, dir.c_str(), st, w);
  Dir top(::open(dir.c_str(), kDirFlags | O_NOFOLLOW));
  if (top.get() < 0) w.cannot_inspect(errno);
  walk(w, top, 0);
  for (std::uint32_t link = 0; link < w.map.links(); ++link) {
    if (!w.map.stays_inside(link) && w.offenders.links.size() < kMaxOffenders)
      w.offenders.link("symlink leads outside the package: " + w.map.shown(link) + " -> " + w.map.target(link));
  }
  w.offenders.raise_if_any();
}

}  // namespace core::archive_safety
