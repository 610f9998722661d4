// QueueWorker: a named FIFO of item pointers served by one dedicated thread, which hands each
// item with the owner to a callback, one after another in the order they were pushed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/clock.h"

class QueueWorker {
 public:
  // Runs on the worker thread, outside the queue lock.
  using Callback = void (*)(void* item, void* owner);

  // clock times the wait of Stop.
  explicit QueueWorker(const platform::Clock& clock = platform::SystemClock());
  // Stops the thread; queued items are left to the owner (see TakeAll).
  ~QueueWorker();
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  // Stores the three and creates the semaphore. False (logged, last error set) when the
  // semaphore cannot be created. REQUIRES: before Start.
  bool Init(const wchar_t* name, void* owner, Callback callback);
  // Starts the thread unless it is running. False when it cannot be created (logged), when
  // Init did not succeed, or when Stop did not wait for the previous thread to end.
  // REQUIRES: one controlling thread for Start/Stop.
  bool Start();
  // Appends item and wakes the thread. Any thread.
  void Push(void* item);
  // Deletes every queued entry equal to item; returns how many. Any thread.
  size_t Remove(void* item);
  // Ends the thread: waits up to 5000 ms (and not at all when called from the worker thread
  // itself); a thread still busy after that is left to end on its own. Queued items are not
  // processed.
  void Stop();
  // Takes every queued item out, for an owner that releases them after Stop. Any thread.
  std::vector<void*> TakeAll();
  size_t QueuedCount() const;
  bool running() const;

 private:
  struct State;  // shared with the thread, so a thread that Stop gave up on stays valid
  static void Serve(std::shared_ptr<State> state);

  const platform::Clock& clock_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool abandoned_ = false;  // Stop did not wait for the thread to end
};
