#include "corvane/corvane/myservice.h"

#include "base/include/platform/self.h"
#include "base/include/snapshot/snapshotmanager.h"

namespace host {
namespace {
// Administrators and the service account only: the owner (root) may signal the exit event.
constexpr int kExitEventMode = 0600;
}  // namespace

MyService::MyService(const std::wstring& serviceName, const std::wstring& exitEventName)
    : CNTService(serviceName), exitEventName_(exitEventName) {}

void MyService::Run(int argc, wchar_t** argv) {
  ReportStatus(kStartPending);
  exitEventOwner_ = std::make_unique<platform::NamedEvent>();
  if (!exitEventOwner_->Create(exitEventName_, kExitEventMode)) {
    platform::DebugOutput(L"MyService create exit event failed");
    ReportStatus(kStopped);
    platform::DebugOutput(L"init service failed");
    return;
  }
  exitEventOwner_->Reset();
  stopRequested_ = false;
  exitEvent_ = exitEventOwner_.get();
  if (!OnInit()) {
    ReportStatus(kStopped);
    platform::DebugOutput(L"init service failed");
    return;
  }
  ReportStatus(kRunning);
  bool started = false;
  snapshot::RunGuarded([&] { started = OnStart(); });
  if (!started) {
    ReportStatus(kStopped);
    platform::DebugOutput(L"run service failed");
    return;
  }
  while (!stopRequested_.load() &&
         exitEventOwner_->Wait() != platform::WaitResult::kSignaled) {
    platform::SleepMs(500);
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
