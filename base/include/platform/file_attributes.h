// What a file that takes another's place carries over from it (owner, group, permission bits,
// access ACL), and what a new program file needs to run.
#pragma once

#include <string>

namespace platform {

// Gives the file at to the owner, group, permission bits (set-id bits included) and access ACL
// of the file at from. *ownerKept (optional) is false when this account may not give away the
// file (a change of owner or group refused with EPERM); the rest is copied all the same.
// False with the last error set when from cannot be read or the bits or ACL cannot be set.
bool CopyFileAttributes(const std::wstring& from, const std::wstring& to,
                        bool* ownerKept = nullptr);

// Sets the permission bits. False with the last error set.
bool SetFileMode(const std::wstring& path, int mode);

// The permission bits of a file (links followed); -1 with the last error set.
int FileMode(const std::wstring& path);

// True when the file starts with an ELF header of an executable or a shared object: a
// program the system can run or load.
bool IsElfProgram(const std::wstring& path);

}  // namespace platform
