/*
 * Asks the kernel to rename and to refuse a taken destination in one step, and falls back to a
 * separate check and rename where that request is not supported.
 */
#include "base/include/platform/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"

namespace platform {

bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
  const std::string src = NativePath(from);
  const std::string dst = NativePath(to);
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    SaveErrno();
    return false;
  }
  // A file system without RENAME_NOREPLACE: check first (a small race with other writers).
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the destination counts as taken even when
  // its target is missing.
  if (::lstat(dst.c_str(), &st) == 0) {
    SetLastError(EEXIST);
    return false;
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

}  // namespace platform
