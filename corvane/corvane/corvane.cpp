#include "corvane/corvane/corvane.h"

#include <signal.h>

#include "base/include/platform/file_io.h"
#include "base/include/platform/self.h"
#include "base/include/platform/thread_name.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"
#include "pub/systemconfig/systemconfig.h"

namespace host {

const wchar_t kServiceName[] = L"Corvane";
const wchar_t kWorkingMutexName[] = L"Global\\CorvaneWorking_{118A17F2-AD77-4C4F-AFB8-7D3C015903BE}";
const wchar_t kExitEventName[] = L"Global\\CorvaneExit_{118A17F2-AD77-4C4F-AFB8-7D3C015903BE}";

namespace {

constexpr uint32_t kGenericRead = 0x80000000;

// Status lines the service manager shows.
constexpr wchar_t kStatusWaitingForMeta[] =
    L"waiting for the management server address from the metadata service";
constexpr wchar_t kStatusConnecting[] = L"connecting to the management server";
constexpr wchar_t kStatusConnected[] = L"connected to the management server";

// A step not part of this build: say so and fail the start-up rather than pretend.
template <typename Fn>
bool Require(const Fn& fn, const wchar_t* name) {
  if (fn) return true;
  LOG_ERROR(L"%ls is not available in this build.", name);
  return false;
}

}  // namespace

Corvane::Corvane(StartupSteps steps, SystemConfig* config)
    : MyService(kServiceName, kExitEventName), steps_(std::move(steps)), config_(config) {}

Corvane::~Corvane() {
  if (mainThread_.joinable()) mainThread_.detach();
}

bool Corvane::OnInit() {
  if (!CheckSingleRunning(kWorkingMutexName)) {
    LOG_INFO(L"another Stratoloom is running.");
    SetExitStatusOnce(kExitAlreadyRunning);
    return false;
  }
  AddFirewallException((std::wstring(GetBinFilePath()) + L"Corvane").c_str(), kServiceName);
  // Sockets: a peer that goes away must fail the send, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  InitLogger(L"Corvane", nullptr);
  const std::wstring logDir = std::wstring(GetBinFilePath()) + L"log";
  platform::MakeDirs(logDir);
  // Everyone may read the logs. The service writes them as root, so write access for all
  // would let any local user delete or plant its log files.
  AddDirAccessRights(logDir.c_str(), L"Everyone", kGenericRead);
  // Nothing below may meet the half-replaced files of an update that was killed.
  if (steps_.finishInterruptedUpdate) steps_.finishInterruptedUpdate();
  InitDisposableThread();
  InitEventWaiter();
  SetLoggerConsoleMode(consoleMode() ? 1 : 0);
  if (!InitBaseTask()) {
    LOG_ERROR(L"init base task failed.");
    return false;
  }
  return true;
}

bool Corvane::OnStart() {
  set_running(true);
  if (mainThread_.joinable()) {
    LOG_ERROR(L"start main thread failed.");
    return false;
  }
  mainThreadDone_.Reset();
  platform::Event idKnown(true, false);
  std::atomic<uint32_t> threadId{0};
  try {
    mainThread_ = std::thread([this, &idKnown, &threadId] {
      platform::SetCurrentThreadName("startup");
      threadId = platform::CurrentThreadId();
      idKnown.Set();  // the locals above are not touched after this
      MainThreadWork();
      mainThreadDone_.Set();
    });
  } catch (const std::system_error&) {
    LOG_ERROR(L"start main thread failed.");
    return false;
  }
  idKnown.Wait();
  LOG_DEBUG(L"%s:%d create thread. id:%u", "corvane.cpp", __LINE__, threadId.load());
  return true;
}

bool Corvane::ReadSettings(CommSettings* s) {
  SystemConfig& config = config_ != nullptr ? *config_ : SystemConfig::Get();
  if (config.zelmode() != 0) {
    if (!Require(steps_.getServerAddrFromMeta, L"GetServerAddrFromMeta")) return false;
    std::wstring address;
    bool reported = false;
    while (!steps_.getServerAddrFromMeta(&address)) {
      if (Stopping()) return false;
      LOG_DEBUG(L"get server addr from meta failed.");
      // Waiting for a server is no reason to hold up the service manager's start job.
      if (!reported) ReportReady(kStatusWaitingForMeta);
      reported = true;
      platform::SleepMs(1000);
      if (Stopping()) return false;
    }
    // The answer may have taken long: a stop asked for meanwhile ends the start-up here.
    if (Stopping()) return false;
    config.set_authaddr(address);
    config.set_cmdaddr(address);
    config.set_commaddr(address);
    if (!Require(steps_.setZelMode, L"SetZELMode")) return false;
    steps_.setZelMode();
  }
  // The order of the reads is part of the start-up sequence.
  s->commport = static_cast<uint32_t>(config.commport());
  s->commaddr = config.commaddr();
  s->cmdport = static_cast<uint32_t>(config.cmdport());
  s->cmdaddr = config.cmdaddr();
  s->policypwd = config.policypwd();
  s->policyport = static_cast<uint32_t>(config.policyport());
  s->policyaddr = config.policyaddr();
  s->authport = static_cast<uint32_t>(config.authport());
  s->authaddr = config.authaddr();
  s->userid = config.userid();
  return true;
}

Corvane::Outcome Corvane::RunStartup() {
  CommSettings settings;
  if (!ReadSettings(&settings)) return Stopping() ? Outcome::kStopping : Outcome::kFailed;
  if (Stopping()) return Outcome::kStopping;
  if (!Require(steps_.initComm, L"InitComm")) return Outcome::kFailed;
  if (!steps_.initComm(settings)) {
    LOG_ERROR(L"init comm failed.");
    return Outcome::kFailed;
  }
  if (Stopping()) return Outcome::kStopping;
  if (!Require(steps_.initAgent, L"InitAgent")) return Outcome::kFailed;
  if (!steps_.initAgent()) {
    LOG_ERROR(L"init agent failed.");
    return Outcome::kFailed;
  }
  if (Stopping()) return Outcome::kStopping;
  if (!Require(steps_.checkIntegrity, L"CheckIntegrity")) return Outcome::kFailed;
  const IntegrityResult integrity = steps_.checkIntegrity();
  if (!integrity.success || !integrity.ok) {
    LOG_ERROR(L"check integrity failed. success:%ls ok:%ls", LOG_BOOL(integrity.success),
              LOG_BOOL(integrity.ok));
    if (steps_.startUpdater) steps_.startUpdater();
    return Outcome::kIntegrityFailed;
  }
  if (Stopping()) return Outcome::kStopping;
  if (!Require(steps_.commStartWorking, L"CommStartWorking")) return Outcome::kFailed;
  if (!steps_.commStartWorking()) {
    LOG_ERROR(L"start comm failed.");
    return Outcome::kFailed;
  }
  if (Stopping()) return Outcome::kStopping;
  if (!Require(steps_.startAgent, L"StartAgent")) return Outcome::kFailed;
  if (!steps_.startAgent()) {
    LOG_ERROR(L"start agent failed.");
    return Outcome::kFailed;
  }
  return Outcome::kStarted;
}

bool Corvane::MainThreadWork() {
  const Outcome outcome = RunStartup();
  const bool ok = outcome == Outcome::kStarted;
  LOG_INFO(L"main thread work ret %ls", LOG_BOOL(ok));
  if (ok) {
    agentStarted_ = true;
    ReportReady(kStatusConnecting);
  } else if (outcome == Outcome::kStopping) {
    LOG_DEBUG(L"start-up ended: the host is stopping.");
  } else if (running_.load() == 1) {
    SetExitStatusOnce(outcome == Outcome::kIntegrityFailed ? kExitIntegrityFailed
                                                           : kExitStartFailed);
    Stop();
  }
  return ok;
}

void Corvane::OnIdle() {
  if (!agentStarted_.load() || !steps_.commandConnected) return;
  ReportStatusText(steps_.commandConnected() ? kStatusConnected : kStatusConnecting);
}

void Corvane::OnStop(size_t /*signalledIndex*/) {
  running_.exchange(0);
  if (mainThread_.joinable()) {
    if (mainThreadDone_.Wait(3000) == platform::WaitResult::kSignaled) {
      mainThread_.join();
    }
    // else: left running; shutdown goes on without it
  }
  if (steps_.deinitComm) steps_.deinitComm();
  if (steps_.stopAgent) steps_.stopAgent();
  DeinitBase();
  DeinitBaseTask();
  LOG_INFO(L"service exit.");
}

}  // namespace host
