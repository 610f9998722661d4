// The one way outside JSON (command bodies, handler results, tool output) is read: a size and a
// nesting limit checked before the parser runs, and no exception out of it whatever the text.
// jsoncpp's reader recurses once per nesting level and throws past its own stack limit; text
// nested deeper than maxDepth is refused here first, without recursion.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string_view>

namespace platform {

// Far above what any command body or answer holds (a few flat members), far below what the
// recursive reader, the value's destructor or the writer can take.
constexpr size_t kJsonMaxBytes = 64 * 1024;
constexpr int kJsonMaxDepth = 64;

struct JsonLimits {
  size_t maxBytes = kJsonMaxBytes;
  int maxDepth = kJsonMaxDepth;  // containers inside one another; "{}" is 1
};

enum class JsonStatus {
  kOk,
  kTooLarge,   // more than maxBytes
  kTooDeep,    // nested deeper than maxDepth
  kMalformed,  // not JSON (or the reader failed in any other way)
};

// Parses text (comments allowed, text after the value ignored, as jsoncpp's defaults have it)
// into *out. Never throws; *out is null unless kOk.
JsonStatus ParseJson(std::string_view text, Json::Value* out, const JsonLimits& limits = {});

// The deepest nesting of text's containers, or maxDepth + 1 as soon as it goes deeper. Brackets
// inside strings and comments do not count. Pure, no recursion.
int JsonNestingDepth(std::string_view text, int maxDepth);

}  // namespace platform
