// Millisecond stopwatch that logs where it was started and stopped.
#include "common/common/base/counter.h"

#include <cstring>

#include "base/include/platform/codec.h"
#include "common/common/logger/logger.h"

namespace base_counter {

std::wstring SourcePosition(const char* sourceFile, int sourceLine) {
  if (sourceFile == nullptr || sourceFile[0] == '\0') return std::wstring();
  const char* name = sourceFile;
  for (const char* p = sourceFile; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return L"[" + platform::Utf8ToWide(name) + L":" + std::to_wstring(sourceLine) + L"]";
}

int Begin(const platform::Clock& clock, const char* sourceFile, int sourceLine, Counter* counter) {
  if (counter == nullptr) return 0;
  counter->position.Assign(SourcePosition(sourceFile, sourceLine).c_str());
  counter->startMs = clock.WallMs();
  return 1;
}

int64_t End(const platform::Clock& clock, const wchar_t* name, const char* sourceFile,
            int sourceLine, const Counter* counter, bool log) {
  // A null name is refused only when logging, since nothing but the log line uses it; without log
  // the elapsed time is still returned.
  if (counter == nullptr || (log && name == nullptr)) return -1;
  // Taken before the log line is built, so the cost of logging is not part of the result.
  const int64_t elapsed = clock.WallMs() - counter->startMs;
  if (log) {
    // The %ls conversion needs a real string, so a position whose data is null is logged as empty
    // text.
    const wchar_t* from = counter->position.data != nullptr ? counter->position.data : L"";
    LOG_INFO(L"TIMECOUNTER: [%ls] from %ls to %ls. %lld ms", name, from,
             SourcePosition(sourceFile, sourceLine).c_str(), static_cast<long long>(elapsed));
  }
  return elapsed;
}

}  // namespace base_counter

int BeginCounter(const char* sourceFile, int sourceLine, Counter* counter) {
  return base_counter::Begin(platform::SystemClock(), sourceFile, sourceLine, counter);
}

int64_t EndCounter(const wchar_t* name, const char* sourceFile, int sourceLine,
                   const Counter* counter, int log) {
  // Any non-zero log value, not just 1, turns logging on.
  return base_counter::End(platform::SystemClock(), name, sourceFile, sourceLine, counter,
                           log != 0);
}
