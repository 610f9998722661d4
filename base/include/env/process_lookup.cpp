/*
 * Looks up what a running process is by its id, and finds a process by name or path. The search
 * walks the process list and reduces each image path to the program it stands for before
 * comparing. Processes may end between the listing and the reading; a failed read then just moves
 * the search on.
 */
#include "base/include/env/process_lookup.h"

#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/process.h"
#include "base/include/platform/self.h"
#include "common/common/logger/logger.h"

namespace env {
namespace {

std::wstring TrimBlanks(const std::wstring& s) {
  const size_t first = s.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = s.find_last_not_of(L" \t");
  return s.substr(first, last - first + 1);
}

std::wstring ImageName(uint32_t pid) {
  std::wstring path;
  if (platform::ProcessImagePath(pid, &path)) {
    path = ProgramPathOfImage(path);
    const size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
  }
  std::wstring comm;
  return platform::ProcessCommandName(pid, &comm) ? comm : std::wstring();
}

}  // namespace

std::wstring ProgramPathOfImage(const std::wstring& imagePath) {
  static constexpr wchar_t kBackup[] = L".older";
  // sizeof counts the terminating zero as well, hence the - 1; the suffix is 6 characters long.
  const size_t suffix = sizeof(kBackup) / sizeof(wchar_t) - 1;
  if (imagePath.size() <= suffix ||
      !platform::EqualsNoCase(imagePath.substr(imagePath.size() - suffix), kBackup)) {
    return imagePath;
  }
  const size_t digitsEnd = imagePath.size() - suffix;
  // Walks back over the digits. In "/a/b.12.older" digitsEnd is 7 and dot stops at 5, the first
  // digit; cutting one character earlier, at 4, leaves "/a/b".
  size_t dot = digitsEnd;
  while (dot > 0 && imagePath[dot - 1] >= L'0' && imagePath[dot - 1] <= L'9') --dot;
  // Asks for at least one digit, a dot before the digits and a file name before that dot, so
  // "/a/.12.older" stays whole. Testing dot < 2 first keeps the two look-backs from indexing below
  // zero.
  if (dot == digitsEnd || dot < 2 || imagePath[dot - 1] != L'.' || imagePath[dot - 2] == L'/') {
    return imagePath;
  }
  return imagePath.substr(0, dot - 1);
}

bool GetProcessFilepath(uint32_t pid, std::wstring* path) {
  if (pid == 0) return false;
  if (!platform::ProcessExists(pid)) {
    LOG_DEBUG_CODE(platform::LastError(), L"OpenProcess %u failed.", pid);
    return false;
  }
  if (!platform::ProcessImagePath(pid, path)) {
    // Kernel threads have no image; other accounts' processes are closed to non-root callers.
    LOG_DEBUG_CODE(platform::LastError(), L"GetModuleFileNameEx %u failed.", pid);
    return false;
  }
  return true;
}

uint32_t FindProcessIDByFilename(const wchar_t* nameOrPath, bool fullPath) {
  if (nameOrPath == nullptr) return 0;
  std::vector<uint32_t> pids;
  if (!platform::ListProcessIds(&pids)) {
    LOG_ERROR_CODE(platform::LastError(), L"create toolhelp failed.");
    return 0;
  }
  const uint32_t self = platform::CurrentProcessId();
  for (uint32_t pid : pids) {
    if (pid == self) continue;
    std::wstring candidate;
    if (fullPath) {
      std::wstring path;
      // There is no fallback to the command name as in ImageName, because it has no folder to
      // compare.
      if (!platform::ProcessImagePath(pid, &path)) continue;
      candidate = TrimBlanks(ProgramPathOfImage(path));
    } else {
      candidate = ImageName(pid);
    }
    // The emptiness test keeps an empty nameOrPath from matching a process whose name could not be
    // read.
    if (!candidate.empty() && platform::EqualsNoCase(candidate, nameOrPath)) return pid;
  }
  return 0;
}

bool GetProcessUsername(uint32_t pid, std::wstring* name) {
  uint32_t uid = 0;
  if (!platform::ProcessEffectiveUid(pid, &uid)) return false;
  return platform::AccountNameOfUid(uid, name);
}

}  // namespace env
