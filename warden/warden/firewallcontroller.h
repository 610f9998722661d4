// Blocks and unblocks clients with one inbound firewall rule per block key (an IPv4 address,
// an IPv6 address or an IPv6 block, as BlockKeyOf writes it). The rule itself keeps the
// block's begin time and length (its description "<begin>,<minutes>"), so blocks survive
// restarts: Start() rebuilds the map from the rules named "__corvane_<key>" and deletes the
// ones it cannot understand.
//
// The repeat task "timeout rule check" runs one pass every check interval: it asks the
// firewall whether it is still filtering (the answer is kept, so a block never waits for that
// question), puts back what the firewall lost (a flushed or deleted nftables table), removes
// the blocks whose time is over in one change, and then tells the module the pass is done
// (which sends the blocked list once, if it changed).
//
// The blocks that one pass of the event log reader decides (thousands in a burst) can be
// queued (QueueBlock) and applied together at the end of the pass (ApplyQueuedBlocks): the new
// ones cost one change of the firewall (one nftables transaction) instead of one each. Each is
// logged and notified as Block does; any other change and every pass applies the queue
// first, so changes keep their order.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/include/platform/clock.h"
#include "base/include/platform/firewall/firewall_rules.h"

namespace warden {

// What the controller knows of one blocked address.
struct RuleEntry {
  std::wstring ruleName;
  uint64_t beginTime = 0;     // seconds since 1970-01-01 UTC
  uint64_t blockMinutes = 0;  // kPermanentBlock (warden_event.h) = permanent
};

// Called after every block attempt (flag 1, with the begin time and minutes asked for) and
// after every removal (flag 0, zeros), without the controller's lock held, on the thread of
// the change.
typedef void (*RuleChangeNotify)(int flag, const std::wstring& address, uint64_t beginTime,
                                 uint64_t blockMinutes, void* context);
// Called at the end of every pass, without the controller's lock held, with the same context.
typedef void (*PassEndNotify)(void* context);

class FirewallController {
 public:
  static constexpr const wchar_t* kRulePrefix = L"__corvane_";
  static constexpr uint32_t kTimeoutCheckSeconds = 60;
  // Blocks queued before they are applied without waiting for the end of the pass.
  static constexpr size_t kMaxQueuedBlocks = 256;

  // rules must outlive the controller.
  FirewallController(platform::FirewallRules* rules, const platform::Clock& clock);
  // Removes the "timeout rule check" task; the rules stay in the firewall.
  ~FirewallController();
  FirewallController(const FirewallController&) = delete;
  FirewallController& operator=(const FirewallController&) = delete;

  // Stores the notifications, rebuilds the map from the firewall (LoadRules), asks for the
  // firewall's state and (re)starts "timeout rule check" (a pass every passSeconds, the first
  // after passSeconds). False (logged) when the rules cannot be listed or the task cannot be
  // made or started. Blocks still queued are applied first.
  bool Start(RuleChangeNotify notify, void* context,
             uint32_t passSeconds = kTimeoutCheckSeconds, PassEndNotify passEnd = nullptr);
  // Applies the queued blocks and stops "timeout rule check".
  void Stop();

  // Blocks address from beginTime for blockMinutes: adds its rule, or updates it when the
  // times differ (adding a new one if the update fails). Then notifies with flag 1, also when
  // nothing changed or the firewall refused. Any thread.
  void Block(const std::wstring& address, uint64_t beginTime, uint64_t blockMinutes);
  // Removes every rule of the address and its entry, then notifies with flag 0. An address
  // without an entry is ignored.
  void Unblock(const std::wstring& address);
  // Block, applied by the next ApplyQueuedBlocks (or change, or pass), or at once when
  // kMaxQueuedBlocks are queued. Any thread.
  void QueueBlock(const std::wstring& address, uint64_t beginTime, uint64_t blockMinutes);
  // Applies the queued blocks in their order: the rules of new addresses in one change of the
  // firewall, the others as Block does. Each is logged and notified as Block does.
  void ApplyQueuedBlocks();

  std::map<std::wstring, RuleEntry> CopyRules() const;
  std::vector<std::wstring> ListAddresses() const;

  // Whether the firewall is on for the public profile, as the last pass (or Start) found it;
  // asked at once when nothing asked yet. A failed query logs "get firewall status failed."
  // and counts as off.
  bool IsFirewallEnabled();
  // Asks the firewall now and keeps the answer.
  bool RefreshFirewallState();
  // Turns on the firewall's logging of dropped packets; logged when it fails.
  bool EnableDroppedLogging();

  // Empties the map and fills it from the firewall's rules with the prefix; rules whose name
  // or description cannot be read are removed from the firewall with their log line. False
  // when the rules cannot be listed (what was read is kept).
  bool LoadRules();
  // One pass of "timeout rule check" at now (seconds): the firewall's state (repaired when it
  // lost our rules), CheckTimeouts, then the pass-end notification.
  void RunPass(uint64_t now);
  // Removes the rules whose time is over (|now - begin| > minutes * 60; permanent blocks
  // never) in one change of the firewall, then notifies flag 0 for each.
  void CheckTimeouts(uint64_t now);

  // The rule that blocks address from beginTime for blockMinutes.
  static platform::FwRule BuildRule(const std::wstring& address, uint64_t beginTime,
                                    uint64_t blockMinutes);

 private:
  struct QueuedBlock {
    std::wstring address;
    uint64_t beginTime = 0;
    uint64_t blockMinutes = 0;
  };

  static uint32_t TimeoutTaskRoutine(void* self);
  // The firewall part of Block. REQUIRES: mu_ held.
  void BlockLocked(const std::wstring& address, uint64_t beginTime, uint64_t blockMinutes);
  // After adding the rule of a new block: its entry, or the failure's line; then the block's
  // line. REQUIRES: mu_ held.
  void NoteAdded(const std::wstring& address, std::wstring ruleName, uint64_t beginTime,
                 uint64_t blockMinutes, bool added, uint32_t error);
  // Applies and empties the queue; returns the blocks to notify. REQUIRES: mu_ held.
  std::vector<QueuedBlock> ApplyQueuedLocked();
  void NotifyBlocks(const std::vector<QueuedBlock>& blocks);
  void NotifyChange(int flag, const std::wstring& address, uint64_t begin, uint64_t minutes);
  // After a repair: every block of the map is in the firewall again, or dropped (notified).
  void PutBackLostBlocks();

  platform::FirewallRules* const rules_;
  const platform::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::wstring, RuleEntry> entries_;  // GUARDED_BY(mu_)
  std::vector<QueuedBlock> queued_;            // GUARDED_BY(mu_)
  std::mutex notifyMu_;
  RuleChangeNotify notify_ = nullptr;          // GUARDED_BY(notifyMu_)
  PassEndNotify passEnd_ = nullptr;            // GUARDED_BY(notifyMu_)
  void* notifyContext_ = nullptr;              // GUARDED_BY(notifyMu_)
  // The firewall's state as last asked: -1 not asked yet, 0 off, 1 on.
  std::atomic<int> state_{-1};
  std::atomic<bool> queryFailed_{false};       // the last query of the state failed
  std::mutex passMu_;                          // one pass at a time
  bool outageLogged_ = false;                  // GUARDED_BY(passMu_)
  std::mutex taskMu_;
  void* timeoutTask_ = nullptr;                // GUARDED_BY(taskMu_): HREPEATTASK
};

}  // namespace warden
