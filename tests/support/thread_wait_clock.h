// A fake clock that also shows when threads are in a timed wait on it. Every step of a timed
// wait asks the clock for its slice, after the wait has computed its deadline; a test that
// sees two new slices knows the waiter has looked at the clock's current time, so it can
// advance time without racing the waiter's deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tests/support/fake_clock.h"

namespace testing_support {

class ThreadWaitClock final : public platform::Clock {
 public:
  int64_t WallMs() const override { return fake_.WallMs(); }
  int64_t MonotonicMs() const override { return fake_.MonotonicMs(); }
  int64_t WaitSliceMs(int64_t remainingMs) const override {
    slices_.fetch_add(1);
    return fake_.WaitSliceMs(remainingMs);
  }

  void Advance(int64_t ms) { fake_.Advance(ms); }
  uint64_t slices() const { return slices_.load(); }

  // Waits (real time, at most limitMs) until some thread has gone on waiting with the clock's
  // current time in view: two slices after this call. False when no timed wait went on.
  bool SettleWaiters(int limitMs = 10000) const {
    const uint64_t mark = slices();
    for (int waited = 0; waited < limitMs; ++waited) {
      if (slices() >= mark + 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Advances once a waiter has settled. False when nobody was waiting.
  bool AdvanceWhenWaiting(int64_t ms, int limitMs = 10000) {
    if (!SettleWaiters(limitMs)) return false;
    Advance(ms);
    return true;
  }

 private:
  FakeClock fake_;
  mutable std::atomic<uint64_t> slices_{0};
};

}  // namespace testing_support
