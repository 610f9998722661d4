/*
 * Turns a task's packed condition words into a yes or no for each scheduler pass, and carries out
 * the runs that follow. EvaluateDue moves the countdown of once and periodic tasks, while weekly
 * and monthly ones are only compared with the local time. Type and condition change together under
 * conditionLock_; the paused, unregistered and finished flags are atomics read without it.
 */
#include "base/include/task/task.h"

#include "common/common/logger/logger.h"

namespace task {
namespace {

int64_t ReadWords(const TaskCondition& c, int low) {
  return static_cast<int64_t>(static_cast<uint64_t>(c.words[low]) |
                              (static_cast<uint64_t>(c.words[low + 1]) << 32));
}

int ByteOf(uint32_t word, int index) { return static_cast<int>((word >> (8 * index)) & 0xFF); }

bool SameTimeOfDay(int hour, int minute, int second, const platform::LocalTime& now) {
  return hour == now.hour && minute == now.minute && second == now.second;
}

}  // namespace

int64_t ConditionCountdown(const TaskCondition& c) { return ReadWords(c, 0); }

void SetConditionCountdown(TaskCondition* c, int64_t countdown) {
  const uint64_t v = static_cast<uint64_t>(countdown);
  c->words[0] = static_cast<uint32_t>(v);
  c->words[1] = static_cast<uint32_t>(v >> 32);
}

int64_t ConditionPeriod(const TaskCondition& c) { return ReadWords(c, 2); }

bool ConditionRunInPool(const TaskCondition& c) { return c.words[8] != 0; }

bool ConditionAllowOverlap(const TaskCondition& c) { return c.words[9] != 0; }

TaskRecord::TaskRecord(uint32_t id, int type, const TaskCondition& condition,
                       BThreadRoutine routine, void* param, const wchar_t* name)
    : id(id),
      name(name != nullptr ? name : L""),
      routine(routine),
      param(param),
      type_(type),
      condition_(condition) {}

bool TaskRecord::EvaluateDue(const platform::LocalTime& now) {
  if (paused || unregistered) return false;
  platform::ScopedLock lock(conditionLock_);
  switch (type_) {
    case TaskOnce:
    case TaskPeriodic: {
      // The countdown counts passes, not seconds. With 2 stored, two passes lower it to 0 and the
      // third is due; a periodic task then reloads its period, while a once task takes -1 and
      // stays not due.
      const int64_t countdown = ConditionCountdown(condition_);
      if (countdown < 0) return false;
      if (countdown == 0) {
        SetConditionCountdown(&condition_, type_ == TaskOnce ? -1 : ConditionPeriod(condition_));
        return true;
      }
      SetConditionCountdown(&condition_, countdown - 1);
      return false;
    }
    case TaskWeekly: {
      if (now.weekday < 0 || now.weekday > 6) return false;
      // Bytes 0 to 2 hold hour, minute and second; words 1 to 7 switch the weekdays, so weekday 3
      // reads word 4.
      const uint32_t w = condition_.words[0];
      return condition_.words[1 + now.weekday] != 0 &&
             SameTimeOfDay(ByteOf(w, 0), ByteOf(w, 1), ByteOf(w, 2), now);
    }
    case TaskMonthly: {
      // Day, hour, minute and second from the lowest byte up, with day 0 matching each day:
      // 0x001E0C00 is due daily at 12:30:00.
      const uint32_t w = condition_.words[0];
      const int day = ByteOf(w, 0);
      return (day == 0 || day == now.day) &&
             SameTimeOfDay(ByteOf(w, 1), ByteOf(w, 2), ByteOf(w, 3), now);
    }
    default:
      LOG_ERROR(L"Invalid task type : %d", type_);
      return false;
  }
}

void TaskRecord::Run() {
  if (unregistered || paused) return;
  int type;
  bool allowOverlap;
  {
    // Copied so that the lock is free while the routine runs, and so that runLock is released
    // exactly when it was taken, even if the condition changes meanwhile.
    platform::ScopedLock lock(conditionLock_);
    type = type_;
    allowOverlap = ConditionAllowOverlap(condition_);
  }
  const bool exclusive = !allowOverlap;
  if (!exclusive || !runLock.exchange(true)) {
    if (!paused && !unregistered) routine(param);
    if (exclusive) runLock = false;
  }
  if (type == TaskOnce) finished = true;
}

bool TaskRecord::RunsInPool() {
  platform::ScopedLock lock(conditionLock_);
  return ConditionRunInPool(condition_);
}

void TaskRecord::GetCondition(int* type, TaskCondition* condition) {
  platform::ScopedLock lock(conditionLock_);
  *type = type_;
  *condition = condition_;
}

void TaskRecord::SetCondition(int type, const TaskCondition& condition) {
  platform::ScopedLock lock(conditionLock_);
  type_ = type;
  condition_ = condition;
}

}  // namespace task
