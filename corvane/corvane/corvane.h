// The host: process-wide initialisation, the start-up thread that brings up comm and agent in
// a fixed order, and the shutdown order.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/include/platform/sync.h"
#include "corvane/corvane/myservice.h"
#include "corvane/corvane/startup_steps.h"
#include "pub/systemconfig/systemconfig.h"

namespace host {

extern const wchar_t kServiceName[];
extern const wchar_t kWorkingMutexName[];
extern const wchar_t kExitEventName[];

class Corvane : public MyService {
 public:
  // config: the server settings record; the process-wide one when null.
  explicit Corvane(StartupSteps steps, SystemConfig* config = nullptr);
  ~Corvane() override;

  // The start-up thread's body; public so tests can run it on their own thread. True when
  // the agent started: the service manager is then told the service is ready. A failure
  // while the host runs sets the exit status and stops the host.
  bool MainThreadWork();
  // Set by OnStart and cleared first thing by OnStop; the start-up thread checks it between its
  // steps. Public so tests can run MainThreadWork as the started host would.
  void set_running(bool on) { running_.store(on ? 1 : 0); }

 protected:
  bool OnInit() override;
  bool OnStart() override;
  void OnStop(size_t signalledIndex) override;
  // Keeps the service manager's status line on the command channel's state.
  void OnIdle() override;

 private:
  enum class Outcome { kStarted, kStopping, kFailed, kIntegrityFailed };

  // Discovery (ZEL mode) and the server settings, in their fixed order. False when discovery
  // ended because the host is stopping, or a step is missing.
  bool ReadSettings(CommSettings* settings);
  // Everything after the settings, in order, up to the first step that fails; a stop asked
  // for meanwhile ends it between two steps.
  Outcome RunStartup();
  bool Stopping() const { return running_.load() == 0; }

  StartupSteps steps_;
  SystemConfig* config_;
  std::atomic<int> running_{0};
  std::atomic<bool> agentStarted_{false};  // set once StartAgent has returned 1
  std::thread mainThread_;
  platform::Event mainThreadDone_{true, false};
};

}  // namespace host
