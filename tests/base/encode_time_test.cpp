// File-time conversions and the millisecond stopwatch of base.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "common/common/base/base.h"
#include "common/common/base/counter.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_install.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogMessages;
using testing_support::TempInstall;

// Checks conversions between file times and Unix seconds in both directions, then the stopwatch
// that measures and logs elapsed milliseconds. One table of file times drives both the conversion
// test and the time zone test. The stopwatch tests mostly pass in a fake clock that they advance
// by hand, so elapsed times are exact; one test uses the real clock. As log lines are part of the
// expected results, the fixture works in a temporary installation and resets the logger around
// each test.
constexpr uint64_t kTick = 10000000;                // file-time units per second
// File times count from 1601-01-01. The 134774 days up to 1970 are 11644473600 seconds, times
// 10000000 units.
constexpr uint64_t kEpoch = 116444736000000000ULL;  // 1970-01-01 as a file time
// Both directions accept this second and refuse the next one.
constexpr int64_t kLastSecond = 32535215999LL;      // 3000-12-31 23:59:59 UTC

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }
  // Gives the messages of one level, so the conversion errors and the stopwatch's INFO lines are
  // checked apart.
  std::vector<std::string> Lines(const char* level) const {
    return LogMessages(install_.dir(), level);
  }
  TempInstall install_;
};

// ---------------------------------------------------------------------------------------------
// File times
// ---------------------------------------------------------------------------------------------

struct FileTimeCase {
  const char* name;
  uint64_t fileTime;
  int64_t seconds;  // -1: refused
  // The single error line expected when the row is refused; null for rows that succeed.
  const char* line;
};
// Fractions are cut, not rounded: 9999999 units past the epoch are still second 0. One unit before
// the epoch is refused and does not become 0. A value with the top bit set fails at a different
// step from the other refused rows, hence its own message; E22 is EINVAL.
const FileTimeCase kFileTimes[] = {
    {"the epoch", kEpoch, 0, nullptr},
    {"fractions are dropped", kEpoch + kTick - 1, 0, nullptr},
    {"one second", kEpoch + kTick, 1, nullptr},
    {"2023-11-14 22:13:20", kEpoch + 1700000000ULL * kTick, 1700000000, nullptr},
    {"2100-01-01", kEpoch + 4102444800ULL * kTick + 5, 4102444800LL, nullptr},
    {"last second of 3000", kEpoch + kLastSecond* kTick + kTick - 1, kLastSecond, nullptr},
    {"3001-01-01", kEpoch + (kLastSecond + 1) * kTick, -1, "mktime64 failed. E22"},
    {"just before 1970", kEpoch - 1, -1, "mktime64 failed. E22"},
    {"1601", 0, -1, "mktime64 failed. E22"},
    {"top bit set", 0x8000000000000000ULL, -1, "filetimetoSystemtime failed. E22"},
};

TEST_F(TimeTest, Filetime2TimeCases) {
  for (const auto& c : kFileTimes) {
    logger::ResetForTesting();
    // With the log file gone, the exact match below sees the lines of this row alone.
    std::remove(install_.Path("log/mylog.log").c_str());
    const FileTime ft = U64ToFileTime(c.fileTime);
    // A value that no row expects, so an untouched output can be told from a written one.
    int64_t seconds = -7;
    const int ok = Filetime2Time(&ft, &seconds);
    EXPECT_EQ(ok, c.seconds >= 0 ? 1 : 0) << c.name;
    if (c.seconds >= 0) {
      EXPECT_EQ(seconds, c.seconds) << c.name;
      EXPECT_THAT(Lines("ERROR"), IsEmpty()) << c.name;
    } else {
      EXPECT_EQ(seconds, -7) << c.name;
      EXPECT_THAT(Lines("ERROR"), ElementsAre(c.line)) << c.name;
    }
  }
}

TEST_F(TimeTest, TheLocalTimeZoneChangesNothing) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. After the loop, old is only
  // tested for null.
  const std::string saved = old ? old : "";
  // In TZ strings a positive offset lies west of UTC. If local time crept in, EST5EDT would turn
  // the epoch into 18000 seconds, and the zones with 45 and 30 minutes would catch code that
  // handles whole hours only.
  for (const char* tz : {"UTC0", "NZST-12:45NZDT", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
    for (const auto& c : kFileTimes) {
      if (c.seconds < 0) continue;
      const FileTime ft = U64ToFileTime(c.fileTime);
      int64_t seconds = -1;
      ASSERT_EQ(Filetime2Time(&ft, &seconds), 1) << tz << " " << c.name;
      EXPECT_EQ(seconds, c.seconds) << tz << " " << c.name;
      FileTime back{};
      ASSERT_EQ(Time2Filetime(c.seconds, &back), 1) << tz << " " << c.name;
      // Back to the file time of the whole second (zero milliseconds).
      EXPECT_EQ(FileTimeToU64(back), kEpoch + static_cast<uint64_t>(c.seconds) * kTick) << tz;
    }
  }
  // An unset TZ and an empty one are different settings, so the variable is removed again if it
  // was not there before.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(TimeTest, Time2FiletimeRange) {
  // Low half 1 and high half 2: a recognizable value that a refused call must leave in place.
  FileTime ft{1, 2};
  EXPECT_EQ(Time2Filetime(0, &ft), 1);
  EXPECT_EQ(FileTimeToU64(ft), kEpoch);
  // The 64-bit value is split into halves: 0xD53E8000 goes to the low one and 0x019DB1DE to the
  // high one.
  EXPECT_EQ(ft.lowDateTime, static_cast<uint32_t>(kEpoch));
  EXPECT_EQ(ft.highDateTime, static_cast<uint32_t>(kEpoch >> 32));
  EXPECT_EQ(Time2Filetime(kLastSecond, &ft), 1);
  // The successful calls overwrote the marker, so it is set again before the refused ones.
  ft = FileTime{1, 2};
  EXPECT_EQ(Time2Filetime(-1, &ft), 0);
  EXPECT_EQ(Time2Filetime(kLastSecond + 1, &ft), 0);
  EXPECT_EQ(Time2Filetime(INT64_MIN, &ft), 0);
  EXPECT_EQ(FileTimeToU64(ft), (2ULL << 32) | 1);  // untouched
  EXPECT_EQ(Time2Filetime(0, nullptr), 0);
  int64_t s = 0;
  EXPECT_EQ(Filetime2Time(nullptr, &s), 0);
  EXPECT_EQ(Filetime2Time(&ft, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// Stopwatch
// ---------------------------------------------------------------------------------------------

TEST(CounterPosition, SourcePositionText) {
  struct Case {
    const char* file;
    int line;
    const wchar_t* text;
  } cases[] = {
      {"c:\\src\\common\\base\\counter.cpp", 12, L"[counter.cpp:12]"},
      {"/work/main/corvane/agent/agent.cpp", 7, L"[agent.cpp:7]"},
      {"plain.cpp", 0, L"[plain.cpp:0]"},
      {"dir/", 3, L"[:3]"},
      {"", 5, L""},
      {nullptr, 5, L""},
  };
  // Both kinds of slash end a directory name, on any platform. A path ending in a slash leaves the
  // name empty but keeps the line, "[:3]"; an empty or null path gives no text at all.
  for (const auto& c : cases) {
    EXPECT_EQ(base_counter::SourcePosition(c.file, c.line), c.text) << (c.file ? c.file : "null");
  }
}

TEST_F(TimeTest, EndCounterLogsFromWhereToWhereAndTheElapsedTime) {
  testing_support::FakeClock clock;
  Counter counter;
  ASSERT_EQ(base_counter::Begin(clock, "/src/agent/policy.cpp", 10, &counter), 1);
  clock.Advance(1500);
  EXPECT_EQ(
      base_counter::End(clock, L"load policy", "c:\\src\\agent\\policy.cpp", 20, &counter, true),
      1500);
  clock.Advance(25);
  // End leaves the start time alone, so a second call measures from Begin again: 1500 + 25 = 1525.
  // The last argument, false, keeps this call out of the log.
  EXPECT_EQ(base_counter::End(clock, L"quiet", "policy.cpp", 30, &counter, false), 1525);
  EXPECT_THAT(Lines("INFO"),
              ElementsAre("TIMECOUNTER: [load policy] from [policy.cpp:10] to [policy.cpp:20]. "
                          "1500 ms"));
}

TEST_F(TimeTest, EndCounterWithoutNameOrCounter) {
  testing_support::FakeClock clock;
  Counter counter;
  ASSERT_EQ(base_counter::Begin(clock, "a.cpp", 1, &counter), 1);
  clock.Advance(40);
  // The name is needed only for the log line: without one, a logging call fails with -1 and a
  // silent call still returns the 40 ms.
  EXPECT_EQ(base_counter::End(clock, nullptr, "a.cpp", 2, &counter, true), -1);
  EXPECT_EQ(base_counter::End(clock, nullptr, "a.cpp", 2, &counter, false), 40);
  EXPECT_EQ(base_counter::End(clock, L"x", "a.cpp", 2, nullptr, false), -1);
  EXPECT_EQ(base_counter::Begin(clock, "a.cpp", 1, nullptr), 0);
  // The exported functions refuse a null counter with the same values as the base_counter ones.
  EXPECT_EQ(EndCounter(L"x", "a.cpp", 2, nullptr, 1), -1);
  EXPECT_EQ(BeginCounter("a.cpp", 1, nullptr), 0);
  EXPECT_THAT(Lines("INFO"), IsEmpty());
}

TEST_F(TimeTest, BeginCounterMacroRecordsTheCallersPosition) {
  Counter counter;
  // The macro must stay on the very next line, or the expected number is wrong.
  const int line = __LINE__ + 1;
  ASSERT_EQ(BEGIN_COUNTER(counter), 1);
  EXPECT_EQ(std::wstring(counter.position.data),
            L"[encode_time_test.cpp:" + std::to_wstring(line) + L"]");
  // The real clock: the start is a wall time in milliseconds.
  const int64_t nowMs = static_cast<int64_t>(std::time(nullptr)) * 1000;
  // The tolerance is one day in milliseconds: wide enough for any delay, but a start given in
  // seconds or counted from boot would miss it.
  EXPECT_NEAR(static_cast<double>(counter.startMs), static_cast<double>(nowMs), 86400000.0);
  // An empty file name gives an empty position.
  ASSERT_EQ(BeginCounter("", 9, &counter), 1);
  // Begin still succeeds without a file name, and the position of the earlier call is replaced,
  // not kept.
  EXPECT_EQ(counter.position.length, 0u);
}

}  // namespace
