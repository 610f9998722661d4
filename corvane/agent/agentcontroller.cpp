/*
 * Runs the agent from start to stop and carries out the server's commands. Init comes first,
 * making the restart task and registering the commands; Start then restores the stored features
 * and policy and registers the periodic tasks, and Stop ends the tasks and the modules. Commands
 * enter through OnCommand, which leaves policy downloads to policyWorker_ and handles the others
 * on the calling thread. Heartbeats combine the state of comm, policy_ and the modules with
 * reqFeatures_, which both Start and the feature command set.
 */
#include "corvane/agent/agentcontroller.h"

#include <cstdlib>
#include <cwchar>
#include <exception>

#include "base/include/http/metadata.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/console_control.h"
#include "base/include/platform/error.h"
#include "base/include/platform/log_escape.h"
#include "base/include/platform/outliving_start.h"
#include "base/include/platform/profile.h"
#include "common/common/logger/logger.h"
#include "corvane/agent/heartbeat.h"
#include "corvane/agent/json_body.h"
#include "corvane/agent/loguploader.h"
#include "pub/systemconfig/systemconfig.h"

namespace {

constexpr uint32_t kRestartCommSeconds = 86400;
// RestartComm waits this long before every start attempt, the first one included.
constexpr int64_t kRestartRetryMs = 1000;

std::wstring TrimBlanks(const std::wstring& s) {
  const wchar_t* blanks = L" \t\r\n\v\f";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::wstring::npos) return L"";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// An unsigned 64-bit decimal, the whole text (no sign, no blanks inside).
bool ParseUint64(const std::wstring& text, uint64_t* value) {
  // UINT64_MAX has 20 digits, so longer text is refused, even when it is only padded with leading
  // zeros. On any refusal *value keeps what the caller put there.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - L'0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a final 5 gives exactly
    // UINT64_MAX and passes, while a final 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

}  // namespace

// Members are initialised in the order the class declares them, so binDir_ has to be declared
// ahead of modules_ and policy_, which read it here. policy_ gets a callback that sends an
// immediate heartbeat, and policyWorker_ hands each posted request to policy_.
AgentController::AgentController(AgentComm* comm, SystemConfig* config,
                                 const platform::Clock* clock, std::wstring binDir)
    : comm_(comm),
      config_(config),
      clock_(clock),
      binDir_(std::move(binDir)),
      modules_(binDir_),
      policy_(comm, config, &modules_, binDir_, [this] { SendHeartbeat(true); }),
      policyWorker_([this](const SyncRequest& request) { policy_.RunSync(request); }) {}

AgentController::~AgentController() = default;

const wchar_t* AgentController::UserId() {
  platform::ScopedLock lock(userIdMu_);
  // A separate flag marks the read as done, so an empty id is remembered too. userId_ is not
  // changed after that, which keeps the returned pointer valid once the lock is gone.
  if (!userIdRead_) {
    userId_ = TrimBlanks(config_->userid());
    userIdRead_ = true;
  }
  return userId_.c_str();
}

int AgentController::Init() {
  if (std::wstring(UserId()).empty()) {
    LOG_ERROR(L"invalid userid. stop working.");
    return 0;
  }
  // A failed metadata query is only logged: Init goes on with the policy server already in the
  // configuration.
  if (config_->zelmode() != 0) {
    std::wstring address;
    switch (QueryMetadataText(kMetaServerAddrPath, &address)) {
      case MetadataResult::kOk: {
        address = TrimBlanks(address);
        const size_t colon = address.find(L':');
        // Keeps the host and drops the port: "host:8080" has its colon at 4 and is cut to "host".
        // Text that starts with a colon is left whole.
        if (colon != std::wstring::npos && colon != 0) address.resize(colon);
        config_->set_httppolicyserver(address);
        LOG_DEBUG(L"adjust http policy server");
        break;
      }
      case MetadataResult::kOpenFailed:
        LOG_ERROR(L"connect vm local failed for ServerAddress.");
        break;
      case MetadataResult::kRequestFailed:
        LOG_ERROR(L"get serveraddr failed.");
        break;
    }
  }
  // A repeated Init replaces the earlier task, so two restart tasks never exist side by side.
  if (restartTask_ != nullptr) {
    RemoveRepeatTask(restartTask_);
    restartTask_ = nullptr;
  }
  restartTask_ =
      InitRepeatTask(&AgentController::RestartCommTask, this, L"restartcomm", kRestartCommSeconds,
                     static_cast<int32_t>(kRestartCommSeconds), nullptr, nullptr);
  if (restartTask_ == nullptr) {
    LOG_ERROR(L"init restart comm task failed.");
    return 0;
  }
  // Commands are registered last, so an Init that fails above leaves none of them pointing at this
  // controller.
  for (uint32_t id :
       {kCmdSyncPolicy, kCmdUploadLog, kCmdUpgradeNow, kCmdNoAction, kCmdSyncFeatures}) {
    comm_->RegisterCommand(id, &AgentController::OnCommand, this);
  }
  return 1;
}

int AgentController::Start() {
  // Stop leaves this event set. Without the reset, a restart run after a second Start would end at
  // its first wait and leave comm stopped.
  stopping_.Reset();
  if (!platform::SetConsoleControlHandler([this](int event) { return OnConsoleEvent(event); })) {
    LOG_ERROR_CODE(platform::LastError(), L"set console ctrlhandler failed.");
  }
  const std::wstring idPath = policy_.policyIdPath();
  uint64_t stored = 0;
  const bool haveFeatures = ParseUint64(
      TrimBlanks(platform::GetProfileString(idPath, L"policyid", L"reqfeatures", L"", 128)),
      &stored);
  // Set before the policy is applied, so a heartbeat sent meanwhile already reports the restored
  // value. Without a valid stored number reqFeatures_ stays as it is and nothing is broadcast
  // below.
  if (haveFeatures) reqFeatures_ = stored;

  policy_.ApplyStoredPolicy(
      TrimBlanks(platform::GetProfileString(idPath, L"policyid", L"policyid", L"", 128)));
  // Broadcast only after the stored policy has been applied, so that the modules it loaded receive
  // the features as well.
  if (haveFeatures) {
    SendRequestedFeatures(stored);
    LOG_DEBUG(L"load req features : %llu", static_cast<unsigned long long>(stored));
  }

  struct Periodic {
    uint32_t* id;
    int64_t countdown;
    int64_t period;
    BThreadRoutine routine;
    const wchar_t* name;
    const wchar_t* failure;
  };
  // The two numbers are the countdown to the first run and the period after it: the heartbeat
  // starts after 5 and repeats every 60.
  const Periodic tasks[] = {
      {&heartbeatTask_, 5, 60, &AgentController::HeartbeatTask, L"heartbeat",
       L"init heartbeat task failed."},
      {&commCheckTask_, 10, 10, &AgentController::CommCheckTask, L"commcheck",
       L"init commcheck task failed."},
      {&upgradeTask_, 1800, 14400, &AgentController::UpgradeTask, L"upgradecheck",
       L"init upgrade task failed."},
  };
  for (const Periodic& t : tasks) {
    *t.id =
        BaseRegisterTask(TaskPeriodic, MakePeriodicCondition(t.countdown, t.period, false, false),
                         t.routine, this, t.name);
    // An id of 0 means the registration failed. Tasks registered before it keep their ids in the
    // members, where Stop finds and unregisters them.
    if (*t.id == 0) {
      LOG_ERROR(t.failure);
      return 0;
    }
  }
  // Needs the task made by Init. It is started last, once the other three tasks are registered.
  if (!StartRepeatTask(restartTask_)) {
    LOG_ERROR(L"start restart comm task failed.");
    return 0;
  }
  return 1;
}

void AgentController::Stop() {
  // Has to come before StopRepeatTask, which waits for a run in progress: the event is what gets
  // RestartComm out of its retry loop.
  stopping_.Set();
  // A policy being applied finishes before the modules are wound down.
  policyWorker_.Stop();
  if (restartTask_ != nullptr) StopRepeatTask(restartTask_);
  // Clearing each id keeps a second Stop from unregistering the same task again.
  for (uint32_t* id : {&upgradeTask_, &commCheckTask_, &heartbeatTask_}) {
    if (*id != 0) BaseUnregisterTask(*id);
    *id = 0;
  }
  // The modules go last because policy work and heartbeats, both ended above, make use of them.
  modules_.StopAll();
}

uint32_t AgentController::OnCommand(uint32_t msgId, const char* body, ArrayData<uint8_t>*,
                                    void* context) {
  // No exception may cross into comm: a command that throws counts as failed.
  try {
    // context is the controller pointer that Init passed to RegisterCommand.
    return static_cast<uint32_t>(
        static_cast<AgentController*>(context)->HandleCommand(msgId, body));
  } catch (const std::exception& e) {
    LOG_ERROR(L"command %u failed: %s", msgId, platform::EscapeForLog(e.what()).c_str());
  } catch (...) {
    LOG_ERROR(L"command %u failed: %s", msgId, "unknown exception");
  }
  return 0;
}

int AgentController::HandleCommand(uint32_t msgId, const char* body) {
  switch (msgId) {
    case kCmdSyncPolicy: {
      // The download runs on the policy thread: the answer says only that it started (the
      // answer's bytes are the same either way).
      SyncRequest request;
      if (!PolicySync::ParseSyncPolicyBody(body, &request)) return 0;
      policyWorker_.Post(std::move(request));
      return 1;
    }
    case kCmdUploadLog:
      return UploadLog(body, binDir_, comm_->AgentId(), *clock_);
    case kCmdUpgradeNow:
      LOG_INFO(L"make UPGRADING by cmd.");
      // The command is answered with 1 even if the updater does not start, since StartUpdater only
      // logs that.
      StartUpdater();
      return 1;
    case kCmdNoAction:
      return 1;
    case kCmdSyncFeatures:
      return OnSyncFeatures(body);
    default:
      return 0;
  }
}

int AgentController::OnSyncFeatures(const char* body) {
  Json::Value root;
  if (!ParseJsonObject(body, &root)) {
    LOG_ERROR(L"syncfeatures parse msgcontent failed. [%s]", BodyForLog(body).c_str());
    return 0;
  }
  uint64_t features = 0;
  // Only a whole unsigned decimal is taken: "12" passes, "-1" and "1 2" do not. A refused value is
  // answered with 1 and changes nothing, whereas a body that does not parse is answered with 0.
  if (!ParseUint64(JsonStringMember(root, "expected_features"), &features)) {
    LOG_ERROR(L"can not parse expected_features");
    return 1;
  }
  LOG_INFO(L"recv feature ctrl : %llu", static_cast<unsigned long long>(features));
  // Takes effect in memory before it is stored. If the write fails, the new value holds for this
  // run, but the next start reads whatever the profile still contains.
  reqFeatures_ = features;
  if (!platform::WriteProfileString(policy_.policyIdPath(), L"policyid", L"reqfeatures",
                                    std::to_wstring(features))) {
    LOG_ERROR_CODE(platform::LastError(), L"write reqfeatures [%ls] failed",
                   policy_.policyIdPath().c_str());
  }
  // The modules are told first, so the heartbeat that follows asks them for their features after
  // the change.
  SendRequestedFeatures(features);
  SendHeartbeat(true);
  return 1;
}

void AgentController::SendRequestedFeatures(uint64_t features) {
  const ModMsgData request = CreateModMsgData();
  SetModMsgUint64Data(request, L"features", features);
  comm_->SendModMsgToAll(kModMsgSetFeatures, request, 0);
  DeleteModMsgData(request);
}

// Sends one request to all modules and reads the shared response as soon as the call returns. A
// result of 0 can mean a reported zero or that no value was set.
uint64_t AgentController::QueryModules(uint64_t msgId, const wchar_t* valueName) {
  const ModMsgData request = CreateModMsgData();
  const ModMsgData response = CreateModMsgData();
  comm_->SendModMsgToAll(msgId, request, response);
  uint64_t value = 0;
  if (!GetModMsgUint64Data(response, valueName, &value)) value = 0;
  DeleteModMsgData(request);
  DeleteModMsgData(response);
  return value;
}

// Called from the periodic task, the policy callback and the feature command, so its working data
// stays in locals. An immediate heartbeat goes out as an urgent message; the periodic one only
// replaces the status text that comm holds under "heartbeat".
void AgentController::SendHeartbeat(bool immediate) {
  uint32_t words[kCommErrorWords] = {};
  comm_->GetErrorStatus(words);
  HeartbeatInfo info;
  policy_.Snapshot(&info.policyId, &info.policyMd5);
  info.version = config_->version();
  info.commandConnected = words[kCommCommandConnected] != 0;
  info.moduleFeatures = QueryModules(kModMsgGetFeatures, L"features");
  info.requestedFeatures = reqFeatures_.load();
  info.moduleErrors = QueryModules(kModMsgGetErrors, L"error");
  const std::string body = BuildHeartbeatBody(info);
  if (immediate) {
    comm_->SendMessage(kHeartbeatMsgType, body, true);
  } else {
    comm_->SetStatusMessage(L"heartbeat", kHeartbeatMsgType, body.c_str());
  }
}

void AgentController::CheckComm() {
  uint32_t words[kCommErrorWords] = {};
  comm_->GetErrorStatus(words);
  if (!NeedsCommRestart(words)) return;
  LOG_INFO(L"comm error count=%u, cmd error count=%u. Restart comm.", words[kCommReportLost],
           words[kCommCommandLost]);
  // Goes through the task instead of calling RestartComm directly, so that Stop can wait for this
  // run like a scheduled one.
  if (restartTask_ != nullptr) ExecRepeatTaskImmediately(restartTask_);
}

void AgentController::RestartComm() {
  LOG_INFO(L"=== begin restarting comm task ===");
  comm_->StopWorking();
  for (;;) {
    // Waiting on the stop event instead of sleeping: StopAgent waits for this run, so a comm
    // that never starts again must not keep the agent from stopping.
    if (stopping_.Wait(kRestartRetryMs, *clock_) == platform::WaitResult::kSignaled) {
      LOG_INFO(L"restart comm task ended: agent stopping");
      return;
    }
    // Each failure leads to another wait: if three attempts fail and the fourth succeeds, at least
    // 4 seconds have passed. A stop during a wait leaves comm stopped.
    if (comm_->StartWorking()) break;
  }
  LOG_INFO(L"=== restart comm task finished ===");
}

void AgentController::StartUpdater() {
  // The update may stop this service; the updater outlives that stop.
  const std::wstring program = binDir_ + L"upgrade";
  if (!platform::StartOutlivingProcess(program, {L"noui"}, L"Corvane updater")) {
    LOG_ERROR_CODE(platform::LastError(), L"start [%ls] failed", program.c_str());
  }
}

bool AgentController::OnConsoleEvent(int event) {
  comm_->SendMessage(kConsoleEventMsgType, BuildConsoleEventBody(event, clock_->WallSeconds()),
                     true);
  return true;
}

// Like the other static task routines, gets its controller from the pointer given at registration,
// which must therefore outlive the task.
uint32_t AgentController::HeartbeatTask(void* param) {
  static_cast<AgentController*>(param)->SendHeartbeat(false);
  return 0;
}

uint32_t AgentController::CommCheckTask(void* param) {
  static_cast<AgentController*>(param)->CheckComm();
  return 0;
}

uint32_t AgentController::UpgradeTask(void* param) {
  LOG_DEBUG(L"call upgrade by task");
  static_cast<AgentController*>(param)->StartUpdater();
  return 0;
}

uint32_t AgentController::RestartCommTask(void* param) {
  static_cast<AgentController*>(param)->RestartComm();
  return 0;
}

AgentController& TheAgentController() {
  // Declared before the controller so that it is destroyed after it, as the controller keeps a
  // pointer to it. The bin dir is fixed on the first call, so an InitLogger that names a module
  // has to run earlier.
  static CommLink comm;
  static AgentController controller(&comm, &SystemConfig::Get(), &platform::SystemClock(),
                                    GetBinFilePath());
  return controller;
}
