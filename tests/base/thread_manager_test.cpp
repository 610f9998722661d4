// test-labels: unit threads
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/self.h"
#include "base/include/snapshot/snapshotmanager.h"
#include "base/include/thread/threadmanager.h"
#include "tests/support/thread_run_counter.h"
#include "tests/support/thread_test_log.h"
#include "tests/support/thread_wait_clock.h"

namespace {

using testing_support::Gate;
using testing_support::RunCounter;
using thread::ThreadManager;
using WaitOutcome = thread::ThreadManager::WaitOutcome;

// What a routine saw of its own entry while it ran.
struct Probe {
  explicit Probe(ThreadManager* m) : manager(m) {}
  ThreadManager* manager;
  // Holds the routine inside its thread, so the thread is certain to be alive until the test opens
  // the gate.
  Gate gate;
  // The plain fields below are written before the gate is passed. The test reads them only after
  // WaitForThread has reported the end, so they need no lock.
  bool sawOwnEntry = false;
  bool aliveInside = false;
  std::wstring nameInside;
};

// Looks up the running thread's id in the manager's list. If the entry were added only after the
// thread had started, this lookup could miss it.
uint32_t LookAtOwnEntry(void* param) {
  auto* probe = static_cast<Probe*>(param);
  auto threads = probe->manager->Threads();
  auto it = threads.find(platform::CurrentThreadId());
  if (it != threads.end()) {
    probe->sawOwnEntry = true;
    probe->aliveInside = it->second.alive;
    probe->nameInside = it->second.name;
  }
  probe->gate.Pass();
  return 7;
}

TEST(ThreadManager, EntryExistsBeforeTheRoutineRunsAndIsDroppedAfterItEnded) {
  testing_support::ThreadTestLog log;
  ThreadManager manager(platform::SystemClock());
  Probe probe(&manager);
  uint32_t id = 0;
  ASSERT_TRUE(manager.CreateThread(LookAtOwnEntry, &probe, L"probe thread", &id));
  EXPECT_NE(id, 0u);
  probe.gate.Open();
  EXPECT_EQ(manager.WaitForThread(id, platform::kInfinite), WaitOutcome::kEnded);

  EXPECT_TRUE(probe.sawOwnEntry);
  EXPECT_TRUE(probe.aliveInside);
  EXPECT_EQ(probe.nameInside, L"probe thread");
  // The wait above reported kEnded, so the entry must be gone without a call to Purge.
  EXPECT_EQ(manager.Threads().count(id), 0u) << "a wait that saw the end purges the entry";
  EXPECT_EQ(log.Count("create thread " + std::to_string(id) + " for [probe thread]"), 1);
  EXPECT_EQ(log.Count("thread for [probe thread] exit."), 1);
  EXPECT_EQ(log.Count("remove thread not found."), 0);
}

TEST(ThreadManager, EndedThreadStaysRecordedUntilTheNextStart) {
  ThreadManager manager(platform::SystemClock());
  RunCounter runs;
  uint32_t first = 0;
  ASSERT_TRUE(manager.CreateThread(RunCounter::Routine, &runs, L"first", &first));
  ASSERT_TRUE(runs.WaitFor(1));
  // The exit is recorded just after the routine returns.
  for (int i = 0; i < 10000 && manager.Threads()[first].alive; ++i) {
    // At 1 ms a turn the loop gives up after roughly ten seconds, and the alive check below then
    // fails instead of the test hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto threads = manager.Threads();
  ASSERT_EQ(threads.count(first), 1u);
  EXPECT_FALSE(threads[first].alive);

  Probe second(&manager);
  uint32_t secondId = 0;
  ASSERT_TRUE(manager.CreateThread(LookAtOwnEntry, &second, L"second", &secondId));
  threads = manager.Threads();
  // The system may give the new thread the id of the ended one. The id is then present, but as the
  // second thread's entry. With different ids, the start must have dropped the first.
  EXPECT_EQ(threads.count(first), first == secondId ? 1u : 0u);
  EXPECT_EQ(threads[secondId].name, L"second");
  second.gate.Open();
  EXPECT_EQ(manager.WaitForThread(secondId, platform::kInfinite), WaitOutcome::kEnded);
}

TEST(ThreadManager, WaitForThreadTimesOutOnTheClockAndReportsUnknownIds) {
  testing_support::ThreadWaitClock clock;
  ThreadManager manager(clock);
  Probe probe(&manager);
  uint32_t id = 0;
  ASSERT_TRUE(manager.CreateThread(LookAtOwnEntry, &probe, L"held", &id));

  // The wait needs its own thread, because this one has to move the test clock forward by 5000
  // before the wait can time out. No real time of that length passes.
  auto wait = std::async(std::launch::async, [&] { return manager.WaitForThread(id, 5000); });
  ASSERT_TRUE(clock.AdvanceWhenWaiting(5000));
  EXPECT_EQ(wait.get(), WaitOutcome::kTimeout);
  EXPECT_TRUE(manager.Threads()[id].alive) << "a timed-out wait leaves the entry";

  probe.gate.Open();
  EXPECT_EQ(manager.WaitForThread(id, platform::kInfinite), WaitOutcome::kEnded);
  // The wait before this one saw the end and dropped the entry, so the same id is now unknown.
  // That gives kNotFound and not kTimeout, even with a timeout of 0.
  EXPECT_EQ(manager.WaitForThread(id, 0), WaitOutcome::kNotFound);
  EXPECT_EQ(manager.WaitForThread(0xFFFFFFF0u, 0), WaitOutcome::kNotFound);
}

struct GuardSeen {
  RunCounter runs;
  std::atomic<bool> guarded{false};
};

// Stores the guard state before counting the hit, so a test that has seen the hit reads the final
// value.
uint32_t RecordGuard(void* param) {
  auto* seen = static_cast<GuardSeen*>(param);
  seen->guarded = snapshot::IsGuarded();
  seen->runs.Hit();
  return 0;
}

TEST(ThreadManager, RoutinesRunUnderTheCrashGuardUnlessCatchingIsOff) {
  struct Case {
    const char* what;
    bool pool;
    bool catchExceptions;
  } cases[] = {
      {"thread, default", false, true},
      {"thread, catching off", false, false},
      {"pool item, default", true, true},
      {"pool item, catching off", true, false},
  };
  for (const auto& c : cases) {
    ThreadManager manager(platform::SystemClock());
    EXPECT_TRUE(manager.catchExceptions()) << "catching is on from the start";
    manager.SetCatchExceptions(c.catchExceptions);
    GuardSeen seen;
    // Starts as the opposite of the expected value, so the check passes only if the routine really
    // wrote its result.
    seen.guarded = !c.catchExceptions;
    uint32_t id = 0;
    const bool ok = c.pool ? manager.QueueWorkItem(RecordGuard, &seen, L"item")
                           : manager.CreateThread(RecordGuard, &seen, L"thread", &id);
    ASSERT_TRUE(ok) << c.what;
    ASSERT_TRUE(seen.runs.WaitFor(1)) << c.what;
    EXPECT_EQ(seen.guarded.load(), c.catchExceptions) << c.what;
    // Only a created thread has an id to wait for. Waiting here ends it before seen and the
    // manager leave scope.
    if (!c.pool) manager.WaitForThread(id, platform::kInfinite);
  }
}

TEST(ThreadManager, NullRoutineIsRefused) {
  testing_support::ThreadTestLog log;
  ThreadManager manager(platform::SystemClock());
  // A recognisable value: a refused start must leave the caller's id as it was.
  uint32_t id = 12345;
  EXPECT_FALSE(manager.CreateThread(nullptr, nullptr, L"none", &id));
  EXPECT_EQ(id, 12345u);
  EXPECT_FALSE(manager.QueueWorkItem(nullptr, nullptr, L"none"));
  EXPECT_TRUE(manager.Threads().empty());
  // One line from each refused call, the thread and the pool item.
  EXPECT_EQ(log.Count("no routine for"), 2);
}

TEST(ThreadManager, ConcurrentStartsAreAllRecordedAndAllEnd) {
  ThreadManager manager(platform::SystemClock());
  RunCounter runs;
  constexpr int kStarters = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> starters;
  // Sized before the threads start, so the outer vector never moves. Each starter appends only to
  // its own list, and the lists are read after the joins, so no lock is needed.
  std::vector<std::vector<uint32_t>> ids(kStarters);
  for (int s = 0; s < kStarters; ++s) {
    // The index is copied because the loop changes s while the starters are already running.
    starters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t id = 0;
        if (manager.CreateThread(RunCounter::Routine, &runs, L"worker", &id)) ids[s].push_back(id);
        if (i % 3 == 0) manager.QueueWorkItem(RunCounter::Routine, &runs, L"item");
      }
    });
  }
  for (auto& t : starters) t.join();
  for (const auto& list : ids) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
    // The outcome is not checked: a later start may already have dropped the entry of an ended
    // thread, and kNotFound is then as good as kEnded.
    for (uint32_t id : list) manager.WaitForThread(id, platform::kInfinite);
  }
  // Items are queued when i is 0, 3, 6 and 9, which is (10 + 2) / 3 = 4 for each starter. That
  // makes 8 * 4 = 32 items beside 80 threads, so 112 runs are expected.
  const int items = kStarters * ((kEach + 2) / 3);
  // Pool items have no id in the lists above, so only the total count shows that they have run
  // too.
  EXPECT_TRUE(runs.WaitFor(kStarters * kEach + items));
  manager.Purge();
  EXPECT_TRUE(manager.Threads().empty());
}

}  // namespace
