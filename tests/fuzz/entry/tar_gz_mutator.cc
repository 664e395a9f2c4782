// The archive target's mutator: libFuzzer's byte mutations applied to the
// tar inside the gzip stream, header checksums fixed. Built only by
// scripts/fuzz, into the archive target alone.
#include <cstddef>
#include <cstdint>

#include "tar_gz.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  return fuzz::tar_gz::mutate(data, size, max_size, seed, LLVMFuzzerMutate);
}
