// One-shot routines started after a delay of whole seconds. A manager thread makes one round a
// second: it counts every waiting entry down and hands the due ones to the thread pool, so an
// entry added with delay N starts on the (N + 1)th round after it was added.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"
#include "base/include/thread/threadmanager.h"
#include "common/common/base/base.h"

namespace thread {

class DisposableThreadManager {
 public:
  // The manager thread and the work items go through threads; clock drives the rounds.
  DisposableThreadManager(ThreadManager& threads, const platform::Clock& clock);
  // Deinit.
  ~DisposableThreadManager();
  DisposableThreadManager(const DisposableThreadManager&) = delete;
  DisposableThreadManager& operator=(const DisposableThreadManager&) = delete;

  // The instance behind the exports: system clock, never destroyed.
  static DisposableThreadManager& Instance();

  // Starts the manager thread "DisposableThread Manager". False when it already runs or could
  // not be started (logged).
  bool Init();
  // Queues routine(param) to start after delay seconds. memo may be null. Any thread.
  void Add(BThreadRoutine routine, void* param, uint32_t delay, const wchar_t* memo);
  // One round: every waiting entry with delay > 0 counts down by one, those at 0 are started
  // on the pool in the order they were added. The manager thread calls it once a second;
  // tests call it directly.
  void RunRound();
  // Stops the manager thread (waits up to 5000 ms for it), then waits up to 2 s for the
  // routines started from it to return. Entries still waiting are not started.
  void Deinit();

  bool running() const { return running_.load(); }
  int activeJobs() const { return activeJobs_->load(); }
  size_t waitingCount();

 private:
  struct Entry {
    BThreadRoutine routine;
    void* param;
    uint32_t delay;  // whole seconds still to wait
    std::wstring memo;
  };
  static uint32_t ManagerThread(void* self);
  static uint32_t RunJob(void* job);
  void StartJob(Entry entry);

  ThreadManager& threads_;
  const platform::Clock& clock_;
  std::mutex controlMu_;  // serialises Init and Deinit
  platform::CriticalSection lock_;
  std::list<Entry> entries_;  // GUARDED_BY(lock_)
  // Routines queued or running. Shared with the work items, which may outlive a test's manager.
  std::shared_ptr<std::atomic<int>> activeJobs_;
  std::atomic<bool> running_{false};
  std::unique_ptr<platform::Event> wakeEvent_;  // GUARDED_BY(controlMu_) for creation
  uint32_t threadId_ = 0;                       // GUARDED_BY(controlMu_)
};

}  // namespace thread
