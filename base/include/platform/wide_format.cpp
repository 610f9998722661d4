#include "base/include/platform/wide_format.h"

#include <locale.h>

#include <cwchar>

namespace platform {
namespace {

// The thread's locale is switched around the call only, so nothing else in the process sees it.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

int FormatWideV(wchar_t* buf, size_t n, const wchar_t* format, va_list args) {
  locale_t utf8 = Utf8Locale();
  locale_t previous = utf8 ? ::uselocale(utf8) : static_cast<locale_t>(0);
  int rc = std::vswprintf(buf, n, format, args);
  if (utf8) ::uselocale(previous);
  if (rc < 0) buf[n - 1] = L'\0';
  return rc;
}

std::wstring FormatWide(const wchar_t* format, ...) {
  wchar_t buf[4096];
  va_list args;
  va_start(args, format);
  FormatWideV(buf, sizeof(buf) / sizeof(buf[0]), format, args);
  va_end(args);
  return buf;
}

}  // namespace platform
