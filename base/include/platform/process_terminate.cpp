/*
 * Ends a process by its id with SIGKILL, without waiting for it.
 */
#include "base/include/platform/process_terminate.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"

namespace platform {

bool TerminateProcessById(uint32_t pid) {
  // kill takes 0 and negative ids as groups; 4294967295 would become -1, a broadcast.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX) ||
      static_cast<pid_t>(pid) == ::getpid()) {
    SetLastError(EINVAL);
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

}  // namespace platform
