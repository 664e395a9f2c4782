#pragma once
// The digest that vouches for a build output: the SHA-256 of a file, or of a
// canonical gzip-compressed tar of a directory that every builder of the
// same tree reproduces byte for byte.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace core::build_artifact {

struct ArtifactDigest {
  std::string digest;       // 64 lower-case hexadecimal digits, no prefix
  std::uint64_t size = 0;   // bytes hashed: the file's length or the archive's
};

std::string bare_sha256(std::string_view bytes);

// Throws zido::Error: "build output '{path}' does not exist", "build output
// '{path}' is neither a file nor a directory", "tar path {rel}" for a path
// the header cannot hold, or the read error.
ArtifactDigest canonical_digest(const std::filesystem::path& path);

// The canonical archive of a directory as bytes (what canonical_digest
// hashes), for inspection and tests.
std::string canonical_archive(const std::filesystem::path& dir);

// The 512-byte header of one member of the canonical archive. Throws
// zido::Error for a path longer than 100 bytes.
std::string member_header(const std::string& rel, std::uint64_t size);

}  // namespace core::build_artifact
