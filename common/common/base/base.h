// Public contract of libbase.so: scheduler, threads and utilities shared by all deliverables.
// Each group below is one facility; BOOL results are 1 (success) or 0.
#pragma once

#include <cstdint>

#include "base/include/platform/named_objects.h"
#include "common/common/export.h"
#include "common/common/mem/arraydata.h"
#include "common/common/mem/mystring.h"

#if defined(CORVANE_BUILDING_BASE)
#define BASE_API CORVANE_EXPORT_SYMBOL
#else
#define BASE_API CORVANE_IMPORT_SYMBOL
#endif

// The shape of every routine handed to base: one pointer-sized parameter, a 32-bit result.
typedef uint32_t (*BThreadRoutine)(void* param);

// ---------------------------------------------------------------------------------------------
// Task manager
// ---------------------------------------------------------------------------------------------

enum TaskType : int { TaskOnce = 0, TaskPeriodic = 1, TaskWeekly = 2, TaskMonthly = 3 };

// The schedule block: ten 32-bit words passed by value. See the Make*Condition helpers.
struct TaskCondition {
  uint32_t words[10];
};

// Once / periodic: countdown and period in scheduler passes (about one a second).
inline TaskCondition MakePeriodicCondition(int64_t countdown, int64_t period, bool runInPool,
                                           bool allowOverlap) {
  TaskCondition c{};
  c.words[0] = static_cast<uint32_t>(static_cast<uint64_t>(countdown));
  c.words[1] = static_cast<uint32_t>(static_cast<uint64_t>(countdown) >> 32);
  c.words[2] = static_cast<uint32_t>(static_cast<uint64_t>(period));
  c.words[3] = static_cast<uint32_t>(static_cast<uint64_t>(period) >> 32);
  c.words[8] = runInPool ? 1 : 0;
  c.words[9] = allowOverlap ? 1 : 0;
  return c;
}
// Weekly: weekdays[0] is Sunday; non-zero = run that day at hour:minute:second local time.
inline TaskCondition MakeWeeklyCondition(int hour, int minute, int second,
                                         const uint32_t weekdays[7], bool runInPool,
                                         bool allowOverlap) {
  TaskCondition c{};
  c.words[0] = static_cast<uint32_t>(hour & 0xFF) | (static_cast<uint32_t>(minute & 0xFF) << 8) |
               (static_cast<uint32_t>(second & 0xFF) << 16);
  for (int i = 0; i < 7; ++i) c.words[1 + i] = weekdays[i];
  c.words[8] = runInPool ? 1 : 0;
  c.words[9] = allowOverlap ? 1 : 0;
  return c;
}
// Monthly: dayOfMonth 0 = every day.
inline TaskCondition MakeMonthlyCondition(int dayOfMonth, int hour, int minute, int second,
                                          bool runInPool, bool allowOverlap) {
  TaskCondition c{};
  c.words[0] = static_cast<uint32_t>(dayOfMonth & 0xFF) |
               (static_cast<uint32_t>(hour & 0xFF) << 8) |
               (static_cast<uint32_t>(minute & 0xFF) << 16) |
               (static_cast<uint32_t>(second & 0xFF) << 24);
  c.words[8] = runInPool ? 1 : 0;
  c.words[9] = allowOverlap ? 1 : 0;
  return c;
}

BASE_API int InitBaseTask();
BASE_API void DeinitBaseTask();
// Returns the new task id, or 0.
BASE_API uint32_t BaseRegisterTask(int type, TaskCondition condition, BThreadRoutine routine,
                                   void* param, const wchar_t* name);
BASE_API void BaseUnregisterTask(uint32_t id);
BASE_API int BasePauseTask(uint32_t id);
BASE_API int BaseResumeTask(uint32_t id);
BASE_API int BaseSetTaskCondition(uint32_t id, int type, TaskCondition condition);

// ---------------------------------------------------------------------------------------------
// Threads, repeat tasks, disposable threads, event waiter
// ---------------------------------------------------------------------------------------------

typedef void* HREPEATTASK;
// Called on the event waiter's thread; returning 0 stops the chain for this signal.
typedef int (*EventNotifyCallback)(const wchar_t* eventName, void* userData);

BASE_API int CreateBThread(BThreadRoutine routine, void* param, const wchar_t* name,
                           uint32_t* threadId);
BASE_API int CreateBQueueThread(BThreadRoutine routine, void* param, const wchar_t* name);
BASE_API void WaitForBThread(uint32_t threadId, uint32_t timeoutMs);
BASE_API void SetCacheThreadException(int flag);

// interval in seconds, or -1: run once after firstDelay and then only when triggered.
BASE_API HREPEATTASK InitRepeatTask(BThreadRoutine routine, void* param, const wchar_t* name,
                                    uint32_t firstDelay, int32_t interval,
                                    const wchar_t* eventName,
                                    const platform::SecurityAttributes* eventAttributes);
BASE_API int StartRepeatTask(HREPEATTASK task);
BASE_API uint32_t StopRepeatTask(HREPEATTASK task);
BASE_API void RemoveRepeatTask(HREPEATTASK task);
BASE_API int ExecRepeatTaskImmediately(HREPEATTASK task);
BASE_API int IsRepeatTaskRunning(HREPEATTASK task);

BASE_API int InitDisposableThread();
BASE_API void AddDisposableThread(BThreadRoutine routine, void* param, uint32_t delay,
                                  const wchar_t* memo);
BASE_API int InitEventWaiter();
BASE_API int AddTriggeredEventNotify(const wchar_t* eventName, EventNotifyCallback callback,
                                     void* userData);
BASE_API void DeinitBase();

// ---------------------------------------------------------------------------------------------
// Process, service and system utilities
// ---------------------------------------------------------------------------------------------

// True when this process created the named mutex first; it is held until the process ends.
BASE_API int CheckSingleRunning(const wchar_t* mutexName);
// Attributes that open an object to everyone, or null when they could not be built.
BASE_API const platform::SecurityAttributes* GetSharedSA();

// ---------------------------------------------------------------------------------------------
// Encoding, hashing and time utilities
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// File and download utilities
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Access rights, firewall exception and shortcuts
// ---------------------------------------------------------------------------------------------
