/*
 * Turns a build output into a digest and a size, or a directory into archive bytes that depend
 * only on its file names and contents. A directory is walked into a sorted list, and each file
 * becomes a tar header, its data and zero padding, which are compressed and handed on piece by
 * piece to a sink. The sink either appends to a string or feeds a running hash, so hashing never
 * holds the whole archive in memory. A single file is hashed as it stands, with no tar or gzip
 * around it.
 */
#include "core/build_artifact.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/fsutil.hpp"
#include "core/integrity.hpp"
#include "core/text.hpp"
#include "util/error.hpp"

namespace core::build_artifact {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1 << 20;
using Sink = std::function<void(const unsigned char*, std::size_t)>;

// One gzip member written with a fixed header (no name, no time, OS 255),
// so the same tar stream always gives the same bytes.
class GzipWriter {
 public:
  explicit GzipWriter(Sink sink) : sink_(std::move(sink)), out_(new unsigned char[kBlock]) {
    std::memset(&zs_, 0, sizeof zs_);
    // Negative window bits make zlib emit raw deflate with no wrapper, which is why this class
    // writes the gzip header and trailer itself. Level, memory and strategy all shape the output,
    // so changing one can change the digest of every directory.
    if (deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw zido::Error("cannot start the deflate encoder");
    static const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    sink_(header, sizeof header);
  }
  ~GzipWriter() { deflateEnd(&zs_); }

  void write(const unsigned char* data, std::size_t len) {
    crc_ = crc32_z(crc_, data, len);
    // Wraps modulo 2^32, which is how the gzip trailer defines the length.
    isize_ += static_cast<std::uint32_t>(len);
    zs_.next_in = const_cast<unsigned char*>(data);
    zs_.avail_in = static_cast<uInt>(len);
    pump(Z_NO_FLUSH);
  }

  // Call once, after the last write: the destructor only frees the encoder, so without this the
  // stream has no end and no trailer.
  void finish() {
    zido::with_context("finishing gzip stream", [&] { pump(Z_FINISH); });
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>((crc_ >> (8 * i)) & 0xFF);
      trailer[4 + i] = static_cast<unsigned char>((isize_ >> (8 * i)) & 0xFF);
    }
    sink_(trailer, sizeof trailer);
  }

 private:
  void pump(int flush) {
    while (true) {
      zs_.next_out = out_.get();
      zs_.avail_out = static_cast<uInt>(kBlock);
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) throw zido::Error("deflate failed");
      std::size_t produced = kBlock - zs_.avail_out;
      if (produced) sink_(out_.get(), produced);
      // When finishing, only the end-of-stream code will do. Otherwise the input must be used up
      // and the output buffer left partly empty, since a full buffer can mean that deflate still
      // holds output.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
    }
  }

  Sink sink_;
  z_stream zs_;
  std::unique_ptr<unsigned char[]> out_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint32_t isize_ = 0;
};

// Fills from the last digit backwards: 1000 in a width of 12 gives "00000001750" and a NUL. Digits
// that do not fit are dropped, so callers must check the range.
void put_octal(unsigned char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits, zero-filled, then a NUL.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
}

std::array<unsigned char, 512> make_header(const std::string& rel, std::uint64_t size) {
  std::array<unsigned char, 512> h{};
  if (rel.size() > 100)
    throw zido::Error("path is longer than the 100 bytes a header can hold").context("tar path " + rel);
  std::memcpy(h.data(), rel.data(), rel.size());
  std::memcpy(h.data() + 100, "0000644", 8);
  std::memcpy(h.data() + 108, "0000000", 8);
  std::memcpy(h.data() + 116, "0000000", 8);
  // Eleven octal digits hold at most 2^33 - 1, so 8 GiB is the first size to need the binary form.
  if (size < (std::uint64_t{1} << 33)) {
    put_octal(h.data() + 124, 12, size);
  } else {
    // GNU base-256: a marker byte, then the size big-endian.
    h[124] = 0x80;
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<unsigned char>((size >> (8 * i)) & 0xFF);
  }
  std::memcpy(h.data() + 136, "00000000000", 12);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar ", 6);
  h[263] = ' ';
  h[264] = 0;
  std::uint32_t sum = 0;
  // The checksum field counts as eight spaces while summing, so this must come after every other
  // field is set.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : h[i];
  put_octal(h.data() + 148, 8, sum);
  return h;
}

struct Entry {
  std::string rel;  // text form used in the header and for sorting
  fs::path path;
};

// Links are not followed. Only regular files are listed, so an empty directory leaves no trace in
// the archive.
std::vector<Entry> collect(const fs::path& root) {
  std::vector<Entry> files;
  std::vector<std::pair<fs::path, std::string>> stack{{root, std::string()}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (const std::string& name : fsutil::list_dir(dir)) {
      const fs::path p = dir / name;
      std::string raw = prefix.empty() ? name : prefix + "/" + name;
      auto st = fs::symlink_status(p, ec);
      if (ec) throw zido::os_error(ec.value(), "reading " + p.string());
      if (fs::is_regular_file(st)) {
        std::string rel = text::lossy_utf8(raw);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        files.push_back(Entry{std::move(rel), p});
      } else if (fs::is_directory(st)) {
        // Passes on the raw name, not the cleaned text, so the conversion runs once over each full
        // path.
        stack.emplace_back(p, raw);
      }
    }
  }
  // Sorting the final text bytewise makes the order independent of the walk and the locale: "a-b"
  // comes before "a/b".
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return files;
}

void write_archive(const fs::path& root, const Sink& sink) {
  auto files = collect(root);
  GzipWriter gz(sink);
  static const unsigned char zeros[1024] = {};
  for (const auto& f : files) {
    // Only a regular file, opened without waiting: one swapped for a pipe
    // since the walk cannot hang the build. The header holds the size; a file
    // that grows or shrinks meanwhile is refused rather than corrupt the
    // stream.
    fsutil::InputFile in(f.path, "reading " + f.path.string(), fsutil::InputFile::Accept::RegularOnly);
    const std::uint64_t size = in.size();
    auto header = make_header(f.rel, size);
    gz.write(header.data(), header.size());
    in.read_chunks([&](const unsigned char* d, std::size_t n) { gz.write(d, n); });
    // A size of 1000 leaves 488 bytes in the last block and needs 24 more; the outer modulo turns
    // 512 into 0 for exact multiples.
    std::size_t pad = static_cast<std::size_t>((512 - size % 512) % 512);
    if (pad) gz.write(zeros, pad);
  }
  // Two zero blocks mark the end of a tar archive.
  gz.write(zeros, sizeof zeros);
  gz.finish();
}

}  // namespace

std::string member_header(const std::string& rel, std::uint64_t size) {
  auto h = make_header(rel, size);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

std::string bare_sha256(std::string_view bytes) { return integrity::sha256_hex(bytes); }

std::string canonical_archive(const fs::path& dir) {
  std::string out;
  write_archive(dir, [&](const unsigned char* d, std::size_t n) { out.append(reinterpret_cast<const char*>(d), n); });
  return out;
}

ArtifactDigest canonical_digest(const fs::path& path) {
  struct stat st {};
  // Follows a link at the top, unlike the walk below it.
  if (::stat(path.c_str(), &st) != 0)
    throw zido::os_error(errno, "build output '" + path.string() + "' does not exist");
  integrity::Sha256 h;
  std::uint64_t size = 0;
  Sink sink = [&](const unsigned char* d, std::size_t n) {
    h.update(d, n);
    // Counts what reaches the sink, so for a directory this is the compressed size.
    size += n;
  };
  if (S_ISREG(st.st_mode)) {
    fsutil::InputFile(path, "reading " + path.string(), fsutil::InputFile::Accept::RegularOnly).read_chunks(sink);
  } else if (S_ISDIR(st.st_mode)) {
    write_archive(path, sink);
  } else {
    throw zido::Error("build output '" + path.string() + "' is neither a file nor a directory");
  }
  return ArtifactDigest{h.finish_hex(), size};
}

}  // namespace core::build_artifact
