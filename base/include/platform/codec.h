// The one text codec: wide strings are UTF-32 wchar_t, the "ANSI code page" is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Decodes the UTF-8 sequence at the start of bytes (not empty): *cp gets its code point, or
// U+FFFD for an invalid, overlong or truncated sequence. Returns the bytes it took (at least 1).
size_t DecodeUtf8(std::string_view bytes, uint32_t* cp);
// Invalid or truncated UTF-8 sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view bytes);
// Appends the wide form of bytes to *out.
void AppendUtf8ToWide(std::string_view bytes, std::wstring* out);
// Same as Utf8ToWide, into a caller's buffer (replaced) so that a hot path reuses its
// capacity; inline for the ASCII text it nearly always is.
inline void Utf8ToWide(std::string_view bytes, std::wstring* out) {
  const size_t n = bytes.size();
  out->resize(n);
  size_t i = 0;
  for (; i < n && static_cast<unsigned char>(bytes[i]) < 0x80; ++i) {
    (*out)[i] = static_cast<wchar_t>(bytes[i]);
  }
  if (i == n) return;
  out->resize(i);
  AppendUtf8ToWide(bytes.substr(i), out);
}
// Code points that cannot be encoded (surrogates, > U+10FFFF) become U+FFFD.
std::string WideToUtf8(std::wstring_view text);
// Same, into a caller's buffer (cleared first), so a hot path can reuse its capacity.
void WideToUtf8(std::wstring_view text, std::string* out);
// Same, into a fixed buffer; stops before a character that does not fit. Returns the bytes
// written (no terminator is added).
size_t WideToUtf8(std::wstring_view text, char* out, size_t capacity);

// "Without regard to case": towlower per character.
std::wstring ToLower(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

}  // namespace platform
