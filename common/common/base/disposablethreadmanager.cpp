/*
 * Runs one-shot routines on the thread pool after a countdown. Add puts entries on a list guarded
 * by lock_; the manager thread started by Init takes the due ones off in RunRound, and StartJob
 * wraps each in a heap job that RunJob executes and frees. activeJobs_ follows a job from queueing
 * until its routine returns, and Deinit polls it after stopping the manager thread. Add also works
 * before Init, but the entries then wait until rounds are made.
 */
#include "common/common/base/disposablethreadmanager.h"

#include <utility>
#include <vector>

#include "base/include/platform/error.h"
#include "base/include/platform/wide_format.h"
#include "common/common/logger/logger.h"

namespace thread {
namespace {

constexpr int64_t kRoundMs = 1000;
constexpr int64_t kManagerStopWaitMs = 5000;
constexpr int64_t kJobCheckMs = 100;
// With kJobCheckMs this bounds the last wait in Deinit: 20 checks of 100 ms, 2 s in all.
constexpr int kJobChecks = 20;

}  // namespace

// A due entry on its way through the pool; freed by the work item.
struct DisposableJob {
  BThreadRoutine routine;
  void* param;
  std::shared_ptr<std::atomic<int>> activeJobs;
};

DisposableThreadManager::DisposableThreadManager(ThreadManager& threads,
                                                 const platform::Clock& clock)
    : threads_(threads), clock_(clock), activeJobs_(std::make_shared<std::atomic<int>>(0)) {}

DisposableThreadManager::~DisposableThreadManager() { Deinit(); }

DisposableThreadManager& DisposableThreadManager::Instance() {
  static DisposableThreadManager* instance =
      new DisposableThreadManager(ThreadManager::Instance(), platform::SystemClock());
  return *instance;
}

bool DisposableThreadManager::Init() {
  std::lock_guard<std::mutex> control(controlMu_);
  if (running_.load()) return false;
  if (!wakeEvent_) {
    auto event = std::make_unique<platform::Event>(false, false);
    if (!event->valid()) {
      LOG_ERROR_CODE(platform::LastError(), L"create event for DisposableThreadManager failed");
      return false;
    }
    wakeEvent_ = std::move(event);
  }
  wakeEvent_->Reset();  // a wake left from the last stop must not cut the first round short
  // Set before the thread exists, because ManagerThread tests it first and would return at once on
  // false.
  running_.store(true);
  if (!threads_.CreateThread(&DisposableThreadManager::ManagerThread, this,
                             L"DisposableThread Manager", &threadId_)) {
    running_.store(false);
    return false;
  }
  return true;
}

void DisposableThreadManager::Add(BThreadRoutine routine, void* param, uint32_t delay,
                                  const wchar_t* memo) {
  const wchar_t* text = memo ? memo : L"";
  if (routine == nullptr) {
    LOG_ERROR(L"no routine for disposable thread memo[%ls]", text);
    return;
  }
  {
    platform::ScopedLock lock(lock_);
    entries_.push_back(Entry{routine, param, delay, text});
  }
  LOG_INFO(L"add disposable thread routine[%llX] memo[%ls] delay[%u]",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(routine)), text, delay);
}

void DisposableThreadManager::RunRound() {
  std::vector<Entry> due;
  {
    platform::ScopedLock lock(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // An entry with delay 2 drops to 1, then 0, and is taken on the third round.
      if (it->delay > 0) {
        --it->delay;
        ++it;
      } else {
        due.push_back(std::move(*it));
        it = entries_.erase(it);
      }
    }
  }
  // Started after lock_ is released, so handing work to the pool does not hold up Add.
  for (Entry& entry : due) StartJob(std::move(entry));
}

void DisposableThreadManager::StartJob(Entry entry) {
  auto* job = new DisposableJob{entry.routine, entry.param, activeJobs_};
  // Counted from the moment it is queued, so Deinit also waits for items not yet running.
  activeJobs_->fetch_add(1);
  const std::wstring label =
      platform::FormatWide(L"execute DisposableThread for [%ls]", entry.memo.c_str());
  // When the item cannot be queued RunJob will not run, so the count and the job are undone here;
  // the entry is already off the list and is not retried.
  if (!threads_.QueueWorkItem(&DisposableThreadManager::RunJob, job, label.c_str())) {
    activeJobs_->fetch_sub(1);
    delete job;
  }
}

uint32_t DisposableThreadManager::RunJob(void* param) {
  std::unique_ptr<DisposableJob> job(static_cast<DisposableJob*>(param));
  job->routine(job->param);
  job->activeJobs->fetch_sub(1);
  return 0;
}

uint32_t DisposableThreadManager::ManagerThread(void* param) {
  auto* self = static_cast<DisposableThreadManager*>(param);
  while (self->running_.load()) {
    self->RunRound();
    // Deinit sets the event to end this wait early, and the loop then sees running_ false.
    self->wakeEvent_->Wait(kRoundMs, self->clock_);
  }
  return 0;
}

void DisposableThreadManager::Deinit() {
  std::lock_guard<std::mutex> control(controlMu_);
  // The exchange lets a repeated call, such as the destructor after an explicit Deinit, return at
  // once.
  if (!running_.exchange(false)) return;
  wakeEvent_->Set();
  threads_.WaitForThread(threadId_, kManagerStopWaitMs);
  // Polled only after the wait for the manager thread, since a round in progress can still add
  // jobs.
  for (int i = 0; i < kJobChecks && activeJobs_->load() != 0; ++i) {
    platform::SleepMs(kJobCheckMs, clock_);
  }
}

size_t DisposableThreadManager::waitingCount() {
  platform::ScopedLock lock(lock_);
  return entries_.size();
}

}  // namespace thread
