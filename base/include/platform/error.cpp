#include "base/include/platform/error.h"

#include <cerrno>
#include <cstring>

#include "base/include/platform/codec.h"

namespace platform {
namespace {
thread_local uint32_t t_last_error = 0;
}

uint32_t LastError() { return t_last_error; }
void SetLastError(uint32_t code) { t_last_error = code; }

uint32_t SaveErrno() {
  t_last_error = static_cast<uint32_t>(errno);
  return t_last_error;
}

std::wstring ErrorMessage(uint32_t code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly a static string).
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof(buf));
  return Utf8ToWide(text ? text : "");
}

}  // namespace platform
