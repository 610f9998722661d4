// test-labels: unit threads
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/named_objects.h"
#include "base/include/thread/crepeattask.h"
#include "tests/support/thread_run_counter.h"
#include "tests/support/thread_test_log.h"
#include "tests/support/thread_wait_clock.h"

namespace {

using testing_support::Gate;
using testing_support::RunCounter;
using thread::RepeatTaskRegistry;
using thread::ThreadManager;

// Drives RepeatTaskRegistry with real task threads whose delays are measured on a test clock, so
// hours pass without waiting. A typical test calls Init and Start, waits until the routine has run
// or the thread sits in its wait, moves the clock or triggers the task, and then counts runs.
// RunCounter reports runs across threads, Gate holds a routine in mid-run, and the log shows
// refused handles and created threads. Routines get pointers to locals of the test, so a task must
// not run once those are gone.
constexpr int64_t kHourMs = 3600 * 1000;

class RepeatTaskTest : public ::testing::Test {
 protected:
  // Alive threads recorded under name.
  int AliveThreadsNamed(const std::wstring& name) {
    // Both conditions are needed because the manager's list can also hold entries for threads that
    // have ended. Tasks sharing a name are counted together.
    int n = 0;
    for (const auto& entry : threads_.Threads()) {
      if (entry.second.name == name && entry.second.alive) ++n;
    }
    return n;
  }

  testing_support::ThreadTestLog log_;
  testing_support::ThreadWaitClock clock_;
  ThreadManager threads_{platform::SystemClock()};
  // Declared last because it is built on threads_ and clock_; members are destroyed in reverse
  // order, so the registry goes before what it refers to.
  RepeatTaskRegistry tasks_{threads_, clock_};
};

std::string NotExistLine(HREPEATTASK handle) {
  char buf[64];
  // The handle is printed as upper-case hex without padding, so a null handle gives "task [0x0]
  // not exist". The longest 64-bit handle needs 36 bytes with the terminator, well within the
  // buffer.
  std::snprintf(buf, sizeof(buf), "task [0x%llX] not exist",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  return buf;
}

TEST_F(RepeatTaskTest, IntervalMinusOneRunsOnceThenOnlyWhenTriggered) {
  RunCounter runs;
  HREPEATTASK task = tasks_.Init(RunCounter::Routine, &runs, L"once", 0, -1, nullptr, nullptr);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(tasks_.Start(task), 1);
  ASSERT_TRUE(runs.WaitFor(1));
  // False is the wanted answer: no thread shows up in a timed wait on the clock.
  EXPECT_FALSE(clock_.SettleWaiters(200)) << "after the run the task waits without a time limit";
  // A day on the clock must not cause a run. An extra one would show in the final count, which has
  // to be exactly 2.
  clock_.Advance(24 * kHourMs);
  EXPECT_NE(tasks_.ExecImmediately(task), 0);
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(tasks_.Stop(task), 0u);
  // Read after Stop, when the thread has ended and can no longer add a run.
  EXPECT_EQ(runs.count(), 2);
  EXPECT_EQ(log_.Count("RepeatTask [once] stopped"), 1);
}

TEST_F(RepeatTaskTest, FirstDelayThenEveryInterval) {
  RunCounter runs;
  HREPEATTASK task = tasks_.Init(RunCounter::Routine, &runs, L"timer", 3, 5, nullptr, nullptr);
  ASSERT_EQ(tasks_.Start(task), 1);

  // Stops 1 ms short of the 3000 ms delay, so the single millisecond added below is what has to
  // release the run.
  ASSERT_TRUE(clock_.AdvanceWhenWaiting(2999));
  // Lets the thread settle back into its wait before the count is read; otherwise 0 could just
  // mean that it had not reacted yet.
  ASSERT_TRUE(clock_.SettleWaiters());
  EXPECT_EQ(runs.count(), 0) << "the first delay is 3 s";
  clock_.Advance(1);
  ASSERT_TRUE(runs.WaitFor(1));

  // The thread may still be leaving the routine here. Moving the clock before it waits again would
  // spend the 4999 ms before the interval began.
  ASSERT_TRUE(clock_.AdvanceWhenWaiting(4999));
  ASSERT_TRUE(clock_.SettleWaiters());
  EXPECT_EQ(runs.count(), 1) << "the interval is 5 s";
  clock_.Advance(1);
  ASSERT_TRUE(runs.WaitFor(2));
  tasks_.Stop(task);
  EXPECT_EQ(runs.count(), 2);
}

TEST_F(RepeatTaskTest, ExecDuringTheFirstDelayStartsTheFirstRunAtOnce) {
  RunCounter runs;
  HREPEATTASK task =
      tasks_.Init(RunCounter::Routine, &runs, L"early", 3600, 3600, nullptr, nullptr);
  ASSERT_EQ(tasks_.Start(task), 1);
  ASSERT_TRUE(clock_.SettleWaiters()) << "in the first delay";
  EXPECT_NE(tasks_.ExecImmediately(task), 0);
  ASSERT_TRUE(runs.WaitFor(1)) << "no time passed on the clock";

  // The interval after the early run is a whole interval again.
  ASSERT_TRUE(clock_.AdvanceWhenWaiting(kHourMs - 1));
  ASSERT_TRUE(clock_.SettleWaiters());
  EXPECT_EQ(runs.count(), 1);
  clock_.Advance(1);
  ASSERT_TRUE(runs.WaitFor(2));
}

struct HeldFirstRun {
  RunCounter runs;
  Gate gate;
  std::atomic<bool> first{true};
};

uint32_t HoldFirstRun(void* param) {
  auto* held = static_cast<HeldFirstRun*>(param);
  // exchange hands out true a single time, so the first run stops at the gate and later runs pass
  // straight through.
  const bool first = held->first.exchange(false);
  held->runs.Hit();  // the test may end after the second hit: no access after it then
  if (first) held->gate.Pass();
  return 0;
}

TEST_F(RepeatTaskTest, TriggerWhileTheRoutineRunsRunsItAgainAtOnce) {
  HeldFirstRun held;
  HREPEATTASK task = tasks_.Init(HoldFirstRun, &held, L"busy", 0, 3600, nullptr, nullptr);
  ASSERT_EQ(tasks_.Start(task), 1);
  ASSERT_TRUE(held.runs.WaitFor(1));
  // The routine is still held at the gate, so the trigger has to be remembered until it returns.
  // With an interval of an hour and a clock that stands still, nothing else could cause the second
  // run.
  EXPECT_NE(tasks_.ExecImmediately(task), 0);
  held.gate.Open();
  EXPECT_TRUE(held.runs.WaitFor(2)) << "no time passed on the clock";
}

TEST_F(RepeatTaskTest, StartWhileRunningStartsNothingAndAfterStopStartsANewThread) {
  RunCounter runs;
  HREPEATTASK task =
      tasks_.Init(RunCounter::Routine, &runs, L"restartable", 0, -1, nullptr, nullptr);
  EXPECT_EQ(tasks_.IsRunning(task), 0);
  ASSERT_EQ(tasks_.Start(task), 1);
  ASSERT_TRUE(runs.WaitFor(1));
  // 0 means that no thread was started; the running one is left as it is.
  EXPECT_EQ(tasks_.Start(task), 0);
  EXPECT_EQ(tasks_.IsRunning(task), 1);
  EXPECT_EQ(AliveThreadsNamed(L"restartable"), 1);

  EXPECT_EQ(tasks_.Stop(task), 0u);
  EXPECT_EQ(tasks_.IsRunning(task), 0);
  EXPECT_EQ(AliveThreadsNamed(L"restartable"), 0) << "Stop returns after the thread ended";
  EXPECT_EQ(tasks_.Stop(task), 0u) << "stopping a stopped task";

  ASSERT_EQ(tasks_.Start(task), 1);
  ASSERT_TRUE(runs.WaitFor(2)) << "a new start runs the first run again";
  EXPECT_EQ(AliveThreadsNamed(L"restartable"), 1);
  // One line belongs to the first start and one to the restart. The refused start in between must
  // not add a third.
  EXPECT_EQ(log_.Count("create thread ", " for [restartable]"), 2) << "two threads were created";
}

struct HeldRun {
  RunCounter entered;
  Gate gate;
  std::atomic<bool> finished{false};
};

uint32_t HoldRun(void* param) {
  auto* held = static_cast<HeldRun*>(param);
  held->entered.Hit();
  held->gate.Pass();
  // Set as the last step before returning and atomic, because the thread that calls Stop or Remove
  // reads it.
  held->finished = true;
  return 0;
}

TEST_F(RepeatTaskTest, StopAndRemoveReturnOnlyAfterTheRoutineInProgressReturned) {
  for (bool remove : {false, true}) {
    HeldRun held;
    HREPEATTASK task = tasks_.Init(HoldRun, &held, L"held", 0, 3600, nullptr, nullptr);
    ASSERT_EQ(tasks_.Start(task), 1);
    ASSERT_TRUE(held.entered.WaitFor(1));
    // Stop and Remove block until the routine returns, and the routine waits for a gate that this
    // thread opens, so the call needs a thread of its own.
    auto stop = std::async(std::launch::async, [&] {
      if (remove) {
        tasks_.Remove(task);
      } else {
        tasks_.Stop(task);
      }
      // Read directly after the call returns: false here would mean that it came back while the
      // routine was still in progress.
      return held.finished.load();
    });
    held.gate.Open();
    EXPECT_TRUE(stop.get()) << (remove ? "Remove" : "Stop");
    EXPECT_EQ(held.entered.count(), 1);
    // held lives for one pass of the loop, so the task that points at it is removed before the
    // pass ends.
    if (!remove) tasks_.Remove(task);
  }
}

TEST_F(RepeatTaskTest, RemovedOrUnknownHandleIsRefusedAndRemoveStaysSilent) {
  RunCounter runs;
  HREPEATTASK task = tasks_.Init(RunCounter::Routine, &runs, L"gone", 0, -1, nullptr, nullptr);
  ASSERT_EQ(tasks_.Start(task), 1);
  tasks_.Remove(task);
  int neverRegistered = 0;
  // One handle was valid once, the other is an address the registry did not hand out; both have to
  // be treated alike.
  for (HREPEATTASK handle : {task, static_cast<HREPEATTASK>(&neverRegistered)}) {
    EXPECT_EQ(tasks_.Start(handle), 0);
    EXPECT_EQ(tasks_.Stop(handle), 0u);
    EXPECT_EQ(tasks_.ExecImmediately(handle), 0);
    EXPECT_EQ(tasks_.IsRunning(handle), 0);
    tasks_.Remove(handle);
    // The four lines come from Start, Stop, ExecImmediately and IsRunning. Each line carries the
    // handle, so the two passes do not mix their counts.
    EXPECT_EQ(log_.Count(NotExistLine(handle)), 4) << "one line per call but Remove";
  }
  EXPECT_EQ(tasks_.Start(nullptr), 0);
  EXPECT_EQ(log_.Count(NotExistLine(nullptr)), 1);
}

// The record of a new task is often allocated where a removed one was: the old handle must
// still be refused and leave the new task alone.
TEST_F(RepeatTaskTest, StaleHandleNeverReachesALaterTask) {
  RunCounter runs;
  HREPEATTASK old = tasks_.Init(RunCounter::Routine, &runs, L"old", 0, -1, nullptr, nullptr);
  tasks_.Remove(old);
  HREPEATTASK later = tasks_.Init(RunCounter::Routine, &runs, L"later", 3, -1, nullptr, nullptr);
  ASSERT_NE(later, nullptr);
  // Even if the record reuses the same memory the handle has to differ, or the calls below would
  // reach the new task.
  EXPECT_NE(later, old);
  EXPECT_EQ(tasks_.Start(old), 0);
  EXPECT_EQ(tasks_.IsRunning(later), 0) << "starting the stale handle started the new task";
  ASSERT_EQ(tasks_.Start(later), 1);
  EXPECT_EQ(tasks_.ExecImmediately(old), 0);
  EXPECT_EQ(tasks_.Stop(old), 0u);
  tasks_.Remove(old);
  EXPECT_EQ(tasks_.IsRunning(later), 1) << "the stale handle stopped or removed the new task";
  // Start, ExecImmediately and Stop log one line each, and Remove adds none.
  EXPECT_EQ(log_.Count(NotExistLine(old)), 3);
  // The clock is not moved in this test, so the 3 s delay cannot run out and any run would have
  // come from the stale handle.
  EXPECT_EQ(runs.count(), 0) << "the new task's first delay was cut short";
  tasks_.Remove(later);
}

TEST_F(RepeatTaskTest, NamedEventIsSetFromOutsideAndCarriesTheGivenMode) {
  const platform::SecurityAttributes everyone{0666};
  struct Case {
    const wchar_t* name;
    const platform::SecurityAttributes* attributes;
    int mode;
  } cases[] = {
      {L"Global\\RepeatTaskOwnerOnly", nullptr, 0600},  // default: owner only
      {L"Global\\RepeatTaskShared", &everyone, 0666},
  };
  for (const auto& c : cases) {
    RunCounter runs;
    HREPEATTASK task =
        tasks_.Init(RunCounter::Routine, &runs, L"named", 3600, -1, c.name, c.attributes);
    ASSERT_NE(task, nullptr);
    // The named event shows up as a FIFO in the runtime folder, which lets the test check its type
    // and mode from outside the registry.
    const std::string path =
        platform::WideToUtf8(platform::RuntimeDir() + platform::ObjectFileName(c.name) + L".event");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mask drops the file type bits. Under the common umask 022 a plain creation with 0666
    // would end up as 0644, so equality also requires that the umask does not cut the mode.
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(c.mode)) << path;

    ASSERT_EQ(tasks_.Start(task), 1);
    ASSERT_TRUE(clock_.SettleWaiters()) << "in the first delay";
    // Sets the event by name, without the task handle, as another process would.
    ASSERT_TRUE(platform::SetNamedEvent(c.name));
    EXPECT_TRUE(runs.WaitFor(1)) << "the event ended the first delay";
    tasks_.Remove(task);
  }
}

TEST_F(RepeatTaskTest, EventThatCannotBeCreatedGivesNoTask) {
  // This file occupies the path where the event for Global\Blocked would be created, so Init has
  // to fail and hand out no task.
  log_.install().WriteFile("run/Blocked.event", "a regular file, not an event");
  RunCounter runs;
  EXPECT_EQ(tasks_.Init(RunCounter::Routine, &runs, L"blocked", 0, 5, L"Global\\Blocked", nullptr),
            nullptr);
  EXPECT_EQ(log_.Count("create event failed"), 1);
  EXPECT_EQ(tasks_.Init(nullptr, nullptr, L"no routine", 0, 5, nullptr, nullptr), nullptr);
}

struct SelfStopping {
  RepeatTaskRegistry* tasks;
  HREPEATTASK handle;
  RunCounter runs;
  // Starts at a value other than the expected 0, so that 0 proves the inner Stop returned.
  uint32_t stopResult = 99;
};

uint32_t StopOwnTask(void* param) {
  auto* self = static_cast<SelfStopping*>(param);
  // This runs on the task's own thread. Waiting here for that thread to end would be waiting for
  // itself.
  self->stopResult = self->tasks->Stop(self->handle);
  self->runs.Hit();
  return 0;
}

TEST_F(RepeatTaskTest, RoutineStoppingItsOwnTaskDoesNotHang) {
  SelfStopping self{&tasks_, nullptr, {}};
  // The handle has to be stored before Start, because the routine reads it as soon as the thread
  // runs.
  self.handle = tasks_.Init(StopOwnTask, &self, L"self stop", 0, 3600, nullptr, nullptr);
  ASSERT_EQ(tasks_.Start(self.handle), 1);
  ASSERT_TRUE(self.runs.WaitFor(1));
  EXPECT_EQ(self.stopResult, 0u);
  EXPECT_EQ(tasks_.IsRunning(self.handle), 0);
  // A Stop from inside the routine cannot wait for the thread's end, so the test polls for it, for
  // about 10 s at least before giving up.
  for (int i = 0; i < 10000 && AliveThreadsNamed(L"self stop") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(AliveThreadsNamed(L"self stop"), 0) << "the thread ended after the routine";
  EXPECT_EQ(self.runs.count(), 1);
}

TEST_F(RepeatTaskTest, ConcurrentCallsOnLiveAndRemovedHandles) {
  constexpr int kTasks = 4;
  RunCounter runs;
  std::vector<HREPEATTASK> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(tasks_.Init(RunCounter::Routine, &runs, L"busy", 0, 1, nullptr, nullptr));
  }
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The callers start on different tasks and move on by one each round, so they keep meeting
        // on the same handles with different calls. For t = 1 and i = 0 this is task 1, and 7 % 5
        // = 2 picks IsRunning.
        HREPEATTASK h = handles[(t + i) % kTasks];
        switch ((t * 7 + i) % 5) {
          case 0:
            tasks_.Start(h);
            break;
          case 1:
            tasks_.ExecImmediately(h);
            break;
          case 2:
            tasks_.IsRunning(h);
            break;
          case 3:
            tasks_.Stop(h);
            break;
          default:
            // Removal starts after round 40, so the earlier rounds work on live tasks and the
            // later ones mix in removed handles.
            if (i > 40) tasks_.Remove(h);
            break;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  // Some handles were already removed by the callers; a second Remove has no effect.
  for (HREPEATTASK h : handles) tasks_.Remove(h);
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(tasks_.IsRunning(handles[i]), 0);
  EXPECT_EQ(AliveThreadsNamed(L"busy"), 0);
}

}  // namespace
