/*
 * Runs routines on recorded threads or on the pool, and tracks when each recorded thread ends.
 * CreateThread passes a heap block to ThreadMain, waits for the id the new thread reports and
 * stores the entry, holding lock_ throughout. ThreadMain runs the routine, marks the entry as
 * ended and then sets the event that WaitForThread and the destructor wait on. Purge joins and
 * erases the ended entries later. Pool items go through PoolMain and leave no record.
 */
#include "base/include/thread/threadmanager.h"

#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "base/include/platform/error.h"
#include "base/include/platform/self.h"
#include "base/include/platform/thread_name.h"
#include "base/include/platform/thread_pool.h"
#include "base/include/snapshot/snapshotmanager.h"
#include "base/include/thread/thread_names.h"
#include "common/common/logger/logger.h"

namespace thread {

// Everything the new thread needs; it frees the block before the routine runs.
struct ThreadManager::StartBlock {
  BThreadRoutine routine;
  void* param;
  bool isPoolItem;
  bool guarded;
  std::shared_ptr<platform::Event> ended;  // threads only
  std::promise<uint32_t> started;          // threads only: the new thread's id
  std::string threadName;                  // threads only: what the system shows
};

namespace {

// The routine's result is handed back, but neither ThreadMain nor PoolMain uses it.
uint32_t RunRoutine(BThreadRoutine routine, void* param, bool guarded) {
  if (!guarded) return routine(param);
  return snapshot::RunGuarded([&] { return routine(param); });
}

}  // namespace

ThreadManager::ThreadManager(const platform::Clock& clock) : clock_(clock) {}

ThreadManager::~ThreadManager() {
  // The events are copied out so that the waits run without lock_: each ending thread needs that
  // lock in RecordExit before it can set its event.
  std::vector<std::shared_ptr<platform::Event>> pending;
  {
    platform::ScopedLock lock(lock_);
    for (auto& entry : threads_) pending.push_back(entry.second.ended);
  }
  for (auto& ended : pending) ended->Wait(platform::kInfinite, clock_);
  // A thread whose event is set has already left RecordExit, so it can be joined with the lock
  // held.
  platform::ScopedLock lock(lock_);
  for (auto& entry : threads_) {
    if (entry.second.thread.joinable()) entry.second.thread.join();
  }
}

ThreadManager& ThreadManager::Instance() {
  // Never destroyed: recorded threads may still be running when the process exits.
  static ThreadManager* instance = new ThreadManager(platform::SystemClock());
  return *instance;
}

bool ThreadManager::CreateThread(BThreadRoutine routine, void* param, const wchar_t* name,
                                 uint32_t* threadId, std::shared_ptr<platform::Event>* ended) {
  const std::wstring label = name ? name : L"";
  if (routine == nullptr) {
    LOG_ERROR(L"no routine for thread [%ls]", label.c_str());
    return false;
  }
  Purge();
  // The true for guarded is provisional; the current setting is copied in below, once lock_ is
  // held.
  auto* block = new StartBlock{routine, param, false, true,
                               std::make_shared<platform::Event>(true, false), {},
                               ThreadNameFor(label)};
  if (!block->ended->valid()) {
    LOG_ERROR_CODE(platform::LastError(), L"createthread failed.");
    delete block;
    return false;
  }
  // The future and the event are taken from the block before the thread exists, because ThreadMain
  // deletes the block right after reporting its id.
  std::future<uint32_t> started = block->started.get_future();
  std::shared_ptr<platform::Event> endedEvent = block->ended;

  // Held until the entry is stored, so the new thread finds it when it records its exit.
  platform::ScopedLock lock(lock_);
  block->guarded = catchExceptions_;
  std::thread thread;
  try {
    thread = std::thread(&ThreadManager::ThreadMain, this, block);
  } catch (const std::system_error& e) {
    LOG_ERROR_CODE(static_cast<uint32_t>(e.code().value()), L"createthread failed.");
    // No thread was created, so the block was not handed over and is freed here.
    delete block;
    return false;
  }
  // Blocks with lock_ held until ThreadMain reports its id. The new thread does not take lock_
  // before that point, so the two cannot wait for each other.
  const uint32_t id = started.get();
  Entry& entry = threads_[id];
  // An entry left under the same id belongs to a thread that has ended (ids are only reused
  // after that); joining it returns at once.
  if (entry.thread.joinable()) entry.thread.join();
  entry.name = label;
  entry.thread = std::move(thread);
  entry.ended = endedEvent;
  entry.alive = true;
  if (threadId != nullptr) *threadId = id;
  if (ended != nullptr) *ended = std::move(endedEvent);
  LOG_DEBUG(L"create thread %u for [%ls]", id, label.c_str());
  return true;
}

bool ThreadManager::QueueWorkItem(BThreadRoutine routine, void* param, const wchar_t* name) {
  const wchar_t* label = name ? name : L"";
  if (routine == nullptr) {
    LOG_ERROR(L"no routine for work item [%ls]", label);
    return false;
  }
  // A pool item has no event, id or thread name to report, so those fields stay empty. PoolMain
  // gets the block alone and does not touch this manager.
  auto* block = new StartBlock{routine, param, true, catchExceptions(), nullptr, {}, {}};
  if (!platform::SubmitToPool([block] { PoolMain(block); })) {
    LOG_ERROR_CODE(platform::LastError(), L"queueuserworkitem failed. for [%ls]", label);
    delete block;
    return false;
  }
  return true;
}

// Being noexcept, it ends the process through std::terminate if an exception gets out of
// RunRoutine.
void ThreadManager::ThreadMain(ThreadManager* self, StartBlock* block) noexcept {
  const BThreadRoutine routine = block->routine;
  void* const param = block->param;
  const bool guarded = block->guarded;
  const std::shared_ptr<platform::Event> ended = block->ended;
  platform::SetCurrentThreadName(block->threadName);
  block->started.set_value(platform::CurrentThreadId());
  delete block;
  RunRoutine(routine, param, guarded);
  // The entry is marked before the event is set, so the Purge that follows a successful wait finds
  // it ended and erases it. In the other order WaitForThread could return kEnded with the thread
  // still recorded as alive.
  self->RecordExit();
  ended->Set();
}

void ThreadManager::PoolMain(StartBlock* block) noexcept {
  const BThreadRoutine routine = block->routine;
  void* const param = block->param;
  const bool guarded = block->guarded;
  delete block;
  RunRoutine(routine, param, guarded);
}

void ThreadManager::RecordExit() {
  platform::ScopedLock lock(lock_);
  auto it = threads_.find(platform::CurrentThreadId());
  if (it == threads_.end()) {
    LOG_ERROR(L"remove thread not found.");
    return;
  }
  it->second.alive = false;
  LOG_DEBUG(L"thread for [%ls] exit.", it->second.name.c_str());
}

ThreadManager::WaitOutcome ThreadManager::WaitForThread(uint32_t threadId, int64_t timeoutMs) {
  std::shared_ptr<platform::Event> ended;
  {
    platform::ScopedLock lock(lock_);
    auto it = threads_.find(threadId);
    // Once a wait has purged the thread, a second wait for it ends here with kNotFound instead of
    // kEnded, unless the id has been reused.
    if (it == threads_.end()) return WaitOutcome::kNotFound;
    // This reference keeps the event alive if another caller purges the entry during the wait.
    ended = it->second.ended;
  }
  switch (ended->Wait(timeoutMs, clock_)) {
    case platform::WaitResult::kSignaled:
      Purge();
      return WaitOutcome::kEnded;
    case platform::WaitResult::kTimeout:
      return WaitOutcome::kTimeout;
    case platform::WaitResult::kFailed:
      break;
  }
  return WaitOutcome::kFailed;
}

void ThreadManager::Purge() {
  platform::ScopedLock lock(lock_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    // A routine that calls CreateThread or WaitForThread is itself still marked alive here, so a
    // purge does not try to join the thread it runs on.
    if (it->second.alive) {
      ++it;
      continue;
    }
    // Past RecordExit the thread takes no lock any more, so this join cannot block on us.
    if (it->second.thread.joinable()) it->second.thread.join();
    it = threads_.erase(it);
  }
}

void ThreadManager::SetCatchExceptions(bool on) {
  platform::ScopedLock lock(lock_);
  catchExceptions_ = on;
}

bool ThreadManager::catchExceptions() {
  platform::ScopedLock lock(lock_);
  return catchExceptions_;
}

std::map<uint32_t, ThreadManager::ThreadInfo> ThreadManager::Threads() {
  platform::ScopedLock lock(lock_);
  std::map<uint32_t, ThreadInfo> out;
  // Ended threads that no purge has dropped yet are listed too, with alive false.
  for (const auto& entry : threads_) out[entry.first] = {entry.second.name, entry.second.alive};
  return out;
}

}  // namespace thread
