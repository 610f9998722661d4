// Exports of the thread layer: named threads, repeat tasks, disposable threads, event waiter.
#include "base/include/eventwaiter/eventwaiter.h"
#include "base/include/platform/sync.h"
#include "base/include/thread/crepeattask.h"
#include "base/include/thread/threadmanager.h"
#include "common/common/base/base.h"
#include "common/common/base/disposablethreadmanager.h"

namespace {

// The timeout value by which callers of WaitForBThread ask for an unlimited wait.
constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// The first call builds the waiter, and the language makes that initialization run once even when
// several threads arrive together.
eventwaiter::EventWaiter& Waiter() {
  // Never destroyed: callbacks may still run on its thread when the process exits.
  static eventwaiter::EventWaiter* instance =
      new eventwaiter::EventWaiter(GetSharedSA(), platform::SystemClock());
  return *instance;
}

// Results from this registry are returned unchanged by the functions below, not mapped to 1 or 0.
thread::RepeatTaskRegistry& Tasks() { return thread::RepeatTaskRegistry::Instance(); }

}  // namespace

int CreateBThread(BThreadRoutine routine, void* param, const wchar_t* name, uint32_t* threadId) {
  return thread::ThreadManager::Instance().CreateThread(routine, param, name, threadId) ? 1 : 0;
}

int CreateBQueueThread(BThreadRoutine routine, void* param, const wchar_t* name) {
  return thread::ThreadManager::Instance().QueueWorkItem(routine, param, name) ? 1 : 0;
}

void WaitForBThread(uint32_t threadId, uint32_t timeoutMs) {
  // Only the all-ones timeout is translated to the platform's own constant; other values, 0
  // included, pass through as milliseconds.
  thread::ThreadManager::Instance().WaitForThread(
      threadId, timeoutMs == kWaitForever ? platform::kInfinite : timeoutMs);
}

void SetCacheThreadException(int flag) {
  thread::ThreadManager::Instance().SetCatchExceptions(flag != 0);
}

HREPEATTASK InitRepeatTask(BThreadRoutine routine, void* param, const wchar_t* name,
                           uint32_t firstDelay, int32_t interval, const wchar_t* eventName,
                           const platform::SecurityAttributes* eventAttributes) {
  // Hands back the registry's handle, which the start, stop, run and remove calls below take to
  // find the task.
  return Tasks().Init(routine, param, name, firstDelay, interval, eventName, eventAttributes);
}

int StartRepeatTask(HREPEATTASK task) { return Tasks().Start(task); }

uint32_t StopRepeatTask(HREPEATTASK task) { return Tasks().Stop(task); }

void RemoveRepeatTask(HREPEATTASK task) { Tasks().Remove(task); }

int ExecRepeatTaskImmediately(HREPEATTASK task) { return Tasks().ExecImmediately(task); }

int IsRepeatTaskRunning(HREPEATTASK task) { return Tasks().IsRunning(task); }

int InitDisposableThread() { return thread::DisposableThreadManager::Instance().Init() ? 1 : 0; }

void AddDisposableThread(BThreadRoutine routine, void* param, uint32_t delay, const wchar_t* memo) {
  thread::DisposableThreadManager::Instance().Add(routine, param, delay, memo);
}

// Reports whether the waiter's Init succeeded; the object itself may already exist, since
// AddTriggeredEventNotify reaches it the same way.
int InitEventWaiter() { return Waiter().Init() ? 1 : 0; }

int AddTriggeredEventNotify(const wchar_t* eventName, EventNotifyCallback callback,
                            void* userData) {
  return Waiter().AddNotify(eventName, callback, userData) ? 1 : 0;
}

// Shuts down the disposable threads first and the event waiter second. The thread manager, the
// repeat tasks and the task manager are not touched here. Waiter() creates its instance on demand,
// so Deinit can run on a waiter that was never initialized.
void DeinitBase() {
  thread::DisposableThreadManager::Instance().Deinit();
  Waiter().Deinit();
}
