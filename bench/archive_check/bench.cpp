// The archive check's cost over a set of package archives, one core: the
// check itself (ISA-L's inflater and the tar header reading) against zlib's
// inflate of the same archives alone, which is the least the check cost
// while it decompressed with zlib, and ISA-L's inflate alone beside them.
// The archives are read into memory first, so the disk is not measured;
// the three alternate over five rounds and each is judged by its median.
// Prints the times and the ratios (the check / zlib's inflate alone, and
// ISA-L's inflate / zlib's).
//
//   bench/archive_check/run [DIR]      every *.tgz in DIR

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/archive_safety.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOut = 1 << 16;

// zlib's inflate, streaming through a 64 KiB buffer, member after member:
// the bytes made, or 0 for a stream it refuses.
std::size_t zlib_inflate(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return 0;
  unsigned char out[kOut];
  std::size_t made = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  while (true) {
    z.next_out = out;
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    made += sizeof out - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (z.avail_in > 0 && *z.next_in == 0x1f && inflateReset(&z) == Z_OK) continue;
      break;
    }
    if (rc != Z_OK) {
      made = 0;
      break;
    }
  }
  inflateEnd(&z);
  return made;
}

// ISA-L's inflate the same way.
std::size_t isal_inflate_all(const std::string& gz, inflate_state& s) {
  unsigned char out[kOut];
  std::size_t made = 0;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP;
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uint32_t>(gz.size());
  while (true) {
    s.next_out = out;
    s.avail_out = sizeof out;
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return 0;
    made += sizeof out - s.avail_out;
    if (s.block_state == ISAL_BLOCK_FINISH) {
      if (s.avail_in == 0 || *s.next_in != 0x1f) break;
      uint8_t* next = s.next_in;
      const uint32_t avail = s.avail_in;
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_GZIP;
      s.next_in = next;
      s.avail_in = avail;
    } else if (s.avail_in == 0 && s.avail_out != 0) {
      return 0;  // cut short
    }
  }
  return made;
}

double seconds(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::vector<std::string> archives;
  std::size_t in_bytes = 0;
  for (const auto& e : fs::directory_iterator(argv[1])) {
    if (e.path().extension() != ".tgz") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    archives.push_back(bytes.str());
    in_bytes += archives.back().size();
  }
  if (archives.empty()) {
    std::fprintf(stderr, "no *.tgz in %s\n", argv[1]);
    return 1;
  }
  auto state = std::make_unique<inflate_state>();
  std::vector<double> zlib_t, isal_t, check_t;
  std::size_t zlib_made = 0, isal_made = 0, refused = 0;
  for (int round = 0; round < 5; ++round) {
    zlib_made = isal_made = refused = 0;
    zlib_t.push_back(seconds([&] {
      for (const auto& a : archives) zlib_made += zlib_inflate(a);
    }));
    isal_t.push_back(seconds([&] {
      for (const auto& a : archives) isal_made += isal_inflate_all(a, *state);
    }));
    check_t.push_back(seconds([&] {
      for (const auto& a : archives) {
        try {
          core::archive_safety::assert_safe_archive_bytes(a, "bench.tgz");
        } catch (const zido::Error&) {
          ++refused;
        }
      }
    }));
  }
  if (zlib_made != isal_made) {
    std::fprintf(stderr, "the inflaters disagree: zlib made %zu bytes, ISA-L %zu\n", zlib_made, isal_made);
    return 1;
  }
  const double z = median(zlib_t), i = median(isal_t), c = median(check_t);
  std::printf("%zu archives, %.1f MB, %.1f MB inflated (%zu refused by the check)\n", archives.size(), in_bytes / 1e6,
              zlib_made / 1e6, refused);
  std::printf("zlib inflate alone    %.3f s  %7.1f MB/s out\n", z, zlib_made / 1e6 / z);
  std::printf("ISA-L inflate alone   %.3f s  %7.1f MB/s out\n", i, isal_made / 1e6 / i);
  std::printf("the check             %.3f s  %7.1f MB/s out\n", c, zlib_made / 1e6 / c);
  std::printf("ratio (ISA-L / zlib inflate)        %.2f\n", i / z);
  std::printf("ratio (the check / zlib inflate)    %.2f  (the check cost more than zlib's inflate while it used it)\n",
              c / z);
  return 0;
}
