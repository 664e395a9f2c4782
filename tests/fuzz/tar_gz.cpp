/*
 * Unpacks a gzip-compressed tar, lets a byte mutator loose on the plain bytes, repairs the header
 * checksums and packs the result again. The work is done on a copy, and the caller's buffer is
 * overwritten only once the new archive is known to fit. When the input does not unpack, or the
 * result is too large, the byte mutator gets the compressed bytes directly.
 */
#include "tar_gz.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fuzz::tar_gz {

std::optional<std::string> gunzip(std::string_view bytes, std::size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int r = Z_OK;
  while (r == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Tested after each append, so the text can pass the limit by at most one buffer before it is
    // refused, even if the stream has just ended.
    if (out.size() > limit) r = Z_BUF_ERROR;
    if (r == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) r = Z_BUF_ERROR;  // truncated
  }
  inflateEnd(&zs);
  if (r != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string gzip(std::string_view bytes) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int r = Z_OK;
  while (r == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // With Z_FINISH, Z_OK means the output buffer filled up and more is to come; Z_STREAM_END ends
    // the loop.
    r = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

namespace {

// An octal field (NUL or space ended); 0 when it holds no digits.
std::uint64_t octal(const char* field, std::size_t len) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (field[i] - '0');
  return v;
}

}  // namespace

void fix_checksums(std::string& tar) {
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    char* h = tar.data() + at;
    bool zero = true;
    for (std::size_t i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
    if (zero) {  // an end block; the next one may start another member after mutation
      at += 512;
      continue;
    }
    // The tar checksum counts its own field as eight spaces, so the field is blanked before
    // summing.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    // The largest sum, 512 * 255 = 130560, fits in six octal digits. snprintf adds the NUL, and
    // the space below fills the eighth byte.
    std::snprintf(h + 148, 8, "%06o", sum & 0777777);
    h[155] = ' ';
    std::uint64_t size = octal(h + 124, 12);
    at += 512;
    // Checked before rounding up, so a huge size cannot wrap the addition below.
    if (size > tar.size()) break;
    // A size of 513 moves on by 1024 bytes, and a size of 0 by none.
    at += (size + 511) / 512 * 512;
  }
}

std::size_t mutate(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed, Mutate byte_mutator) {
  auto tar = gunzip(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tar) return byte_mutator(data, size, max_size);
  const std::size_t used = tar->size();
  // Leaves the mutator space to grow the tar, with at least two blocks even for an empty one.
  const std::size_t room = std::max<std::size_t>(used * 2, 1024);
  tar->resize(room);
  std::size_t n = byte_mutator(reinterpret_cast<std::uint8_t*>(tar->data()), used, room);
  tar->resize(n);
  // Now and then a whole block is repeated, so archives can grow members.
  if (seed % 8 == 0 && tar->size() >= 512) {
    // The seed also picks the block: with five blocks, seed 24 repeats block 3.
    std::size_t block = (seed / 8) % (tar->size() / 512);
    tar->insert(block * 512, tar->substr(block * 512, 512));
  }
  fix_checksums(*tar);
  std::string out = gzip(*tar);
  if (out.size() > max_size) return byte_mutator(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace fuzz::tar_gz
