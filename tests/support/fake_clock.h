// A clock that only moves when a test advances it. Timed waits through it poll in short real
// slices, so a waiter notices an Advance within a few milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/include/platform/clock.h"

namespace testing_support {

class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(int64_t wallMs = 1700000000000LL) : wall_(wallMs), mono_(1000000) {}
  int64_t WallMs() const override { return wall_.load(); }
  int64_t MonotonicMs() const override {
    ++reads_;
    return mono_.load();
  }
  int64_t WaitSliceMs(int64_t remainingMs) const override {
    return remainingMs < 2 ? remainingMs : 2;
  }
  void Advance(int64_t ms) {
    wall_ += ms;
    mono_ += ms;
  }
  void SetWallMs(int64_t ms) { wall_ = ms; }
  // How often MonotonicMs() was read: a test waits for it to grow to know that a waiter has
  // taken its deadline and is now waiting.
  int64_t reads() const { return reads_.load(); }
  void WaitForReadsBeyond(int64_t n) const {
    while (reads_.load() <= n) std::this_thread::yield();
  }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
  mutable std::atomic<int64_t> reads_{0};
};

}  // namespace testing_support
