#include "upgrade/upgrade/version_data.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include "base/include/encode/hex.h"
#include "base/include/encode/md5.h"
#include "base/include/file/download.h"
#include "base/include/file/file_manager.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/file_move.h"
#include "base/include/platform/version_note.h"
#include "base/include/xml/xmlutils.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/ui_controller.h"
#include "upgrade/upgrade/update_config.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

std::wstring NormalizeDest(const std::wstring& dest) {
  std::wstring out = dest;
  for (wchar_t& c : out) {
    if (c == L'\\') c = L'/';
  }
  return out;
}

bool ReadFileAttr(const XmlNode& element, const wchar_t* name, const wchar_t* line,
                  std::wstring* value) {
  if (GetAttribute(element, name, value)) return true;
  LOG_ERROR(L"%ls", line);
  return false;
}

// kSkip: the element is logged and left out; kRefuse: the whole list is refused.
enum class EntryResult { kOk, kSkip, kRefuse };

EntryResult ReadFileEntry(const XmlNode& element, FileEntry* entry) {
  std::wstring action;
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
    LOG_ERROR(L"invalid file aciton : %ls", action.c_str());
    return EntryResult::kSkip;
  }
  if (!IsSafeDest(entry->dest)) {
    LOG_ERROR(L"file dest [%ls] leaves the installation folder. version data refused",
              entry->dest.c_str());
    return EntryResult::kRefuse;
  }
  entry->dest = NormalizeDest(entry->dest);
  return EntryResult::kOk;
}

bool ParseVersionDataDocument(const XmlDocument& document, std::vector<FileEntry>* entries) {
  XmlSelection selection;
  if (!SelectNodes(document, L"root/files/file", &selection)) return false;
  int count = 0;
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
  entries->insert(entries->end(), accepted.begin(), accepted.end());
  return true;
}

bool FileMd5Text(const std::wstring& path, std::wstring* text) {
  uint8_t digest[encode::kMd5DigestBytes];
  if (encode::Md5OfFile(path, digest) != encode::FileMd5Result::kOk) return false;
  *text = encode::BytesToHex(digest, sizeof digest);
  return true;
}

bool IsCurrent(const FileEntry& entry) {
  const std::wstring local = Context().installDir + entry.dest;
  std::wstring installed;
  if (!entry.version.empty() && GetFileVersion(local, &installed)) {
    return installed == entry.version;
  }
  if (!entry.md5.empty() && FileMd5Text(local, &installed)) return installed == entry.md5;
  return false;
}

std::wstring BackupName(const std::wstring& target, unsigned long long t) {
  return target + L"." + std::to_wstring(t) + L".older";
}

}  // namespace

bool IsSafeDest(const std::wstring& dest) {
  const std::wstring d = NormalizeDest(dest);
  if (d.empty() || d.front() == L'/' || d.back() == L'/') return false;
  size_t start = 0;
  for (;;) {
    const size_t at = d.find(L'/', start);
    const std::wstring part = d.substr(start, at == std::wstring::npos ? std::wstring::npos
                                                                       : at - start);
    if (part == L"..") return false;
    if (at == std::wstring::npos) break;
    start = at + 1;
  }
  return true;
}

bool ParseVersionData(const std::wstring& path, std::vector<FileEntry>* entries) {
  XmlDocument document;
  if (!LoadXmlFile(&document, path)) return false;
  return ParseVersionDataDocument(document, entries);
}

bool ParseVersionDataText(const std::wstring& xml, std::vector<FileEntry>* entries) {
  XmlDocument document;
  if (!LoadXmlString(&document, xml)) return false;
  return ParseVersionDataDocument(document, entries);
}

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
  if (!file::HttpDownloadFile(url.c_str(), path.c_str(), nullptr)) {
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

bool DownloadFiles(const std::vector<FileEntry>& entries, std::vector<DownloadedFile>* downloaded,
                   UIController* ui) {
  const unsigned long long t = static_cast<unsigned long long>(Context().clock->WallSeconds());
  const double step = entries.empty() ? 0.0 : 70.0 / static_cast<double>(entries.size());
  for (const FileEntry& entry : entries) {
    const std::wstring target = Context().installDir + entry.dest;
    const std::wstring temp = target + L"." + std::to_wstring(t);
    if (!file::HttpDownloadFile(entry.src.c_str(), temp.c_str(), entry.md5.c_str())) {
      LOG_ERROR(L"httpdownload [%ls] to [%ls] failed", entry.src.c_str(), temp.c_str());
      LOG_ERROR(L"download [%ls] to [%ls] failed", entry.src.c_str(), temp.c_str());
      // A download that failed its checksum leaves its file: it goes too.
      file::DeleteFileIgnoreReadonly(temp.c_str());
      DeleteDownloadedFiles(downloaded);
      return false;
    }
    downloaded->push_back({temp, target, entry.action});
    LOG_INFO(L"download [%ls] to [%ls] success", entry.src.c_str(), temp.c_str());
    if (ui != nullptr) ui->StepProgress(step);
  }
  return true;
}

bool ReplaceFiles(const std::vector<DownloadedFile>& downloaded, ReplacedFiles* replaced) {
  const unsigned long long t = static_cast<unsigned long long>(Context().clock->WallSeconds());
  const int n = static_cast<int>(downloaded.size());
  int failed = -1;
  for (int i = 0; i < n && failed < 0; ++i) {
    const DownloadedFile& file = downloaded[i];
    if (file.action != FileAction::kUpdate) continue;
    const std::wstring backup = BackupName(file.targetPath, t);
    if (!platform::MoveFileNoReplace(file.targetPath, backup) &&
        platform::LastError() != ENOENT) {
      LOG_ERROR(L"mov [%ls] to [%ls] failed. E%u", file.targetPath.c_str(), backup.c_str(),
                platform::LastError());
      failed = i;
      break;
    }
    if (!platform::MoveFileNoReplace(file.tempPath, file.targetPath)) {
      LOG_ERROR_CODE(platform::LastError(), L"mov [%ls] to [%ls] failed.", file.tempPath.c_str(),
                     file.targetPath.c_str());
      failed = i;
      break;
    }
    replaced->insert(file.targetPath);
    LOG_INFO(L"replace [%ls] by [%ls] success", file.targetPath.c_str(), file.tempPath.c_str());
  }
  if (failed < 0) {
    for (const DownloadedFile& file : downloaded) {
      if (file.action != FileAction::kUpdate) continue;
      const std::wstring backup = BackupName(file.targetPath, t);
      if (!platform::PathExists(backup)) continue;  // a new file has no backup
      if (!file::DeleteFileIgnoreReadonly(backup.c_str())) {
        LOG_INFO_CODE(platform::LastError(), L"delete file [%ls] failed.", backup.c_str());
      }
    }
    return true;
  }
  LOG_ERROR(L"index:%d  updateLength:%d  rollback", failed, n);
  for (int j = 0; j <= failed; ++j) {
    const DownloadedFile& file = downloaded[j];
    if (file.action != FileAction::kUpdate) continue;
    const std::wstring backup = BackupName(file.targetPath, t);
    if (!platform::PathExists(backup)) continue;
    if (!platform::MoveFileNoReplace(file.targetPath, file.tempPath)) {
      LOG_ERROR_CODE(platform::LastError(), L"rollback:mov [%ls] to [%ls] failed.",
                     file.targetPath.c_str(), file.tempPath.c_str());
    }
    if (!platform::MoveFileNoReplace(backup, file.targetPath)) {
      LOG_ERROR_CODE(platform::LastError(), L"rollback:mov [%ls] to [%ls] failed.",
                     backup.c_str(), file.targetPath.c_str());
    }
    LOG_INFO(L"rollback [%ls] by [%ls] success", file.targetPath.c_str(), backup.c_str());
  }
  return false;
}

void DeleteDownloadedFiles(std::vector<DownloadedFile>* downloaded) {
  for (const DownloadedFile& file : *downloaded) {
    file::DeleteFileIgnoreReadonly(file.tempPath.c_str());
  }
  downloaded->clear();
}

}  // namespace upgrade
