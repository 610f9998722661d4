// libFuzzer entry point over comm's network parsers (built with clang only: see
// tests/CMakeLists.txt). Run: comm_fuzzer -max_total_time=60 [corpus dir]
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/comm_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return comm_fuzz::OneInput(data, size);
}
