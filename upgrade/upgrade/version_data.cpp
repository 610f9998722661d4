/*
 * Turns the server's version list into replaced files. GetVersionData fetches and parses the list
 * and drops entries that are already current; DownloadFiles then stores the rest as temporaries
 * beside their targets, and ReplaceFiles renames them into place. A journal is written before the
 * downloads and again before the first target changes, so that a later run can clean up or roll
 * back after a kill. DeleteDownloadedFiles removes the temporaries and ends the journal, unless an
 * unfinished rollback still needs them.
 */
#include "base/include/platform/log_escape.h"
#include "upgrade/upgrade/version_data.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "base/include/encode/hex.h"
#include "base/include/encode/md5.h"
#include "base/include/file/download.h"
#include "base/include/file/file_manager.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_attributes.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/file_replace.h"
#include "base/include/platform/file_sync.h"
#include "base/include/platform/file_move.h"
#include "base/include/platform/version_note.h"
#include "base/include/xml/xmlutils.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/replace_journal.h"
#include "upgrade/upgrade/ui_controller.h"
#include "upgrade/upgrade/update_config.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

bool ReadFileAttr(const XmlNode& element, const wchar_t* name, const wchar_t* line,
                  std::wstring* value) {
  if (GetAttribute(element, name, value)) return true;
  LOG_ERROR(L"%ls", line);
  return false;
}

// kSkip: the element is logged and left out; kRefuse: the whole list is refused.
enum class EntryResult { kOk, kSkip, kRefuse };

// Unless the result is kOk, the entry may be only partly filled and must be dropped by the caller.
EntryResult ReadFileEntry(const XmlNode& element, FileEntry* entry) {
  std::wstring action;
  // The chain stops at the first missing attribute, so one log line is written for an element even
  // when several are absent.
  if (!ReadFileAttr(element, L"src", L"get file url", &entry->src) ||
      !ReadFileAttr(element, L"dest", L"get file dest", &entry->dest) ||
      !ReadFileAttr(element, L"version", L"get file version", &entry->version) ||
      !ReadFileAttr(element, L"md5", L"get file md5", &entry->md5) ||
      !ReadFileAttr(element, L"action", L"get file action", &action)) {
    return EntryResult::kSkip;
  }
  if (action == L"update") {
    entry->action = FileAction::kUpdate;
  } else if (action == L"delete") {
    entry->action = FileAction::kDelete;
  } else {
    LOG_ERROR(L"invalid file aciton : %ls", platform::EscapeForLog(action).c_str());
    return EntryResult::kSkip;
  }
  // One path that leaves the folder refuses the whole list instead of this element alone, so
  // GetVersionData fails before any listed file is downloaded.
  if (!IsSafeDest(entry->dest)) {
    LOG_ERROR(L"file dest [%ls] leaves the installation folder. version data refused",
              platform::EscapeForLog(entry->dest).c_str());
    return EntryResult::kRefuse;
  }
  entry->dest = WithSlashes(entry->dest);
  entry->executable = ReadFlag(element, L"executable");
  return EntryResult::kOk;
}

bool ParseVersionDataDocument(const XmlDocument& document, std::vector<FileEntry>* entries) {
  XmlSelection selection;
  if (!SelectNodes(document, L"root/files/file", &selection)) return false;
  int count = 0;
  // A selection whose length cannot be read counts as empty, and the parse still succeeds with no
  // entries.
  if (!selection.GetLength(&count)) count = 0;
  std::vector<FileEntry> accepted;
  for (int i = 0; i < count; ++i) {
    XmlNode element;
    if (!selection.GetItem(i, &element) || !element) {
      LOG_ERROR(L"walk to update [%d] failed", i);
      continue;
    }
    FileEntry entry;
    switch (ReadFileEntry(element, &entry)) {
      case EntryResult::kOk:
        accepted.push_back(std::move(entry));
        break;
      case EntryResult::kSkip:
        break;
      case EntryResult::kRefuse:
        return false;
    }
  }
  // Entries are gathered apart and appended only here, so a refused list leaves the caller's
  // vector as it was.
  entries->insert(entries->end(), accepted.begin(), accepted.end());
  return true;
}

bool FileMd5Text(const std::wstring& path, std::wstring* text) {
  uint8_t digest[encode::kMd5DigestBytes];
  if (encode::Md5OfFile(path, digest) != encode::FileMd5Result::kOk) return false;
  *text = encode::BytesToHex(digest, sizeof digest);
  return true;
}

// The version decides when the list gives one and the local file has a readable one; the MD5 is
// then not looked at. It is compared only when either version is lacking. Both are compared as
// text, so the spelling in the list must match exactly. A missing local file fails both ways and
// counts as not current.
bool IsCurrent(const FileEntry& entry) {
  const std::wstring local = Context().installDir + entry.dest;
  std::wstring installed;
  if (!entry.version.empty() && GetFileVersion(local, &installed)) {
    return installed == entry.version;
  }
  if (!entry.md5.empty() && FileMd5Text(local, &installed)) return installed == entry.md5;
  return false;
}

// For example, "/app/a.so" at time 1700000000 gives "/app/a.so.1700000000.older", a name that
// CleanOlderFiles recognises if the backup is left behind.
std::wstring BackupName(const std::wstring& target, unsigned long long t) {
  return target + L"." + std::to_wstring(t) + L".older";
}

// A path of the installation relative to its folder (the journal's form).
std::wstring Relative(const std::wstring& path) {
  const std::wstring& dir = Context().installDir;
  return path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : path;
}

JournalEntry TemporaryEntry(const DownloadedFile& file) {
  JournalEntry entry;
  entry.kind = JournalEntry::Kind::kTemporary;
  entry.temp = Relative(file.tempPath);
  return entry;
}

// The journal of files that are only to be deleted now: every temporary still there.
ReplaceJournal TemporariesJournal(const std::vector<DownloadedFile>& files,
                                  ReplaceJournal::Phase phase) {
  ReplaceJournal journal;
  journal.phase = phase;
  for (const DownloadedFile& file : files) journal.entries.push_back(TemporaryEntry(file));
  return journal;
}

// The downloaded file takes what the file it replaces has; a file new to the installation gets
// the mode of a data file or, for a program, of a program.
bool GiveAttributes(const DownloadedFile& file, bool executable) {
  bool ok = false;
  if (platform::PathExists(file.targetPath)) {
    bool ownerKept = true;
    ok = platform::CopyFileAttributes(file.targetPath, file.tempPath, &ownerKept);
    if (ok && !ownerKept) {
      LOG_INFO(L"[%ls] cannot keep the owner of [%ls]: this account may not give files away",
               file.tempPath.c_str(), file.targetPath.c_str());
    }
  } else {
    const bool program = executable || platform::IsElfProgram(file.tempPath);
    ok = platform::SetFileMode(file.tempPath, program ? 0755 : 0644);
  }
  // Content and mode reach the disk before the rename, so a power loss cannot leave the target's
  // name on a file that was not fully written.
  if (ok) ok = platform::SyncFile(file.tempPath);
  if (!ok) {
    LOG_ERROR_CODE(platform::LastError(), L"set the attributes of [%ls] failed.",
                   file.tempPath.c_str());
  }
  return ok;
}

// Makes the backup name of an existing target: a second name of the old file, so the target
// is never missing; where the file system has no hard links, the old file moves to it.
bool MakeBackup(const std::wstring& target, const std::wstring& backup) {
  if (platform::LinkFile(target, backup)) return true;
  const uint32_t error = platform::LastError();
  if (error == ENOENT) return true;  // gone since the plan was made: a new file now
  // Only errors that mean a hard link cannot be made here lead on to the move. Any other, such as
  // EEXIST for a backup name already taken, fails the step and starts the rollback.
  if (error != EPERM && error != ENOTSUP && error != EMLINK) return false;
  if (platform::MoveFileNoReplace(target, backup)) return true;
  // The old file may also vanish between the two attempts, and then there is nothing left to back
  // up.
  return platform::LastError() == ENOENT;
}

}  // namespace

bool ParseVersionData(const std::wstring& path, std::vector<FileEntry>* entries) {
  XmlDocument document;
  if (!LoadXmlFile(&document, path, kMaxVersionDataXmlBytes)) return false;
  return ParseVersionDataDocument(document, entries);
}

bool ParseVersionDataText(const std::wstring& xml, std::vector<FileEntry>* entries) {
  XmlDocument document;
  if (!LoadXmlString(&document, xml)) return false;
  return ParseVersionDataDocument(document, entries);
}

// Only update entries can be dropped; delete entries stay whatever the local file looks like.
void FilterVersionData(std::vector<FileEntry>* entries) {
  for (auto it = entries->begin(); it != entries->end();) {
    if (it->action == FileAction::kUpdate && IsCurrent(*it)) {
      it = entries->erase(it);
    } else {
      ++it;
    }
  }
}

bool GetFileVersion(const std::wstring& path, std::wstring* version) {
  std::map<std::string, std::string> fields;
  if (!platform::ReadVersionFields(path, &fields)) {
    LOG_DEBUG_CODE(platform::LastError(), L"GetFileVersionInfoSize failed.");
    return false;
  }
  auto it = fields.find("FileVersion");
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (it == fields.end() ||
      std::sscanf(it->second.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 ||
      a > 0xFFFF || b > 0xFFFF || c > 0xFFFF || d > 0xFFFF) {
    LOG_DEBUG_CODE(ENOMSG, L"VerQueryValue failed.");
    return false;
  }
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%d.%d.%d.%d", static_cast<int>(a), static_cast<int>(b),
                static_cast<int>(c), static_cast<int>(d));
  *version = buf;
  return true;
}

bool GetVersionData(const UpdateConfig& config, const std::wstring& url,
                    std::vector<FileEntry>* entries) {
  const std::wstring path = config.updateDir + config.productName + L"_versiondata.xml";
  file::DownloadOptions options;
  // The same limit applies to the download and, in ParseVersionData, to loading the saved file.
  options.maxBytes = kMaxVersionDataXmlBytes;
  if (!file::DownloadToFile(url, path, options)) {
    LOG_ERROR(L"httpdownload [%ls] to [%ls] failed", url.c_str(), path.c_str());
    return false;
  }
  if (!ParseVersionData(path, entries)) {
    LOG_ERROR(L"parse version data [%ls] failed", path.c_str());
    return false;
  }
  FilterVersionData(entries);
  return true;
}

// Either all entries are downloaded or, after the first failure, the temporaries are handed to
// DeleteDownloadedFiles and the list comes back empty.
bool DownloadFiles(const std::vector<FileEntry>& entries, std::vector<DownloadedFile>* downloaded,
                   UIController* ui) {
  const unsigned long long t = static_cast<unsigned long long>(Context().clock->WallSeconds());
  // The downloads share 70 units of progress: four entries add 17.5 each. The test for an empty
  // list avoids a division by zero.
  const double step = entries.empty() ? 0.0 : 70.0 / static_cast<double>(entries.size());
  std::vector<DownloadedFile> planned;
  for (const FileEntry& entry : entries) {
    const std::wstring target = Context().installDir + entry.dest;
    planned.push_back({target + L"." + std::to_wstring(t), target, entry.action});
  }
  // Every temporary is named before its first byte, so a killed run's are found again.
  if (!WriteJournal(TemporariesJournal(planned, ReplaceJournal::Phase::kDownload))) return false;
  RunControl* control = Context().control;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& entry = entries[i];
    const DownloadedFile& file = planned[i];
    file::DownloadOptions options;
    options.md5 = entry.md5;
    if (ui != nullptr) {
      // The entry is captured by reference, which holds because these options live only for this
      // turn of the loop.
      options.onProgress = [ui, &entry](uint64_t done, int64_t total) {
        ui->FileProgress(entry.dest, done, total);
      };
    }
    // A download that ends because of a stop request takes the same failure path as a network
    // error.
    if (control != nullptr) options.keepGoing = [control] { return !control->stopped(); };
    const bool ok = file::DownloadToFile(entry.src, file.tempPath, options) &&
                    (entry.action != FileAction::kUpdate || GiveAttributes(file, entry.executable));
    if (!ok) {
      LOG_ERROR(L"httpdownload [%ls] to [%ls] failed", platform::EscapeForLog(entry.src).c_str(),
                file.tempPath.c_str());
      LOG_ERROR(L"download [%ls] to [%ls] failed", platform::EscapeForLog(entry.src).c_str(),
                file.tempPath.c_str());
      downloaded->push_back(file);  // its file (when one was made) goes with the others
      DeleteDownloadedFiles(downloaded);
      return false;
    }
    downloaded->push_back(file);
    LOG_INFO(L"download [%ls] to [%ls] success", platform::EscapeForLog(entry.src).c_str(),
             file.tempPath.c_str());
    if (ui != nullptr) ui->StepProgress(step);
  }
  return true;
}

// When a step fails, the entries up to and including that one are undone and replaced is emptied.
// Once all renames are done the result is true, even if a backup cannot be deleted.
bool ReplaceFiles(const std::vector<DownloadedFile>& downloaded, ReplacedFiles* replaced) {
  // Read once, because the backup names are built again in the later loops and must equal those in
  // the plan.
  const unsigned long long t = static_cast<unsigned long long>(Context().clock->WallSeconds());
  const int n = static_cast<int>(downloaded.size());
  // The plan, on disk before the first target changes.
  ReplaceJournal plan;
  plan.phase = ReplaceJournal::Phase::kReplace;
  for (const DownloadedFile& file : downloaded) {
    if (file.action != FileAction::kUpdate) {
      // Every downloaded file gets an entry, also one that is not replaced, so plan.entries[i]
      // belongs to downloaded[i] in the loops below.
      plan.entries.push_back(TemporaryEntry(file));
      continue;
    }
    JournalEntry entry;
    entry.kind = JournalEntry::Kind::kReplace;
    // Recorded before anything changes; it decides below whether a backup is made, as a new target
    // has none.
    entry.existed = platform::PathExists(file.targetPath);
    entry.target = Relative(file.targetPath);
    entry.temp = Relative(file.tempPath);
    entry.backup = Relative(BackupName(file.targetPath, t));
    plan.entries.push_back(entry);
  }
  if (!WriteJournal(plan)) return false;

  int failed = -1;
  for (int i = 0; i < n && failed < 0; ++i) {
    const DownloadedFile& file = downloaded[i];
    if (file.action != FileAction::kUpdate) continue;
    const std::wstring backup = BackupName(file.targetPath, t);
    if (plan.entries[i].existed && !MakeBackup(file.targetPath, backup)) {
      LOG_ERROR(L"mov [%ls] to [%ls] failed. E%u", file.targetPath.c_str(), backup.c_str(),
                platform::LastError());
      failed = i;
      break;
    }
    // One step from the old content to the new: the rename replaces the target.
    if (!platform::RenameFile(file.tempPath, file.targetPath)) {
      LOG_ERROR_CODE(platform::LastError(), L"mov [%ls] to [%ls] failed.", file.tempPath.c_str(),
                     file.targetPath.c_str());
      failed = i;
      break;
    }
    replaced->insert(file.targetPath);
    LOG_INFO(L"replace [%ls] by [%ls] success", file.targetPath.c_str(), file.tempPath.c_str());
  }

  if (failed >= 0) {
    LOG_ERROR(L"index:%d  updateLength:%d  rollback", failed, n);
    bool undone = true;
    // The failed entry is included because its backup may exist although its rename did not
    // happen. With failed = 2, entries 0, 1 and 2 are undone. UndoEntry stands left of && so that
    // it still runs after an earlier one has failed.
    for (int j = 0; j <= failed; ++j) undone = UndoEntry(plan.entries[j]) && undone;
    // When a target could not be put back, the plan stays for the next run to finish.
    if (undone) WriteJournal(TemporariesJournal(downloaded, ReplaceJournal::Phase::kDone));
    replaced->clear();
    return false;
  }

  // A rename is sure to survive a power loss only once its folder is synced, so this comes before
  // the rollback plan is given up. The set syncs each folder once.
  std::set<std::wstring> folders;
  for (const DownloadedFile& file : downloaded) folders.insert(platform::FolderOf(file.targetPath));
  for (const std::wstring& folder : folders) platform::SyncFolder(folder);
  // All in place: from here on nothing is rolled back, the backups are not needed.
  std::vector<DownloadedFile> left;
  for (const DownloadedFile& file : downloaded) {
    if (file.action != FileAction::kUpdate) left.push_back(file);
  }
  // Files that were not replaced still have temporaries to delete, so their names stay in a kDone
  // journal; with none left the journal is removed.
  if (!(left.empty() ? RemoveJournal()
                     : WriteJournal(TemporariesJournal(left, ReplaceJournal::Phase::kDone)))) {
    LOG_ERROR(L"the replacement is done but its journal could not be ended");
  }
  for (const DownloadedFile& file : downloaded) {
    if (file.action != FileAction::kUpdate) continue;
    const std::wstring backup = BackupName(file.targetPath, t);
    if (!platform::PathExists(backup)) continue;  // a new file has no backup
    // A backup that cannot be deleted is only logged, since the new file is already in place;
    // CleanOlderFiles tries again at the next start.
    if (!file::DeleteFileIgnoreReadonly(backup.c_str())) {
      LOG_INFO_CODE(platform::LastError(), L"delete file [%ls] failed.", backup.c_str());
    }
  }
  return true;
}

void DeleteDownloadedFiles(std::vector<DownloadedFile>* downloaded) {
  // A rollback that could not be finished keeps its journal and the files it names.
  const std::set<std::wstring> pending = BackupsNamedByJournal();
  if (!pending.empty()) {
    LOG_ERROR(L"a rollback is not finished: its files stay for the next run");
    downloaded->clear();
    return;
  }
  for (const DownloadedFile& file : *downloaded) {
    if (platform::PathExists(file.tempPath)) {
      file::DeleteFileIgnoreReadonly(file.tempPath.c_str());
    }
    // Called even when the temporary itself is missing, as a failed download may have left only
    // its side files.
    file::RemoveDownloadLeftovers(file.tempPath);
  }
  downloaded->clear();
  // The journal goes last, so a kill during the deletions still leaves the names for the next run.
  RemoveJournal();
}

}  // namespace upgrade
