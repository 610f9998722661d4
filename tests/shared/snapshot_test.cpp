/*
 * Checks crash dumps from their time stamps and file names up to the files that real faults leave
 * behind. The first tests call the formatting functions directly and compare with the C library or
 * with fixed strings. The next ones write snapshots inside the test process, which requires the
 * dump folder to be redirected before WriteSnapshot is called. Faults that end a process run in
 * helper programs instead: an argument picks the fault, and the exit status and the dumps found in
 * the fresh install are then examined.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <set>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/snapshot/dump_format.h"
#include "base/include/snapshot/snapshotmanager.h"
#include "tests/support/crash_child.h"
#include "tests/support/crash_dump_checks.h"
#include "tests/support/thread_test_log.h"

namespace {

using testing_support::CrashReport;
using testing_support::RunInFreshInstall;

// The C library serves as the reference. Adding the offset to the seconds and breaking the sum
// down as UTC gives the local calendar fields without touching the process's time zone.
TEST(DumpFormat, BreakDownTimeMatchesTheCalendar) {
  const int64_t instants[] = {
      0,              // the epoch
      951782400000,   // 2000-02-29, a leap day of a century year
      1709251199999,  // 2024-02-29 23:59:59.999
      4107542399000,  // 2100-02-28 23:59:59 (2100 is no leap year)
      1700000000123,  // an ordinary instant with milliseconds
      -1,             // one millisecond before the epoch
  };
  // Offsets are seconds east of UTC: none, 28800 for eight hours ahead, and -19800 for five and a
  // half hours behind, which also moves the minutes.
  const int64_t offsets[] = {0, 3600 * 8, -3600 * 5 - 1800};
  for (int64_t ms : instants) {
    for (int64_t offset : offsets) {
      const platform::LocalTime t = snapshot::BreakDownTime(ms, offset);
      // Division in C++ rounds toward zero, so an instant before the epoch needs one second less.
      // For -1 the quotient is 0 and the remainder -1, which gives second -1, that is 23:59:59 on
      // the last day of 1969.
      int64_t floorSecs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
      time_t secs = static_cast<time_t>(floorSecs + offset);
      struct tm expected;
      ASSERT_NE(gmtime_r(&secs, &expected), nullptr);
      const std::string what = std::to_string(ms) + " at " + std::to_string(offset);
      // The C library counts years from 1900 and months from 0, while LocalTime holds the calendar
      // numbers themselves.
      EXPECT_EQ(t.year, expected.tm_year + 1900) << what;
      EXPECT_EQ(t.month, expected.tm_mon + 1) << what;
      EXPECT_EQ(t.day, expected.tm_mday) << what;
      EXPECT_EQ(t.hour, expected.tm_hour) << what;
      EXPECT_EQ(t.minute, expected.tm_min) << what;
      EXPECT_EQ(t.second, expected.tm_sec) << what;
      EXPECT_EQ(t.weekday, expected.tm_wday) << what;
      // The remainder is brought into 0 to 999 for negative instants too: -1 gives (-1 + 1000) %
      // 1000 = 999.
      EXPECT_EQ(t.millisecond, static_cast<int>(((ms % 1000) + 1000) % 1000)) << what;
    }
  }
}

TEST(DumpFormat, FileNameIsZeroPaddedAndMustFit) {
  // The single digits in month, day, hour, minute and second and the two-digit 12 for the
  // milliseconds each need padding. The last value is the weekday, which does not appear in the
  // name.
  const platform::LocalTime t{2026, 3, 7, 9, 5, 4, 12, 6};
  char buf[128];
  ASSERT_TRUE(snapshot::FormatDumpFileName(buf, sizeof(buf), "/opt/x/dmp", "crash", t));
  EXPECT_STREQ(buf, "/opt/x/dmp/crash-20260307090504-012.dmp");

  // Held as an array so that sizeof counts the terminator: 33 characters and the NUL make 34. A
  // buffer of 34 must do, and one of 33 must not.
  const char expected[] = "/d/service-20261231235959-999.dmp";
  const platform::LocalTime late{2026, 12, 31, 23, 59, 59, 999, 4};
  ASSERT_TRUE(snapshot::FormatDumpFileName(buf, sizeof(buf), "/d", "service", late));
  EXPECT_STREQ(buf, expected);
  // Exactly the room needed (with the terminator) fits; one less does not.
  EXPECT_TRUE(snapshot::FormatDumpFileName(buf, sizeof(expected), "/d", "service", late));
  // The buffer still holds the complete name from the call before, so the empty string checked
  // next proves that the failing call cleared it.
  EXPECT_FALSE(snapshot::FormatDumpFileName(buf, sizeof(expected) - 1, "/d", "service", late));
  EXPECT_STREQ(buf, "") << "a name that does not fit leaves an empty string";
}

TEST(Snapshot, DumpWithoutFaultCreatesTheFolderAndNeverReusesAName) {
  testing_support::ThreadTestLog log;
  const std::string folder = log.install().Path("dumps");
  // The folder does not exist yet; the first snapshot has to create it.
  snapshot::SetDumpFolderForTesting(platform::Utf8ToWide(folder));
  // A null argument asks for a dump without a fault, which the file records as "signal: none".
  ASSERT_TRUE(snapshot::WriteSnapshot(nullptr));
  ASSERT_TRUE(snapshot::WriteSnapshot(nullptr));  // within the same millisecond, most likely

  // The time in a name goes down to the millisecond only, so two quick dumps could ask for the
  // same one. Two files here mean that the second did not overwrite the first.
  const auto names = testing_support::ListFiles(folder);
  ASSERT_EQ(names.size(), 2u) << "a missing folder is created; two dumps, two names";
  for (const auto& name : names) {
    EXPECT_TRUE(testing_support::IsDumpName(name, "crash")) << name;
    const std::string text = testing_support::ReadFileOrEmpty(folder + "/" + name);
    EXPECT_NE(text.find("signal: none\n"), std::string::npos);
    EXPECT_FALSE(testing_support::DumpSection(text, "backtrace", "memory map").empty());
    EXPECT_EQ(log.Count("minidump filepath is " + folder + "/" + name), 1);
  }
}

TEST(Snapshot, FolderThatCannotBeCreatedFailsWithALogLine) {
  testing_support::ThreadTestLog log;
  // A regular file stands where the parent folder would be. Creating a folder below it fails
  // whatever rights the test runs with, even as root.
  log.install().WriteFile("plainfile", "not a folder");
  const std::string folder = log.install().Path("plainfile/dmp");
  snapshot::SetDumpFolderForTesting(platform::Utf8ToWide(folder));
  EXPECT_FALSE(snapshot::WriteSnapshot(nullptr));
  EXPECT_EQ(log.Count("createdir " + folder + " failed."), 1);
}

TEST(Snapshot, FaultsUnderTheGuardAreDumpedAndEndTheProcessWith255) {
  struct Case {
    std::vector<std::string> args;
    int signo;
    const char* name;
  } cases[] = {
      {{"guarded-segv"}, SIGSEGV, "SIGSEGV"},      // a bad write
      {{"guarded-overflow"}, SIGSEGV, "SIGSEGV"},  // on the spare stack
      {{"guarded-abort"}, SIGABRT, "SIGABRT"},     // abort()
      {{"guarded-throw"}, SIGABRT, "SIGABRT"},     // an escaping exception
      {{"guarded-raise", std::to_string(SIGBUS)}, SIGBUS, "SIGBUS"},
      {{"guarded-raise", std::to_string(SIGFPE)}, SIGFPE, "SIGFPE"},
      {{"guarded-raise", std::to_string(SIGILL)}, SIGILL, "SIGILL"},
  };
  for (const auto& c : cases) {
    const std::string what = c.args[0] + " " + c.name;
    // Each case gets an install of its own, so the single dump expected below cannot come from an
    // earlier case.
    CrashReport report = RunInFreshInstall(CORVANE_CRASH_HELPER, c.args);
    // A normal exit is required first, because the exit code means something only then. Death by
    // the signal itself would mean that the guard did not end the process.
    ASSERT_TRUE(report.outcome.exited) << what << ": signal " << report.outcome.signal;
    EXPECT_EQ(report.outcome.exitCode, 255) << what;
    ASSERT_EQ(report.dumps.size(), 1u) << what;
    testing_support::ExpectFaultDump(report, 0, "crash", c.signo, c.name, what);
  }
}

TEST(Snapshot, FaultOutsideTheGuardKillsTheProcessWithoutADump) {
  CrashReport report = RunInFreshInstall(CORVANE_CRASH_HELPER, {"unguarded-segv"});
  ASSERT_TRUE(report.outcome.signaled) << "exit code " << report.outcome.exitCode;
  EXPECT_EQ(report.outcome.signal, SIGSEGV);
  // Outside the guard the fault keeps its ordinary effect, and not even the dump folder is
  // created.
  EXPECT_FALSE(report.dumpFolderExists);
}

TEST(Snapshot, TwoThreadsFaultingTogetherGetADumpEach) {
  CrashReport report = RunInFreshInstall(CORVANE_CRASH_HELPER, {"two-threads"});
  ASSERT_TRUE(report.outcome.exited) << "signal " << report.outcome.signal;
  EXPECT_EQ(report.outcome.exitCode, 255);
  ASSERT_EQ(report.dumps.size(), 2u);
  std::set<std::string> threads;
  // Both dumps must pass the same checks, so it does not matter which thread's file is listed
  // first.
  for (size_t i = 0; i < 2; ++i) {
    testing_support::ExpectFaultDump(report, i, "crash", SIGSEGV, "SIGSEGV", "two threads");
    const std::string& text = report.dumpTexts[i];
    // The text from this line break up to the next identifies the thread. The second search starts
    // at at + 1 because the match itself begins with a line break. Two dumps of the same thread
    // would give equal strings and leave one entry in the set.
    const size_t at = text.find("\nthread: ");
    threads.insert(text.substr(at, text.find('\n', at + 1) - at));
  }
  EXPECT_EQ(threads.size(), 2u) << "one dump per faulting thread";
}

TEST(Snapshot, EachCopyNamesDumpsWithItsOwnPrefix) {
  // The prefix belongs to a copy of the snapshot code, not to the process. Both host modes run the
  // same program, and the expected prefix depends on which copy guards the faulting thread.
  struct Case {
    const char* program;
    const char* mode;
    const char* prefix;
  } cases[] = {
      // One copy: the prefix set on it.
      {CORVANE_CRASH_HELPER, "service-segv", "service"},
      // The service program's own copy guards its main thread; base's copy installed its
      // handlers later and must pass the fault on.
      {CORVANE_CRASH_HOST_HELPER, "host-main", "service"},
      // A thread started by base is guarded by base's copy, whatever the program set on its own.
      {CORVANE_CRASH_HOST_HELPER, "host-thread", "crash"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.mode) + " (" + c.prefix + ")";
    CrashReport report = RunInFreshInstall(c.program, {c.mode});
    ASSERT_TRUE(report.outcome.exited) << what << ": signal " << report.outcome.signal;
    EXPECT_EQ(report.outcome.exitCode, 255) << what;
    // Exactly one dump also shows that a fault passed from one copy to the other is not written
    // twice.
    ASSERT_EQ(report.dumps.size(), 1u) << what;
    testing_support::ExpectFaultDump(report, 0, c.prefix, SIGSEGV, "SIGSEGV", what);
  }
}

}  // namespace
