#pragma once
// Tar archives put together header by header, for the shapes no archive
// library writes on request: global and per-member extended headers, GNU long
// names and links, mixes of them, odd member types and damaged blocks.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace raw_tar {

enum class Magic { Posix, Gnu };

struct Header {
  std::string name{};
  char type = '0';
  std::string link{};    // the link-name field
  std::string prefix{};  // the POSIX prefix field
  unsigned long long size = 0;
  Magic magic = Magic::Posix;
};

// One 512-byte header block with a correct checksum.
std::string header(const Header& h);

// A header followed by `data`, padded to whole blocks; its size is the data's.
std::string entry(Header h, const std::string& data = "");

// An extended header ('x', or 'g' for a global one) of these records.
std::string pax(char type, const std::vector<std::pair<std::string, std::string>>& records);

// A GNU long-name ('L') or long-link ('K') header carrying `text`.
std::string gnu_long(char type, const std::string& text);

// The sum a header's checksum field holds: every byte of the block, the
// field itself counted as eight spaces.
unsigned checksum_of(const std::string& block);

// The header block `block` with `bytes` written at `offset`, its checksum
// field then set right again (left as written when `offset` is the checksum
// field's own, 148).
std::string with_field(std::string block, std::size_t offset, const std::string& bytes);

// `v` in octal, zero-padded to `width` digits: a numeric field's text.
std::string octal(unsigned long long v, int width);

// The header block with its checksum field written as `form` writes the
// right sum (a tab after the digits, a NUL before them, ...).
std::string with_checksum(const std::string& block, const std::function<std::string(unsigned)>& form);

// The two zero blocks that end an archive.
std::string end();

// A gzip member's header: its flags (0x02 a header CRC, 0x04 an extra
// field, 0x08 a name, 0x10 a comment; the others are only set) and the
// fields they call for.
struct GzipHeader {
  unsigned char flags = 0;
  unsigned char method = 8;  // deflate
  std::string extra{}, name{}, comment{};
  int header_crc_off_by = 0;  // a wrong header CRC, with its flag
};

// The bytes gzip-compressed as one gzip member, at zlib's `level`.
std::string gzip(const std::string& bytes, const GzipHeader& header = {}, int level = -1);

// A deflate stream written block by block, for blocks zlib never makes.
class Deflate {
 public:
  // A dynamic block that holds nothing but its end, with Huffman codes of
  // these lengths: `literals` (257 to 286 of them, the end-of-block code,
  // symbol 256, among them) and `distances` (1 to 30). The lengths are sent
  // one by one, with a code of their own: `length_code` (19 lengths, by
  // symbol), or when empty a complete one made for them.
  Deflate& empty_dynamic(bool last, const std::vector<int>& literals, const std::vector<int>& distances,
                         std::vector<int> length_code = {});
  // Stored blocks holding `bytes`, the last one ending the stream if asked.
  Deflate& stored(bool last, const std::string& bytes);
  // The stream, to its last whole byte.
  std::string bytes() const;

 private:
  void put(std::uint32_t value, int count);  // least significant bit first
  void put_code(std::uint32_t code, int length);  // a Huffman code: its first bit first
  void align();
  std::string out_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

// A gzip member around a deflate stream that inflates to `content`.
std::string gzip_member(const std::string& deflate, const std::string& content);

}  // namespace raw_tar
