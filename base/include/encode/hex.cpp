/*
 * Converts bytes to wide hexadecimal text and back, two digits to a byte. The string overload only
 * sizes its result and lets the pointer overload fill it.
 */
#include "base/include/encode/hex.h"

namespace encode {
namespace {

constexpr wchar_t kDigits[] = L"0123456789abcdef";

int DigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

void BytesToHex(const uint8_t* bytes, size_t length, wchar_t* out) {
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

std::wstring BytesToHex(const uint8_t* bytes, size_t length) {
  std::wstring text(2 * length, L'\0');
  BytesToHex(bytes, length, text.data());
  return text;
}

size_t HexToBytes(std::wstring_view text, uint8_t* buffer, size_t capacity) {
  // Limited by both the text and the buffer, so neither index below runs past its end.
  const size_t n = text.size() / 2 < capacity ? text.size() / 2 : capacity;
  for (size_t i = 0; i < n; ++i) {
    const int high = DigitValue(text[2 * i]);
    const int low = DigitValue(text[2 * i + 1]);
    // The -1 of a non-digit is caught before the shift, so it never reaches the buffer.
    if (high < 0 || low < 0) return 0;
    buffer[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return n;
}

}  // namespace encode
