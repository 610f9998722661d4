/*
 * Turns the command line into either one operation on the systemd unit or a run of the service
 * body. The three kinds of run share RunWithStopSignals, which keeps Run on the calling thread and
 * leaves the stop signals to a helper thread that calls Stop. They differ in which signals they
 * take and in whether debug_ is set. The body reports its progress through ReportStatus, and the
 * exit status it leaves becomes the process's exit code.
 */
#include "corvane/corvane/ntservice.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/self.h"
#include "base/include/platform/service_notify.h"
#include "base/include/platform/thread_name.h"
#include "common/common/logger/logger.h"
#include "corvane/corvane/console_text.h"
#include "corvane/corvane/service_command_line.h"
#include "corvane/corvane/service_control.h"

namespace host {

const wchar_t kServiceUsage[] =
    L"usage: %ls [switch]\r\n"
    L"  (none)          as root: the service in the foreground (Ctrl+C or SIGTERM stops it);\r\n"
    L"                  as another user: console mode (a key press stops it)\r\n"
    L"  --service       the service body, whoever runs it (what the systemd unit starts)\r\n"
    L"  -i [-l account] install the systemd unit (-l: the service runs as that account)\r\n"
    L"  -u              stop and remove the unit\r\n"
    L"  -s              start the installed service\r\n"
    L"  -e              stop the installed service\r\n"
    L"  -d              the service body in this console (Ctrl+C stops it)\r\n"
    L"  -f              the service body without console (SIGTERM stops it)\r\n"
    L"  -h, --help      this text\r\n";

namespace {

const wchar_t* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return L"SIGTERM";
    case SIGINT:
      return L"SIGINT";
    case SIGHUP:
      return L"SIGHUP";
    case SIGQUIT:
      return L"SIGQUIT";
    default:
      return L"a signal";
  }
}

}  // namespace

CNTService::CNTService(const std::wstring& serviceName) : serviceName_(serviceName) {}

int CNTService::ProcessCommandLine(int argc, wchar_t** argv) {
  std::vector<std::wstring> args;
  // Starts at 1 because the parser expects the arguments without the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const ServiceCommandLine cl = ParseServiceCommandLine(args);
  // Checked before the switch so that an incomplete line has no effect: "-i -l" ends with exit
  // code 1 and installs nothing.
  if (!cl.missingValueFor.empty()) {
    ConsolePrint(L"%ls needs a value.\r\n", cl.missingValueFor.c_str());
    return 1;
  }
  ServiceControl control = ServiceControl::Configured(serviceName_);
  switch (cl.action) {
    case ServiceAction::kInstall:
      return control.Install(platform::ExecutablePath(), cl.account, cl.passwordGiven) ? 0 : 1;
    case ServiceAction::kRemove:
      return control.Remove() ? 0 : 1;
    case ServiceAction::kStart:
      return control.Start() ? 0 : 1;
    case ServiceAction::kEnd:
      return control.End() ? 0 : 1;
    case ServiceAction::kDebug:
      return DebugRun(argc, argv);
    case ServiceAction::kHidden:
      return HiddenRun(argc, argv);
    case ServiceAction::kHelp:
      ConsolePrint(kServiceUsage, serviceName_.c_str());
      return 0;
    case ServiceAction::kService:
    case ServiceAction::kNone:
      break;
  }
  return StartDispatcher(argc, argv);
}

// Run blocks the caller until the body has ended, while onSignal runs on the helper thread;
// whatever onSignal touches must therefore be usable from a second thread.
template <typename OnSignal>
void CNTService::RunWithStopSignals(std::initializer_list<int> signals, int argc, wchar_t** argv,
                                    OnSignal onSignal) {
  // The signals are blocked here, before any other thread exists, so every thread inherits the
  // mask and only the waiting thread below ever takes them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The set and the callback are captured by value because the thread is detached and may outlast
  // this call's locals. The object behind this must live as long as the thread does.
  std::thread([this, set, onSignal] {
    platform::SetCurrentThreadName("signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      // The loop goes on after a signal, so a second Ctrl+C calls onSignal again; a stop has to
      // tolerate being asked for twice.
      onSignal(sig);
    }
  }).detach();
  Run(argc, argv);
}

int CNTService::StartDispatcher(int argc, wchar_t** argv) {
  // Each dispatcher run counts its pending reports from zero.
  checkPoint_ = 0;
  RunWithStopSignals({SIGTERM, SIGINT, SIGHUP}, argc, argv, [this](int sig) {
    LOG_INFO(L"stop requested by signal %d (%ls)", sig, SignalName(sig));
    // A hang-up stops the service (there is nothing to reload); said where systemd shows it.
    if (sig == SIGHUP) platform::DebugOutput(serviceName_ + L": SIGHUP stops the service.");
    // Only asks for the stop; the exit status is returned once Run has come back on the main
    // thread.
    Stop();
  });
  ReportStatus(kStopped);
  return exitStatus();
}

int CNTService::DebugRun(int argc, wchar_t** argv) {
  // Set before the body starts, so that its very first ReportStatus already takes the debug
  // branch.
  debug_ = true;
  ConsolePrint(L"Debugging %ls.\r\n", serviceName_.c_str());
  RunWithStopSignals({SIGINT, SIGQUIT}, argc, argv, [this](int) {
    ConsolePrint(L"Stopping %ls.\r\n", serviceName_.c_str());
    Stop();
  });
  return exitStatus();
}

int CNTService::HiddenRun(int argc, wchar_t** argv) {
  debug_ = true;
  RunWithStopSignals({SIGTERM, SIGHUP}, argc, argv, [this](int) { Stop(); });
  return exitStatus();
}

void CNTService::SetExitStatusOnce(ServiceExitStatus status) {
  // The exchange succeeds only while the status is still 0. If a hook has set kExitIntegrityFailed
  // (10), a later kExitStartFailed finds 10 instead of 0 and changes nothing.
  int none = kExitStopped;
  exitStatus_.compare_exchange_strong(none, status);
}

void CNTService::ReportReady(const std::wstring& status) {
  if (!platform::ServiceNotifyAvailable()) return;
  // Held over both the store and the send, so two threads cannot leave statusText_ different from
  // the line sent last.
  std::lock_guard<std::mutex> lock(statusMu_);
  statusText_ = status;
  platform::NotifyServiceManager("READY=1\nSTATUS=" + platform::WideToUtf8(status));
}

void CNTService::ReportStatusText(const std::wstring& status) {
  if (!platform::ServiceNotifyAvailable()) return;
  std::lock_guard<std::mutex> lock(statusMu_);
  // Lets a caller repeat the same text periodically without a message each time; a line sent by
  // ReportReady counts as well.
  if (status == statusText_) return;
  statusText_ = status;
  platform::NotifyServiceManager("STATUS=" + platform::WideToUtf8(status));
}

void CNTService::ReportStatus(ServiceState state) {
  // Comes ahead of the mode branches, since those return early: a waiting manager hears of the
  // stop in console and debug runs too.
  if (state == kStopPending && platform::ServiceNotifyAvailable()) {
    platform::NotifyServiceManager("STOPPING=1");
  }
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
  // Counts successive pending reports and falls back to 0 in a settled state: start pending gives
  // 1, running 0, stop pending 1, stopped 0.
  checkPoint_ = (state == kRunning || state == kStopped) ? 0 : checkPoint_ + 1;
  state_ = state;
}

}  // namespace host
