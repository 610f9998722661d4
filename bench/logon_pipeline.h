// The auditor's collaborators that the logon benchmarks share: a firewall that accepts
// everything, a block counter as the event sink, and the hook that feeds the auditor.
#pragma once

#include <cstdint>
#include <string>

#include "warden/warden/eventlogreader.h"
#include "warden/warden/loginauditor.h"

namespace bench_support {

class NoFirewall final : public warden::FirewallPort {
 public:
  bool EnableDroppedLogging() override { return true; }
};

inline void CountBlock(const std::wstring&, const warden::LoginEvent& event, void* context) {
  if (event.type == warden::EventAttack) ++*static_cast<int64_t*>(context);
}

inline void Listen(const warden::EventRecord&, const warden::LogonEvent& event, uint64_t time,
                   void* auditor) {
  static_cast<warden::LoginAuditor*>(auditor)->OnLogon(event, time);
}

}  // namespace bench_support
