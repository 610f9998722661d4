#include "corvane/corvane/myservice.h"

#include "base/include/platform/self.h"
#include "base/include/snapshot/snapshotmanager.h"

namespace host {
namespace {
// Administrators and the service account only: the owner (root) may signal the exit event.
constexpr int kExitEventMode = 0600;
// While it waits for the exit event, the service looks in on itself this often (OnIdle).
constexpr int64_t kIdleMs = 1000;
}  // namespace

MyService::MyService(const std::wstring& serviceName, const std::wstring& exitEventName)
    : CNTService(serviceName), exitEventName_(exitEventName) {}

void MyService::Run(int argc, wchar_t** argv) {
  ReportStatus(kStartPending);
  exitEventOwner_ = std::make_unique<platform::NamedEvent>();
  if (!exitEventOwner_->Create(exitEventName_, kExitEventMode)) {
    platform::DebugOutput(L"MyService create exit event failed");
    SetExitStatusOnce(kExitStartFailed);
    ReportStatus(kStopped);
    platform::DebugOutput(L"init service failed");
    return;
  }
  exitEventOwner_->Reset();
  // A stop asked for before this point (stopRequested_) is kept, not reset: the console's key
  // press may come before this thread runs.
  exitEvent_ = exitEventOwner_.get();
  if (!OnInit()) {
    SetExitStatusOnce(kExitStartFailed);
    ReportStatus(kStopped);
    platform::DebugOutput(L"init service failed");
    return;
  }
  ReportStatus(kRunning);
  bool started = false;
  snapshot::RunGuarded([&] { started = OnStart(); });
  if (!started) {
    SetExitStatusOnce(kExitStartFailed);
    ReportStatus(kStopped);
    platform::DebugOutput(L"run service failed");
    return;
  }
  while (!stopRequested_.load()) {
    const platform::WaitResult r = exitEventOwner_->Wait(kIdleMs);
    if (r == platform::WaitResult::kSignaled) break;
    if (r == platform::WaitResult::kFailed) {
      platform::SleepMs(500);
    } else {
      OnIdle();
    }
  }
  OnStop(0);
  ReportStatus(kStopped);
}

void MyService::Stop() {
  if (consoleMode() && state() == kStopped) return;
  ReportStatus(kStopPending);
  stopRequested_ = true;
  if (platform::NamedEvent* event = exitEvent_.load()) event->Set();
}

}  // namespace host
