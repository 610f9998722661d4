// The module's own logic behind its four exports: settings from the policy, the "cd" and "it"
// features, module messages 101-103, command 5004 (SetWardenFwRule), the reports of types 4, 7
// and 8, "bcsend" and the event sink. warden.cpp holds the process-wide instance; tests build
// their own with fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/include/platform/clock.h"
#include "common/common/mem/arraydata.h"
#include "warden/warden/allowlist.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/module_ports.h"
#include "warden/warden/policy_settings.h"
#include "warden/warden/warden_event.h"

namespace warden {

// Sends one reporting message (type, JSON text). Production: CommSendMessage.
using ReportSender = std::function<void(uint32_t type, const std::string& json)>;

class WardenModule {
 public:
  static constexpr uint32_t kSetWardenFwRuleCommand = 5004;
  static constexpr uint32_t kBcSendSeconds = 60;

  // Collaborators are not owned; a null reader or auditor makes the steps that need it fail
  // with their log lines.
  WardenModule(FirewallController* firewall, LogonSourcePort* reader, LoginAuditorPort* auditor,
               ReportSender send, const platform::Clock& clock);
  ~WardenModule();
  WardenModule(const WardenModule&) = delete;
  WardenModule& operator=(const WardenModule&) = delete;

  // InitModule: defaults, the auditor's sink, handlers of messages 101-103. Returns 1.
  int Init();
  // StartModule / StopModule.
  int Start(const wchar_t* policy);
  void Stop();

  // Message handlers (also reached through the module bus).
  void AnswerFeatures(uint64_t response);   // 101
  void SwitchFeatures(uint64_t request);    // 102
  void AnswerFirewallError(uint64_t response);  // 103
  // Command 5004; 1 when the block or removal was requested.
  uint32_t HandleSetWardenFwRule(const char* body);
  // The event sink of the login auditor.
  void OnLoginEvent(const std::wstring& address, const LoginEvent& event);
  // The rule-change notification of the firewall controller: an unblock is reported at once,
  // the blocked list at the end of the controller's pass.
  void OnRuleChange(int flag, const std::wstring& address);
  // The end of a controller pass: the blocked list, when it changed since it was last sent.
  void OnFirewallPassEnd();
  // The end of a pass of the event log reader: the blocks it decided go to the firewall
  // (ApplyQueuedBlocks).
  void OnReaderPassEnd();
  // One run of "bcsend": the refused counts since the last run, one report per address.
  void SendRefusedCounts();
  // The successful-logon listener (feature "it").
  void OnSuccessfulLogon(const std::wstring& address, const std::wstring& user,
                         const std::wstring& workstation);

  // Switch a feature; true when it ends in the requested state.
  bool SwitchCd(bool on);
  bool SwitchIt(bool on);

  bool cdOn() const { return cdOn_.load() != 0; }
  bool itOn() const { return itOn_.load() != 0; }
  ModuleSettings settings() const;

 private:
  static uint32_t OnModMsg(uint64_t msgId, void* context, uint64_t request, uint64_t response);
  static uint32_t OnCommand(uint32_t msgId, const char* body, ArrayData<uint8_t>* result,
                            void* context);
  static void SinkThunk(const std::wstring& address, const LoginEvent& event, void* context);
  static void RuleChangeThunk(int flag, const std::wstring& address, uint64_t begin,
                              uint64_t minutes, void* context);
  static void SuccessThunk(const std::wstring& address, const std::wstring& user,
                           const std::wstring& workstation, void* context);
  static void PassEndThunk(void* context);
  static void ReaderPassEndThunk(uint64_t time, void* context);
  static uint32_t BcSendRoutine(void* self);
  // The block key command 5004 acts on for its "ip" (its prefix with ipv6_prefix); nothing,
  // with the log line, for text that is no address or names no single host.
  std::optional<std::wstring> FwRuleKey(const std::wstring& ip, const std::string& body);

  void SendLoginEvent(const std::wstring& address, const LoginEvent& event, uint32_t repeat);
  // Builds the host's allowlist with the policy's entries and hands it to the auditor.
  void ApplyAllowlist(const ModuleSettings& settings);
  // True (logged) when blocking `target` would block an allowed address.
  bool RefusedByAllowlist(const std::wstring& target);
  void SendBlockedList();
  // Applies the blocks queued by the attacks of a reader pass, then reports each as blocked:
  // as for a block applied at once, the report follows the rule.
  void ApplyQueuedBlocks();
  bool SwitchCdLocked(bool on);   // REQUIRES: cdMu_ held
  bool StartBcSend();
  void StopBcSend();

  FirewallController* const firewall_;
  LogonSourcePort* const reader_;
  LoginAuditorPort* const auditor_;
  const ReportSender send_;
  const platform::Clock& clock_;

  mutable std::mutex settingsMu_;
  ModuleSettings settings_;  // GUARDED_BY(settingsMu_)
  std::shared_ptr<const Allowlist> allowlist_ = std::make_shared<Allowlist>();  // GUARDED_BY(settingsMu_)
  std::atomic<int32_t> cdOn_{0};
  std::atomic<int32_t> itOn_{0};
  std::mutex cdMu_;  // serialises switches of "cd"
  std::mutex itMu_;  // serialises switches of "it"
  std::atomic<bool> listChanged_{false};
  // The reader tells the end of its passes: the blocks of a pass are queued until then.
  std::atomic<bool> queueBlocks_{false};
  std::mutex queuedMu_;  // a block queued and its report, or the queue applied and reported
  std::vector<std::pair<std::wstring, LoginEvent>> queuedReports_;  // GUARDED_BY(queuedMu_)
  std::mutex refusedMu_;
  std::map<std::wstring, uint32_t> refusedCounts_;  // GUARDED_BY(refusedMu_)
  std::mutex bcSendMu_;
  void* bcSendTask_ = nullptr;  // GUARDED_BY(bcSendMu_): HREPEATTASK
};

}  // namespace warden
