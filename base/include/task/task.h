// One registered task of the task manager and the evaluation of its schedule.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"
#include "common/common/base/base.h"

namespace task {

// The fields of a TaskCondition, read as the task type lays them out.
int64_t ConditionCountdown(const TaskCondition& c);  // words 0-1, low word first
void SetConditionCountdown(TaskCondition* c, int64_t countdown);
int64_t ConditionPeriod(const TaskCondition& c);     // words 2-3, low word first
bool ConditionRunInPool(const TaskCondition& c);     // word 8
bool ConditionAllowOverlap(const TaskCondition& c);  // word 9

class TaskRecord {
 public:
  // name may be null (kept as an empty name).
  TaskRecord(uint32_t id, int type, const TaskCondition& condition, BThreadRoutine routine,
             void* param, const wchar_t* name);
  TaskRecord(const TaskRecord&) = delete;
  TaskRecord& operator=(const TaskRecord&) = delete;

  // Decides whether the task is due in the pass at local time `now` and advances its countdown.
  // A paused or unregistered record is never due and keeps its state. An unknown type logs an
  // error on every call and is never due.
  bool EvaluateDue(const platform::LocalTime& now);

  // Calls the routine once unless the record is paused or unregistered, or the run must be
  // skipped because overlap is not allowed and another run holds runLock. A TaskOnce record
  // is finished after any run that was not dropped for being paused or unregistered.
  // Any thread; never blocks on another run.
  void Run();

  bool RunsInPool();
  // Copy of the current schedule. Any thread.
  void GetCondition(int* type, TaskCondition* condition);
  void SetCondition(int type, const TaskCondition& condition);

  const uint32_t id;
  const std::wstring name;
  const BThreadRoutine routine;
  void* const param;

  std::atomic<bool> paused{false};
  std::atomic<bool> unregistered{false};
  std::atomic<bool> finished{false};
  // Runs handed over (to the run queue or the pool) and not yet ended. The record may only be
  // destroyed when this is 0 and it can no longer be handed over.
  std::atomic<int> pendingRuns{0};
  // Set for the duration of a run when overlap is not allowed; only ever try-taken
  // (exchange), never waited for.
  std::atomic<bool> runLock{false};

 private:
  platform::CriticalSection conditionLock_;
  int type_;                 // GUARDED_BY(conditionLock_)
  TaskCondition condition_;  // GUARDED_BY(conditionLock_)
};

}  // namespace task
