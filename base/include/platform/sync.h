// Synchronisation objects in the shape the agent's logic was designed around.
//  - CriticalSection: re-entrant, like the Windows one.
//  - Event: manual- or auto-reset, backed by an eventfd so that it can be waited on together
//    with other events and with named events (WaitAny).
//  - Semaphore: counting, backed by an eventfd in semaphore mode.
// Timed waits go through a Clock so tests can drive time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/include/platform/clock.h"

namespace platform {

constexpr int64_t kInfinite = -1;

enum class WaitResult { kSignaled, kTimeout, kFailed };

class CriticalSection {
 public:
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
};

using ScopedLock = std::lock_guard<CriticalSection>;

// Anything with a file descriptor that becomes readable when signalled.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual int fd() const = 0;
  // Called after poll reported the fd readable. Returns false when another waiter took the
  // signal first (auto-reset), so the wait goes on.
  virtual bool Consume() = 0;
};

class Event final : public Waitable {
 public:
  // Creation failure leaves valid() false and the last error set.
  Event(bool manualReset, bool initiallySet);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool Set();
  bool Reset();
  bool IsSet() const;
  // ms == kInfinite waits forever.
  WaitResult Wait(int64_t ms = kInfinite, const Clock& clock = SystemClock());

  int fd() const override { return fd_; }
  bool Consume() override;

 private:
  int fd_;
  bool manual_;
};

class Semaphore final : public Waitable {
 public:
  Semaphore(uint32_t initial = 0);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool Release(uint32_t count = 1);
  WaitResult Wait(int64_t ms = kInfinite, const Clock& clock = SystemClock());

  int fd() const override { return fd_; }
  bool Consume() override;

 private:
  int fd_;
};

// Waits until one of the objects is signalled and consumed; *index gets its position (the
// lowest signalled index wins). ms == kInfinite waits forever.
WaitResult WaitAny(const std::vector<Waitable*>& objects, int64_t ms, size_t* index,
                   const Clock& clock = SystemClock());

}  // namespace platform
