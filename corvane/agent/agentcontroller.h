// AgentController: registers the agent's server commands with comm, restores the applied policy
// and requested features at start, and runs the heartbeat, connection check, daily comm
// restart and updater start.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/include/platform/clock.h"
#include "base/include/platform/sync.h"
#include "common/common/base/base.h"
#include "corvane/agent/agent_comm.h"
#include "corvane/agent/modulemanager.h"
#include "corvane/agent/policy_worker.h"
#include "corvane/agent/policysync.h"

class SystemConfig;

// Server commands the agent handles.
enum AgentCommand : uint32_t {
  kCmdSyncPolicy = 5000,
  kCmdUploadLog = 5003,
  kCmdUpgradeNow = 5006,
  kCmdNoAction = 5007,
  kCmdSyncFeatures = 5008,
};
// Module messages the agent sends to every module.
enum AgentModMsg : uint64_t {
  kModMsgGetFeatures = 101,
  kModMsgSetFeatures = 102,
  kModMsgGetErrors = 103,
};
// Reporting message types.
inline constexpr uint32_t kHeartbeatMsgType = 1;
inline constexpr uint32_t kConsoleEventMsgType = 4;

class AgentController {
 public:
  // binDir with a trailing '/'. Collaborators must outlive the controller.
  AgentController(AgentComm* comm, SystemConfig* config, const platform::Clock* clock,
                  std::wstring binDir);
  ~AgentController();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  // The exports' bodies (agent.h). Host threads.
  int Init();
  int Start();
  void Stop();
  const wchar_t* UserId();

  // The command handler registered for every agent command; context is the controller.
  static uint32_t OnCommand(uint32_t msgId, const char* body, ArrayData<uint8_t>* result,
                            void* context);
  int HandleCommand(uint32_t msgId, const char* body);
  int OnSyncFeatures(const char* body);

  // Heartbeat: as the latest status message (periodic) or queued ahead of others (immediate).
  void SendHeartbeat(bool immediate);
  // Triggers the "restartcomm" task when comm's counters say so.
  void CheckComm();
  // Stops comm and starts it again, once a second until it starts or the agent stops.
  void RestartComm();
  void StartUpdater();
  // Reports a console control event to the server; always handled.
  bool OnConsoleEvent(int event);

  PolicySync& policy() { return policy_; }
  // Where "syncpolicy" commands run (tests wait on it).
  PolicySyncWorker& policyWorker() { return policyWorker_; }
  ModuleManager& modules() { return modules_; }
  uint64_t requestedFeatures() const { return reqFeatures_.load(); }
  const std::wstring& binDir() const { return binDir_; }

 private:
  void SendRequestedFeatures(uint64_t features);
  uint64_t QueryModules(uint64_t msgId, const wchar_t* valueName);

  static uint32_t HeartbeatTask(void* param);
  static uint32_t CommCheckTask(void* param);
  static uint32_t UpgradeTask(void* param);
  static uint32_t RestartCommTask(void* param);

  AgentComm* const comm_;
  SystemConfig* const config_;
  const platform::Clock* const clock_;
  const std::wstring binDir_;
  ModuleManager modules_;
  PolicySync policy_;
  PolicySyncWorker policyWorker_;

  HREPEATTASK restartTask_ = nullptr;
  uint32_t heartbeatTask_ = 0;
  uint32_t commCheckTask_ = 0;
  uint32_t upgradeTask_ = 0;
  // Set by Stop so that a restart loop waiting for comm ends.
  platform::Event stopping_{true, false};
  std::atomic<uint64_t> reqFeatures_{0};

  platform::CriticalSection userIdMu_;
  bool userIdRead_ = false;  // GUARDED_BY(userIdMu_)
  std::wstring userId_;      // GUARDED_BY(userIdMu_)
};

// The process-wide controller the exports use.
AgentController& TheAgentController();
