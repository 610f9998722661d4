// libFuzzer target over the one reader of outside JSON (command bodies, handler results): its
// size and nesting limits, checked before jsoncpp's recursive reader runs, with the default
// limits and with small ones the input picks. Nothing may escape it, whatever the text.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/include/platform/json_parse.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  platform::JsonLimits small;
  small.maxDepth = input.Byte() % 8;
  small.maxBytes = input.Byte() * 16u;
  const std::string_view text = input.Rest();
  for (const platform::JsonLimits& limits : {platform::JsonLimits(), small}) {
    Json::Value value;
    const platform::JsonStatus status = platform::ParseJson(text, &value, limits);
    if (status == platform::JsonStatus::kOk &&
        (text.size() > limits.maxBytes ||
         platform::JsonNestingDepth(text, limits.maxDepth) > limits.maxDepth)) {
      __builtin_trap();  // read although beyond a limit
    }
    if (status != platform::JsonStatus::kOk && !value.isNull()) __builtin_trap();
  }
  return 0;
}
