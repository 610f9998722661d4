// Who and where this process is.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Account of the process: "system" for root (the service account here), else the user name.
// False when the account cannot be looked up.
bool CurrentAccountName(std::wstring* name);
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
// Debugger output: a line on standard error.
void DebugOutput(const std::wstring& text);

}  // namespace platform
