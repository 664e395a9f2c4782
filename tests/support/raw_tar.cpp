/*
 * Builds tar blocks, gzip members and deflate streams as in-memory strings, with control over
 * fields that archive libraries normally fill in themselves. A tar archive is the concatenation of
 * what these functions return: a header block, its data padded to whole blocks, and two zero
 * blocks at the end. Extended and long-name headers are ordinary entries that go before the member
 * they describe. A finished header block can be damaged afterwards by rewriting one field. The
 * deflate writer keeps unfinished bits between calls, so blocks land in the stream in call order,
 * and its result is then wrapped as a gzip member.
 */
#include "support/raw_tar.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace raw_tar {

namespace {

// Text longer than the field is cut; shorter text leaves the block's zero bytes after it. No NUL
// is added, so a 100-byte name fills its field completely.
void put(std::string& block, std::size_t offset, std::size_t width, const std::string& text) {
  std::memcpy(block.data() + offset, text.data(), std::min(width, text.size()));
}

// Writes width - 1 digits and leaves the last byte NUL: 0644 in a field of 8 becomes "0000644" and
// a NUL.
void put_octal(std::string& block, std::size_t offset, std::size_t width, unsigned long long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), value);
  put(block, offset, width - 1, buf);
}

std::string padded(const std::string& data) {
  std::string out = data;
  // Rounds up to a multiple of 512: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

}  // namespace

unsigned checksum_of(const std::string& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512 && i < block.size(); ++i)
    sum += (i >= 148 && i < 156) ? unsigned{' '} : static_cast<unsigned char>(block[i]);
  return sum;
}

// The caller must keep offset plus the length of `bytes` inside the block, since nothing here
// checks it.
std::string with_field(std::string block, std::size_t offset, const std::string& bytes) {
  std::memcpy(block.data() + offset, bytes.data(), bytes.size());
  if (offset != 148) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", checksum_of(block));
    // Seven bytes take in the NUL after the six digits. Six are enough: 512 bytes of 255 sum to
    // 130560, octal 377000.
    std::memcpy(block.data() + 148, buf, 7);
    block[155] = ' ';
  }
  return block;
}

std::string octal(unsigned long long v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", width, v);
  return buf;
}

// Writing at 148 is what keeps the text from `form` as it is. More than 8 bytes would run into the
// type byte at 156.
std::string with_checksum(const std::string& block, const std::function<std::string(unsigned)>& form) {
  return with_field(block, 148, form(checksum_of(block)));
}

std::string header(const Header& h) {
  std::string b(512, '\0');
  put(b, 0, 100, h.name);
  put_octal(b, 100, 8, h.type == '5' ? 0755 : 0644);
  put_octal(b, 108, 8, 0);
  put_octal(b, 116, 8, 0);
  put_octal(b, 124, 12, h.size);
  put_octal(b, 136, 12, 1700000000);
  b[156] = h.type;
  put(b, 157, 100, h.link);
  if (h.magic == Magic::Posix) {
    // The literal is split so that the NUL and the version digits "00" are not read as one octal
    // escape.
    std::memcpy(b.data() + 257, "ustar\0" "00", 8);
    put(b, 345, 155, h.prefix);
  } else {
    std::memcpy(b.data() + 257, "ustar  \0", 8);
  }
  // The sum counts this field as spaces, so they go in first. The last one stays, after the digits
  // and the NUL.
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(b.data() + 148, buf, 7);
  return b;
}

std::string entry(Header h, const std::string& data) {
  // Replaces any size the caller set; a header whose size disagrees with its data has to come from
  // `header` or `with_field`.
  h.size = data.size();
  return header(h) + padded(data);
}

std::string pax(char type, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& [key, value] : records) {
    std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits, so it is searched for: "path" = "a" gives a body of 8 and
    // length 9, but "ab" gives a body of 9, where 10 fails and 11 fits.
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    data += std::to_string(len) + body;
  }
  return entry(Header{.name = "./PaxHeaders/x", .type = type}, data);
}

std::string gnu_long(char type, const std::string& text) {
  return entry(Header{.name = "././@LongLink", .type = type, .magic = Magic::Gnu}, text + std::string(1, '\0'));
}

std::string end() { return std::string(1024, '\0'); }

std::string gzip(const std::string& bytes, const GzipHeader& h, int level) {
  // The fixed part as zlib writes it: no time, a Unix system.
  std::string out = {'\x1f', '\x8b', static_cast<char>(h.method), static_cast<char>(h.flags), 0, 0, 0, 0, 0, 3};
  auto little_endian = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto crc = [](const std::string& text) {
    const auto* data = reinterpret_cast<const Bytef*>(text.data());
    return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(text.size())));
  };
  // The gzip format fixes this order: extra field, name, comment, then the header CRC, which
  // covers everything before it.
  if (h.flags & 0x04) {
    little_endian(static_cast<std::uint32_t>(h.extra.size()), 2);
    out += h.extra;
  }
  if (h.flags & 0x08) out += h.name + '\0';
  if (h.flags & 0x10) out += h.comment + '\0';
  if (h.flags & 0x02) little_endian((crc(out) + static_cast<std::uint32_t>(h.header_crc_off_by)) & 0xffff, 2);

  z_stream z{};
  // Negative window bits ask zlib for raw deflate, because the gzip header and trailer are written
  // by hand here.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  const std::size_t header_size = out.size();
  // With room for the worst case, a single `deflate` call can finish the stream; the surplus is
  // cut off below.
  out.resize(header_size + deflateBound(&z, bytes.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + header_size);
  z.avail_out = static_cast<uInt>(out.size() - header_size);
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(header_size + z.total_out);
  little_endian(crc(bytes), 4);
  little_endian(static_cast<std::uint32_t>(bytes.size()), 4);
  return out;
}

namespace {

// The canonical Huffman codes of `lengths`, by symbol (0 for no code).
std::vector<std::uint32_t> canonical(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int len : lengths) ++count[len];
  // Symbols without a code must not shift the first code of length 1.
  count[0] = 0;
  std::uint32_t next[16] = {};
  // Lengths {2, 1, 2} give first codes 0 for one bit and 2 for two bits, so the symbols get 10, 0
  // and 11 in binary.
  for (int len = 1, code = 0; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = static_cast<std::uint32_t>(code);
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t sym = 0; sym < lengths.size(); ++sym)
    if (lengths[sym]) codes[sym] = next[lengths[sym]]++;
  return codes;
}

}  // namespace

void Deflate::put(std::uint32_t value, int count) {
  // Fewer than 8 bits wait in `acc_` between calls; new ones go above them, and whole bytes leave
  // from the bottom.
  acc_ |= std::uint64_t{value & ((1u << count) - 1)} << count_;
  count_ += count;
  for (; count_ >= 8; count_ -= 8, acc_ >>= 8) out_ += static_cast<char>(acc_ & 0xff);
}

void Deflate::put_code(std::uint32_t code, int length) {
  for (int i = length - 1; i >= 0; --i) put((code >> i) & 1, 1);
}

void Deflate::align() {
  if (count_ > 0) put(0, 8 - count_);
}

Deflate& Deflate::empty_dynamic(bool last, const std::vector<int>& literals, const std::vector<int>& distances,
                                std::vector<int> length_code) {
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<int> all = literals;
  all.insert(all.end(), distances.begin(), distances.end());
  if (length_code.empty()) {
    // A complete code for the lengths in use: 1, 2, ... bits, the last two
    // alike (a second, unused symbol when only one is in use).
    std::vector<int> used;
    for (int sym = 0; sym < 16; ++sym)
      if (std::find(all.begin(), all.end(), sym) != all.end()) used.push_back(sym);
    if (used.size() == 1) used.push_back(used[0] == 0 ? 1 : 0);
    length_code.assign(19, 0);
    // Lengths 0, 1 and 8 in use get codes of 1, 2 and 2 bits. Each is sent in three bits, so 7 is
    // the longest possible.
    for (std::size_t i = 0; i < used.size(); ++i)
      length_code[static_cast<std::size_t>(used[i])] = static_cast<int>(std::min(i + 1, used.size() - 1));
  }
  put(last ? 1 : 0, 1);
  put(2, 2);
  put(static_cast<std::uint32_t>(literals.size() - 257), 5);
  put(static_cast<std::uint32_t>(distances.size() - 1), 5);
  // Trailing zero lengths in the format's order are dropped, but at least four are sent.
  int sent = 19;
  while (sent > 4 && length_code[static_cast<std::size_t>(order[sent - 1])] == 0) --sent;
  put(static_cast<std::uint32_t>(sent - 4), 4);
  for (int i = 0; i < sent; ++i) put(static_cast<std::uint32_t>(length_code[static_cast<std::size_t>(order[i])]), 3);
  const auto codes = canonical(length_code);
  for (int len : all) put_code(codes[static_cast<std::size_t>(len)], length_code[static_cast<std::size_t>(len)]);
  put_code(canonical(literals)[256], literals[256]);
  return *this;
}

Deflate& Deflate::stored(bool last, const std::string& bytes) {
  std::size_t at = 0;
  // Runs at least once, so empty input still makes a block. A block holds at most 65535 bytes:
  // 70000 are split into 65535 and 4465, and only the second can carry the last flag.
  do {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 65535);
    put(last && at + n == bytes.size() ? 1 : 0, 1);
    put(0, 2);
    align();
    put(static_cast<std::uint32_t>(n), 16);
    put(static_cast<std::uint32_t>(n ^ 0xffff), 16);
    // Appending directly is possible because `align` and the two 16-bit fields leave no bits
    // waiting.
    out_ += bytes.substr(at, n);
    at += n;
  } while (at < bytes.size());
  return *this;
}

std::string Deflate::bytes() const {
  std::string out = out_;
  // Unused high bits of the final byte are zero. The writer's state is untouched, so more blocks
  // can follow.
  if (count_ > 0) out += static_cast<char>(acc_ & 0xff);
  return out;
}

// The trailer's CRC and size come from `content` alone; it is not compared with what `deflate`
// inflates to.
std::string gzip_member(const std::string& deflate, const std::string& content) {
  std::string out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  out += deflate;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
  for (std::uint32_t v : {crc, static_cast<std::uint32_t>(content.size())})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

}  // namespace raw_tar
