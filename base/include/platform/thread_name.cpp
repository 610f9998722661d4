/*
 * Sets and reads the calling thread's name through pthread calls, which return their error code
 * instead of setting errno.
 */
#include "base/include/platform/thread_name.h"

#include <pthread.h>

#include "base/include/platform/error.h"

namespace platform {

bool SetCurrentThreadName(std::string_view name) {
  // Fourteen ASCII letters and a two-byte character make 16 bytes: the cut at 15 falls inside the
  // character and moves back to 14.
  size_t size = name.size() < kMaxThreadNameBytes ? name.size() : kMaxThreadNameBytes;
  // Back off to the start of a UTF-8 character.
  while (size > 0 && size < name.size() && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80)
    --size;
  const std::string cut(name.substr(0, size));
  const int rc = ::pthread_setname_np(::pthread_self(), cut.c_str());
  if (rc != 0) {
    SetLastError(static_cast<uint32_t>(rc));
    return false;
  }
  return true;
}

std::string CurrentThreadName() {
  char name[kMaxThreadNameBytes + 1] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof(name)) != 0) return std::string();
  return name;
}

}  // namespace platform
