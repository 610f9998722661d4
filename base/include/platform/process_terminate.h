// Ending a process that is not our child, by its id.
#pragma once

#include <cstdint>

namespace platform {

// Sends SIGKILL to the process. False with the last error set (ESRCH: no such process,
// EPERM: not ours to end, EINVAL: id 0 or this process itself, which is never ended here).
bool TerminateProcessById(uint32_t pid);

}  // namespace platform
