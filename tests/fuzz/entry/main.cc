// The libFuzzer entry of one harness, chosen when compiled
// (-DVARU_FUZZ_TARGET=name). Built only by scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"

#define VARU_FUZZ_STR2(x) #x
#define VARU_FUZZ_STR(x) VARU_FUZZ_STR2(x)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Harness run = [] {
    fuzz::Harness h = fuzz::find(VARU_FUZZ_STR(VARU_FUZZ_TARGET));
    if (!h) {
      std::fprintf(stderr, "no harness named %s\n", VARU_FUZZ_STR(VARU_FUZZ_TARGET));
      std::abort();
    }
    return h;
  }();
  return run(data, size);
}
