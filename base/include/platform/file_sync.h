// Making file changes survive a crash or a power cut: synced writes, synced folders and
// second names (hard links), for the callers that must find a file either whole or not at all.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The folder a path lies in, without a trailing '/' ("." for a bare name).
std::wstring FolderOf(const std::wstring& path);

// Writes the folder's entries (names created, renamed or removed in it) through to the disk.
// False with the last error set.
bool SyncFolder(const std::wstring& folder);

// Writes a file's data and metadata (its mode, owner) through to the disk. False with the last
// error set.
bool SyncFile(const std::wstring& path);

// Writes bytes to "<path>.tmp<pid>" (mode 0644), syncs it, renames it over path and syncs the
// folder: after a crash path holds its old or its new content in full. False with the last
// error set (the temporary file is removed then).
bool WriteFileDurably(const std::wstring& path, std::string_view bytes);

// True when both paths name one file (the same inode of the same file system).
bool IsSameFile(const std::wstring& a, const std::wstring& b);

// Gives the file at from the second name to. False with the last error set: EEXIST when to
// exists, ENOENT when from does not, EPERM or ENOTSUP where the file system has no links.
bool LinkFile(const std::wstring& from, const std::wstring& to);

}  // namespace platform
