/*
 * Reduces the facts of a Windows version to a code from 0 to 15 and turns a code into its
 * description. The code is the index into the name table, so the classifier and the table have to
 * change together. The exported GetWindowsVersion does not consult the classifier; it reports the
 * fixed code 0.
 */
#include "common/common/base/environment_version.h"

#include "common/common/base/base.h"

namespace base_env {

int ClassifyWindowsVersion(const WindowsVersionInfo& v) {
  if (v.windows9x) {
    if (v.major != 4) return 0;
    const wchar_t l = v.servicePackLetter;
    if (v.minor == 0) return (l == L'C' || l == L'B') ? 2 : 1;
    if (v.minor == 10) return (l == L'A' || l == L'B') ? 4 : 3;
    if (v.minor == 90) return 5;
    return 0;
  }
  if (v.major <= 4) return 6;
  if (v.major == 5) {
    if (v.minor == 0) return 7;
    if (v.minor == 1) return 8;
    if (v.minor == 2) {
      if (v.r2) return 10;
      // R2 has been ruled out by now. A 64-bit workstation reporting 5.2 shares code 8 with 5.1,
      // while other 5.2 systems get 9.
      return (v.workstation && v.x64) ? 8 : 9;
    }
    return 0;
  }
  if (v.major == 6) {
    if (v.minor == 0) return v.workstation ? 11 : 13;
    // Servers of 6.0 and 6.1 share code 13; a minor version above 2 falls through to 0.
    if (v.minor == 1) return v.workstation ? 12 : 13;
    if (v.minor == 2) return v.workstation ? 14 : 15;
  }
  return 0;
}

const wchar_t* WindowsVersionDescription(int code) {
  static const wchar_t* const kNames[] = {
      L"unknown",       L"Windows 95",   L"Windows 95 OSR 2",    L"Windows 98",
      L"Windows 98 SE", L"Windows ME",   L"Windows NT",          L"Windows 2000",
      L"Windows XP",    L"Windows 2003", L"Windows 2003 SP1SP2", L"Windows Vista",
      L"Windows 7",     L"Windows 2008", L"Windows 8",           L"Windows 2012",
  };
  if (code < 0 || code >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[0];
  return kNames[code];
}

}  // namespace base_env

// Linux is none of the Windows versions of the table: code 0, "unknown".
int GetWindowsVersion() { return 0; }

const wchar_t* GetWindowsVersionDesc(int code) { return base_env::WindowsVersionDescription(code); }

// A native 64-bit process on Linux: never a 32-bit process under emulation.
int IsWow64() { return 0; }

int IsX64Process() { return 0; }
