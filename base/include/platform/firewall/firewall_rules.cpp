/*
 * Holds the backend-independent half of firewall rule handling: comparing and merging rules, batch
 * fallbacks, the port list format and the settings that pick a backend and log path. The batch
 * methods here go through the virtual single-rule calls, so a backend gets working batches without
 * overriding them. Settings text passes through ParsePortList before it is used as ports, and
 * failures travel as a false or null result plus the last error.
 */
#include "base/include/platform/firewall/firewall_rules.h"

#include <algorithm>
#include <cerrno>

#include "base/include/platform/error.h"
#include "base/include/platform/firewall/firewall_file.h"
#include "base/include/platform/firewall/firewall_nftables.h"
#include "base/include/platform/paths.h"

namespace platform {

bool FwRule::operator==(const FwRule& o) const {
  return name == o.name && description == o.description &&
         applicationName == o.applicationName && serviceName == o.serviceName &&
         protocol == o.protocol && localPorts == o.localPorts && remotePorts == o.remotePorts &&
         localAddresses == o.localAddresses && remoteAddresses == o.remoteAddresses &&
         inbound == o.inbound && allow == o.allow && enabled == o.enabled &&
         profiles == o.profiles;
}

FwRule MergeRuleUpdate(const FwRule& current, const FwRule& wanted) {
  FwRule out = current;
  auto text = [](std::wstring* field, const std::wstring& value) {
    // An empty current field stays empty whatever is wanted, but a filled one can be cleared:
    // current "22" with wanted "" becomes "".
    if (!field->empty() && *field != value) *field = value;
  };
  text(&out.name, wanted.name);
  text(&out.description, wanted.description);
  text(&out.applicationName, wanted.applicationName);
  text(&out.serviceName, wanted.serviceName);
  text(&out.localPorts, wanted.localPorts);
  text(&out.remotePorts, wanted.remotePorts);
  text(&out.localAddresses, wanted.localAddresses);
  text(&out.remoteAddresses, wanted.remoteAddresses);
  out.protocol = wanted.protocol;
  out.enabled = wanted.enabled;
  out.inbound = wanted.inbound;
  out.allow = wanted.allow;
  out.profiles = wanted.profiles;
  return out;
}

void FirewallRules::AddRuleBatch(const std::vector<FwRule>& rules,
                                 std::vector<uint32_t>* errors) {
  errors->assign(rules.size(), 0);
  for (size_t i = 0; i < rules.size(); ++i) {
    // The error is read before the next AddRule can replace it. EIO stands in when the failed call
    // left none, since 0 would count as added.
    if (!AddRule(rules[i])) (*errors)[i] = LastError() != 0 ? LastError() : EIO;
  }
}

bool FirewallRules::RemoveRules(const std::vector<std::wstring>& names) {
  bool all = true;
  // RemoveRule stands left of && so that it still runs for the remaining names after one has
  // failed.
  for (const auto& name : names) all = RemoveRule(name) && all;
  return all;
}

bool ParsePortList(std::wstring_view text, std::vector<uint16_t>* ports) {
  std::vector<uint16_t> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(L',', start);
    std::wstring_view item =
        text.substr(start, comma == std::wstring_view::npos ? text.npos : comma - start);
    while (!item.empty() && (item.front() == L' ' || item.front() == L'\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == L' ' || item.back() == L'\t')) item.remove_suffix(1);
    // Five digits cap the value at 99999, so the sum below cannot overflow; refusing a leading
    // zero also rules out port 0.
    if (item.empty() || item.size() > 5 || item[0] == L'0') return false;
    uint32_t port = 0;
    for (wchar_t c : item) {
      if (c < L'0' || c > L'9') return false;
      port = port * 10 + static_cast<uint32_t>(c - L'0');
    }
    // Must precede the narrowing cast, which would turn 70000 into 4464.
    if (port > 65535) return false;
    if (std::find(out.begin(), out.end(), port) == out.end()) {
      out.push_back(static_cast<uint16_t>(port));
    }
    if (comma == std::wstring_view::npos) break;
    // After a trailing comma start equals the text's length, which substr accepts; the resulting
    // empty item is then refused.
    start = comma + 1;
  }
  *ports = std::move(out);
  return true;
}

std::vector<uint16_t> ProtectedPortsSetting(bool* refused) {
  std::vector<uint16_t> ports;
  const bool ok = ParsePortList(PlatformSetting(L"protected_ports", kDefaultProtectedPorts), &ports);
  if (!ok) ParsePortList(kDefaultProtectedPorts, &ports);
  if (refused != nullptr) *refused = !ok;
  return ports;
}

std::string FormatPortList(const std::vector<uint16_t>& ports) {
  std::string out;
  for (uint16_t port : ports) {
    // No ports give an empty string, which ParsePortList would refuse.
    if (!out.empty()) out += ',';
    out += std::to_string(port);
  }
  return out;
}

std::unique_ptr<FirewallRules> MakeConfiguredFirewallRules() {
  std::wstring backend = PlatformSetting(L"firewall_backend", L"file");
  if (backend == L"file") {
    return std::make_unique<FileFirewallRules>(FileFirewallRules::ConfiguredPath());
  }
  if (backend == L"nftables") return NftablesFirewallRules::Configured();
  // The comparisons are exact, so "File" also ends here.
  SetLastError(EINVAL);
  return nullptr;
}

std::wstring FirewallLogPath() {
  std::wstring path = PlatformSetting(L"firewall_log_file", L"");
  return path.empty() ? BinDir() + L"firewall/firewall.log" : path;
}

}  // namespace platform
