// Exports for running programs and looking processes up.
#include <string>

#include "base/include/env/process_exec.h"
#include "base/include/env/process_lookup.h"
#include "common/common/base/base.h"

int HiddenExecute(const wchar_t* application, const wchar_t* commandLine, int wait,
                  uint32_t limitSeconds, uint32_t* exitCode) {
  return env::HiddenExecute(application, commandLine, wait != 0, limitSeconds, exitCode) ? 1 : 0;
}

// limitSeconds is signed here but unsigned in HiddenExecute, so a negative limit reaches env with
// its sign intact.
int CreateProcessAsCurrentUser(const wchar_t* application, const wchar_t* commandLine, int hide,
                               int wait, int32_t limitSeconds, uint32_t* exitCode) {
  return env::CreateProcessAsCurrentUser(application, commandLine, hide != 0, wait != 0,
                                         limitSeconds, exitCode)
             ? 1
             : 0;
}

// The lookup fills a local string first, so path is written only after success and keeps its old
// value when the process is not found.
int GetProcessFilepath(uint32_t pid, MyStringW* path) {
  if (path == nullptr) return 0;
  std::wstring found;
  if (!env::GetProcessFilepath(pid, &found)) return 0;
  path->Assign(found.c_str(), static_cast<uint32_t>(found.size()));
  return 1;
}

// Returns the looked-up id itself, not the 1 or 0 of the neighbouring exports.
uint32_t FindProcessIDByFilename(const wchar_t* nameOrPath, int compareFullPath) {
  return env::FindProcessIDByFilename(nameOrPath, compareFullPath != 0);
}

int GetProcessUsername(uint32_t pid, MyStringW* name) {
  if (name == nullptr) return 0;
  std::wstring found;
  if (!env::GetProcessUsername(pid, &found)) return 0;
  // The length passed on counts characters without the terminator.
  name->Assign(found.c_str(), static_cast<uint32_t>(found.size()));
  return 1;
}
