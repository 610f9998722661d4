#include "corvane/corvane/ntservice.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "common/common/logger/logger.h"

namespace host {

CNTService::CNTService(const std::wstring& serviceName) : serviceName_(serviceName) {}

int CNTService::ProcessCommandLine(int argc, wchar_t** argv) { return StartDispatcher(argc, argv); }

int CNTService::StartDispatcher(int argc, wchar_t** argv) {
  // SIGTERM (systemd's stop) and SIGHUP are taken by one thread that asks the body to stop;
  // they are blocked everywhere else, so threads started later inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([this, stopSignals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) != 0) return;
      LOG_INFO(L"stop requested by signal %d", sig);
      ReportStatus(kStopPending);
      Stop();
    }
  }).detach();

  checkPoint_ = 0;
  ReportStatus(kStartPending);
  Run(argc, argv);
  ReportStatus(kStopped);
  return 0;
}

void CNTService::ReportStatus(ServiceState state) {
  if (consoleMode()) {
    state_ = state;
    std::printf("CONSOLE_MOD : %u\n", static_cast<unsigned>(state));
    std::fflush(stdout);
    return;
  }
  if (debug_) {
    state_ = state;
    return;
  }
  checkPoint_ = (state == kRunning || state == kStopped) ? 0 : checkPoint_ + 1;
  state_ = state;
}

}  // namespace host
