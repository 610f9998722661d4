#include "upgrade/upgrade/replace_journal.h"

#include <cerrno>

#include "base/include/file/download.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/dir_files.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/file_replace.h"
#include "base/include/platform/file_sync.h"
#include "common/common/logger/logger.h"
#include "upgrade/upgrade/text_util.h"
#include "upgrade/upgrade/updater_context.h"

namespace upgrade {
namespace {

constexpr char kHeader[] = "corvane replace journal 1";
constexpr char kEnd[] = "end";

const char* PhaseWord(ReplaceJournal::Phase phase) {
  switch (phase) {
    case ReplaceJournal::Phase::kDownload:
      return "download";
    case ReplaceJournal::Phase::kReplace:
      return "replace";
    case ReplaceJournal::Phase::kDone:
      return "done";
  }
  return "";
}

void AppendEscaped(const std::wstring& field, std::string* out) {
  for (char c : platform::WideToUtf8(field)) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        out->push_back(c);
    }
  }
}

// Splits a line at tabs and undoes the escapes; false for an escape that is not one of ours.
bool SplitFields(std::string_view line, std::vector<std::wstring>* fields) {
  fields->clear();
  std::string current;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields->push_back(platform::Utf8ToWide(current));
      current.clear();
    } else if (c == '\\') {
      if (++i == line.size()) return false;
      switch (line[i]) {
        case '\\':
          current.push_back('\\');
          break;
        case 't':
          current.push_back('\t');
          break;
        case 'n':
          current.push_back('\n');
          break;
        case 'r':
          current.push_back('\r');
          break;
        default:
          return false;
      }
    } else {
      current.push_back(c);
    }
  }
  fields->push_back(platform::Utf8ToWide(current));
  return true;
}

bool ParseEntry(const std::vector<std::wstring>& f, JournalEntry* entry) {
  if (f.size() == 2 && f[0] == L"T") {
    entry->kind = JournalEntry::Kind::kTemporary;
    entry->temp = f[1];
    return IsSafeDest(entry->temp);
  }
  if (f.size() == 5 && f[0] == L"R" && (f[1] == L"0" || f[1] == L"1")) {
    entry->kind = JournalEntry::Kind::kReplace;
    entry->existed = f[1] == L"1";
    entry->target = f[2];
    entry->temp = f[3];
    entry->backup = f[4];
    return IsSafeDest(entry->target) && IsSafeDest(entry->temp) && IsSafeDest(entry->backup);
  }
  return false;
}

std::wstring Absolute(const std::wstring& relative) { return Context().installDir + relative; }

std::wstring JournalPath() { return Absolute(kReplaceJournalName); }

enum class ReadResult { kNone, kRead, kUnreadable };

ReadResult ReadJournal(ReplaceJournal* journal) {
  const std::wstring path = JournalPath();
  if (!platform::PathExists(path)) return ReadResult::kNone;
  std::string text;
  if (!platform::ReadWholeFile(path, &text, kMaxJournalBytes)) {
    LOG_ERROR_CODE(platform::LastError(), L"read journal [%ls] failed.", path.c_str());
    return ReadResult::kUnreadable;
  }
  if (!ParseJournal(text, journal)) {
    LOG_ERROR(L"journal [%ls] is not a replacement journal of this updater", path.c_str());
    return ReadResult::kUnreadable;
  }
  return ReadResult::kRead;
}

// What a killed run leaves besides its journal's files: downloads of the lists into the
// download folder cut short, a journal or a version record half written.
void RemoveStaleWorkFiles() {
  const std::wstring& dir = Context().installDir;
  const std::wstring updateDir = Absolute(L"update");
  const std::pair<std::wstring, const wchar_t*> patterns[] = {
      {updateDir, L"*.part"},
      {updateDir, L"replace.journal.tmp*"},
      {WithoutTrailingSlash(dir), L"version.ini.tmp*"},
  };
  for (const auto& [folder, pattern] : patterns) {
    std::vector<std::wstring> names;
    platform::ListMatchingFiles(folder, pattern, &names);
    for (const std::wstring& name : names) platform::RemoveFile(folder + L"/" + name);
  }
}

}  // namespace

std::string FormatJournal(const ReplaceJournal& journal) {
  std::string out = std::string(kHeader) + "\n" + "phase " + PhaseWord(journal.phase) + "\n";
  for (const JournalEntry& e : journal.entries) {
    if (e.kind == JournalEntry::Kind::kTemporary) {
      out += "T\t";
      AppendEscaped(e.temp, &out);
    } else {
      out += e.existed ? "R\t1\t" : "R\t0\t";
      AppendEscaped(e.target, &out);
      out += "\t";
      AppendEscaped(e.temp, &out);
      out += "\t";
      AppendEscaped(e.backup, &out);
    }
    out += "\n";
  }
  return out + kEnd + "\n";
}

bool ParseJournal(std::string_view text, ReplaceJournal* journal) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;  // every line ends, the last one too
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 3 || lines.front() != kHeader || lines.back() != kEnd) return false;
  ReplaceJournal parsed;
  const std::string_view phase = lines[1];
  if (phase == "phase download") {
    parsed.phase = ReplaceJournal::Phase::kDownload;
  } else if (phase == "phase replace") {
    parsed.phase = ReplaceJournal::Phase::kReplace;
  } else if (phase == "phase done") {
    parsed.phase = ReplaceJournal::Phase::kDone;
  } else {
    return false;
  }
  std::vector<std::wstring> fields;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    JournalEntry entry;
    if (!SplitFields(lines[i], &fields) || !ParseEntry(fields, &entry)) return false;
    parsed.entries.push_back(std::move(entry));
  }
  *journal = std::move(parsed);
  return true;
}

bool WriteJournal(const ReplaceJournal& journal) {
  const std::wstring path = JournalPath();
  platform::MakeDirs(platform::FolderOf(path));
  if (!platform::WriteFileDurably(path, FormatJournal(journal))) {
    LOG_ERROR_CODE(platform::LastError(), L"write journal [%ls] failed.", path.c_str());
    return false;
  }
  return true;
}

bool RemoveJournal() {
  const std::wstring path = JournalPath();
  if (!platform::RemoveFile(path) && platform::LastError() != ENOENT) {
    LOG_ERROR_CODE(platform::LastError(), L"remove journal [%ls] failed.", path.c_str());
    return false;
  }
  platform::SyncFolder(platform::FolderOf(path));
  return true;
}

bool UndoEntry(const JournalEntry& entry) {
  if (entry.kind != JournalEntry::Kind::kReplace || !entry.existed) return true;
  const std::wstring target = Absolute(entry.target);
  const std::wstring temp = Absolute(entry.temp);
  const std::wstring backup = Absolute(entry.backup);
  if (!platform::PathExists(backup)) return true;  // the target was not touched
  if (platform::PathExists(target) &&
      (platform::IsSameFile(target, backup) || platform::PathExists(temp))) {
    // The backup name was made, the new file not moved in: the target is the old file.
    platform::RemoveFile(backup);
    return true;
  }
  // The target holds the new file (or, without hard links, is missing for a moment).
  if (!platform::RenameFile(backup, target)) {
    LOG_ERROR_CODE(platform::LastError(), L"rollback:mov [%ls] to [%ls] failed.", backup.c_str(),
                   target.c_str());
    return false;
  }
  LOG_INFO(L"rollback [%ls] by [%ls] success", target.c_str(), backup.c_str());
  return true;
}

void RemoveTemporary(const JournalEntry& entry) {
  const std::wstring temp = Absolute(entry.temp);
  platform::RemoveFile(temp);
  file::RemoveDownloadLeftovers(temp);
}

bool RecoverInterruptedUpdate() {
  RemoveStaleWorkFiles();
  ReplaceJournal journal;
  switch (ReadJournal(&journal)) {
    case ReadResult::kNone:
      return true;
    case ReadResult::kUnreadable:
      LOG_ERROR(L"an interrupted update cannot be rolled back. the journal [%ls] stays",
                JournalPath().c_str());
      return false;
    case ReadResult::kRead:
      break;
  }
  LOG_INFO(L"an interrupted update was found (phase %s, %zu files). cleaning up",
           PhaseWord(journal.phase), journal.entries.size());
  bool undone = true;
  if (journal.phase == ReplaceJournal::Phase::kReplace) {
    for (const JournalEntry& entry : journal.entries) undone = UndoEntry(entry) && undone;
  }
  if (!undone) {
    LOG_ERROR(L"an interrupted update cannot be rolled back. the journal [%ls] stays",
              JournalPath().c_str());
    return false;
  }
  for (const JournalEntry& entry : journal.entries) RemoveTemporary(entry);
  if (!RemoveJournal()) return false;
  LOG_INFO(L"the interrupted update is rolled back");
  return true;
}

std::set<std::wstring> BackupsNamedByJournal() {
  std::set<std::wstring> backups;
  ReplaceJournal journal;
  if (ReadJournal(&journal) != ReadResult::kRead) return backups;
  if (journal.phase != ReplaceJournal::Phase::kReplace) return backups;
  for (const JournalEntry& entry : journal.entries) {
    if (entry.kind == JournalEntry::Kind::kReplace) backups.insert(Absolute(entry.backup));
  }
  return backups;
}

}  // namespace upgrade
