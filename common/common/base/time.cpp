// Conversions between file times and seconds since 1970. Both work in UTC, so the local time
// zone never changes a result.
#include <cerrno>
#include <cstdint>

#include "base/include/platform/error.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;  // 100-ns intervals
// 1970-01-01 00:00:00 UTC as a file time.
constexpr uint64_t kUnixEpochTicks = 11644473600ULL * kTicksPerSecond;
// 3000-12-31 23:59:59 UTC: the end of the calendar range the conversions accept.
constexpr int64_t kLastSecond = 32535215999LL;

}  // namespace

int Filetime2Time(const FileTime* fileTime, int64_t* seconds) {
  if (fileTime == nullptr || seconds == nullptr) return 0;
  const uint64_t ticks = FileTimeToU64(*fileTime);
  if (ticks > static_cast<uint64_t>(INT64_MAX)) {
    // A file time with its top bit set denotes no calendar moment.
    platform::SetLastError(EINVAL);
    LOG_ERROR_CODE(EINVAL, L"filetimetoSystemtime failed.");
    return 0;
  }
  if (ticks < kUnixEpochTicks ||
      (ticks - kUnixEpochTicks) / kTicksPerSecond > static_cast<uint64_t>(kLastSecond)) {
    platform::SetLastError(EINVAL);
    LOG_ERROR_CODE(EINVAL, L"mktime64 failed.");
    return 0;
  }
  *seconds = static_cast<int64_t>((ticks - kUnixEpochTicks) / kTicksPerSecond);
  return 1;
}

int Time2Filetime(int64_t seconds, FileTime* fileTime) {
  if (fileTime == nullptr || seconds < 0 || seconds > kLastSecond) return 0;
  *fileTime = U64ToFileTime(static_cast<uint64_t>(seconds) * kTicksPerSecond + kUnixEpochTicks);
  return 1;
}
