// The Windows version code the agent's logic branches on, and its descriptions.
#pragma once

#include <cstdint>

namespace base_env {

// What a Windows version query reports; the classification is kept apart from the query so
// the table can be checked on its own.
struct WindowsVersionInfo {
  bool windows9x = false;  // the 9x family; otherwise NT
  uint32_t major = 0;
  uint32_t minor = 0;
  wchar_t servicePackLetter = 0;  // second character of the service-pack text (9x)
  bool workstation = false;       // product type; 0 (server) when only the basic query worked
  bool r2 = false;                // the system reports the R2 edition (5.2)
  bool x64 = false;               // 64-bit (x64) processor
};

// The version code of the table (1..15), or 0 for anything else.
int ClassifyWindowsVersion(const WindowsVersionInfo& info);
// The description of a code; "unknown" for codes outside the table.
const wchar_t* WindowsVersionDescription(int code);

}  // namespace base_env
