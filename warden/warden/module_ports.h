// What the module entry needs of the event log reader and the login auditor, so the entry can
// be driven with fakes in tests and with the real reader and auditor in warden.so.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "warden/warden/allowlist.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/warden_event.h"

namespace warden {

// A successful remote logon (feature "it"): client address, user and workstation.
typedef void (*SuccessfulLogonListener)(const std::wstring& address, const std::wstring& user,
                                        const std::wstring& workstation, void* context);

// The end of one pass of the reader over the new records, with the pass's time.
typedef void (*PassEndListener)(uint64_t time, void* context);

class LogonSourcePort {
 public:
  virtual ~LogonSourcePort() = default;
  // Starts "check eventlog task" every checkIntervalSeconds; false (logged) on failure.
  virtual bool Start(uint32_t checkIntervalSeconds) = 0;
  // Stops the task and drops every listener.
  virtual void Stop() = 0;
  // How old the failures that a source resuming after downtime hands over may be (the
  // counting window); set before Start.
  virtual void SetBacklogWindow(uint32_t seconds) {}
  virtual void AddSuccessListener(SuccessfulLogonListener listener, void* context) = 0;
  virtual void RemoveSuccessListener(SuccessfulLogonListener listener) = 0;
  // Called at the end of every pass from now on (until Stop); false when the source has no
  // passes to tell of.
  virtual bool AddPassEndListener(PassEndListener listener, void* context) { return false; }
  virtual void RemovePassEndListener(PassEndListener listener) {}
};

class LoginAuditorPort {
 public:
  virtual ~LoginAuditorPort() = default;
  // Findings go to sink from now on.
  virtual void SetSink(LoginEventSink sink, void* context) = 0;
  // Starts counting with the blocks the firewall holds; false (logged) on failure.
  virtual bool Start(uint64_t firstBlockMinutes, uint32_t checkIntervalSeconds,
                     const std::map<std::wstring, RuleEntry>& blocked, uint32_t checkPeriods,
                     uint32_t failedCount) = 0;
  // Stops counting and detaches from the event log reader.
  virtual void Stop() = 0;
  // Forgets the address's record.
  virtual void Clean(const std::wstring& address) = 0;
  // The addresses never counted from now on.
  virtual void SetAllowlist(std::shared_ptr<const Allowlist> allowlist) {}
};

}  // namespace warden
