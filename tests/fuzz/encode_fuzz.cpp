// libFuzzer target over the Base64 and hexadecimal decoders of the shared encode sources.
// The input is read both as narrow text and as wide text; the decoder's buffer is sized
// exactly to what it may write, so AddressSanitizer reports any overrun.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/include/encode/base64.h"
#include "base/include/encode/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<uint8_t> out(encode::Base64DecodedMaxLength(size));
  const size_t n = encode::Base64Decode(text, size, out.data());
  if (n > out.size()) __builtin_trap();

  std::wstring wide(size / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  std::vector<uint8_t> wideOut(encode::Base64DecodedMaxLength(wide.size()));
  if (encode::Base64Decode(wide.data(), wide.size(), wideOut.data()) > wideOut.size()) {
    __builtin_trap();
  }

  // Re-encoding what was decoded and decoding it again gives the same bytes.
  std::string encoded(encode::Base64EncodedLength(n), '\0');
  encode::Base64Encode(out.data(), n, encoded.data());
  std::vector<uint8_t> again(encode::Base64DecodedMaxLength(encoded.size()));
  const size_t m = encode::Base64Decode(encoded.data(), encoded.size(), again.data());
  // memcmp wants valid pointers even for 0 bytes, and an empty vector may have none.
  if (m != n || (n > 0 && std::memcmp(again.data(), out.data(), n) != 0)) __builtin_trap();

  const size_t capacity = size > 0 ? data[0] % 64 : 0;
  std::vector<uint8_t> hex(capacity);
  if (encode::HexToBytes(wide, hex.data(), capacity) > capacity) __builtin_trap();
  return 0;
}
