// libFuzzer target over comm's network parsers: server frames, the command text and its
// dispatch, the authentication reply (the input's first byte picks the path: see
// comm_fuzz_target.h).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/comm_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return comm_fuzz::OneInput(data, size);
}
