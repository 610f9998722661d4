// The file list of a version (the version data), its filter against the installed files, the
// download of the files to temporary names and their replacement with backups and rollback.
#pragma once

#include <string>
#include <vector>

#include "upgrade/upgrade/actions.h"
#include "upgrade/upgrade/text_util.h"

namespace upgrade {

struct UpdateConfig;
class UIController;

enum class FileAction { kUpdate = 0, kDelete = 1 };

// The largest version data file (file list) taken, downloaded or read.
constexpr size_t kMaxVersionDataXmlBytes = 8u << 20;

struct FileEntry {
  std::wstring src;
  std::wstring dest;  // relative to the installation folder, '/' separated
  std::wstring version;
  std::wstring md5;
  FileAction action = FileAction::kUpdate;
  // Optional attribute "executable": a file new to the installation is made a program (0755)
  // even when it is not an ELF file (a script).
  bool executable = false;
};

struct DownloadedFile {
  std::wstring tempPath;
  std::wstring targetPath;
  FileAction action = FileAction::kUpdate;
};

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

// Downloads every entry to "<install dir><dest>.<t>" with its checksum, after naming every
// temporary file in the replacement journal. Each one is given what the file it replaces has
// (owner, group, mode, ACL); one that is new to the installation gets 0644, or 0755 when it is
// an ELF program or marked executable. A stop request of the run cancels the downloads. On
// failure the files downloaded so far are deleted and the list emptied.
bool DownloadFiles(const std::vector<FileEntry>& entries, std::vector<DownloadedFile>* downloaded,
                   UIController* ui);

// Swaps the update entries into place through the replacement journal (replace_journal.h),
// keeping "<target>.<t>.older" backups until all are in; on a failure every entry up to the
// failing one gets its previous content back. No target is ever missing on the way.
bool ReplaceFiles(const std::vector<DownloadedFile>& downloaded, ReplacedFiles* replaced);

// Deletes every temporary file (errors ignored), empties the list and ends the run's journal;
// a journal whose rollback could not be finished stays, with its files, for the next run.
void DeleteDownloadedFiles(std::vector<DownloadedFile>* downloaded);

}  // namespace upgrade
