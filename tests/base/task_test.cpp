// Schedule evaluation and the run step of a single task record, without the manager's threads.
#include "base/include/task/task.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "common/common/logger/logger_state.h"
#include "tests/support/temp_install.h"

namespace {

using task::TaskRecord;

// A plain integer is enough because Run calls the routine on the test's own thread. SetUp and the
// run cases set it back to 0.
uint32_t g_calls = 0;
uint32_t CountCall(void*) {
  ++g_calls;
  return 0;
}

// Builds a time in March 2024. The weekday is passed separately, with 0 for Sunday, and is not
// worked out from the day, so callers must keep the two in step: the 4th is a Monday, 1.
platform::LocalTime At(int day, int weekday, int hour, int minute, int second) {
  return platform::LocalTime{2024, 3, day, hour, minute, second, 0, weekday};
}

class TaskRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
    g_calls = 0;
  }
  // Runs before install_ is destroyed, so the logger is reset while the temporary directory it
  // logs to still exists.
  void TearDown() override { logger::ResetForTesting(); }

  std::string Log() { return install_.ReadFile("log/mylog.log"); }

  testing_support::TempInstall install_;
};

TEST(TaskCondition, CountdownAndPeriodUseBothWords) {
  // The values exercise each half of a 64-bit number: 1 << 33 has an empty low word, (1 << 32) - 1
  // an empty high word, and -1 has all bits set. The period is ~v, which differs from the
  // countdown in every bit, so a mixed-up word shows at once.
  const int64_t values[] = {0, 5, -1, 1LL << 33, (1LL << 32) - 1, INT64_MIN, INT64_MAX};
  for (int64_t v : values) {
    TaskCondition c = MakePeriodicCondition(v, ~v, true, false);
    EXPECT_EQ(task::ConditionCountdown(c), v) << v;
    EXPECT_EQ(task::ConditionPeriod(c), ~v) << v;
    // Flipping the lowest bit always gives a different value and cannot overflow, where adding 1
    // would at INT64_MAX.
    task::SetConditionCountdown(&c, v ^ 1);
    EXPECT_EQ(task::ConditionCountdown(c), v ^ 1) << v;
    EXPECT_EQ(task::ConditionPeriod(c), ~v) << "period untouched for " << v;
  }
  EXPECT_TRUE(task::ConditionRunInPool(MakePeriodicCondition(0, 0, true, false)));
  EXPECT_FALSE(task::ConditionAllowOverlap(MakePeriodicCondition(0, 0, true, false)));
  EXPECT_TRUE(task::ConditionAllowOverlap(MakePeriodicCondition(0, 0, false, true)));
}

// Each EvaluateDue call is one pass. A countdown of n lets n passes go by and is due on pass n +
// 1; a periodic task then starts again from its period. With 2/1, passes 1 and 2 count down, pass
// 3 is due, pass 4 counts the period and pass 5 is due. The distance between runs is therefore
// period + 1: 61, then 61 + 301 = 362, then 663.
TEST_F(TaskRecordTest, CountdownSchedulesRunOnTheExpectedPasses) {
  struct Case {
    const char* what;
    int type;
    // Both are counted in passes, not in clock time. In the last case, cutting (1 << 32) + 1 to 32
    // bits would leave 1 and make the task due on pass 2.
    int64_t countdown, period;
    int passes;
    std::vector<int> due;  // 1-based pass numbers
  } cases[] = {
      {"once, countdown 0: next pass only", TaskOnce, 0, 99, 5, {1}},
      {"once, countdown 3", TaskOnce, 3, 0, 10, {4}},
      {"periodic 60/300: pass 61 then every 301", TaskPeriodic, 60, 300, 700, {61, 362, 663}},
      {"periodic 0/0: every pass", TaskPeriodic, 0, 0, 4, {1, 2, 3, 4}},
      {"periodic 2/1", TaskPeriodic, 2, 1, 8, {3, 5, 7}},
      {"periodic, negative countdown: never", TaskPeriodic, -1, 0, 50, {}},
      {"once, negative countdown: never", TaskOnce, -5, 0, 50, {}},
      {"periodic, negative period: first run only", TaskPeriodic, 0, -1, 20, {1}},
      {"countdown above 32 bits is not cut", TaskPeriodic, (1LL << 32) + 1, 0, 10, {}},
  };
  for (const auto& c : cases) {
    TaskRecord r(2, c.type, MakePeriodicCondition(c.countdown, c.period, false, false), CountCall,
                 nullptr, L"t");
    std::vector<int> due;
    for (int pass = 1; pass <= c.passes; ++pass) {
      // The time stays the same for every pass, since these two types depend on the number of
      // calls and not on the clock.
      if (r.EvaluateDue(At(4, 1, 0, 0, 0))) due.push_back(pass);
    }
    EXPECT_EQ(due, c.due) << c.what;
  }
}

TEST_F(TaskRecordTest, WeeklyAndMonthlyAreDueAtTheExactLocalSecondOnly) {
  // One flag per weekday, with Sunday at index 0, so the flags set here are 1 for Monday and 5 for
  // Friday.
  uint32_t mondayFriday[7] = {0, 1, 0, 0, 0, 1, 0};
  uint32_t saturday[7] = {0, 0, 0, 0, 0, 0, 1};
  uint32_t none[7] = {0, 0, 0, 0, 0, 0, 0};
  struct Case {
    // Most cases that are not due differ from a matching one in a single part of the time or date,
    // so a failure points to the comparison at fault. The last one swaps minute and second
    // (3:05:04 against 3:04:05) to catch mixed-up fields.
    const char* what;
    int type;
    TaskCondition condition;
    platform::LocalTime now;
    bool due;
  } cases[] = {
      {"weekly, Monday at the second", TaskWeekly,
       MakeWeeklyCondition(10, 30, 15, mondayFriday, 0, 0), At(4, 1, 10, 30, 15), true},
      {"weekly, Friday flag", TaskWeekly, MakeWeeklyCondition(10, 30, 15, mondayFriday, 0, 0),
       At(8, 5, 10, 30, 15), true},
      {"weekly, one second late", TaskWeekly, MakeWeeklyCondition(10, 30, 15, mondayFriday, 0, 0),
       At(4, 1, 10, 30, 16), false},
      {"weekly, other minute", TaskWeekly, MakeWeeklyCondition(10, 30, 15, mondayFriday, 0, 0),
       At(4, 1, 10, 31, 15), false},
      {"weekly, other hour", TaskWeekly, MakeWeeklyCondition(10, 30, 15, mondayFriday, 0, 0),
       At(4, 1, 11, 30, 15), false},
      {"weekly, day without flag", TaskWeekly, MakeWeeklyCondition(10, 30, 15, mondayFriday, 0, 0),
       At(5, 2, 10, 30, 15), false},
      {"weekly, Saturday is the last word", TaskWeekly,
       MakeWeeklyCondition(0, 0, 0, saturday, 0, 0), At(9, 6, 0, 0, 0), true},
      {"weekly, Sunday is the first word", TaskWeekly, MakeWeeklyCondition(0, 0, 0, saturday, 0, 0),
       At(10, 0, 0, 0, 0), false},
      {"weekly, no day flagged", TaskWeekly, MakeWeeklyCondition(10, 30, 15, none, 0, 0),
       At(4, 1, 10, 30, 15), false},
      {"monthly, on the day", TaskMonthly, MakeMonthlyCondition(15, 23, 59, 58, 0, 0),
       At(15, 5, 23, 59, 58), true},
      {"monthly, other day", TaskMonthly, MakeMonthlyCondition(15, 23, 59, 58, 0, 0),
       At(16, 6, 23, 59, 58), false},
      {"monthly, one second early", TaskMonthly, MakeMonthlyCondition(15, 23, 59, 58, 0, 0),
       At(15, 5, 23, 59, 57), false},
      {"monthly, day 0 is every day", TaskMonthly, MakeMonthlyCondition(0, 3, 4, 5, 0, 0),
       At(28, 4, 3, 4, 5), true},
      {"monthly, day 0 still needs the time", TaskMonthly, MakeMonthlyCondition(0, 3, 4, 5, 0, 0),
       At(28, 4, 3, 5, 4), false},
  };
  for (const auto& c : cases) {
    TaskRecord r(2, c.type, c.condition, CountCall, nullptr, L"t");
    EXPECT_EQ(r.EvaluateDue(c.now), c.due) << c.what;
    // A calendar task is due again at the same second: evaluation keeps no state.
    EXPECT_EQ(r.EvaluateDue(c.now), c.due) << c.what << " (second evaluation)";
  }
}

// With countdown 0 the record would be due on the first pass if nothing held it back. After three
// refused passes the countdown must still be 0: a pass that was used up would have loaded the
// period, 5, or gone on counting.
TEST_F(TaskRecordTest, PausedOrUnregisteredRecordIsNotDueAndKeepsItsCountdown) {
  for (int which = 0; which < 2; ++which) {
    TaskRecord r(2, TaskPeriodic, MakePeriodicCondition(0, 5, false, false), CountCall, nullptr,
                 L"t");
    (which == 0 ? r.paused : r.unregistered) = true;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.EvaluateDue(At(4, 1, 0, 0, 0))) << which;
    // GetCondition fills both through pointers. Only the condition is checked; the type is there
    // because the call needs it.
    int type;
    TaskCondition c;
    r.GetCondition(&type, &c);
    EXPECT_EQ(task::ConditionCountdown(c), 0) << which;
  }
}

TEST_F(TaskRecordTest, UnknownTypeIsNeverDueAndLogsEveryPass) {
  // The condition is one that makes a periodic task due on every pass, so the refusal can only
  // come from type 9.
  TaskRecord r(7, 9, MakePeriodicCondition(0, 0, false, false), CountCall, nullptr, L"t");
  EXPECT_FALSE(r.EvaluateDue(At(4, 1, 0, 0, 0)));
  EXPECT_FALSE(r.EvaluateDue(At(4, 1, 0, 0, 1)));
  const std::string log = Log();
  size_t first = log.find("Invalid task type : 9");
  ASSERT_NE(first, std::string::npos) << log;
  // The search goes on one character after the first hit, so a second message is needed to satisfy
  // it.
  EXPECT_NE(log.find("Invalid task type : 9", first + 1), std::string::npos) << log;
}

// Two kinds of skipped run are told apart. A paused or unregistered record is dropped and stays
// unfinished, even for a once task. A run skipped because the previous one is busy still counts as
// the once task's only run, so finished is set although the routine was not called.
TEST_F(TaskRecordTest, RunCallsTheRoutineOnlyWhenAllowed) {
  struct Case {
    const char* what;
    int type;
    bool paused, unregistered, allowOverlap, runLockHeld;
    uint32_t calls;
    bool finished;
  } cases[] = {
      {"periodic, plain run", TaskPeriodic, false, false, false, false, 1, false},
      {"once, plain run finishes", TaskOnce, false, false, false, false, 1, true},
      {"paused: dropped, not finished", TaskOnce, true, false, false, false, 0, false},
      {"unregistered: dropped", TaskOnce, false, true, false, false, 0, false},
      {"no overlap, previous run busy: skipped", TaskPeriodic, false, false, false, true, 0, false},
      {"skipped once task still finishes", TaskOnce, false, false, false, true, 0, true},
      {"overlap allowed: runs beside the busy one", TaskPeriodic, false, false, true, true, 1,
       false},
  };
  for (const auto& c : cases) {
    g_calls = 0;
    TaskRecord r(2, c.type, MakePeriodicCondition(0, 0, false, c.allowOverlap), CountCall, nullptr,
                 L"t");
    r.paused = c.paused;
    r.unregistered = c.unregistered;
    // Setting the lock by hand stands for a run on another thread, which lets the test stay
    // single-threaded and exact.
    r.runLock = c.runLockHeld;  // another run of the task is in progress
    r.Run();
    // Checks both directions: a run that took the free lock must give it back, and a run that
    // overlaps a busy one must not clear a lock it does not own.
    EXPECT_EQ(r.runLock.load(), c.runLockHeld) << c.what << ": the busy run's lock is kept";
    EXPECT_EQ(g_calls, c.calls) << c.what;
    EXPECT_EQ(r.finished.load(), c.finished) << c.what;
  }
}

TEST_F(TaskRecordTest, RunHandsTheParameterToTheRoutine) {
  // Static, because the routine is passed as a plain function pointer and its lambda therefore
  // cannot capture a local variable.
  static void* seen = nullptr;
  int marker = 0;
  TaskRecord r(
      2, TaskOnce, MakePeriodicCondition(0, 0, false, false),
      [](void* p) -> uint32_t {
        seen = p;
        return 7;
      },
      &marker, L"t");
  r.Run();
  EXPECT_EQ(seen, &marker);
}

}  // namespace
