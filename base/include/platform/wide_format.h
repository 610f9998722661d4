// Wide printf formatting with narrow "%s" arguments read as UTF-8, whatever the process locale.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace platform {

// vswprintf into buf (capacity n, n > 0). Output longer than n - 1 characters is cut; the
// result is always terminated. Returns the characters written, or -1 when the output was cut
// or the format failed (buf then holds what could be formatted).
int FormatWideV(wchar_t* buf, size_t n, const wchar_t* format, va_list args);
std::wstring FormatWide(const wchar_t* format, ...);

}  // namespace platform
