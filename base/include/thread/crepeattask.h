// Repeat tasks: a routine that runs on its own named thread, first after an initial delay and
// then at a fixed interval, and at once whenever its event is signalled. Callers hold an opaque
// handle (a number never given out twice in the process); every call looks it up in the
// registry first, so a removed handle is refused with "task [0x...] not exist" and never
// reaches freed memory or a task created after it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "base/include/platform/clock.h"
#include "base/include/platform/named_objects.h"
#include "base/include/platform/sync.h"
#include "base/include/thread/threadmanager.h"
#include "common/common/base/base.h"

namespace thread {

struct RepeatTask;

class RepeatTaskRegistry {
 public:
  // Tasks run their threads through threads; clock drives the delays and intervals.
  RepeatTaskRegistry(ThreadManager& threads, const platform::Clock& clock);
  // Removes every task still registered (stopping and waiting for its thread).
  ~RepeatTaskRegistry();
  RepeatTaskRegistry(const RepeatTaskRegistry&) = delete;
  RepeatTaskRegistry& operator=(const RepeatTaskRegistry&) = delete;

  // The instance behind the exports: system clock, never destroyed.
  static RepeatTaskRegistry& Instance();

  // Registers a stopped task. firstDelay in seconds (0: run at once), interval in seconds or
  // negative (run once, then only when triggered). eventName names the task's event (auto
  // reset), created with eventAttributes' mode (null: owner only); null gives an unnamed one.
  // Null (logged) when the event cannot be created.
  HREPEATTASK Init(BThreadRoutine routine, void* param, const wchar_t* name, uint32_t firstDelay,
                   int32_t interval, const wchar_t* eventName,
                   const platform::SecurityAttributes* eventAttributes);
  // 1 when the task's thread started; 0 when it already runs, the handle is unknown or the
  // thread could not be started.
  int Start(HREPEATTASK handle);
  // Ends the task's thread and waits for it, so the routine in progress has returned. 0, or
  // the wait's failure code. Called from the task's own routine it does not wait (the thread
  // ends once the routine returns).
  uint32_t Stop(HREPEATTASK handle);
  // Stops the task as Stop does and forgets the handle. Unknown handles are ignored silently.
  void Remove(HREPEATTASK handle);
  // Signals the task's event: the pending delay or interval ends at once, or, while the
  // routine runs, the next wait returns at once. Nonzero when signalled.
  int ExecImmediately(HREPEATTASK handle);
  int IsRunning(HREPEATTASK handle);

 private:
  // The registered task of a handle, or null (logged as "not exist").
  // REQUIRES: lock_ held.
  std::shared_ptr<RepeatTask> FindLocked(HREPEATTASK handle, bool logUnknown);
  static uint32_t TaskThread(void* ticket);

  ThreadManager& threads_;
  const platform::Clock& clock_;
  platform::CriticalSection lock_;
  // The owner of each registered task, keyed by its handle. A task's thread holds a reference
  // too, so a task removed while its thread still ends lives until then.
  std::map<HREPEATTASK, std::shared_ptr<RepeatTask>> tasks_;  // GUARDED_BY(lock_)
};

}  // namespace thread
