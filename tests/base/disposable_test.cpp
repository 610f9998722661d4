// test-labels: unit threads
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/common/base/disposablethreadmanager.h"
#include "tests/support/thread_run_counter.h"
#include "tests/support/thread_test_log.h"
#include "tests/support/thread_wait_clock.h"

namespace {

using testing_support::Gate;
using testing_support::RunCounter;
using thread::DisposableThreadManager;
using thread::ThreadManager;

// Tests drive the manager in two ways: they call RunRound() themselves, with no manager thread, or
// they start it with Init() and move the fake clock. Routines run on real threads in both cases,
// so their effects are awaited with counters. Members are destroyed in reverse order, so manager_
// goes before the threads and the clock it was built from.
class DisposableTest : public ::testing::Test {
 protected:
  // A job counts as active until just after its routine returned; Deinit would then wait on
  // the fake clock, so tests let finished jobs go first.
  void WaitUntilNoJobIsActive() {
    // Job threads need real time to finish, so this polls in real milliseconds, up to 10000 times
    // or about ten seconds, before the check below fails the test.
    for (int i = 0; i < 10000 && manager_.activeJobs() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(manager_.activeJobs(), 0);
  }
  void TearDown() override { WaitUntilNoJobIsActive(); }

  testing_support::ThreadTestLog log_;
  testing_support::ThreadWaitClock clock_;
  // The thread manager gets the system clock; only the waits of manager_ are under the test's
  // control.
  ThreadManager threads_{platform::SystemClock()};
  DisposableThreadManager manager_{threads_, clock_};
};

TEST_F(DisposableTest, EntryWithDelayNStartsOnRoundNPlusOne) {
  for (uint32_t delay : {0u, 1u, 3u}) {
    RunCounter runs;
    manager_.Add(RunCounter::Routine, &runs, delay, L"counted");
    // With delay 3, rounds 1 to 3 leave the entry waiting and the fourth, after this loop, starts
    // it. With delay 0 the loop body does not run.
    for (uint32_t round = 1; round <= delay; ++round) {
      manager_.RunRound();
      EXPECT_EQ(manager_.waitingCount(), 1u) << "delay " << delay << ", round " << round;
    }
    manager_.RunRound();
    EXPECT_EQ(manager_.waitingCount(), 0u) << "delay " << delay << " is due on its last round";
    // The entry leaves the queue when its thread is started, which may be before the routine has
    // run, so the count is awaited and not read at once.
    EXPECT_TRUE(runs.WaitFor(1)) << "delay " << delay;
  }
  EXPECT_EQ(log_.Count("add disposable thread routine["), 3);
  EXPECT_EQ(log_.Count("memo[counted] delay[3]"), 1);
}

TEST_F(DisposableTest, EntriesCountDownIndependently) {
  RunCounter early, late;
  // The late entry is added first, so a countdown that served only the head of the queue would
  // hold the early one back.
  manager_.Add(RunCounter::Routine, &late, 2, L"late");
  manager_.Add(RunCounter::Routine, &early, 0, nullptr);
  manager_.RunRound();
  ASSERT_TRUE(early.WaitFor(1));
  EXPECT_EQ(manager_.waitingCount(), 1u);
  manager_.RunRound();
  manager_.RunRound();
  ASSERT_TRUE(late.WaitFor(1));
  EXPECT_EQ(manager_.waitingCount(), 0u);
  EXPECT_EQ(early.count(), 1) << "a disposable routine runs once";
}

TEST_F(DisposableTest, ManagerThreadMakesOneRoundPerSecondOfTheClock) {
  ASSERT_TRUE(manager_.Init());
  EXPECT_FALSE(manager_.Init()) << "already running";
  // The refused second Init started no further thread.
  EXPECT_EQ(log_.Count("for [DisposableThread Manager]"), 1);

  RunCounter now, later;
  // The manager must already be waiting when the clock moves, so that the advance ends that very
  // wait.
  ASSERT_TRUE(clock_.SettleWaiters()) << "the manager waits for its next round";
  manager_.Add(RunCounter::Routine, &now, 0, L"now");
  manager_.Add(RunCounter::Routine, &later, 1, L"later");
  clock_.Advance(1000);
  EXPECT_TRUE(now.WaitFor(1)) << "delay 0 starts within one second";
  // The manager has to be back in its wait before the next second is given; this call waits for
  // that and then advances.
  ASSERT_TRUE(clock_.AdvanceWhenWaiting(1000));
  EXPECT_TRUE(later.WaitFor(1)) << "delay 1 starts within two seconds";

  // Deinit waits on the fake clock while a job is active, and nobody would advance it during the
  // direct call below.
  WaitUntilNoJobIsActive();
  manager_.Deinit();
  EXPECT_FALSE(manager_.running());
  EXPECT_TRUE(manager_.Init()) << "startable again after a stop";
}

TEST_F(DisposableTest, DeinitLeavesWaitingEntriesAndWaitsForRunningRoutines) {
  ASSERT_TRUE(manager_.Init());
  // The routine reaches this block through its raw pointer, so the block must outlive it. The flag
  // is atomic because the routine's thread writes it and the Deinit thread reads it.
  struct Held {
    Gate gate;
    RunCounter entered;
    std::atomic<bool> finished{false};
  } held;
  auto routine = [](void* p) -> uint32_t {
    auto* h = static_cast<Held*>(p);
    h->entered.Hit();
    h->gate.Pass();
    h->finished = true;
    return 0;
  };
  RunCounter never;
  manager_.Add(routine, &held, 0, L"held");
  // An entry due only after 3600 rounds is certain to be still waiting when Deinit runs.
  manager_.Add(RunCounter::Routine, &never, 3600, L"never");
  ASSERT_TRUE(clock_.AdvanceWhenWaiting(1000));
  // The routine must be inside its gate before Deinit begins, or there would be nothing for it to
  // wait for.
  ASSERT_TRUE(held.entered.WaitFor(1));
  EXPECT_EQ(manager_.activeJobs(), 1);

  // Deinit blocks on the clock this test has to move, so it runs on another thread. The flag is
  // read right after it returns, which captures the order of the two events.
  auto deinit = std::async(std::launch::async, [&] {
    manager_.Deinit();
    return held.finished.load();
  });
  ASSERT_TRUE(clock_.SettleWaiters()) << "Deinit checks the running routines";
  held.gate.Open();
  // Each check waits 100 ms on the clock; advance until Deinit has seen the routine end.
  while (deinit.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // The result is ignored, since Deinit may have ended in the meantime and left no waiter.
    clock_.AdvanceWhenWaiting(100, 100);
  }
  EXPECT_TRUE(deinit.get()) << "Deinit returned only after the routine did";
  EXPECT_EQ(manager_.activeJobs(), 0);
  EXPECT_EQ(manager_.waitingCount(), 1u);
  EXPECT_EQ(never.count(), 0);
}

TEST_F(DisposableTest, DeinitGivesUpOnARoutineThatDoesNotReturn) {
  ASSERT_TRUE(manager_.Init());
  Gate gate;
  RunCounter entered, left;
  struct Stuck {
    Gate* gate;
    RunCounter* entered;
    RunCounter* left;
  } stuck{&gate, &entered, &left};
  manager_.Add(
      [](void* p) -> uint32_t {
        auto* s = static_cast<Stuck*>(p);
        s->entered->Hit();
        s->gate->Pass();
        s->left->Hit();
        return 0;
      },
      &stuck, 0, L"stuck");
  ASSERT_TRUE(clock_.AdvanceWhenWaiting(1000));
  ASSERT_TRUE(entered.WaitFor(1));

  auto deinit = std::async(std::launch::async, [&] { manager_.Deinit(); });
  int checks = 0;
  while (deinit.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock_.AdvanceWhenWaiting(100, 100)) ++checks;
    // Only successful advances are counted, so Deinit has to give up in fewer than 100 steps of
    // 100 ms, or ten seconds of fake time.
    ASSERT_LT(checks, 100) << "Deinit kept waiting";
  }
  deinit.get();
  EXPECT_EQ(manager_.activeJobs(), 1) << "still running";
  // The abandoned routine still uses the gate and counters, which are locals of this test. It has
  // to be released and seen to pass its last step before they go out of scope.
  gate.Open();
  EXPECT_TRUE(left.WaitFor(1));
}

TEST_F(DisposableTest, NullRoutineIsNotQueued) {
  manager_.Add(nullptr, nullptr, 0, L"nothing");
  EXPECT_EQ(manager_.waitingCount(), 0u);
}

}  // namespace
