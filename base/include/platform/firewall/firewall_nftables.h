// The "nftables" firewall backend: blocks inbound TCP connections to the protected ports from
// listed IPv4 addresses, through libnftables (JSON commands, in process; needs CAP_NET_ADMIN).
//
// What it keeps in the kernel (created on first use, each instance checks once):
//   table inet corvane {
//     set blocked { type ipv4_addr; elements = { <address> comment "<name> <description>" } }
//     chain input { type filter hook input priority filter; policy accept;
//       tcp dport { <protected ports> } ip saddr @blocked counter log group <n> drop }
//   }
// A firewall rule is one element of the set, keyed by its remote address: the element comment
// holds the rule name and its description separated by a blank (at most 128 bytes). So one
// address has one rule; adding a rule for a listed address replaces that element. Only inbound
// blocking rules with one dotted IPv4 remote address can be stored (else EINVAL). Read back,
// every rule carries protocol TCP, the protected ports and the address; an element without a
// comment reads as the rule "__corvane_<address>" with an empty description.
//
// Settings (platform.ini): "protected_ports" (default "22,3389,135,445"), "nflog_group"
// (default 7). Deleting the table by hand turns protection off: IsFirewallEnabled then says
// false until an instance is built anew. Safe to call from several threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/include/platform/firewall/firewall_rules.h"

struct nft_ctx;

namespace platform {

class NflogWriter;

class NftablesFirewallRules final : public FirewallRules {
 public:
  static constexpr size_t kMaxCommentBytes = 128;

  NftablesFirewallRules(std::string ports, unsigned logGroup);
  ~NftablesFirewallRules() override;
  NftablesFirewallRules(const NftablesFirewallRules&) = delete;
  NftablesFirewallRules& operator=(const NftablesFirewallRules&) = delete;

  // The backend on the configured ports and log group.
  static std::unique_ptr<NftablesFirewallRules> Configured();

  bool EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) override;
  bool AddRule(const FwRule& rule) override;
  // Adds all rules in one transaction: all or none.
  bool AddRules(const std::vector<FwRule>& rules);
  bool UpdateRule(const FwRule& rule) override;
  bool RemoveRule(std::wstring_view name) override;
  bool IsFirewallEnabled(bool* enabled) override;
  // Starts writing the packets the rule sends to the log group to FirewallLogPath()
  // (nflog_writer.h), once; true once the group is bound. Writing stops with the instance.
  bool EnableDroppedLogging() override;

  // The last error text libnftables gave (for diagnostics).
  std::string LastNftError() const;

 private:
  bool EnsureLocked();                 // REQUIRES: mu_ held
  bool RunLocked(const std::string& command, std::string* output);  // REQUIRES: mu_ held
  bool ListLocked(std::vector<FwRule>* rules);  // REQUIRES: mu_ held

  const std::string ports_;
  const unsigned logGroup_;
  mutable std::mutex mu_;
  nft_ctx* ctx_ = nullptr;  // GUARDED_BY(mu_)
  bool ensured_ = false;    // GUARDED_BY(mu_)
  std::string lastError_;   // GUARDED_BY(mu_)
  std::unique_ptr<NflogWriter> dropLog_;  // GUARDED_BY(mu_)
};

}  // namespace platform
