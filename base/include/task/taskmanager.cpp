/*
 * Carries registered tasks from a timer tick to their runs and later to their destruction. The
 * tick releases a semaphore, the scheduler thread wakes, and RunPass hands due records to the run
 * queue or the pool. Ownership of a record moves from tasks_ to delQueue_ to the clean-up worker's
 * queue; the run queue and the pool only borrow it, and pendingRuns counts those loans. Init
 * builds the semaphore and queues before the threads that use them, and Deinit wakes the waiting
 * threads before it joins them.
 */
#include "base/include/task/taskmanager.h"

#include <exception>
#include <system_error>
#include <vector>

#include "base/include/platform/error.h"
#include "base/include/platform/thread_pool.h"
#include "base/include/platform/thread_name.h"
#include "common/common/logger/logger.h"

namespace task {
namespace {

constexpr int64_t kTickMs = 1000;
constexpr int64_t kCleanerRoundMs = 1000;
// A record leaves the TaskCleaner queue this long after its last run was seen to end.
constexpr int64_t kCleanDelayMs = 2000;

// Turns the exception of a failed std::thread start into false plus the last error, so Init can
// treat it like its other failing steps.
template <typename Fn>
bool StartThread(std::thread* thread, Fn fn) {
  try {
    *thread = std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    platform::SetLastError(static_cast<uint32_t>(e.code().value()));
    return false;
  }
  return true;
}

// A thread cannot join itself, so when Deinit runs on the thread in question it is detached
// instead. Afterwards the object is no longer joinable, which makes a repeated call harmless.
void JoinOrDetach(std::thread* thread) {
  if (!thread->joinable()) return;
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
  } else {
    thread->join();
  }
}

}  // namespace

TaskManager::TaskManager(const platform::Clock& clock)
    : clock_(clock),
      handleQueueWorker_(clock),
      delQueueWorker_(clock),
      stop_(true, false),
      ticker_(clock) {}

// Deinit comes first because the scheduler and the run queue worker can both start new pool runs;
// only then can poolRuns_ fall to 0 for good. Each record sits in just one of the three places
// emptied below, so it is deleted once.
TaskManager::~TaskManager() {
  Deinit();
  {
    std::unique_lock<std::mutex> lock(poolMu_);
    poolIdle_.wait(lock, [this] { return poolRuns_ == 0; });
  }
  // Every record queued to run is still in tasks_ or on the clean-up list.
  handleQueueWorker_.TakeAll();
  for (void* item : delQueueWorker_.TakeAll()) delete static_cast<TaskRecord*>(item);
  for (auto& entry : tasks_) delete entry.second;
  tasks_.clear();
  for (TaskRecord* record : delQueue_) delete record;
  delQueue_.clear();
}

TaskManager& TaskManager::Instance() {
  static TaskManager* instance = new TaskManager(platform::SystemClock());
  return *instance;
}

bool TaskManager::Init() {
  std::lock_guard<std::mutex> control(controlMu_);
  if (initCalled_ || !accepting_) {
    if (!running_) LOG_ERROR(L"taskmgr init refused: already stopped or failed");
    return running_;
  }
  // Set before the first step that can fail, so a failed Init cannot be repeated on half-started
  // threads.
  initCalled_ = true;

  tickSemaphore_ = std::make_unique<platform::Semaphore>(0);
  if (!tickSemaphore_->valid() || !stop_.valid()) {
    LOG_ERROR_CODE(platform::LastError(), L"Create semaphore failed.");
    return false;
  }
  if (!handleQueueWorker_.Init(L"TaskRun", this, &TaskManager::OnRunQueueItem)) {
    LOG_ERROR(L"init handleQueueWorker failed");
    return false;
  }
  if (!delQueueWorker_.Init(L"TaskCleaner", this, &TaskManager::OnCleanItem)) {
    LOG_ERROR(L"init delQueueWorker failed");
    return false;
  }
  if (!StartThread(&scheduler_, [this] { SchedulerLoop(); })) {
    LOG_ERROR(L"Create thread failed");
    return false;
  }
  if (!handleQueueWorker_.Start()) {
    LOG_ERROR(L"start handleQueueWorker failed");
    return false;
  }
  if (!StartThread(&cleaner_, [this] { CleanerLoop(); })) {
    LOG_ERROR(L"Create thread failed");
    return false;
  }
  if (!delQueueWorker_.Start()) {
    LOG_ERROR(L"start delQueueWorker failed");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(tickerMu_);
    // The callback keeps this raw pointer. That holds because initCalled_ stops a second Init from
    // replacing the semaphore.
    platform::Semaphore* tick = tickSemaphore_.get();
    if (!ticker_.Start(kTickMs, [tick] { tick->Release(); })) {
      LOG_ERROR(L"can't start timer");
      return false;
    }
  }
  running_ = true;
  return true;
}

void TaskManager::Deinit() {
  std::lock_guard<std::mutex> control(controlMu_);
  // Cleared before the wake-ups below: a woken thread checks accepting_ and would otherwise go
  // back to waiting, leaving the joins stuck.
  accepting_ = false;
  running_ = false;
  stop_.Set();
  // The scheduler waits without a timeout, so it needs this extra release to notice the stop. The
  // pointer is null if Init never got that far.
  if (tickSemaphore_) tickSemaphore_->Release();
  handleQueueWorker_.Stop();
  delQueueWorker_.Stop();
  JoinOrDetach(&scheduler_);
  JoinOrDetach(&cleaner_);
  StopTicker();
}

void TaskManager::StopTicker() {
  std::lock_guard<std::mutex> lock(tickerMu_);
  ticker_.Stop();
}

// Searches forward from the last id given and wraps from 0xFFFFFFFF to 1, because 0 means failure.
// The counter starts at 1, so the first task gets 2. Coming back to the start without a free id
// gives 0.
uint32_t TaskManager::AllocateId() {
  const uint32_t start = lastTaskId_;
  uint32_t candidate = start;
  for (;;) {
    candidate = candidate == 0xFFFFFFFFu ? 1 : candidate + 1;
    if (candidate == start) {
      lastTaskId_ = start;
      return 0;
    }
    if (tasks_.find(candidate) == tasks_.end()) {
      lastTaskId_ = candidate;
      return candidate;
    }
  }
}

uint32_t TaskManager::Register(int type, const TaskCondition& condition, BThreadRoutine routine,
                               void* param, const wchar_t* name) {
  if (routine == nullptr) {
    LOG_ERROR(L"invalid lpStartAddress. RegisterTask failed");
    return 0;
  }
  if (name == nullptr) name = L"";
  if (!accepting_) {
    LOG_ERROR(L"taskmgr wants to exit. no new task for mod[%ls]", name);
    return 0;
  }
  uint32_t id = 0;
  try {
    platform::ScopedLock lock(lock_);
    id = AllocateId();
    if (id != 0) {
      // The unique_ptr keeps the record until the map holds it; if emplace throws, the record is
      // freed and the catch below reports the failure.
      auto record = std::make_unique<TaskRecord>(id, type, condition, routine, param, name);
      tasks_.emplace(id, record.get());
      record.release();
    }
  } catch (const std::exception&) {
    LOG_ERROR(L"no memory for task of mod[%ls]. RegisterTask failed", name);
    return 0;
  }
  if (id == 0) {
    LOG_ERROR(L"no available taskid. RegisterTask failed");
    return 0;
  }
  LOG_INFO(L"register task(%u) type[%d] for[%ls]", id, type, name);
  return id;
}

// Erasing under lock_ comes first, so no later pass can hand the record over while its waiting
// entries are removed. Until it reaches delQueue_ the cleaner cannot see it, which keeps the
// pointer valid after the lock is gone.
void TaskManager::Unregister(uint32_t id) {
  TaskRecord* record = nullptr;
  {
    platform::ScopedLock lock(lock_);
    auto it = tasks_.find(id);
    if (it != tasks_.end()) {
      record = it->second;
      tasks_.erase(it);
      record->unregistered = true;
    }
  }
  if (record == nullptr) {
    LOG_ERROR(L"no such task[%u]. unregister failed", id);
    return;
  }
  // Entries still waiting in the run queue will never run: they are no longer pending.
  const size_t dropped = handleQueueWorker_.Remove(record);
  // With two entries waiting and one run in progress the count goes from 3 to 1, and the last one
  // is taken off when that run ends.
  record->pendingRuns -= static_cast<int>(dropped);
  LOG_INFO(L"Task(%u) unregistered\r\n", id);
  std::lock_guard<std::mutex> lock(delMu_);
  // From here the cleaner may take the record, so it must not be touched afterwards.
  delQueue_.push_back(record);
}

// Only sets a flag: a routine in progress goes on, while queued runs are dropped when their turn
// comes. The countdown stands still, so a task paused at 5 resumes at 5.
bool TaskManager::Pause(uint32_t id) {
  platform::ScopedLock lock(lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second->paused = true;
  LOG_INFO(L"Task(%u) paused", id);
  return true;
}

bool TaskManager::Resume(uint32_t id) {
  platform::ScopedLock lock(lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second->paused = false;
  LOG_INFO(L"Task(%u) resumed", id);
  return true;
}

bool TaskManager::SetCondition(uint32_t id, int type, const TaskCondition& condition) {
  platform::ScopedLock lock(lock_);
  auto it = tasks_.find(id);
  // Holding lock_ across the check and the change keeps Resume and the scheduler pass out, so no
  // pass sees the task between the two.
  if (it == tasks_.end() || !it->second->paused) return false;
  it->second->SetCondition(type, condition);
  LOG_INFO(L"Task(%u) change condition", id);
  return true;
}

bool TaskManager::Tick(int64_t nowWallMs) {
  // 5000 and 5999 both give second 5 and share one pass. Skipped seconds are not made up: going
  // from 5 to 8 makes one pass, and countdowns drop by one. Comparing for inequality lets passes
  // continue after the clock is set back.
  const int64_t now = nowWallMs / 1000;
  if (now == lastPassTime_) return false;
  RunPass(platform::Clock::ToLocal(now * 1000));
  lastPassTime_ = now;
  return true;
}

void TaskManager::RunPass(const platform::LocalTime& now) {
  platform::ScopedLock lock(lock_);
  ++passes_;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    TaskRecord* record = it->second;
    // A once task whose run ended before this pass leaves now. Checked first so that a run
    // handed over in this very pass never makes its record leave in the same pass.
    if (record->finished) {
      it = tasks_.erase(it);
      std::lock_guard<std::mutex> del(delMu_);
      delQueue_.push_back(record);
      continue;
    }
    if (record->EvaluateDue(now)) {
      const bool inPool = record->RunsInPool();
      LOG_DEBUG(L"make task[%u] run in %ls", record->id, inPool ? L"pool" : L"queue");
      if (!inPool) {
        // Counted before the push, since the worker may finish the run and take the count off
        // again at once.
        ++record->pendingRuns;
        handleQueueWorker_.Push(record);
      } else if (!record->paused && !record->unregistered) {
        ++record->pendingRuns;
        HandToPool(record);
      }
    }
    ++it;
  }
}

void TaskManager::HandToPool(TaskRecord* record) {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    // Raised before submitting, so the destructor cannot find 0 while a run is still waiting for a
    // pool thread.
    ++poolRuns_;
  }
  auto poolRunEnded = [this] {
    // Notifying under the lock keeps the destructor from freeing poolIdle_ under our feet.
    std::lock_guard<std::mutex> lock(poolMu_);
    --poolRuns_;
    poolIdle_.notify_all();
  };
  const bool submitted = platform::SubmitToPool([this, record, poolRunEnded] {
    RunAndRelease(record);
    poolRunEnded();
  });
  if (!submitted) {
    // The id is logged before the count drops, because the record may be destroyed after that. The
    // failed run is dropped, not retried.
    LOG_ERROR_CODE(platform::LastError(), L"hand task[%u] to pool failed", record->id);
    --record->pendingRuns;
    poolRunEnded();
  }
}

void TaskManager::RunAndRelease(TaskRecord* record) {
  record->Run();
  --record->pendingRuns;  // last touch: the cleaner may destroy the record from here on
}

void TaskManager::OnRunQueueItem(void* item, void* owner) {
  auto* self = static_cast<TaskManager*>(owner);
  auto* record = static_cast<TaskRecord*>(item);
  // Time may have passed since the push, so the flags and the choice of pool are read again. A
  // record moved to the pool takes its pending count along; a dropped one gives it back here.
  if (record->paused || record->unregistered) {
    --record->pendingRuns;
    return;
  }
  if (record->RunsInPool()) {
    self->HandToPool(record);
    return;
  }
  self->RunAndRelease(record);
}

void TaskManager::SchedulerLoop() {
  platform::SetCurrentThreadName("taskmgr");
  while (accepting_) {
    const platform::WaitResult r = tickSemaphore_->Wait(platform::kInfinite, clock_);
    if (!accepting_) break;
    if (r != platform::WaitResult::kSignaled) {
      LOG_ERROR(L"WaitForSingleObject failed");
      break;
    }
    // Uses the clock rather than counting ticks, so releases that piled up during a long pass do
    // nothing if their second already had one.
    Tick(clock_.WallMs());
  }
  StopTicker();
}

void TaskManager::CleanerLoop() {
  platform::SetCurrentThreadName("taskmgr-clean");
  while (accepting_) {
    // Serves as both the pause between rounds and the stop signal: only a timeout leads to another
    // round.
    if (stop_.Wait(kCleanerRoundMs, clock_) != platform::WaitResult::kTimeout) break;
    if (!accepting_) break;
    RunCleanerRound();
  }
}

void TaskManager::RunCleanerRound() {
  std::vector<TaskRecord*> ready;
  {
    std::lock_guard<std::mutex> lock(delMu_);
    for (auto it = delQueue_.begin(); it != delQueue_.end();) {
      // Zero is final here, because only RunPass raises the count and it works on records still in
      // tasks_. Matches are collected first and pushed after delMu_ is released, so the two locks
      // are not nested.
      if ((*it)->pendingRuns == 0) {
        ready.push_back(*it);
        it = delQueue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TaskRecord* record : ready) {
    LOG_DEBUG(L"put task[%u] to delQueue", record->id);
    delQueueWorker_.Push(record);
  }
}

// The delay starts when the worker takes the record, not when it was queued. Three records queued
// together therefore need three waits, about 6 seconds in all.
void TaskManager::OnCleanItem(void* item, void* owner) {
  auto* self = static_cast<TaskManager*>(owner);
  auto* record = static_cast<TaskRecord*>(item);
  // Ends early when the manager stops: no run of the record is pending any more.
  self->stop_.Wait(kCleanDelayMs, self->clock_);
  LOG_DEBUG(L"real clean task[%d]", static_cast<int>(record->id));
  delete record;
  ++self->destroyed_;
}

bool TaskManager::IsRegistered(uint32_t id) const {
  platform::ScopedLock lock(lock_);
  return tasks_.count(id) != 0;
}

int TaskManager::PendingRuns(uint32_t id) const {
  platform::ScopedLock lock(lock_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? -1 : it->second->pendingRuns.load();
}

bool TaskManager::GetCondition(uint32_t id, int* type, TaskCondition* condition) const {
  platform::ScopedLock lock(lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  it->second->GetCondition(type, condition);
  return true;
}

// Records already passed to the clean-up worker are no longer counted here.
size_t TaskManager::AwaitingCleanup() const {
  std::lock_guard<std::mutex> lock(delMu_);
  return delQueue_.size();
}

void TaskManager::SetLastTaskIdForTesting(uint32_t id) {
  platform::ScopedLock lock(lock_);
  // The search begins one above this value: after 0xFFFFFFFE the next ids tried are 0xFFFFFFFF and
  // then 1.
  lastTaskId_ = id;
}

}  // namespace task
