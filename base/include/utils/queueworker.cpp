/*
 * Serves queued item pointers to a callback from one thread, with a semaphore beside a
 * mutex-guarded deque. Push appends an item and releases the semaphore once; Serve waits for a
 * count, takes the front item and calls the callback with the mutex free. Stop clears running and
 * adds one more release, so that a waiting thread wakes and leaves. Init has to succeed before
 * Start.
 */
#include "base/include/utils/queueworker.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/include/platform/error.h"
#include "base/include/platform/sync.h"
#include "base/include/platform/thread_name.h"
#include "base/include/thread/thread_names.h"
#include "common/common/logger/logger.h"

namespace {
constexpr int64_t kStopWaitMs = 5000;
}  // namespace

struct QueueWorker::State {
  State() : exited(true, false) {}

  std::mutex mu;
  std::deque<void*> items;  // GUARDED_BY(mu)
  std::unique_ptr<platform::Semaphore> semaphore;
  std::atomic<bool> running{false};
  platform::Event exited;  // set by the thread as its last step
  std::wstring name;
  void* owner = nullptr;
  Callback callback = nullptr;
};

QueueWorker::QueueWorker(const platform::Clock& clock)
    : clock_(clock), state_(std::make_shared<State>()) {}

QueueWorker::~QueueWorker() { Stop(); }

bool QueueWorker::Init(const wchar_t* name, void* owner, Callback callback) {
  state_->name = name != nullptr ? name : L"";
  state_->owner = owner;
  state_->callback = callback;
  auto semaphore = std::make_unique<platform::Semaphore>(0);
  if (!semaphore->valid()) {
    LOG_ERROR_CODE(platform::LastError(), L"create semaphore failed.");
    return false;
  }
  state_->semaphore = std::move(semaphore);
  return true;
}

bool QueueWorker::Start() {
  if (thread_.joinable()) return true;
  // A thread that Stop gave up on may still hold this State; setting running again could revive it
  // beside a new one.
  if (!state_->semaphore || state_->callback == nullptr || abandoned_ || !state_->exited.valid())
    return false;
  // Cleared before the thread exists, so Stop cannot take the end of an earlier run for the end of
  // this one.
  state_->exited.Reset();
  // Set before the thread starts, since Serve leaves at once when it finds this false.
  state_->running = true;
  try {
    thread_ = std::thread(&QueueWorker::Serve, state_);
  } catch (const std::system_error& e) {
    state_->running = false;
    LOG_ERROR_CODE(static_cast<uint32_t>(e.code().value()), L"create for queueworker failed.");
    return false;
  }
  LOG_DEBUG(L"QueueWorker for [%ls] start", state_->name.c_str());
  return true;
}

void QueueWorker::Serve(std::shared_ptr<State> s) {
  platform::SetCurrentThreadName(thread::ThreadNameFor(s->name));
  while (s->running) {
    const platform::WaitResult r = s->semaphore->Wait(platform::kInfinite);
    if (!s->running) break;
    if (r != platform::WaitResult::kSignaled) {
      LOG_ERROR_CODE(platform::LastError(), L"QueueWorker[%ls] wait failed", s->name.c_str());
      break;
    }
    void* item = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      // A count may have no item behind it, because Remove and TakeAll do not lower the semaphore.
      // After pushing A and B and removing A, the count is 2 with one item queued: the second wake
      // finds nothing and waits again.
      if (!s->items.empty()) {
        item = s->items.front();
        s->items.pop_front();
      }
    }
    if (item != nullptr) s->callback(item, s->owner);
  }
  LOG_DEBUG(L"QueueWorker[%ls] end.", s->name.c_str());
  s->exited.Set();
}

void QueueWorker::Push(void* item) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->items.push_back(item);
  }
  if (state_->semaphore) state_->semaphore->Release();
}

// An item Serve has already taken out is not found, so a result of 0 can mean that its callback is
// running.
size_t QueueWorker::Remove(void* item) {
  std::lock_guard<std::mutex> lock(state_->mu);
  const size_t before = state_->items.size();
  state_->items.erase(std::remove(state_->items.begin(), state_->items.end(), item),
                      state_->items.end());
  return before - state_->items.size();
}

void QueueWorker::Stop() {
  if (!thread_.joinable()) return;
  // Cleared before the release: otherwise the thread could use up the wake-up, still see true and
  // go back to waiting.
  state_->running = false;
  state_->semaphore->Release();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Stopped from its own callback: the thread ends when the callback returns.
    thread_.detach();
    abandoned_ = true;
    return;
  }
  if (state_->exited.Wait(kStopWaitMs, clock_) == platform::WaitResult::kSignaled) {
    thread_.join();
  } else {
    // The callback may still be running with the owner pointer, so the owner has to outlive that
    // call.
    thread_.detach();
    abandoned_ = true;
  }
}

std::vector<void*> QueueWorker::TakeAll() {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<void*> items(state_->items.begin(), state_->items.end());
  state_->items.clear();
  return items;
}

size_t QueueWorker::QueuedCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->items.size();
}

bool QueueWorker::running() const { return state_->running; }
