// test-labels: unit threads
// The thread layer through base's exports, on the process-wide instances.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/named_objects.h"
#include "base/include/thread/threadmanager.h"
#include "common/common/base/base.h"
#include "tests/support/thread_run_counter.h"
#include "tests/support/thread_test_log.h"

namespace {

using testing_support::RunCounter;

int NotifyCounter(const wchar_t*, void* counter) {
  static_cast<RunCounter*>(counter)->Hit();
  return 1;
}

// The name alone is not enough: an ended thread can stay recorded for a while, so the entry must
// also be marked alive.
bool ThreadAlive(const std::wstring& name) {
  for (const auto& entry : thread::ThreadManager::Instance().Threads()) {
    if (entry.second.name == name && entry.second.alive) return true;
  }
  return false;
}

TEST(ThreadExports, DeinitBaseStopsBothFacilitiesAndDropsWaitingEntries) {
  testing_support::ThreadTestLog log;
  ASSERT_EQ(InitDisposableThread(), 1);
  EXPECT_EQ(InitDisposableThread(), 0) << "already running";
  ASSERT_EQ(InitEventWaiter(), 1);
  EXPECT_TRUE(ThreadAlive(L"DisposableThread Manager"));

  RunCounter never, notified;
  // The delay is far longer than the test, so this entry is still waiting when DeinitBase is
  // called. The count of 0 afterwards shows that stopping drops it instead of running it early.
  AddDisposableThread(RunCounter::Routine, &never, 3600, L"never");
  ASSERT_EQ(AddTriggeredEventNotify(L"Global\\ExportsEvent", NotifyCounter, &notified), 1);
  EXPECT_EQ(AddTriggeredEventNotify(nullptr, NotifyCounter, &notified), 0);
  // The waiter's events are open to everyone.
  const std::string fifo = platform::WideToUtf8(platform::RuntimeDir() + L"ExportsEvent.event");
  struct stat st;
  // The event named Global\ExportsEvent appears in the runtime directory without its prefix. The
  // mask removes the file type bits from st_mode; 0666 means read and write for everyone, which a
  // common umask of 022 would have cut to 0644.
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_TRUE(platform::SetNamedEvent(L"Global\\ExportsEvent"));
  // Wait for the callback before stopping, or DeinitBase could end the waiter before the event is
  // delivered.
  ASSERT_TRUE(notified.WaitFor(1));

  DeinitBase();
  EXPECT_FALSE(ThreadAlive(L"DisposableThread Manager"));
  EXPECT_EQ(never.count(), 0);

  // Both start again after a stop.
  ASSERT_EQ(InitDisposableThread(), 1);
  ASSERT_EQ(InitEventWaiter(), 1);
  RunCounter soon;
  AddDisposableThread(RunCounter::Routine, &soon, 0, L"soon");
  EXPECT_TRUE(soon.WaitFor(1));
  DeinitBase();
  DeinitBase();  // a second stop is harmless
}

TEST(ThreadExports, ThreadsAndRepeatTasksThroughTheExports) {
  testing_support::ThreadTestLog log;
  RunCounter runs;
  // The counter is shared by the whole test and never reset, so each WaitFor takes a running
  // total: the created threads and the queued item make 3, the task's first run 4 and the
  // immediate run 5.
  uint32_t id = 0;
  ASSERT_EQ(CreateBThread(RunCounter::Routine, &runs, L"exported", &id), 1);
  // An endless wait for the thread's end, which is why the count can be compared directly on the
  // next line without polling.
  WaitForBThread(id, 0xFFFFFFFF);
  EXPECT_EQ(runs.count(), 1);
  ASSERT_EQ(CreateBThread(RunCounter::Routine, &runs, L"no id wanted", nullptr), 1);
  ASSERT_EQ(CreateBQueueThread(RunCounter::Routine, &runs, L"item"), 1);
  EXPECT_TRUE(runs.WaitFor(3));

  HREPEATTASK task =
      InitRepeatTask(RunCounter::Routine, &runs, L"exported task", 0, -1, nullptr, nullptr);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(StartRepeatTask(task), 1);
  EXPECT_TRUE(runs.WaitFor(4));
  EXPECT_EQ(IsRepeatTaskRunning(task), 1);
  EXPECT_NE(ExecRepeatTaskImmediately(task), 0);
  EXPECT_TRUE(runs.WaitFor(5));
  EXPECT_EQ(StopRepeatTask(task), 0u);
  RemoveRepeatTask(task);
  // The handle is only looked up here. A removed task is reported as not running, and the lookup
  // leaves the single "not exist" line counted below.
  EXPECT_EQ(IsRepeatTaskRunning(task), 0);
  EXPECT_EQ(log.Count("] not exist"), 1);
}

}  // namespace
