// What a stop request (Ctrl+C, SIGTERM, SIGHUP, SIGQUIT) does to an update run. Until the
// first pre-action it cancels the run: the downloads end, the temporary files go and the
// program ends. From the first pre-action until the replacement and its post-actions are done
// it is held off, and the display says that the update finishes first; the program then ends
// after the update without waiting at its last message.
//
// One process-wide instance; the signal watcher thread calls OnStopRequest, the run's thread
// everything else.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/include/platform/sync.h"

namespace upgrade {

class RunControl {
 public:
  RunControl();

  // A stop request for signal number sig arrived.
  void OnStopRequest(int sig);

  // Stop requests are held off between these two calls.
  void EnterProtected();
  void LeaveProtected();

  // True once a stop request took effect (before or after the protected span).
  bool stopped() const { return stopped_.load(); }
  // The signal of the first stop request, 0 when none came.
  int stopSignal() const { return signal_.load(); }
  // Set when stopped() became true: a wait for the user ends on it.
  platform::Event& stopEvent() { return stopEvent_; }

  // Where the "update finishes first" notice goes (the display); may be empty.
  void SetNotice(std::function<void(const std::wstring&)> notice);

 private:
  void Stop();

  std::mutex mu_;
  bool protected_ = false;  // GUARDED_BY(mu_)
  bool heldOff_ = false;    // GUARDED_BY(mu_): a request came while protected
  std::function<void(const std::wstring&)> notice_;  // GUARDED_BY(mu_)
  std::atomic<bool> stopped_{false};
  std::atomic<int> signal_{0};
  platform::Event stopEvent_;
};

// The text the display shows for a stop request that is held off.
extern const wchar_t kFinishFirstNotice[];

}  // namespace upgrade
