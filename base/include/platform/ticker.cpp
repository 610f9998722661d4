/*
 * Runs a callback periodically on its own thread, which waits on the stop event with the time to
 * the next tick as its timeout. Stop sets that event, which ends the loop.
 */
#include "base/include/platform/ticker.h"

#include <system_error>

#include "base/include/platform/error.h"
#include "base/include/platform/thread_name.h"

namespace platform {

bool Ticker::Start(int64_t periodMs, std::function<void()> onTick) {
  if (thread_.joinable() || !stop_.valid()) return false;
  // A set event left from an earlier Stop would end the new thread at its first wait.
  stop_.Reset();
  try {
    thread_ = std::thread([this, periodMs, onTick = std::move(onTick)] {
      SetCurrentThreadName("ticker");
      int64_t next = clock_.MonotonicMs() + periodMs;
      for (;;) {
        int64_t wait = next - clock_.MonotonicMs();
        if (wait < 0) wait = 0;
        if (stop_.Wait(wait, clock_) != WaitResult::kTimeout) return;
        onTick();
        // Counted from the planned time, so ticks do not drift: with a period of 100 and a
        // callback taking 30, the next wait is 70.
        next += periodMs;
        // After a long stall skip missed ticks rather than firing a burst.
        if (next < clock_.MonotonicMs()) next = clock_.MonotonicMs() + periodMs;
      }
    });
  } catch (const std::system_error& e) {
    SetLastError(static_cast<uint32_t>(e.code().value()));
    return false;
  }
  return true;
}

void Ticker::Stop() {
  if (!thread_.joinable()) return;
  stop_.Set();
  // A thread cannot join itself, so a Stop made from onTick detaches instead of waiting.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace platform
