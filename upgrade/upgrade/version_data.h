// The file list of a version (the version data), its filter against the installed files, the
// download of the files to temporary names and their replacement with backups and rollback.
#pragma once

#include <string>
#include <vector>

#include "upgrade/upgrade/actions.h"

namespace upgrade {

struct UpdateConfig;
class UIController;

enum class FileAction { kUpdate = 0, kDelete = 1 };

struct FileEntry {
  std::wstring src;
  std::wstring dest;  // relative to the installation folder, '/' separated
  std::wstring version;
  std::wstring md5;
  FileAction action = FileAction::kUpdate;
};

struct DownloadedFile {
  std::wstring tempPath;
  std::wstring targetPath;
  FileAction action = FileAction::kUpdate;
};

// A dest the updater may write: relative, inside the installation folder (no ".." part), and
// naming a file (not empty, not ending in a separator). Backslashes count as separators.
bool IsSafeDest(const std::wstring& dest);

// The entries of a version data file. False when it cannot be loaded or selected, or when an
// entry's dest leaves the installation folder (then the whole list is refused).
bool ParseVersionData(const std::wstring& path, std::vector<FileEntry>* entries);
bool ParseVersionDataText(const std::wstring& xml, std::vector<FileEntry>* entries);

// Drops the update entries whose installed file is current (by version, else by MD5).
void FilterVersionData(std::vector<FileEntry>* entries);

// "%d.%d.%d.%d" of the file's version note.
bool GetFileVersion(const std::wstring& path, std::wstring* version);

// Downloads the list from url into the download folder, parses and filters it.
bool GetVersionData(const UpdateConfig& config, const std::wstring& url,
                    std::vector<FileEntry>* entries);

// Downloads every entry to "<install dir><dest>.<t>" with its checksum. On failure the files
// downloaded so far are deleted and the list emptied.
bool DownloadFiles(const std::vector<FileEntry>& entries, std::vector<DownloadedFile>* downloaded,
                   UIController* ui);

// Swaps the update entries into place, keeping "<target>.<t>.older" backups until all are in;
// on a failure every entry up to the failing one gets its previous content back.
bool ReplaceFiles(const std::vector<DownloadedFile>& downloaded, ReplacedFiles* replaced);

// Deletes every temporary file (errors ignored) and empties the list.
void DeleteDownloadedFiles(std::vector<DownloadedFile>* downloaded);

}  // namespace upgrade
