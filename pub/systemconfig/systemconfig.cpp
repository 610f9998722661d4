/*
 * Reads settings from ini files under a bin dir fixed at construction. String values are trimmed
 * and kept in the record, while integers are fetched from the file on each call.
 */
#include "pub/systemconfig/systemconfig.h"

#include "base/include/platform/profile.h"
#include "common/common/logger/logger.h"

namespace {

// Tabs and line ends stay. For two blanks, ab and a blank, first is 2 and last is 3, giving length
// 2.
std::wstring TrimSpaces(const std::wstring& s) {
  const size_t first = s.find_first_not_of(L' ');
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = s.find_last_not_of(L' ');
  return s.substr(first, last - first + 1);
}

}  // namespace

SystemConfig& SystemConfig::Get() {
  static SystemConfig config(GetBinFilePath());
  return config;
}

SystemConfig::SystemConfig(const std::wstring& binDir)
    : binDir_(binDir),
      configPath_(binDir + L"config/SystemConfig.ini"),
      userPath_(binDir + L"config/user.ini") {}

void SystemConfig::ReadServerSetting(const std::wstring& file, const wchar_t* key,
                                     std::wstring* field) {
  *field = TrimSpaces(platform::GetProfileString(file, L"server", key, L"", 1024));
  if (field->empty()) LOG_ERROR(L"get [%ls] failed", key);
}

const std::wstring& SystemConfig::version() {
  // A missing version stays empty, so the file is read again on the next call.
  if (version_.empty()) {
    version_ = TrimSpaces(
        platform::GetProfileString(binDir_ + L"version.ini", L"corvane", L"version", L"", 128));
  }
  return version_;
}

int SystemConfig::Int(const wchar_t* key, int defaultValue) const {
  return platform::GetProfileInt(configPath_, L"server", key, defaultValue);
}
