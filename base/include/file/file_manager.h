// Folder and file helpers of the agent and the updater. Paths are wide strings with '/' as the
// separator; a null or empty path is "missing" and gives false without a log line.
// "Read-only" means: the owner has no write permission. Symbolic links inside a tree are
// never followed: they are removed as links, so a walk never leaves the tree it was given.
#pragma once

namespace file {

// True when the folder exists afterwards (created with every missing parent). A path taken
// by something that is not a folder gives false.
bool MakeUpDirs(const wchar_t* path);
// True when the file is gone, also when there was none. A folder is not a file: false.
bool DeleteFileIgnoreReadonly(const wchar_t* path);
// True when the folder and everything in it are gone (also when there was no such folder).
// A link given as the folder is removed itself, never what it points to.
bool DeleteDir(const wchar_t* path);
// Deletes the files directly in the folder; with recurse also empties and removes its
// sub-folders; with removeFolder then removes the folder. True unless removing the folder
// failed (a folder that cannot be read is left alone and gives true). A link given as the
// folder is not followed: only with removeFolder is it removed, as a link.
bool CleanDir(const wchar_t* path, bool recurse, bool removeFolder);
// True when at least one file or folder matches; wildcards (wildcard.h) are allowed in the
// last part of the path.
bool FileExists(const wchar_t* pattern);

}  // namespace file
