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

  // The start-up thread's body; public so tests can run it on their own thread.
  bool MainThreadWork();

 protected:
  bool OnInit() override;
  bool OnStart() override;
  void OnStop(size_t signalledIndex) override;

 private:
  // Discovery (ZEL mode) and the server settings, in their fixed order.
  bool ReadSettings(CommSettings* settings);
  // Everything after the settings, in order; false at the first step that fails.
  bool RunStartup();

  StartupSteps steps_;
  SystemConfig* config_;
  std::atomic<int> running_{0};
  std::thread mainThread_;
  platform::Event mainThreadDone_{true, false};
};

}  // namespace host
