/*
 * Runs requests one at a time on a thread that Post starts when needed and Stop joins. Post fills
 * a single slot, and Loop empties it and calls run_ with mu_ released, so Post can refill the slot
 * meanwhile. Where both mutexes are held, lifeMu_ is taken before mu_.
 */
#include "corvane/agent/policy_worker.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/include/platform/log_escape.h"
#include "common/common/logger/logger.h"

PolicySyncWorker::PolicySyncWorker(Run run) : run_(std::move(run)) {}

PolicySyncWorker::~PolicySyncWorker() { Stop(); }

void PolicySyncWorker::Post(SyncRequest request) {
  std::lock_guard<std::mutex> life(lifeMu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (waiting_) {
    LOG_INFO(L"sync policy [%ls] replaced by a newer command before it started",
             platform::EscapeForLog(waiting_->expectedId).c_str());
  }
  waiting_ = std::move(request);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&PolicySyncWorker::Loop, this);
    } catch (const std::system_error& e) {
      // With no thread to take the request, WaitIdle would otherwise wait out its full timeout.
      waiting_.reset();
      LOG_ERROR_CODE(static_cast<uint32_t>(e.code().value()), L"start sync policy thread failed.");
      return;
    }
  }
  // Loop and WaitIdle share this condition variable, so waking just one waiter could miss Loop.
  changed_.notify_all();
}

void PolicySyncWorker::Stop() {
  std::lock_guard<std::mutex> life(lifeMu_);
  {
    // Released before the join, because Loop needs mu_ to see stopping_ and return.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (waiting_) {
      LOG_INFO(L"sync policy [%ls] dropped: the agent stops",
               platform::EscapeForLog(waiting_->expectedId).c_str());
      waiting_.reset();
    }
  }
  changed_.notify_all();
  // Only Post and Stop touch thread_, both under lifeMu_.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  // Left true, it would make the thread of a later Post return before running anything.
  stopping_ = false;
}

bool PolicySyncWorker::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return !waiting_ && !running_; });
}

void PolicySyncWorker::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || waiting_; });
    if (stopping_) return;
    SyncRequest request = std::move(*waiting_);
    waiting_.reset();
    running_ = true;
    lock.unlock();
    run_(request);
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}
