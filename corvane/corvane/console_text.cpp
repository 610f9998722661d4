/*
 * Formats a wide message into a fixed buffer and writes it to stdout as UTF-8 bytes, so the stream
 * never becomes wide-oriented.
 */
#include "corvane/corvane/console_text.h"

#include <cstdarg>
#include <cstdio>

#include "base/include/platform/codec.h"
#include "base/include/platform/wide_format.h"

namespace host {

void ConsolePrint(const wchar_t* format, ...) {
  wchar_t buf[1024];
  va_list args;
  va_start(args, format);
  platform::FormatWideV(buf, 1024, format, args);
  va_end(args);
  const std::string text = platform::WideToUtf8(buf);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace host
