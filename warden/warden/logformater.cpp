// Message texts of event log records from their sources' message files.
#include "warden/warden/logformater.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/paths.h"
#include "common/common/logger/logger.h"

namespace warden {
namespace {

constexpr size_t kMaxMessageFileBytes = 16 << 20;
// Counted in characters: where wchar_t has 4 bytes this is 16383, and Format cuts messages to
// 16382.
constexpr size_t kMaxMessageChars = 0xFFFF / sizeof(wchar_t);

std::wstring Trim(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos) return std::wstring();
  size_t e = s.find_last_not_of(L" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Works in one pass from left to right. Inserted arguments are not scanned again, so a "%1" inside
// an argument stays as it is; a lone % at the end is copied.
std::wstring LogFormater::Expand(const std::wstring& text, const std::vector<std::wstring>& args) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'%' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    if (text[i + 1] == L'%') {
      out.push_back(L'%');
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t n = 0;
    // Takes at most two digits: "%123" inserts argument 12 and then copies the 3.
    while (j < text.size() && j < i + 3 && text[j] >= L'0' && text[j] <= L'9') {
      n = n * 10 + (text[j] - L'0');
      ++j;
    }
    // Only the % is copied here and the loop copies what follows, so "%0" comes out unchanged.
    // Letting 0 through would index args[n - 1] out of range.
    if (j == i + 1 || n == 0) {
      out.push_back(text[i]);
      continue;
    }
    if (n <= args.size()) out += args[n - 1];
    // The loop's ++i then lands on the first character after the digits.
    i = j - 1;
  }
  return out;
}

// Parses a file on first use and keeps it in modules_. Entries are never removed, so the returned
// pointer stays valid as long as this object, but later edits of the file are not seen. A failed
// read is not kept, so the next call tries again.
const LogFormater::MessageFile* LogFormater::LoadFile(const std::wstring& path) {
  std::wstring key = platform::ToLower(path);
  auto found = modules_.find(key);
  if (found != modules_.end()) return found->second.get();
  std::string bytes;
  if (!platform::ReadWholeFile(path, &bytes, kMaxMessageFileBytes)) {
    uint32_t code = platform::LastError();
    LOG_ERROR(L"load [%ls] failed.E%u. notfound:%d", path.c_str(), code, code == ENOENT ? 1 : 0);
    return nullptr;
  }
  auto file = std::make_unique<MessageFile>();
  size_t start = 0;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string::npos) lf = bytes.size();
    std::string_view line(bytes.data() + start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.find(' ');
    std::string id(line.substr(0, blank));
    char* end = nullptr;
    // Base 0 also takes hex and octal: "0x10" is 16 and "010" is 8. A line with anything else in
    // its id is skipped; a repeated id keeps the later text.
    unsigned long value = std::strtoul(id.c_str(), &end, 0);
    if (id.empty() || *end != '\0') continue;
    (*file)[static_cast<uint32_t>(value)] = blank == std::string_view::npos
                                                ? std::wstring()
                                                : platform::Utf8ToWide(line.substr(blank + 1));
  }
  const MessageFile* result = file.get();
  modules_.emplace(key, std::move(file));
  return result;
}

bool LogFormater::Format(const std::wstring& logName, const std::wstring& source, uint32_t eventId,
                         const std::vector<std::wstring>& args, std::wstring* message) {
  // Covers the file reads too, so other callers wait while a message file loads.
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(logName, source);
  auto files = messageFiles_.find(key);
  // A path list is kept once found, so later changes of the setting go unseen. A missing one is
  // not stored and is looked up again each time.
  if (files == messageFiles_.end()) {
    std::wstring setting = L"eventmessagefile." + logName + L"." + source;
    std::wstring value = platform::PlatformSetting(setting, L"");
    if (value.empty()) {
      LOG_DEBUG(L"Cannot find message file key for \"%ls\"",
                platform::EscapeForLog(setting).c_str());
      return false;
    }
    std::vector<std::wstring> paths;
    size_t start = 0;
    // For "a;b" the parts start at 0 and 2; then start becomes 4, past the size of 3, and the loop
    // ends.
    while (start <= value.size()) {
      size_t semi = value.find(L';', start);
      if (semi == std::wstring::npos) semi = value.size();
      std::wstring part = Trim(value.substr(start, semi - start));
      if (!part.empty()) {
        // Relative paths lie in the installation.
        paths.push_back(part[0] == L'/' ? part : platform::BinDir() + part);
      }
      start = semi + 1;
    }
    if (paths.empty()) {
      LOG_ERROR(L"lookupmsgfile for [%ls][%ls] failed", platform::EscapeForLog(logName).c_str(),
                platform::EscapeForLog(source).c_str());
      return false;
    }
    files = messageFiles_.emplace(key, std::move(paths)).first;
  }
  bool loaded = false;
  // Files are tried in the order listed and the first one holding the id wins. An unreadable file
  // is passed over, and *message is written only on success.
  for (const auto& path : files->second) {
    const MessageFile* file = LoadFile(path);
    if (file == nullptr) continue;
    loaded = true;
    auto text = file->find(eventId);
    if (text == file->end()) continue;
    *message = Expand(text->second, args);
    if (message->size() > kMaxMessageChars - 1) message->resize(kMaxMessageChars - 1);
    return true;
  }
  // A message missing from a file that was read is no error worth a line.
  if (!loaded) LOG_ERROR(L"cannot format eventid:%u.E%u", eventId, static_cast<uint32_t>(ENOENT));
  return false;
}

}  // namespace warden
