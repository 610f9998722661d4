// Whole-file reads and writes and folder creation. Paths are wide strings in the agent's logic
// and UTF-8 bytes for the kernel.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

std::string NativePath(const std::wstring& path);

// Opens nativePath with flags (O_CLOEXEC is added; mode is for O_CREAT) only when it is a
// regular file, without ever waiting on a FIFO; *st (optional) gets its status. The
// descriptor, or -1 with the last error set (EISDIR for a folder, EINVAL for anything else that
// is no regular file).
int OpenRegularFile(const std::string& nativePath, int flags, struct stat* st = nullptr,
                    int mode = 0);

// False with the last error set when the file cannot be read or is larger than maxBytes
// (EFBIG). Only regular files are read.
bool ReadWholeFile(const std::wstring& path, std::string* out, size_t maxBytes);
// Writes to "<path>.tmp<pid>" and renames it over path, so readers never see half a file.
// sync: the bytes reach the disk before the rename, so a crash leaves the old or the new file.
bool WriteFileAtomically(const std::wstring& path, std::string_view bytes, int mode = 0644,
                         bool sync = false);
// Creates a folder and its missing parents; an existing folder is fine.
bool MakeDirs(const std::wstring& path, int mode = 0755);
bool PathExists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);

}  // namespace platform
