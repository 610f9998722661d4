// Policy synchronisation: the "syncpolicy" command compares the expected policy with the one
// applied, downloads a new one (policy store or HTTP policy server), decrypts, parses and hands
// it to the module manager, and falls back to the last policy that applied cleanly.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/include/platform/sync.h"
#include "corvane/agent/agent_comm.h"
#include "corvane/agent/modulemanager.h"
#include "corvane/agent/policy_apply_mark.h"

class SystemConfig;

// What a "syncpolicy" command asks for.
struct SyncRequest {
  std::wstring expectedId;
  std::wstring downloadKey;
  std::wstring expectedMd5;
};

class PolicySync {
 public:
  // binDir with a trailing '/'. heartbeatNow is called after each applied policy, outside the
  // state lock. All collaborators must outlive this object.
  PolicySync(AgentComm* comm, SystemConfig* config, ModuleManager* modules,
             const std::wstring& binDir, std::function<void()> heartbeatNow);

  // Reads a "syncpolicy" body (JSON object with "expected_policyid", "download_key", "md5";
  // a missing member reads as empty). False, logged with the body, when it is no JSON object.
  static bool ParseSyncPolicyBody(const char* body, SyncRequest* request);
  // ParseSyncPolicyBody, then RunSync on this thread. 1 when the agent now runs the expected
  // policy, 0 (logged) otherwise.
  int OnSyncPolicy(const char* body);
  // SyncPolicy under the sync lock, so requests run one at a time. Any thread.
  int RunSync(const SyncRequest& request);
  int SyncPolicy(const std::wstring& expectedId, const std::wstring& downloadKey,
                 const std::wstring& expectedMd5);
  // Applies config/policy under id ("" or "0": clears the policy and deletes the file). 1 when
  // applied; 0 (logged) when it cannot be decrypted or parsed (or id holds control
  // characters), modules then untouched. While the modules are brought to it, the policy is
  // marked as being applied (policy_apply_mark.h); source says where it came from.
  int ApplyPolicy(const std::wstring& id, PolicySource source = PolicySource::kStored);
  // At start, with the id config/policyid holds: applies the stored policy, unless the last
  // run ended while modules started on a policy. Then that policy is recorded as failed and
  // the agent goes back to the last success copy under storedId (a downloaded policy failed)
  // or starts without a policy (the stored one failed). 1 when a policy was applied.
  int ApplyStoredPolicy(const std::wstring& storedId);
  // GET <httppolicyuri><key> from the HTTP policy server into config/policy (replaced only
  // when the whole body arrived and was written).
  int DownloadPolicyHttp(const std::wstring& key);

  // The applied policy's id and MD5 (lowercase hex; empty when none). Any thread.
  void Snapshot(std::wstring* id, std::wstring* md5);

  const std::wstring& policyIdPath() const { return policyIdPath_; }
  const std::wstring& policyPath() const { return policyPath_; }
  const std::wstring& lastSuccessPath() const { return lastSuccessPath_; }

 private:
  bool RestoreLastSuccess();
  // Whether expected is the policy that ended the agent when it was last applied.
  bool IsFailedPolicy(const std::wstring& id, const std::wstring& md5);

  AgentComm* const comm_;
  SystemConfig* const config_;
  ModuleManager* const modules_;
  const std::wstring policyIdPath_;
  const std::wstring policyPath_;
  const std::wstring lastSuccessPath_;
  const std::function<void()> heartbeatNow_;
  const PolicyApplyMarkFile mark_;

  platform::CriticalSection syncMu_;   // serialises syncpolicy runs; taken before stateMu_
  platform::CriticalSection stateMu_;  // guards policyId_, policyMd5_ and the module table
  std::wstring policyId_;              // GUARDED_BY(stateMu_)
  std::wstring policyMd5_;             // GUARDED_BY(stateMu_)
  std::wstring failedId_;              // GUARDED_BY(stateMu_)
  std::wstring failedMd5_;             // GUARDED_BY(stateMu_)
};
