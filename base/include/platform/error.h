// Thread-local "last error" of the platform layer: a call that fails leaves the errno it saw
// here, and the caller puts it into its "... E<code>" log line.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint32_t LastError();
void SetLastError(uint32_t code);
// Stores the current errno as the last error and returns it.
uint32_t SaveErrno();
// The system's message for a code, without a trailing line break.
std::wstring ErrorMessage(uint32_t code);

}  // namespace platform
