// Listing the files of one folder by a name pattern, and copying a file without replacing one.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Names (not paths) of the regular files directly in folder whose names match pattern ('*' and
// '?' wildcards; a leading '.' must be matched explicitly), sorted by name. Sub-folders are not
// entered. A missing folder gives an empty list and false with the last error set.
bool ListMatchingFiles(const std::wstring& folder, const std::wstring& pattern,
                       std::vector<std::wstring>* names);

// Copies the file at from to a new file at to (mode 0644). Refuses (EEXIST) when to exists,
// so nothing is ever overwritten; a partly written target is removed. False with the last
// error set.
bool CopyFileNoReplace(const std::wstring& from, const std::wstring& to);

}  // namespace platform
