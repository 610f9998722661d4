// The one text codec: wide strings are UTF-32 wchar_t, the "ANSI code page" is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Invalid or truncated UTF-8 sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view bytes);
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
