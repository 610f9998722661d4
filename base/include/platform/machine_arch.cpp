/*
 * Sorts the uname machine string into three architecture values, writing the result only when the
 * call succeeds.
 */
#include "base/include/platform/machine_arch.h"

#include <sys/utsname.h>

#include <cstring>

#include "base/include/platform/error.h"

namespace platform {

bool QueryMachineArch(MachineArch* arch) {
  struct utsname info;
  if (::uname(&info) != 0) {
    SaveErrno();
    return false;
  }
  const char* m = info.machine;
  // For "i686" the second test sees four characters, '6' within '3'..'6' and the tail "86".
  if (std::strcmp(m, "x86_64") == 0) {
    *arch = MachineArch::kX64;
  } else if (m[0] == 'i' && std::strlen(m) == 4 && m[1] >= '3' && m[1] <= '6' &&
             std::strcmp(m + 2, "86") == 0) {
    *arch = MachineArch::kX86;
  } else {
    *arch = MachineArch::kOther;
  }
  return true;
}

}  // namespace platform
