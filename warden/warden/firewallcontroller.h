// Blocks and unblocks client addresses with one inbound firewall rule per address. The rule
// itself keeps the block's begin time and length (its description "<begin>,<minutes>"), so
// blocks survive restarts: Start() rebuilds the map from the rules named "__corvane_<address>"
// and deletes the ones it cannot understand. The "timeout rule check" repeat task removes
// expired blocks.
#pragma once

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

class FirewallController {
 public:
  static constexpr const wchar_t* kRulePrefix = L"__corvane_";
  static constexpr uint32_t kTimeoutCheckSeconds = 60;

  // rules must outlive the controller.
  FirewallController(platform::FirewallRules* rules, const platform::Clock& clock);
  // Removes the "timeout rule check" task; the rules stay in the firewall.
  ~FirewallController();
  FirewallController(const FirewallController&) = delete;
  FirewallController& operator=(const FirewallController&) = delete;

  // Stores the notification, rebuilds the map from the firewall (LoadRules) and (re)starts
  // "timeout rule check" (first after 60 s, then every 60 s). False (logged) when the rules
  // cannot be listed or the task cannot be made or started.
  bool Start(RuleChangeNotify notify, void* context);
  // Stops "timeout rule check".
  void Stop();

  // Blocks address from beginTime for blockMinutes: adds its rule, or updates it when the
  // times differ (adding a new one if the update fails). Then notifies with flag 1, also when
  // nothing changed or the firewall refused. Any thread.
  void Block(const std::wstring& address, uint64_t beginTime, uint64_t blockMinutes);
  // Removes every rule of the address and its entry, then notifies with flag 0. An address
  // without an entry is ignored.
  void Unblock(const std::wstring& address);

  std::map<std::wstring, RuleEntry> CopyRules() const;
  std::vector<std::wstring> ListAddresses() const;

  // Whether the firewall is on for the public profile; a failed query logs "get firewall
  // status failed." and counts as off.
  bool IsFirewallEnabled();
  // Turns on the firewall's logging of dropped packets; logged when it fails.
  bool EnableDroppedLogging();

  // Empties the map and fills it from the firewall's rules with the prefix; rules whose name
  // or description cannot be read are removed from the firewall with their log line. False
  // when the rules cannot be listed (what was read is kept).
  bool LoadRules();
  // One pass of "timeout rule check" at now (seconds): removes the rules whose time is over
  // (|now - begin| > minutes * 60; permanent blocks never), then notifies flag 0 for each.
  void CheckTimeouts(uint64_t now);

  // The rule that blocks address from beginTime for blockMinutes.
  static platform::FwRule BuildRule(const std::wstring& address, uint64_t beginTime,
                                    uint64_t blockMinutes);

 private:
  static uint32_t TimeoutTaskRoutine(void* self);
  void NotifyChange(int flag, const std::wstring& address, uint64_t begin, uint64_t minutes);

  platform::FirewallRules* const rules_;
  const platform::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::wstring, RuleEntry> entries_;  // GUARDED_BY(mu_)
  std::mutex notifyMu_;
  RuleChangeNotify notify_ = nullptr;          // GUARDED_BY(notifyMu_)
  void* notifyContext_ = nullptr;              // GUARDED_BY(notifyMu_)
  std::mutex taskMu_;
  void* timeoutTask_ = nullptr;                // GUARDED_BY(taskMu_): HREPEATTASK
};

}  // namespace warden
