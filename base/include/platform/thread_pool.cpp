/*
 * Runs queued functions on detached worker threads that share one queue, guarded with its counters
 * by mu_. Submit wakes an idle worker if there are enough for the whole queue and otherwise starts
 * a thread; workers left without work end themselves.
 */
#include "base/include/platform/thread_pool.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/include/platform/error.h"
#include "base/include/platform/thread_name.h"

namespace platform {
namespace {

class ElasticPool {
 public:
  bool Submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    // Idle workers must cover the items already waiting as well. With one idle and one item
    // waiting, the queue now holds 2, 1 > 1 is false, and a thread is started.
    if (idle_ > queue_.size() - 1) {
      cv_.notify_one();
      return true;
    }
    try {
      std::thread(&ElasticPool::Worker, this).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      // The lock has been held since the push, so the last item is still this one.
      queue_.pop_back();
      SetLastError(static_cast<uint32_t>(e.code().value()));
      return false;
    }
    return true;
  }

  size_t Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  void Worker() {
    SetCurrentThreadName("pool");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        // An item that arrives right at the timeout still makes the predicate true and is served.
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked while fn runs, so that fn may itself submit work and other workers can go on.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mu_)
  size_t idle_ = 0;                          // GUARDED_BY(mu_)
  size_t threads_ = 0;                       // GUARDED_BY(mu_)
};

ElasticPool& Pool() {
  static ElasticPool* pool = new ElasticPool();  // detached workers outlive static destruction
  return *pool;
}

}  // namespace

bool SubmitToPool(std::function<void()> fn) { return Pool().Submit(std::move(fn)); }

size_t PoolThreadCount() { return Pool().Threads(); }

}  // namespace platform
