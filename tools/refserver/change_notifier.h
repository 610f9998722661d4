// Lets admin requests wait for something to happen (an agent connects, a report arrives)
// instead of polling: every change bumps a version and wakes the waiters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace refserver {

class ChangeNotifier {
 public:
  void Notify();
  // Wakes every waiter for good; later waits return at once.
  void Shutdown();
  // Counts changes; a reader that saw version v knows something changed once it differs.
  uint64_t Version();

  // Waits up to timeoutMs until pred() holds, re-checking it after every change. pred is
  // called without the notifier's lock. Returns pred()'s last value.
  template <class Pred>
  bool WaitFor(int timeoutMs, Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      uint64_t seen = Version();
      if (pred()) return true;
      if (!WaitChange(seen, deadline)) return pred();
    }
  }

 private:
  // False when the deadline passed or the notifier shut down.
  bool WaitChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t version_ = 0;   // GUARDED_BY(mu_)
  bool shutdown_ = false;  // GUARDED_BY(mu_)
};

}  // namespace refserver
