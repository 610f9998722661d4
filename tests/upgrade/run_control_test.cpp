// test-labels: unit threads
// What a stop request does to a run: it stops the run at once outside the protected span, and
// inside it is held off (with the notice) until the span ends.
#include "upgrade/upgrade/run_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace upgrade {
namespace {

TEST(RunControl, StopsAtOnceOrAfterTheProtectedSpan) {
  RunControl outside;
  outside.OnStopRequest(15);
  EXPECT_TRUE(outside.stopped());
  EXPECT_EQ(outside.stopSignal(), 15);
  EXPECT_TRUE(outside.stopEvent().IsSet());

  RunControl control;
  std::atomic<int> notices{0};
  control.SetNotice([&notices](const std::wstring& text) {
    EXPECT_EQ(text, kFinishFirstNotice);
    ++notices;
  });
  control.EnterProtected();
  // The requests come from the signal watcher's thread.
  std::thread watcher([&control] {
    control.OnStopRequest(2);
    control.OnStopRequest(15);
  });
  watcher.join();
  EXPECT_FALSE(control.stopped());
  EXPECT_EQ(notices.load(), 2);
  EXPECT_EQ(control.stopSignal(), 2);  // the first one counts
  control.LeaveProtected();
  EXPECT_TRUE(control.stopped());
  EXPECT_TRUE(control.stopEvent().IsSet());

  // A span without requests ends without a stop.
  RunControl quiet;
  quiet.EnterProtected();
  quiet.LeaveProtected();
  EXPECT_FALSE(quiet.stopped());
}

}  // namespace
}  // namespace upgrade
