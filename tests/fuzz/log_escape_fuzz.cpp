// libFuzzer target over the escape of outside text for log lines: whatever the bytes (or wide
// characters), the result holds no line break, no other control character and no character a
// reader could take for a line end, is valid text, and is no longer than its limit allows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/log_escape.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The longest escape ("\uHHHH") is 6 characters; a cut text ends in "\...".
constexpr size_t kLongestEscape = 6;

bool ForbiddenInALine(uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

void CheckWide(const std::wstring& escaped, size_t maxChars) {
  for (wchar_t c : escaped) {
    if (ForbiddenInALine(static_cast<uint32_t>(c))) __builtin_trap();
  }
  if (escaped.size() > maxChars * kLongestEscape + 4) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const size_t maxChars = input.Byte() % 2 == 0 ? platform::kLogTextMaxChars : input.Byte();
  const std::string_view bytes = input.Rest();

  const std::string narrow = platform::EscapeForLog(bytes, maxChars);
  const std::wstring decoded = platform::Utf8ToWide(narrow);
  if (platform::WideToUtf8(decoded) != narrow) __builtin_trap();  // valid UTF-8
  CheckWide(decoded, maxChars);

  // The same bytes as wide characters, as a %ls argument may hold them.
  std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(&wide[0], bytes.data(), wide.size() * sizeof(wchar_t));
  CheckWide(platform::EscapeForLog(wide, maxChars), maxChars);
  return 0;
}
