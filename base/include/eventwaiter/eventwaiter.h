// Calls registered callbacks when named events are signalled (by this or another process). One
// waiter thread waits on every event at once; callbacks run on it, one event at a time, outside
// the lock, in registration order, until one returns 0.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/named_objects.h"
#include "base/include/platform/sync.h"
#include "common/common/base/base.h"

namespace eventwaiter {

class EventWaiter {
 public:
  // Named events are created with sharedAttributes' mode (null: owner only). clock drives the
  // stop wait.
  EventWaiter(const platform::SecurityAttributes* sharedAttributes, const platform::Clock& clock);
  // Deinit, then waits for a waiter thread that outlived its stop.
  ~EventWaiter();
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Starts the waiter thread. False when it already runs or on failure (logged).
  bool Init();
  // Adds a callback for eventName; the first registration of a name creates the named event
  // (auto reset). False for a null name or callback, or when the event cannot be created; a
  // failed creation leaves nothing behind, so a later call tries again.
  bool AddNotify(const wchar_t* eventName, EventNotifyCallback callback, void* userData);
  // Stops the waiter thread (waits up to 3000 ms) and closes every event; all registrations
  // are forgotten.
  void Deinit();

  bool running();
  size_t eventCount();

 private:
  struct Notify {
    EventNotifyCallback callback;
    void* userData;
  };
  struct Registered {
    std::shared_ptr<platform::NamedEvent> event;
    std::wstring name;
  };
  // One start of the waiter thread. The thread keeps its own reference, so a thread that did
  // not end within the stop wait never sees the next start's state.
  struct Run {
    std::atomic<bool> running{true};
    platform::Event change{false, false};
    platform::Event ended{true, false};
  };

  void WaitLoop(std::shared_ptr<Run> run);

  const platform::SecurityAttributes* const sharedAttributes_;
  const platform::Clock& clock_;
  std::mutex controlMu_;  // serialises Init and Deinit
  platform::CriticalSection lock_;
  std::map<std::wstring, std::vector<Notify>> notifies_;  // GUARDED_BY(lock_)
  std::map<platform::NamedEvent*, Registered> events_;    // GUARDED_BY(lock_)
  std::shared_ptr<Run> run_;                              // GUARDED_BY(lock_); null when stopped
  std::thread thread_;                                    // GUARDED_BY(controlMu_)
  std::vector<std::thread> lingering_;  // GUARDED_BY(controlMu_): threads past their stop wait
};

}  // namespace eventwaiter
