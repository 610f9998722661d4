/*
 * Turns a fetched Redis value into a file on disk. The value is held whole in memory, checked
 * against the MD5 and written in full under a temporary name before the destination is touched;
 * two renames then swap it in. CommDownloadFromRedis is the plain entry point, which adds the
 * stored settings and the system clock and turns the result into 1 or 0.
 */
#include "common/common/comm/redis_download.h"

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_replace.h"
#include "base/include/platform/log_escape.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/redis_reply.h"
#include "common/common/logger/logger.h"

namespace comm {
namespace {

// Writes the value to the temporary file; on failure nothing is left under that name.
bool WriteTemp(const std::wstring& name, const std::string& data, uint32_t length) {
  platform::FileWriter file;
  if (!file.Create(name)) {
    LOG_ERROR_CODE(platform::LastError(), L"open temp failed to write failed.[%ls]", name.c_str());
    return false;
  }
  // Only length bytes are written, which leaves out the CR LF that data still holds. Close is part
  // of the test, so an error that shows up only there also counts as a failed write.
  if (!file.WriteAll(data.data(), length) || !file.Close()) {
    // Read first, as Close and RemoveFile may overwrite the last error.
    const uint32_t error = platform::LastError();
    LOG_ERROR_CODE(error, L"write temp file failed.[%ls]", name.c_str());
    file.Close();
    platform::RemoveFile(name);
    return false;
  }
  return true;
}

}  // namespace

std::wstring RedisSwapName(const std::wstring& destination, int64_t seconds,
                           const wchar_t* suffix) {
  // For destination "a.dat", seconds 100 and suffix "new" this gives "a.dat.100.new", in the
  // destination's own directory.
  return destination + L"." + std::to_wstring(static_cast<unsigned long long>(seconds)) + L"." +
         suffix;
}

bool DownloadFromRedis(const RedisSettings& settings, const std::wstring& key,
                       const std::wstring& destination, const wchar_t* expectedMd5,
                       const platform::Clock& clock, uint32_t receiveTimeoutMs) {
  const std::string keyText = platform::WideToUtf8(key);
  std::string data;  // the value and the reply's CR LF
  uint32_t length = 0;
  {
    RedisClient client(settings.host, settings.port, settings.password, receiveTimeoutMs);
    if (!client.Get(keyText, &data, &length)) {
      LOG_ERROR(L"redis get [%s] failed.", platform::EscapeForLog(keyText).c_str());
      return false;
    }
  }  // the connection closes here, before the file work

  if (expectedMd5 != nullptr) {
    MyStringW md5;
    if (GetMD5(data.data(), length, &md5) == 0) return false;
    if (!platform::EqualsNoCase(md5.c_str(), expectedMd5)) {
      LOG_ERROR(L"download failed. downloaded md5:%ls expected:%s", md5.c_str(),
                platform::EscapeForLog(platform::WideToUtf8(expectedMd5)).c_str());
      return false;
    }
  }

  const int64_t now = clock.WallSeconds();
  const std::wstring newName = RedisSwapName(destination, now, L"new");
  const std::wstring oldName = RedisSwapName(destination, now, L"old");
  if (!WriteTemp(newName, data, length)) return false;
  // The destination may not exist yet, so this move may fail.
  platform::RenameFile(destination, oldName);
  if (!platform::RenameFile(newName, destination)) {
    LOG_ERROR_CODE(platform::LastError(), L"move to new file failed.");
    return false;
  }
  // Removed last, since after the first move this is where the old content lives.
  platform::RemoveFile(oldName);
  return true;
}

}  // namespace comm

int CommDownloadFromRedis(const wchar_t* key, const wchar_t* path, const wchar_t* expectedMd5) {
  if (key == nullptr || path == nullptr) return 0;
  return comm::DownloadFromRedis(comm::GetRedisSettings(), key, path, expectedMd5,
                                 platform::SystemClock())
             ? 1
             : 0;
}
