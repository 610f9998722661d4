// The process-wide scheduler of base. A one-second tick makes a scheduler pass over every
// registered task; each due task is handed either to the single "TaskRun" queue thread or to
// the thread pool. Unregistered and finished tasks are destroyed later by the "TaskCleaner",
// once no run of them is pending.
//
// Threads: the tick (platform::Ticker), the scheduler, the cleaner, the TaskRun and
// TaskCleaner queue workers, and pool threads for pool tasks. Lock order: lock_ first, then a
// record's condition lock, the run queue's lock or delMu_; nothing takes lock_ while holding
// one of those.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"
#include "base/include/platform/ticker.h"
#include "base/include/task/task.h"
#include "base/include/utils/queueworker.h"
#include "common/common/base/base.h"

namespace task {

class TaskManager {
 public:
  // Built accepting registrations, with no threads running. clock drives the tick, the
  // cleaner's rounds and every timed wait.
  explicit TaskManager(const platform::Clock& clock = platform::SystemClock());
  // Stops everything, waits for pool runs in progress and destroys every record.
  // REQUIRES: no routine of this manager is still running on a thread that Deinit gave up on.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // The instance behind the exports, built on first use and never destroyed (pool threads and
  // the tick may still be running when the process exits).
  static TaskManager& Instance();

  // Starts the tick semaphore, the two queue workers, the scheduler and cleaner threads and
  // the 1000 ms tick. The first failure is logged and gives false; earlier steps stay (Deinit
  // undoes them). A second call does nothing: true while running, false (logged) after a
  // failure or after Deinit.
  bool Init();
  // Stops registrations and every thread; waits wake at once. Records stay until the manager
  // is destroyed. Idempotent; may be called from a task routine.
  void Deinit();

  // Returns the new id (taking part from the next pass), or 0 (logged).
  uint32_t Register(int type, const TaskCondition& condition, BThreadRoutine routine, void* param,
                    const wchar_t* name);
  // Unknown ids are logged and change nothing.
  void Unregister(uint32_t id);
  bool Pause(uint32_t id);
  bool Resume(uint32_t id);
  // Only a paused task takes a new schedule; it counts from the first pass after Resume.
  bool SetCondition(uint32_t id, int type, const TaskCondition& condition);

  // The scheduler's work for one tick at wall time nowWallMs: a pass, unless a pass already
  // ran in the same whole second. Returns whether it made a pass. Scheduler thread (or a test).
  bool Tick(int64_t nowWallMs);
  // One pass at local time `now`: evaluates every task in ascending id order, hands due ones
  // over and moves finished ones to the clean-up list. Holds lock_ throughout.
  void RunPass(const platform::LocalTime& now);
  // One cleaner round: every record on the clean-up list with no pending run goes to the
  // TaskCleaner queue. Cleaner thread (or a test).
  void RunCleanerRound();

  // Inspection, for tests and diagnostics.
  bool IsRegistered(uint32_t id) const;
  // Pending runs of a registered task, or -1.
  int PendingRuns(uint32_t id) const;
  bool GetCondition(uint32_t id, int* type, TaskCondition* condition) const;
  size_t AwaitingCleanup() const;  // records on the clean-up list
  size_t QueuedForCleaning() const { return delQueueWorker_.QueuedCount(); }  // not yet taken
  uint64_t PassCount() const { return passes_; }
  uint64_t DestroyedCount() const { return destroyed_; }
  void SetLastTaskIdForTesting(uint32_t id);

 private:
  uint32_t AllocateId();  // REQUIRES: lock_ held
  // REQUIRES: the run is already counted in the record's pendingRuns.
  void HandToPool(TaskRecord* record);
  void RunAndRelease(TaskRecord* record);
  void SchedulerLoop();
  void CleanerLoop();
  static void OnRunQueueItem(void* item, void* owner);  // TaskRun thread
  static void OnCleanItem(void* item, void* owner);     // TaskCleaner thread
  void StopTicker();

  const platform::Clock& clock_;

  mutable platform::CriticalSection lock_;
  std::map<uint32_t, TaskRecord*> tasks_;  // GUARDED_BY(lock_)
  uint32_t lastTaskId_ = 1;                // GUARDED_BY(lock_)
  std::atomic<int64_t> lastPassTime_{0};   // whole seconds of the last pass

  mutable std::mutex delMu_;
  std::list<TaskRecord*> delQueue_;  // GUARDED_BY(delMu_)

  QueueWorker handleQueueWorker_;  // "TaskRun": records to run
  QueueWorker delQueueWorker_;     // "TaskCleaner": records to destroy

  std::atomic<bool> accepting_{true};
  platform::Event stop_;  // manual reset; set by Deinit, ends the cleaner's and clean waits

  std::mutex controlMu_;                                // serialises Init and Deinit
  bool initCalled_ = false;                             // GUARDED_BY(controlMu_)
  bool running_ = false;                                // GUARDED_BY(controlMu_)
  std::unique_ptr<platform::Semaphore> tickSemaphore_;  // set in Init, then only read
  std::thread scheduler_;
  std::thread cleaner_;
  std::mutex tickerMu_;
  platform::Ticker ticker_;  // GUARDED_BY(tickerMu_)

  std::mutex poolMu_;
  std::condition_variable poolIdle_;
  int poolRuns_ = 0;  // GUARDED_BY(poolMu_): runs handed to the pool and not ended

  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> destroyed_{0};
};

}  // namespace task
