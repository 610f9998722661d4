// The recycle bin here is the freedesktop.org trash: a trashed item is moved to
// <trash>/files/<name> and described by <trash>/info/<name>.trashinfo:
//   [Trash Info]
//   Path=<absolute original path, URL-escaped>
//   DeletionDate=<local time as YYYY-MM-DDThh:mm:ss>
// The trash is the user's home trash ($XDG_DATA_HOME/Trash); an item on another file system
// goes to that file system's <top>/.Trash-<uid> (made 0700, and refused when it is a link or
// not ours). Names already in the trash get a ".2", ".3", ... suffix.
#pragma once

#include <string>
#include <string_view>

#include "base/include/platform/clock.h"

namespace platform {

// Formatting apart from file access.
std::string EscapeTrashPath(std::string_view path);
std::string TrashInfoText(std::string_view absolutePath, const LocalTime& deleted);

// Moves a file or folder (a link: the link itself) to the trash. On success *trashedPath, when
// given, is where it now lies. False with the last error set (ENOENT when there is nothing).
bool MoveToTrash(const std::wstring& path, const Clock& clock = SystemClock(),
                 std::wstring* trashedPath = nullptr);

}  // namespace platform
