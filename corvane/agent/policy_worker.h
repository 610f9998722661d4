// Runs "syncpolicy" commands away from comm's command thread. A policy download can take as
// long as the policy store or the HTTP policy server lets it (a server that accepts and never
// answers holds it for the receive limit); the commands behind it on the channel, unblocks
// among them, must not wait for that. One thread; at most one request waits, and a newer
// command replaces a waiting one (the server always names the policy it wants now).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "corvane/agent/policysync.h"

class PolicySyncWorker {
 public:
  using Run = std::function<void(const SyncRequest&)>;

  explicit PolicySyncWorker(Run run);
  // Stop().
  ~PolicySyncWorker();
  PolicySyncWorker(const PolicySyncWorker&) = delete;
  PolicySyncWorker& operator=(const PolicySyncWorker&) = delete;

  // Hands request to the thread (started when none runs) and returns at once. Any thread.
  void Post(SyncRequest request);
  // Waits for the request being run, drops a waiting one (logged) and ends the thread. A later
  // Post starts it again.
  void Stop();
  // True once nothing runs or waits; false when timeoutMs of real time passed first. For tests
  // and the bench.
  bool WaitIdle(int timeoutMs);

 private:
  void Loop();

  const Run run_;
  std::mutex lifeMu_;  // serialises Post and Stop; guards thread_
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<SyncRequest> waiting_;  // GUARDED_BY(mu_)
  bool running_ = false;                // GUARDED_BY(mu_): a request is being run
  bool stopping_ = false;               // GUARDED_BY(mu_)
};
