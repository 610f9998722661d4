// Whole-file reads and writes and folder creation. Paths are wide strings in the agent's logic
// and UTF-8 bytes for the kernel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

std::string NativePath(const std::wstring& path);

// False with the last error set when the file cannot be read or is larger than maxBytes
// (EFBIG). Only regular files are read.
bool ReadWholeFile(const std::wstring& path, std::string* out, size_t maxBytes);
// Writes to "<path>.tmp<pid>" and renames it over path, so readers never see half a file.
bool WriteFileAtomically(const std::wstring& path, std::string_view bytes, int mode = 0644);
// Creates a folder and its missing parents; an existing folder is fine.
bool MakeDirs(const std::wstring& path, int mode = 0755);
bool PathExists(const std::wstring& path);
bool IsDirectory(const std::wstring& path);

}  // namespace platform
