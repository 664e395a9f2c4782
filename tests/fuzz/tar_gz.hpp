#pragma once
// The archive harness's mutator: mutates the tar inside a gzip stream and
// fixes every header checksum, so mutations reach the entry checks instead
// of dying at the decompressor or the header's checksum.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz::tar_gz {

// The decompressed bytes; nothing when the text is not one whole gzip stream
// or inflates past `limit` bytes.
std::optional<std::string> gunzip(std::string_view bytes, std::size_t limit = 1 << 20);
std::string gzip(std::string_view bytes);

// Rewrites the checksum field of every ustar/GNU header reached by walking
// the archive (a header, then its data blocks rounded up to 512 bytes).
void fix_checksums(std::string& tar);

// libFuzzer's byte mutator, or a stand-in.
using Mutate = std::size_t (*)(std::uint8_t* data, std::size_t size, std::size_t max_size);

// One mutation of a gzip-compressed tar held in `data` (capacity `max_size`):
// inflate, mutate, fix checksums, deflate. Input that is not gzip is
// mutated as raw bytes. The new size.
std::size_t mutate(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed, Mutate byte_mutator);

}  // namespace fuzz::tar_gz
