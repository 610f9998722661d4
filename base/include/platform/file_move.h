// Moving a file to a name that must not exist yet (the Windows MoveFile rule): the move fails
// when the destination is taken, so a backup or a restored file never overwrites another.
#pragma once

#include <string>

namespace platform {

// Renames from to to within one file system. False with the last error set: EEXIST when to
// exists, ENOENT when from does not.
bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to);

}  // namespace platform
