// One clock for wall time and timed waits. Production code uses SystemClock(); tests inject a
// FakeClock (tests/support) that advances time by hand and so never sleeps for a period.
#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
  int year, month, day;        // month 1..12, day 1..31
  int hour, minute, second;
  int millisecond;
  int weekday;                 // 0 = Sunday
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t WallMs() const = 0;
  // Monotonic milliseconds, for deadlines of timed waits.
  virtual int64_t MonotonicMs() const = 0;
  // Longest real sleep a timed wait may do in one step before it looks at MonotonicMs()
  // again: the whole remaining time for the real clock, a few milliseconds for a fake one.
  virtual int64_t WaitSliceMs(int64_t remainingMs) const = 0;

  int64_t WallSeconds() const { return WallMs() / 1000; }
  LocalTime Local() const;
  static LocalTime ToLocal(int64_t wallMs);
};

Clock& SystemClock();

// Milliseconds since 1970-01-01 UTC from the clock the kernel advances at each tick: a few
// milliseconds behind at most and much cheaper to read, for time stamps of whole seconds.
int64_t CoarseWallMs();

// Sleeps ms through the clock (a fake clock returns once its time has advanced far enough).
void SleepMs(int64_t ms, const Clock& clock = SystemClock());

}  // namespace platform
