// Stop signals taken as events: a blocked SIGINT or SIGTERM does not end the process, is read
// from the descriptor, and wakes a wait on it; a started child gets the default handling back.
#include "base/include/platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/include/platform/process.h"

namespace {

TEST(StopSignals, ArriveAsEventsAndChildrenStillDieOfThem) {
  platform::StopSignals signals;
  ASSERT_TRUE(signals.Open());
  size_t index = 9;
  EXPECT_EQ(platform::WaitAny({&signals}, 0, &index), platform::WaitResult::kTimeout);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ASSERT_EQ(::raise(sig), 0);  // would end the process were it not blocked
    ASSERT_EQ(platform::WaitAny({&signals}, 5000, &index), platform::WaitResult::kSignaled)
        << sig;
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(signals.last(), sig);
  }

  // The child does not inherit the block: SIGTERM ends it.
  platform::ChildProcess child;
  ASSERT_TRUE(platform::SpawnProcess(L"/bin/sleep", {L"sleep", L"30"}, platform::SpawnOptions{},
                                     &child));
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGTERM), 0);
  uint32_t code = 0;
  ASSERT_EQ(child.Wait(10000, &code), platform::WaitResult::kSignaled);
  EXPECT_EQ(code, 128u + SIGTERM);
}

}  // namespace
