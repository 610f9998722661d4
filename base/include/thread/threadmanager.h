// Named threads and pool work items of base. Every thread started here is recorded under its
// id with its name while it runs; an ended thread is dropped by the next purge (at the next
// start, or after a wait saw it end). By default the routine runs under the crash guard: a
// fault in it writes a snapshot and ends the process with exit code 255.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"
#include "common/common/base/base.h"

namespace thread {

class ThreadManager {
 public:
  // clock drives the timed waits of WaitForThread.
  explicit ThreadManager(const platform::Clock& clock);
  // Waits for every recorded thread to end. REQUIRES: their routines do end.
  ~ThreadManager();
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // The instance behind the exports: system clock, never destroyed.
  static ThreadManager& Instance();

  // Starts routine(param) on a new thread recorded under name (null: empty). The entry exists
  // before the routine runs. *ended (when given) gets an event set once the thread has ended,
  // which stays valid whatever later becomes of the id. False, logged, when the thread could
  // not be started.
  bool CreateThread(BThreadRoutine routine, void* param, const wchar_t* name, uint32_t* threadId,
                    std::shared_ptr<platform::Event>* ended = nullptr);
  // Queues routine(param) on the thread pool. name is only used in the failure log.
  bool QueueWorkItem(BThreadRoutine routine, void* param, const wchar_t* name);

  enum class WaitOutcome { kNotFound, kEnded, kTimeout, kFailed };
  // Waits up to timeoutMs (platform::kInfinite: no limit) for a recorded thread to end; when
  // it ended, ended threads are purged. The lock is not held while waiting. kFailed leaves
  // the platform's last error set.
  WaitOutcome WaitForThread(uint32_t threadId, int64_t timeoutMs);

  // Drops (and joins) every recorded thread whose routine has returned.
  void Purge();

  // Whether threads and pool items started from now on run under the crash guard (default).
  void SetCatchExceptions(bool on);
  bool catchExceptions();

  struct ThreadInfo {
    std::wstring name;
    bool alive;
  };
  // The recorded threads by id (tests and diagnostics).
  std::map<uint32_t, ThreadInfo> Threads();

 private:
  struct StartBlock;
  struct Entry {
    std::wstring name;
    std::thread thread;
    std::shared_ptr<platform::Event> ended;  // set once the routine returned
    bool alive = true;
  };

  static void ThreadMain(ThreadManager* self, StartBlock* block) noexcept;
  static void PoolMain(StartBlock* block) noexcept;
  // Marks the calling thread's entry as ended.
  void RecordExit();

  const platform::Clock& clock_;
  platform::CriticalSection lock_;
  std::map<uint32_t, Entry> threads_;  // GUARDED_BY(lock_)
  bool catchExceptions_ = true;        // GUARDED_BY(lock_)
};

}  // namespace thread
