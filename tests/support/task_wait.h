// Waiting helpers for tests of the task manager's threads: poll a condition in short real
// steps, optionally moving a fake clock forward between polls, with a generous upper bound so
// a fault shows as a failed expectation rather than a hung test.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "tests/support/fake_clock.h"

namespace testing_support {

// True once pred() holds; false after about limitMs of real time.
template <typename Pred>
bool WaitUntil(Pred pred, int64_t limitMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Advances clock by stepMs between polls until pred() holds; false after about limitMs of
// real time.
template <typename Pred>
bool AdvanceUntil(FakeClock& clock, Pred pred, int64_t stepMs = 100, int64_t limitMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    clock.Advance(stepMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
