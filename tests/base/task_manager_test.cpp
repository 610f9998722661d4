// test-labels: unit threads
// The task manager with its threads running on a fake clock. Passes are driven by calling
// Tick with successive whole seconds, so the tick thread never needs real seconds.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/platform/sync.h"
#include "base/include/task/taskmanager.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_install.h"

namespace {

using task::TaskManager;
using testing_support::AdvanceUntil;
using testing_support::WaitUntil;

// Counts the runs of a task and notes the pass each one belonged to.
struct Probe {
  // Points at the fixture's pass counter, set by RegisterProbe. It is read when the run starts, so
  // a run that is not settled before the next pass may note a later number.
  const std::atomic<int>* pass = nullptr;
  std::atomic<int> calls{0};
  // Runs append on the manager's threads while the test thread reads.
  std::mutex mu;
  std::vector<int> passes;  // GUARDED_BY(mu)

  // Returns a copy made under the lock, so the caller can compare it while further runs append.
  std::vector<int> Passes() {
    std::lock_guard<std::mutex> lock(mu);
    return passes;
  }
};

uint32_t ProbeRoutine(void* param) {
  auto* p = static_cast<Probe*>(param);
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->passes.push_back(p->pass ? p->pass->load() : 0);
  }
  // Raised after the pass is noted, so a test that sees the new count also finds the entry in
  // passes.
  ++p->calls;
  return 0;
}

// A routine that stays inside its run until released.
struct Gate {
  // Stays set once it is set, so runs that start after the release go straight through.
  platform::Event release{true, false};
  std::atomic<int> calls{0};
  // Runs now blocked in the routine, whereas calls also counts those that have ended. Waiting for
  // inside to reach 1 proves that a thread is occupied.
  std::atomic<int> inside{0};
};

uint32_t GateRoutine(void* param) {
  auto* g = static_cast<Gate*>(param);
  ++g->calls;
  ++g->inside;
  g->release.Wait();
  --g->inside;
  return 0;
}

// The countdown is the number of passes before the one that runs the task: 0 is due at the next
// pass, 60 at the 61st. A negative countdown is never due.
TaskCondition Periodic(int64_t countdown, int64_t period, bool inPool = false,
                       bool overlap = false) {
  return MakePeriodicCondition(countdown, period, inPool, overlap);
}

// Gives each test a running manager on a clock that moves only when the test advances it. Most
// tests follow one pattern: register, call Pass with the ids to settle, then look at probes,
// countdowns or the log.
class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before Init, so the setting is on disk before the manager logs anything.
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
    ASSERT_TRUE(mgr_.Init());
  }
  void TearDown() override {
    // The gate opens first, because a test may end with runs still blocked in GateRoutine and
    // their threads cannot finish until it is set.
    gate_.release.Set();
    mgr_.Deinit();
  }

  // One pass in the next whole second; returns once the runs it handed to the given tasks
  // have ended.
  void Pass(std::initializer_list<uint32_t> settle = {}) {
    // A full second is added because Tick makes no second pass within the same whole second.
    wallMs_ += 1000;
    // Raised before the tick, so a run that starts at once already notes the right pass.
    ++pass_;
    // A failed ASSERT in this helper leaves only the helper; the calling test goes on.
    ASSERT_TRUE(mgr_.Tick(wallMs_));
    // Runs happen on other threads, so a test that reads a probe without naming its id here may
    // look too early.
    for (uint32_t id : settle) {
      ASSERT_TRUE(WaitUntil([&] { return mgr_.PendingRuns(id) <= 0; })) << "task " << id;
    }
  }
  void Passes(int n, std::initializer_list<uint32_t> settle = {}) {
    for (int i = 0; i < n; ++i) Pass(settle);
  }

  // Reads the live condition back from the manager. A result of 3 means three more passes count
  // down and the fourth runs the task.
  int64_t Countdown(uint32_t id) {
    int type;
    TaskCondition c;
    EXPECT_TRUE(mgr_.GetCondition(id, &type, &c));
    return task::ConditionCountdown(c);
  }

  uint32_t RegisterProbe(int type, const TaskCondition& c, Probe* probe,
                         const wchar_t* name = L"probe") {
    // Must be set before Register, since the task can be run as soon as the manager knows it.
    probe->pass = &pass_;
    return mgr_.Register(type, c, ProbeRoutine, probe, name);
  }

  std::string Log() { return install_.ReadFile("log/mylog.log"); }

  // Probes outlive the manager, so a run that the tick starts late never finds one gone.
  Probe& NewProbe() { return probes_.emplace_back(); }

  testing_support::TempInstall install_;
  testing_support::FakeClock clock_;
  // A deque keeps references to its elements valid when it grows at the end, and it never has to
  // move a Probe, which holds a mutex and atomics and cannot be moved.
  std::deque<Probe> probes_;
  Gate gate_;
  // Declared after the clock, probes and gate that it or its runs use, so it is destroyed before
  // them.
  TaskManager mgr_{clock_};
  int64_t wallMs_ = clock_.WallMs() + 500000;  // apart from any second the tick could use
  // Atomic because ProbeRoutine reads it on manager threads while Pass raises it.
  std::atomic<int> pass_{0};
};

TEST_F(TaskManagerTest, IdsStartAtTwoAndIncrease) {
  Probe& p = NewProbe();
  // A countdown of -1 is never due, so these tasks only occupy ids.
  EXPECT_EQ(RegisterProbe(TaskPeriodic, Periodic(-1, 0), &p), 2u);
  EXPECT_EQ(RegisterProbe(TaskPeriodic, Periodic(-1, 0), &p), 3u);
  EXPECT_EQ(RegisterProbe(TaskPeriodic, Periodic(-1, 0), &p), 4u);
}

TEST_F(TaskManagerTest, IdsWrapPastTheTopSkippingZeroAndIdsInUse) {
  Probe& p = NewProbe();
  ASSERT_EQ(RegisterProbe(TaskPeriodic, Periodic(-1, 0), &p), 2u);
  // Traced: 0xFFFFFFFE is followed by 0xFFFFFFFF, then the counter wraps, 0 is skipped and 1 is
  // issued, then 2 is skipped because the first task still holds it, which gives 3.
  mgr_.SetLastTaskIdForTesting(0xFFFFFFFEu);
  EXPECT_EQ(RegisterProbe(TaskPeriodic, Periodic(-1, 0), &p), 0xFFFFFFFFu);
  EXPECT_EQ(RegisterProbe(TaskPeriodic, Periodic(-1, 0), &p), 1u) << "0 is never issued";
  EXPECT_EQ(RegisterProbe(TaskPeriodic, Periodic(-1, 0), &p), 3u) << "2 is still in use";
}

TEST_F(TaskManagerTest, RegisterWithoutRoutineFails) {
  // 0 is the failure result, which is why it can never be a real id.
  EXPECT_EQ(mgr_.Register(TaskOnce, Periodic(0, 0), nullptr, nullptr, L"x"), 0u);
  EXPECT_NE(Log().find("invalid lpStartAddress. RegisterTask failed"), std::string::npos);
}

TEST_F(TaskManagerTest, PeriodicRunsOnPass61ThenEvery301Passes) {
  Probe& p = NewProbe();
  const uint32_t id = RegisterProbe(TaskPeriodic, Periodic(60, 300), &p, L"MapErase");
  // Passes 1 to 60 bring 60 down to 0 and pass 61 runs and reloads 300. Another 300 passes count
  // that down, so the next runs come at 61 + 301 = 362 and 362 + 301 = 663.
  Passes(663, {id});
  EXPECT_EQ(p.Passes(), (std::vector<int>{61, 362, 663}));
}

TEST_F(TaskManagerTest, OnceRunsAtNextPassIsRemovedAfterItAndDestroyedLater) {
  Probe& p = NewProbe();
  const uint32_t id = RegisterProbe(TaskOnce, Periodic(0, 0), &p);
  Pass({id});
  EXPECT_EQ(p.Passes(), std::vector<int>{1});
  EXPECT_TRUE(mgr_.IsRegistered(id)) << "removed only at the pass after its run";

  // This pass finds the once task finished and takes it out of the table.
  Pass();
  EXPECT_FALSE(mgr_.IsRegistered(id));
  // Leaving the table is not destruction: the record first waits here, then goes to the cleaner,
  // and is destroyed after a delay.
  EXPECT_EQ(mgr_.AwaitingCleanup(), 1u);
  EXPECT_EQ(mgr_.DestroyedCount(), 0u);

  mgr_.RunCleanerRound();
  EXPECT_EQ(mgr_.AwaitingCleanup(), 0u);
  // The cleaner's delay runs on the fake clock, so the clock has to be moved for the record to go.
  EXPECT_TRUE(AdvanceUntil(clock_, [&] { return mgr_.DestroyedCount() == 1; }));
  // Further passes show that a removed once task is not run again.
  Passes(3);
  EXPECT_EQ(p.calls, 1);
}

TEST_F(TaskManagerTest, NegativeCountdownNeverRunsAndStaysRegistered) {
  Probe& once = NewProbe();
  Probe& periodic = NewProbe();
  const uint32_t a = RegisterProbe(TaskOnce, Periodic(-1, 0), &once);
  // With a period of 1, a manager that reloaded or counted a negative countdown would run this
  // task or change the -3.
  const uint32_t b = RegisterProbe(TaskPeriodic, Periodic(-3, 1), &periodic);
  Passes(200, {a, b});
  EXPECT_EQ(once.calls + periodic.calls, 0);
  EXPECT_TRUE(mgr_.IsRegistered(a));
  EXPECT_TRUE(mgr_.IsRegistered(b));
  EXPECT_EQ(Countdown(b), -3);
}

TEST_F(TaskManagerTest, PauseFreezesTheCountdownAndResumeContinuesFromIt) {
  Probe& p = NewProbe();
  const uint32_t id = RegisterProbe(TaskPeriodic, Periodic(5, 10), &p);
  Passes(2, {id});
  ASSERT_EQ(Countdown(id), 3);

  EXPECT_TRUE(mgr_.Pause(id));
  Passes(10, {id});
  EXPECT_EQ(Countdown(id), 3);
  EXPECT_EQ(p.calls, 0);

  EXPECT_TRUE(mgr_.Resume(id));
  // Uses up the 3 that the pause preserved, so the task becomes due only at the pass after these.
  Passes(3, {id});
  EXPECT_EQ(p.calls, 0);
  Pass({id});
  // 2 passes before the pause, 10 during it and 4 after it make 16.
  EXPECT_EQ(p.Passes(), std::vector<int>{16});
  // The period is loaded in the same pass that hands over the run.
  EXPECT_EQ(Countdown(id), 10);

  EXPECT_FALSE(mgr_.Pause(999));
  EXPECT_FALSE(mgr_.Resume(999));
}

TEST_F(TaskManagerTest, NewConditionOnlyForAPausedTaskAndCountsAfterResume) {
  Probe& p = NewProbe();
  const uint32_t id = RegisterProbe(TaskPeriodic, Periodic(5, 10), &p);
  EXPECT_FALSE(mgr_.SetCondition(999, TaskOnce, Periodic(0, 0)));
  EXPECT_FALSE(mgr_.SetCondition(id, TaskOnce, Periodic(0, 0))) << "task is not paused";
  int type;
  TaskCondition c;
  // Reads the condition back to show that the refused change left both type and countdown as they
  // were.
  ASSERT_TRUE(mgr_.GetCondition(id, &type, &c));
  EXPECT_EQ(type, TaskPeriodic);
  EXPECT_EQ(task::ConditionCountdown(c), 5);

  ASSERT_TRUE(mgr_.Pause(id));
  // Replaces the type as well as the countdown, so the periodic task becomes a once task under the
  // same id.
  EXPECT_TRUE(mgr_.SetCondition(id, TaskOnce, Periodic(1, 0)));
  Pass({id});
  EXPECT_EQ(Countdown(id), 1) << "no pass counts while paused";
  ASSERT_TRUE(mgr_.Resume(id));
  // Brings the new countdown from 1 to 0; the run comes with the pass after it.
  Pass({id});
  EXPECT_EQ(p.calls, 0);
  Pass({id});
  EXPECT_EQ(p.calls, 1);
  Pass();
  EXPECT_FALSE(mgr_.IsRegistered(id)) << "now a finished once task";
}

TEST_F(TaskManagerTest, TicksInTheSameWholeSecondMakeOnePass) {
  Probe& p = NewProbe();
  const uint32_t id = RegisterProbe(TaskOnce, Periodic(1, 0), &p);
  // An exact multiple of 1000 ms, so adding 999 stays within the second and adding 1000 enters the
  // next one.
  const int64_t second = 1800000000LL * 1000;
  struct Step {
    int64_t wallMs;
    bool pass;
  } steps[] = {
      {second + 100, true},    // countdown 1 -> 0
      {second + 999, false},   // same second: no pass, so no run
      {second + 1000, true},   // next second: the run
      {second + 1500, false},  // same second again
      {second + 2000, true},   // a new second
  };
  // Taken as a baseline, so the test compares only the passes its own ticks add.
  uint64_t passes = mgr_.PassCount();
  for (const auto& s : steps) {
    EXPECT_EQ(mgr_.Tick(s.wallMs), s.pass) << s.wallMs;
    if (s.pass) ++passes;
    EXPECT_EQ(mgr_.PassCount(), passes) << s.wallMs;
    ASSERT_TRUE(WaitUntil([&] { return mgr_.PendingRuns(id) <= 0; }));
    // A tick at 999 that counted as a pass would find the countdown at 0 and run the task here
    // already.
    if (s.wallMs == second + 999) {
      EXPECT_EQ(p.calls, 0);
    }
  }
  EXPECT_EQ(p.calls, 1);
}

TEST_F(TaskManagerTest, TheTickThreadMakesPassesAtTheClocksSeconds) {
  // Tick is not called here, so the passes can only come from the manager's own thread as the
  // clock moves.
  ASSERT_TRUE(AdvanceUntil(
      clock_, [&] { return mgr_.PassCount() >= 2; }, 1000));
}

// Wall milliseconds of a local time, for passes through Tick.
int64_t LocalWallMs(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out for itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

TEST_F(TaskManagerTest, WeeklyAndMonthlyRunOnlyInThePassAtTheirSecond) {
  // Index 0 is Sunday, so the 1 at index 1 selects Monday.
  const uint32_t monday[7] = {0, 1, 0, 0, 0, 0, 0};
  Probe& weekly = NewProbe();
  Probe& monthly = NewProbe();
  const uint32_t w =
      RegisterProbe(TaskWeekly, MakeWeeklyCondition(10, 0, 0, monday, false, false), &weekly);
  const uint32_t m =
      RegisterProbe(TaskMonthly, MakeMonthlyCondition(4, 10, 0, 0, false, false), &monthly);
  // A date that is both a Monday and the 4th makes both tasks due at the same second, so one
  // skipped second tests both.
  const int64_t at = LocalWallMs(2024, 3, 4, 10, 0, 0);  // a Monday, the 4th
  ASSERT_EQ(platform::Clock::ToLocal(at).weekday, 1);

  // The pass at the exact second is missed (tick delayed past it): no run that day.
  for (int64_t t : {at - 1000, at + 1000, at + 2000}) {
    // The times step from one second before to one second after, so a manager that caught up on
    // missed times would run the tasks here.
    ASSERT_TRUE(mgr_.Tick(t));
    ASSERT_TRUE(WaitUntil([&] { return mgr_.PendingRuns(w) <= 0 && mgr_.PendingRuns(m) <= 0; }));
  }
  EXPECT_EQ(weekly.calls + monthly.calls, 0);

  // Only the weekly task matches the 11th, and only the monthly one matches Thursday the 4th, so
  // each must end with exactly one run.
  ASSERT_TRUE(mgr_.Tick(LocalWallMs(2024, 3, 11, 10, 0, 0)));  // next Monday, the 11th
  ASSERT_TRUE(mgr_.Tick(LocalWallMs(2024, 4, 4, 10, 0, 0)));   // a Thursday, the 4th
  ASSERT_TRUE(WaitUntil([&] { return weekly.calls == 1 && monthly.calls == 1; }));
  EXPECT_TRUE(mgr_.IsRegistered(w));
  EXPECT_TRUE(mgr_.IsRegistered(m));
}

TEST_F(TaskManagerTest, PoolTaskWithoutOverlapIsSkippedWhileItsRunIsInProgress) {
  const uint32_t id =
      mgr_.Register(TaskPeriodic, Periodic(0, 2, true, false), GateRoutine, &gate_, L"MapErase");
  Pass();  // due: the first run starts and stays inside
  ASSERT_TRUE(WaitUntil([&] { return gate_.inside == 1; }));
  // The first run reloaded 2; the next two passes bring it to 0 and the third finds the task due
  // while its run is still blocked.
  Passes(3);  // countdown 2, 1, 0 -> due again: handed over and skipped
  // The second run is counted when handed over and given back when skipped, on another thread, so
  // the test waits for the count to fall to 1.
  ASSERT_TRUE(WaitUntil([&] { return mgr_.PendingRuns(id) == 1; }));
  EXPECT_EQ(gate_.calls, 1);
  EXPECT_EQ(Countdown(id), 2) << "countdown reloaded although the run was skipped";

  gate_.release.Set();
  ASSERT_TRUE(WaitUntil([&] { return mgr_.PendingRuns(id) == 0; }));
  // Counts the reloaded 2 down to 0. The skipped run is not made up for, so calls stays at 1 until
  // the next pass.
  Passes(2);
  EXPECT_EQ(gate_.calls, 1);
  Pass({id});
  EXPECT_EQ(gate_.calls, 2);
}

TEST_F(TaskManagerTest, PoolTaskWithOverlapRunsBesideItsPreviousRun) {
  // A period of 0 makes the task due at each pass, so two passes are enough for two runs side by
  // side.
  mgr_.Register(TaskPeriodic, Periodic(0, 0, true, true), GateRoutine, &gate_, L"overlap");
  Pass();
  Pass();
  EXPECT_TRUE(WaitUntil([&] { return gate_.inside == 2; }));
}

TEST_F(TaskManagerTest, QueueTasksRunOneAfterAnotherInDueOrder) {
  struct Order {
    std::mutex mu;
    std::vector<int> seen;
  } order;
  struct Arg {
    Order* order;
    int tag;
  } args[3] = {{&order, 1}, {&order, 2}, {&order, 3}};
  // A lambda without captures converts to a plain function pointer, so the shared state has to
  // travel through the parameter.
  auto routine = [](void* p) -> uint32_t {
    auto* a = static_cast<Arg*>(p);
    std::lock_guard<std::mutex> lock(a->order->mu);
    a->order->seen.push_back(a->tag);
    return 0;
  };
  // Registered 1, 2, 3 with ids ascending; the pass hands them over in id order.
  uint32_t ids[3];
  for (int i = 0; i < 3; ++i)
    ids[i] = mgr_.Register(TaskOnce, Periodic(0, 0), routine, &args[i], L"q");
  // Settling all three ids also ensures that no run still uses args or order when the test
  // returns.
  Pass({ids[0], ids[1], ids[2]});
  std::lock_guard<std::mutex> lock(order.mu);
  EXPECT_EQ(order.seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(TaskManagerTest, UnregisteredTaskWaitingInTheRunQueueNeverRuns) {
  // Not a pool task, so its blocked run holds up the run queue and everything behind it.
  const uint32_t busy =
      mgr_.Register(TaskPeriodic, Periodic(0, 1000), GateRoutine, &gate_, L"busy");
  Probe& waiting = NewProbe();
  const uint32_t id = RegisterProbe(TaskPeriodic, Periodic(0, 1000), &waiting);
  Pass();
  ASSERT_TRUE(WaitUntil([&] { return gate_.inside == 1; }));  // TaskRun is occupied
  // The run is handed over but not started, and it already counts as pending.
  EXPECT_EQ(mgr_.PendingRuns(id), 1);
  mgr_.Unregister(id);
  mgr_.RunCleanerRound();  // nothing pending any more: off to the cleaner
  EXPECT_EQ(mgr_.AwaitingCleanup(), 0u);
  gate_.release.Set();
  // Once the busy run ends, the queue moves on to the entry of the unregistered task, which must
  // be dropped without calling its routine.
  ASSERT_TRUE(WaitUntil([&] { return mgr_.PendingRuns(busy) == 0; }));
  EXPECT_TRUE(AdvanceUntil(clock_, [&] { return mgr_.DestroyedCount() == 1; }));
  EXPECT_EQ(waiting.calls, 0);
}

TEST_F(TaskManagerTest, RecordIsKeptWhileARunOfItIsInProgress) {
  const uint32_t id =
      mgr_.Register(TaskPeriodic, Periodic(0, 1000, true, false), GateRoutine, &gate_, L"slow");
  Pass();
  ASSERT_TRUE(WaitUntil([&] { return gate_.inside == 1; }));
  mgr_.Unregister(id);
  // Neither repeated cleaner rounds nor 15 simulated seconds may free a record that a running
  // routine still belongs to.
  for (int round = 0; round < 5; ++round) {
    mgr_.RunCleanerRound();
    clock_.Advance(3000);
  }
  EXPECT_EQ(mgr_.AwaitingCleanup(), 1u) << "the run in progress holds the record back";
  EXPECT_EQ(mgr_.DestroyedCount(), 0u);

  gate_.release.Set();
  // No round is called by hand here; the manager's own threads pick the record up as the clock
  // advances.
  EXPECT_TRUE(AdvanceUntil(clock_, [&] { return mgr_.DestroyedCount() == 1; }));
  EXPECT_EQ(mgr_.AwaitingCleanup(), 0u);
}

// A routine that edits the task table from inside its own run.
struct SelfEditor {
  TaskManager* mgr = nullptr;
  // Filled in from the result of Register. The task becomes due only at the Pass after that, so
  // its routine finds the id set.
  uint32_t self = 0;
  uint32_t other = 0;
  std::atomic<uint32_t> child{0};
  std::atomic<int> calls{0};
  // Set last in the routine, so a test that sees it true knows that all three table edits have
  // been made.
  std::atomic<bool> done{false};
  Probe* childProbe = nullptr;
};

uint32_t SelfEditRoutine(void* param) {
  auto* e = static_cast<SelfEditor*>(param);
  ++e->calls;
  // Calls back into the manager on the thread that runs the task, which would deadlock if the
  // manager held its table lock during a run.
  e->child = e->mgr->Register(TaskOnce, Periodic(0, 0), ProbeRoutine, e->childProbe, L"child");
  e->mgr->Unregister(e->other);
  // The record leaves the table while its own run is in progress, so it has to outlive this call
  // until the routine returns.
  e->mgr->Unregister(e->self);
  e->done = true;
  return 0;
}

TEST_F(TaskManagerTest, RoutineRegistersAndUnregistersTasksIncludingItselfFromItsRun) {
  // Queue and pool runs take different paths through the manager, so the same edits are tried from
  // both.
  for (bool inPool : {false, true}) {
    SCOPED_TRACE(inPool ? "pool" : "queue");
    Probe& childProbe = NewProbe();
    Probe& otherProbe = NewProbe();
    SelfEditor editor;
    editor.mgr = &mgr_;
    editor.childProbe = &childProbe;
    editor.other = RegisterProbe(TaskPeriodic, Periodic(-1, 0), &otherProbe);
    const uint64_t destroyed = mgr_.DestroyedCount();
    // With a period of 0 the editor would run again at the second Pass; a count of 1 at the end
    // shows that unregistering itself took effect.
    editor.self = mgr_.Register(TaskPeriodic, Periodic(0, 0, inPool, false), SelfEditRoutine,
                                &editor, L"editor");
    Pass();
    ASSERT_TRUE(WaitUntil([&] { return editor.done.load(); }));
    EXPECT_FALSE(mgr_.IsRegistered(editor.self));
    EXPECT_FALSE(mgr_.IsRegistered(editor.other));
    EXPECT_TRUE(mgr_.IsRegistered(editor.child));
    // Both unregistered records are destroyed once the editor's run has ended.
    EXPECT_TRUE(AdvanceUntil(clock_, [&] { return mgr_.DestroyedCount() == destroyed + 2; }));

    Pass({editor.child});
    EXPECT_EQ(childProbe.calls, 1);
    EXPECT_EQ(editor.calls, 1);
  }
}

TEST_F(TaskManagerTest, RegistrationAfterDeinitFailsWithTheExitText) {
  Probe& p = NewProbe();
  // Ends the manager early; TearDown calls Deinit once more, so repeated calls have to be
  // accepted.
  mgr_.Deinit();
  EXPECT_EQ(RegisterProbe(TaskPeriodic, Periodic(5, 60), &p, L"heartbeat"), 0u);
  EXPECT_NE(Log().find("taskmgr wants to exit. no new task for mod[heartbeat]"), std::string::npos)
      << Log();
  EXPECT_FALSE(mgr_.Init()) << "no restart after Deinit";
  mgr_.Deinit();  // a second call is harmless
}

TEST_F(TaskManagerTest, DeinitEndsTheCleanersWaitsAtOnce) {
  Probe& p = NewProbe();
  const uint32_t id = RegisterProbe(TaskOnce, Periodic(0, 0), &p);
  Pass({id});
  Pass();
  mgr_.RunCleanerRound();
  // Once TaskCleaner has taken it, the record sits in the clean delay on a clock that stands.
  ASSERT_TRUE(WaitUntil([&] { return mgr_.QueuedForCleaning() == 0; }));
  // Nothing advances the clock any more, so a Deinit that sat out the clean delay would hang the
  // test.
  mgr_.Deinit();  // must not wait for the fake clock
  // Cutting the delay short must still destroy the record and not just drop it from the queue.
  EXPECT_EQ(mgr_.DestroyedCount(), 1u);
}

TEST_F(TaskManagerTest, DoubleUnregisterLogsTheSecondOne) {
  Probe& p = NewProbe();
  const uint32_t id = RegisterProbe(TaskPeriodic, Periodic(5, 60), &p);
  mgr_.Unregister(id);
  mgr_.Unregister(id);
  const std::string log = Log();
  const std::string done = "Task(" + std::to_string(id) + ") unregistered";
  const std::string failed = "no such task[" + std::to_string(id) + "]. unregister failed";
  ASSERT_NE(log.find(done), std::string::npos) << log;
  // The search starts at the success line, so the failure has to come after it in the log.
  EXPECT_NE(log.find(failed, log.find(done)), std::string::npos) << log;
  // The first and the last match are at the same place only if the text occurs once.
  EXPECT_EQ(log.find(failed), log.rfind(failed)) << "logged once";
}

TEST_F(TaskManagerTest, LifecycleLinesCarryTheirTexts) {
  Probe& q = NewProbe();
  Probe& p = NewProbe();
  const uint32_t a = RegisterProbe(TaskPeriodic, Periodic(0, 60), &q, L"heartbeat");
  // One task goes through the queue and the other through the pool, so both hand-over texts appear
  // in one log.
  const uint32_t b = RegisterProbe(TaskOnce, Periodic(0, 0, true, false), &p, L"MapErase");
  Pass({a, b});
  // SetCondition is refused for a task that is not paused, so the order pause, change, resume is
  // needed to get all three lines.
  mgr_.Pause(a);
  mgr_.SetCondition(a, TaskPeriodic, Periodic(1, 1));
  mgr_.Resume(a);
  Pass();  // b is finished and leaves
  mgr_.RunCleanerRound();
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return mgr_.DestroyedCount() == 1; }));
  const std::string log = Log();
  const std::string as = std::to_string(a), bs = std::to_string(b);
  // The list type is deduced only if all elements are std::string, hence the explicit
  // constructions for the plain literals. The texts are looked up one by one, so their order in
  // the log is not checked.
  for (const std::string& text : {
           "register task(" + as + ") type[1] for[heartbeat]",
           "register task(" + bs + ") type[0] for[MapErase]",
           "make task[" + as + "] run in queue",
           "make task[" + bs + "] run in pool",
           "Task(" + as + ") paused",
           "Task(" + as + ") change condition",
           "Task(" + as + ") resumed",
           "put task[" + bs + "] to delQueue",
           "real clean task[" + bs + "]",
           std::string("QueueWorker for [TaskRun] start"),
           std::string("QueueWorker for [TaskCleaner] start"),
       }) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
}

}  // namespace
