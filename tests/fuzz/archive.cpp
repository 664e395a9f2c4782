// The safety check a downloaded package tarball passes before unpacking.
#include "core/archive_safety.hpp"
#include "harness.hpp"
#include "util/error.hpp"

namespace fuzz {

// The bytes of a gzip-compressed tar (scripts/fuzz mutates the tar inside
// and keeps its header checksums right).
int archive(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    core::archive_safety::assert_safe_archive_bytes(bytes, "fuzzed.tgz");
  } catch (const zido::Error&) {
  }
  core::archive_safety::is_unsafe_archive_path(bytes);
  return 0;
}

}  // namespace fuzz
