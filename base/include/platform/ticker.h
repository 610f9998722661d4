// The periodic tick (stand-in for the multimedia timer): a thread that calls a callback every
// period through the clock until stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"

namespace platform {

class Ticker {
 public:
  explicit Ticker(const Clock& clock = SystemClock()) : clock_(clock), stop_(true, false) {}
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // False when already running or the thread cannot start. REQUIRES: one controlling thread.
  bool Start(int64_t periodMs, std::function<void()> onTick);
  // Returns once the tick thread has ended; no tick runs afterwards.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  const Clock& clock_;
  Event stop_;
  std::thread thread_;
};

}  // namespace platform
