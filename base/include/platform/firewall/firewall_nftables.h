// The "nftables" firewall backend: blocks inbound TCP connections to the protected ports from
// listed addresses of both families, through libnftables (in process; needs CAP_NET_ADMIN).
//
// The rules live in a block journal under the installation (block_journal.h; platform.ini
// "nftables_rules_file", default <bin dir>firewall/nftables.txt): the journal is the store and
// the kernel holds its image, so blocks survive a reboot and an "nft flush ruleset". What the
// kernel holds:
//   table inet corvane {
//     set blocked     { type ipv4_addr; }                  IPv4 addresses
//     set blocked6    { type ipv6_addr; }                  IPv6 addresses
//     set blocked6net { type ipv6_addr; flags interval; }  IPv6 blocks ("2001:db8:1:2::/64")
//     chain input { type filter hook input priority filter; policy accept;
//       per set: tcp dport { <ports> } <family> saddr @<set> limit rate <n>/second log group <g>
//                tcp dport { <ports> } <family> saddr @<set> counter drop }
//   }
// Every element carries the comment "<rule name> <description>" (at most 128 bytes), so
// "nft list table inet corvane" shows what each block is. The first use makes the kernel's
// table the journal's image in one transaction (rebuilt whole, so a table left over or changed
// by hand is replaced); a journal that does not exist yet is first filled from the set of an
// older installation, which kept its blocks only in the kernel.
//
// A rule is one element, keyed by its remote address: an IPv4 or IPv6 address or an IPv6 block
// in CIDR text. One address has one rule; adding a rule for a listed address replaces it. Only
// inbound blocking rules with such an address can be stored (else EINVAL). Read back, every
// rule carries protocol TCP, the protected ports and the address. Each change is one small
// transaction and one journal append, whatever the number of blocks; a change that finds the
// table gone rebuilds it first.
//
// Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/include/platform/firewall/block_journal.h"
#include "base/include/platform/firewall/firewall_rules.h"

struct nft_ctx;

namespace platform {

class NflogWriter;

class NftablesFirewallRules final : public FirewallRules {
 public:
  static constexpr size_t kMaxCommentBytes = 128;
  // Dropped packets written to the firewall log, per second and family (the rest is dropped
  // unlogged), so that a flood cannot fill the disk.
  static constexpr unsigned kDefaultLogRate = 10;

  // ports: a list as ParsePortList reads it (EINVAL from every call when it is not).
  NftablesFirewallRules(std::string ports, unsigned logGroup, std::wstring journalPath,
                        unsigned logRatePerSecond = kDefaultLogRate);
  ~NftablesFirewallRules() override;
  NftablesFirewallRules(const NftablesFirewallRules&) = delete;
  NftablesFirewallRules& operator=(const NftablesFirewallRules&) = delete;

  // The backend on the configured ports, log group, log rate and journal.
  static std::unique_ptr<NftablesFirewallRules> Configured();
  static std::wstring ConfiguredJournalPath();

  bool EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) override;
  bool AddRule(const FwRule& rule) override;
  // Adds all rules in one transaction and one append: all or none.
  bool AddRules(const std::vector<FwRule>& rules);
  // AddRules; when that fails, each rule on its own, so each gets its own result.
  void AddRuleBatch(const std::vector<FwRule>& rules, std::vector<uint32_t>* errors) override;
  bool UpdateRule(const FwRule& rule) override;
  bool RemoveRule(std::wstring_view name) override;
  bool RemoveRules(const std::vector<std::wstring>& names) override;
  // Whether our table is there with its chain on the input hook. Asks the kernel for its
  // chains only, never for the elements of a set.
  bool IsFirewallEnabled(bool* enabled) override;
  // Rebuilds the table from the journal when the kernel lost it (flushed, deleted).
  bool Repair() override;
  // Starts writing the packets the rule sends to the log group to FirewallLogPath()
  // (nflog_writer.h), once; true once the group is bound. Writing stops with the instance.
  bool EnableDroppedLogging() override;

  // The last error text libnftables gave (for diagnostics).
  std::string LastNftError() const;
  // Transactions sent to the kernel so far (for tests of what a change costs).
  uint64_t transactions() const;

 private:
  // One rule as the kernel holds it: its set and element key.
  struct Element {
    const char* set = nullptr;
    std::string key;
  };
  // Makes the kernel's table the journal's image once; background: the kernel's transaction
  // runs on a thread of its own while the caller goes on. REQUIRES: mu_ held.
  bool EnsureLocked(bool background = false);
  bool RebuildLocked(const RuleList& rules, bool background = false);  // REQUIRES: mu_ held
  // Waits for a rebuild running in the background; false when it failed (ensured_ is then
  // cleared). Every use of ctx_ comes after it. REQUIRES: mu_ held.
  bool JoinRebuildLocked() const;
  bool RunNowLocked(const std::string& command, std::string* output);  // REQUIRES: mu_ held
  bool ImportOldSetLocked();                                // REQUIRES: mu_ held
  bool RunLocked(const std::string& command, std::string* output);  // REQUIRES: mu_ held
  // Runs command; when it fails because the table is gone, rebuilds it from rules (the
  // journal's, as a change of it sees them) and runs it again. REQUIRES: mu_ held.
  bool RunChangeLocked(const std::string& command, const RuleList& rules);
  bool StoreLocked(const std::vector<FwRule>& rules);       // REQUIRES: mu_ held
  bool ElementOf(const FwRule& rule, Element* element, std::string* comment) const;
  bool ElementOfKey(const std::string& key, Element* element) const;
  // The same from the UTF-8 texts of a rule's name, description and remote address.
  bool ElementOfText(const std::string& name, const std::string& description,
                     const std::string& address, Element* element, std::string* comment) const;
  void ForgetLocked(const std::wstring& name);              // REQUIRES: mu_ held
  FwRule Normalized(const FwRule& rule) const;

  const std::string portsText_;
  std::vector<uint16_t> ports_;
  bool portsValid_ = false;
  const unsigned logGroup_;
  const unsigned logRate_;
  BlockJournal journal_;
  mutable std::mutex mu_;
  nft_ctx* ctx_ = nullptr;   // GUARDED_BY(mu_)
  bool ensured_ = false;     // GUARDED_BY(mu_)
  std::string lastError_;    // GUARDED_BY(mu_)
  uint64_t transactions_ = 0;  // GUARDED_BY(mu_)
  // Element key -> the (UTF-8) name of the rule that holds it, and the reverse.
  std::unordered_map<std::string, std::string> byKey_;  // GUARDED_BY(mu_)
  std::unordered_map<std::string, std::string> keyOf_;  // GUARDED_BY(mu_)
  std::unique_ptr<NflogWriter> dropLog_;  // GUARDED_BY(mu_)
  // A rebuild in the background and what it found (written by its thread, read after join).
  mutable std::thread rebuild_;   // GUARDED_BY(mu_)
  std::string rebuildCommand_;    // GUARDED_BY(mu_)
  bool rebuildOk_ = true;
  uint32_t rebuildError_ = 0;
};

}  // namespace platform
