// Rule access of the host firewall: named inbound/outbound rules carrying a description text,
// the enabled state of the public profile and the logging of dropped packets. Portable logic
// uses this interface; the backend is chosen by the platform.ini setting "firewall_backend"
// ("file", the default: a rules file, see firewall_file.h).
//
// Calls report failure by their result and leave the errno they saw as the last error
// (error.h); none logs. Every backend is safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One firewall rule as read or written.
struct FwRule {
  std::wstring name;
  std::wstring description;
  std::wstring applicationName;
  std::wstring serviceName;
  int32_t protocol = 6;  // IANA protocol number (6 TCP, 17 UDP, 256 any)
  std::wstring localPorts;
  std::wstring remotePorts;
  std::wstring localAddresses;
  std::wstring remoteAddresses;
  bool inbound = true;
  bool allow = false;
  bool enabled = true;
  uint32_t profiles = 0x7FFFFFFF;  // all profiles

  bool operator==(const FwRule& other) const;
  bool operator!=(const FwRule& other) const { return !(*this == other); }
};

// What an update makes of an existing rule: each text field takes the wanted value only when
// the current rule has a non-empty one; protocol, direction, action, enabled and profiles
// always take the wanted value.
FwRule MergeRuleUpdate(const FwRule& current, const FwRule& wanted);

class FirewallRules {
 public:
  virtual ~FirewallRules() = default;

  // Every rule whose name begins with prefix (compared without regard to case), in the
  // firewall's order. Duplicates of a name are all listed.
  virtual bool EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) = 0;
  // Adds a rule; a rule of the same name may exist already (duplicates are allowed).
  virtual bool AddRule(const FwRule& rule) = 0;
  // Adds each rule, in one change where the backend can (so the blocks that one pass decides
  // cost one change); (*errors)[i] is 0 when rules[i] was added, else the errno of its
  // failure. Here: one AddRule per rule.
  virtual void AddRuleBatch(const std::vector<FwRule>& rules, std::vector<uint32_t>* errors);
  // Changes the first rule named rule.name as MergeRuleUpdate says. False (ENOENT) when there
  // is no rule of that name.
  virtual bool UpdateRule(const FwRule& rule) = 0;
  // Removes every rule of that name (exact comparison); a name without rules is no failure.
  virtual bool RemoveRule(std::wstring_view name) = 0;
  // Removes the rules of every name, in one step where the backend can (so many expiring
  // blocks cost one change); false when any removal failed. Here: one RemoveRule per name.
  virtual bool RemoveRules(const std::vector<std::wstring>& names);
  // Whether the firewall filters for the public profile.
  virtual bool IsFirewallEnabled(bool* enabled) = 0;
  // Puts back what the firewall lost of the rules this backend holds (a kernel table flushed
  // or deleted by hand); true when nothing was lost or all is back. Here: nothing to repair.
  virtual bool Repair() { return true; }
  // Makes the firewall write dropped packets to its log (FirewallLogPath()).
  virtual bool EnableDroppedLogging() = 0;
};

// A list of TCP ports as the "protected_ports" setting gives it: decimal numbers 1..65535
// without leading zeros, separated by commas, blanks allowed around each; at least one.
// Repeated ports are listed once. False (and *ports untouched) for anything else, such as an
// empty item ("22, ") or blanks inside one ("22 3389").
bool ParsePortList(std::wstring_view text, std::vector<uint16_t>* ports);
constexpr const wchar_t* kDefaultProtectedPorts = L"22,3389,135,445";
// The ports the firewall protects: platform.ini "protected_ports", default
// kDefaultProtectedPorts. A list that does not parse gives the default; *refused (optional)
// is then set, so the caller can log it.
std::vector<uint16_t> ProtectedPortsSetting(bool* refused = nullptr);
// The ports as the setting writes them ("22,3389").
std::string FormatPortList(const std::vector<uint16_t>& ports);

// The configured backend, built anew on every call; null (last error EINVAL) for an unknown
// "firewall_backend" setting.
std::unique_ptr<FirewallRules> MakeConfiguredFirewallRules();

// The firewall's text log of dropped packets: platform.ini "firewall_log_file", default
// <bin dir>firewall/firewall.log. Its lines carry the fields of the Windows firewall log in
// their order ("date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn
// tcpack tcpwin icmptype icmpcode info path"); lines beginning with '#' are headers.
std::wstring FirewallLogPath();

}  // namespace platform
