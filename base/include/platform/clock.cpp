/*
 * Reads wall and monotonic time and builds local time and sleeping on top of them. Sleeping goes
 * through the Clock interface alone, so another implementation can decide how time passes. The
 * shared real clock is created on first use.
 */
#include "base/include/platform/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

class RealClock final : public Clock {
 public:
  int64_t WallMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // steady_clock is not moved when the system time is set, so deadlines built on it hold.
  int64_t MonotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t WaitSliceMs(int64_t remainingMs) const override { return remainingMs; }
};

}  // namespace

// Splits off the milliseconds: 1500 becomes second 1 and millisecond 500. struct tm counts years
// from 1900 and months from 0, hence the additions.
LocalTime Clock::ToLocal(int64_t wallMs) {
  time_t secs = static_cast<time_t>(wallMs / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         static_cast<int>(wallMs % 1000), tm.tm_wday};
}

LocalTime Clock::Local() const { return ToLocal(WallMs()); }

int64_t CoarseWallMs() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return SystemClock().WallMs();
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: used by threads at exit
  return *clock;
}

void SleepMs(int64_t ms, const Clock& clock) {
  // The remainder is measured again after every slice, so short slices or an early wake-up do not
  // end the wait too soon. Zero or negative ms returns without sleeping.
  const int64_t deadline = clock.MonotonicMs() + ms;
  for (;;) {
    int64_t remaining = deadline - clock.MonotonicMs();
    if (remaining <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(clock.WaitSliceMs(remaining)));
  }
}

}  // namespace platform
