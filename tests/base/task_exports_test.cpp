// test-labels: unit threads
// The task exports on the process-wide manager, start to finish. One test: the instance is
// built once per process and cannot be started again after DeinitBaseTask.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/common/base/base.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/task_wait.h"
#include "tests/support/temp_install.h"

namespace {

std::atomic<int> g_runs{0};
uint32_t CountRun(void*) {
  ++g_runs;
  return 0;
}

TEST(TaskExports, RegisterRunPauseAndStopThroughTheExports) {
  testing_support::TempInstall install;
  install.UseAsBinDir();
  logger::ResetForTesting();

  const TaskCondition soon = MakePeriodicCondition(0, 0, false, false);
  EXPECT_EQ(BaseRegisterTask(TaskOnce, soon, nullptr, nullptr, L"x"), 0u);
  EXPECT_EQ(BaseRegisterTask(TaskOnce, soon, CountRun, nullptr, nullptr), 0u);

  // The first id of a fresh process is 2.
  const uint32_t idle = BaseRegisterTask(TaskPeriodic, MakePeriodicCondition(-1, 0, false, false),
                                         CountRun, nullptr, L"idle");
  EXPECT_EQ(idle, 2u);
  EXPECT_EQ(BasePauseTask(idle), 1);
  EXPECT_EQ(BaseSetTaskCondition(idle, TaskPeriodic, MakePeriodicCondition(-1, 0, false, false)),
            1);
  EXPECT_EQ(BaseResumeTask(idle), 1);
  EXPECT_EQ(BaseSetTaskCondition(idle, TaskOnce, soon), 0) << "not paused any more";
  EXPECT_EQ(BasePauseTask(12345), 0);
  EXPECT_EQ(BaseResumeTask(12345), 0);

  ASSERT_EQ(InitBaseTask(), 1);
  EXPECT_EQ(InitBaseTask(), 1) << "already running";
  // The real one-second tick runs a task due at the next pass.
  const uint32_t once = BaseRegisterTask(TaskOnce, soon, CountRun, nullptr, L"once");
  EXPECT_EQ(once, 3u);
  EXPECT_TRUE(testing_support::WaitUntil([] { return g_runs == 1; }));

  BaseUnregisterTask(idle);
  DeinitBaseTask();  // ends promptly: every thread wakes at once
  EXPECT_EQ(BaseRegisterTask(TaskOnce, soon, CountRun, nullptr, L"late"), 0u);
  EXPECT_EQ(InitBaseTask(), 0);
  DeinitBaseTask();

  const std::string log = install.ReadFile("log/mylog.log");
  EXPECT_NE(log.find("register task(2) type[1] for[idle]"), std::string::npos) << log;
  EXPECT_NE(log.find("Task(2) unregistered"), std::string::npos) << log;
  EXPECT_NE(log.find("taskmgr wants to exit. no new task for mod[late]"), std::string::npos) << log;
  EXPECT_EQ(g_runs, 1);
  logger::ResetForTesting();
}

}  // namespace
