// Wide printf formatting of our own, whatever the process locale: a narrow "%s" argument is
// UTF-8, and bytes that are not become U+FFFD (the C library's vswprintf stops the whole line
// at the first such byte). Flags, width, precision ('*' included) and the length modifiers of
// C are understood for d i u o x X c s p e f g a and %%; "%n" is refused.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace platform {

// Formats into buf (capacity n, n > 0). Output longer than n - 1 characters is cut; the
// result is always terminated. Returns the characters written, or -1 when the output was cut
// or the format held something that is no conversion (written as it stands, reading no
// argument) or "%n" (formatting stops there); buf then holds what could be formatted.
int FormatWideV(wchar_t* buf, size_t n, const wchar_t* format, va_list args);
std::wstring FormatWide(const wchar_t* format, ...);

struct Utf8Result {
  size_t bytes;   // written to the buffer (no terminator is added)
  bool failed;    // the format held something that is no conversion, or "%n"
  bool outOfRoom; // the output did not fit in the buffer before maxChars characters
};
// The same formatting straight to UTF-8 (invalid code points as U+FFFD): at most maxChars
// characters, and at most capacity bytes, a character being written whole or not at all.
Utf8Result FormatUtf8V(char* buf, size_t capacity, size_t maxChars, const wchar_t* format,
                       va_list args);

}  // namespace platform
