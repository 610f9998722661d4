/*
 * Pairs a version counter with a condition variable, so a change that falls between reading the
 * version and starting to wait is not lost: the versions already differ and the wait ends at once.
 */
#include "tools/refserver/change_notifier.h"

namespace refserver {

void ChangeNotifier::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++version_;
  }
  cv_.notify_all();
}

void ChangeNotifier::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

uint64_t ChangeNotifier::Version() {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

bool ChangeNotifier::WaitChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Shutdown also ends the wait, but as false, which makes WaitFor leave its loop.
  return cv_.wait_until(lock, deadline, [&] { return shutdown_ || version_ != seen; }) &&
         !shutdown_;
}

}  // namespace refserver
