// Faults in routines started by base: each case runs in a child process.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/crash_child.h"
#include "tests/support/crash_dump_checks.h"

namespace {

using testing_support::CrashReport;
using testing_support::RunInFreshInstall;

TEST(ThreadGuard, FaultInAGuardedRoutineWritesADumpAndEndsWith255) {
  // Each mode starts the faulting routine through a different facility, and all of them must end
  // the same way.
  const char* modes[] = {
      "thread-segv",      // CreateBThread
      "pool-segv",        // CreateBQueueThread
      "repeat-segv",      // a repeat task's routine
      "disposable-segv",  // a disposable routine
  };
  for (const char* mode : modes) {
    // A new install for each mode means the one dump found there belongs to this child.
    CrashReport report = RunInFreshInstall(CORVANE_CRASH_HELPER, {mode});
    // The child must exit by itself with 255 and not die from the signal: the guard catches the
    // fault, and the dump is written before the process ends.
    ASSERT_TRUE(report.outcome.exited) << mode << " signal " << report.outcome.signal;
    EXPECT_EQ(report.outcome.exitCode, 255) << mode;
    ASSERT_EQ(report.dumps.size(), 1u) << mode;
    testing_support::ExpectFaultDump(report, 0, "crash", SIGSEGV, "SIGSEGV", mode);
    EXPECT_NE(report.dumpTexts[0].find("fault address: 0x0000000000000010"), std::string::npos)
        << mode;
  }
}

// The opposite case: the signal itself ends the child, and no dump is left behind.
TEST(ThreadGuard, WithCatchingOffTheFaultIsNotCaught) {
  CrashReport report = RunInFreshInstall(CORVANE_CRASH_HELPER, {"nocatch-segv"});
  ASSERT_TRUE(report.outcome.signaled) << "exit code " << report.outcome.exitCode;
  EXPECT_EQ(report.outcome.signal, SIGSEGV);
  EXPECT_TRUE(report.dumps.empty());
}

}  // namespace
