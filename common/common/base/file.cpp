// Exports for folders and files, and the recycle bin (the freedesktop.org trash).
#include <filesystem>
#include <system_error>

#include "base/include/file/file_manager.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/trash.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

int MakeUpDirs(const wchar_t* path) { return file::MakeUpDirs(path) ? 1 : 0; }

int DeleteFileIgnoreReadonly(const wchar_t* path) {
  return file::DeleteFileIgnoreReadonly(path) ? 1 : 0;
}

int DeleteDir(const wchar_t* path) { return file::DeleteDir(path) ? 1 : 0; }

int CleanDir(const wchar_t* path, int recurse, int removeFolder) {
  return file::CleanDir(path, recurse != 0, removeFolder != 0) ? 1 : 0;
}

int FileExists(const wchar_t* pattern) { return file::FileExists(pattern) ? 1 : 0; }

int DeleteFileOrDirToRecyle(const wchar_t* path, const wchar_t* title) {
  // The title named the progress window of the Windows shell; there is no window here.
  if (path == nullptr || *path == L'\0' || title == nullptr) return 0;
  std::error_code ec;
  const std::filesystem::path native(platform::WideToUtf8(path));
  if (!std::filesystem::exists(std::filesystem::symlink_status(native, ec))) return 1;
  if (!platform::MoveToTrash(path)) {
    LOG_ERROR(L"deleteFileOrDirToRecyle failed. ret %d", static_cast<int>(platform::LastError()));
    return 0;
  }
  return 1;
}
