/*
 * Makes new content and new names last by syncing both the file and the folder that lists it.
 * WriteFileDurably joins the steps: it fills and syncs a temporary file through FileWriter,
 * renames it into place, then syncs the folder that FolderOf finds.
 */
#include "base/include/platform/file_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/file_replace.h"

namespace platform {

std::wstring FolderOf(const std::wstring& path) {
  std::wstring p = path;
  while (p.size() > 1 && p.back() == L'/') p.pop_back();
  // With trailing slashes gone, "/a/b/" gives "/a", "/b" gives "/" and "b" gives ".".
  const size_t slash = p.rfind(L'/');
  if (slash == std::wstring::npos) return L".";
  if (slash == 0) return L"/";
  return p.substr(0, slash);
}

bool SyncFolder(const std::wstring& folder) {
  const int fd = ::open(NativePath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SaveErrno();
    return false;
  }
  const bool synced = ::fsync(fd) == 0;
  if (!synced) SaveErrno();
  ::close(fd);
  return synced;
}

bool SyncFile(const std::wstring& path) {
  const int fd = OpenRegularFile(NativePath(path), O_RDONLY);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  if (!synced) SaveErrno();
  ::close(fd);
  return synced;
}

bool WriteFileDurably(const std::wstring& path, std::string_view bytes) {
  const std::wstring tmp = path + L".tmp" + std::to_wstring(::getpid());
  FileWriter file;
  const bool written = file.Create(tmp) && file.WriteAll(bytes.data(), bytes.size()) &&
                       file.Sync() && file.Close() && RenameFile(tmp, path);
  if (!written) {
    // Kept across the clean-up, so the caller gets the error of the step that failed and not one
    // left by removing the temporary file.
    const uint32_t error = LastError();
    ::unlink(NativePath(tmp).c_str());
    SetLastError(error);
    return false;
  }
  // path already names the new content here, so false from this step means only that the rename
  // may not survive a crash.
  return SyncFolder(FolderOf(path));
}

bool IsSameFile(const std::wstring& a, const std::wstring& b) {
  struct stat sa;
  struct stat sb;
  return ::stat(NativePath(a).c_str(), &sa) == 0 && ::stat(NativePath(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool LinkFile(const std::wstring& from, const std::wstring& to) {
  if (::link(NativePath(from).c_str(), NativePath(to).c_str()) != 0) {
    SaveErrno();
    return false;
  }
  return true;
}

}  // namespace platform
