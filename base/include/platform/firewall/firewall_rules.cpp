#include "base/include/platform/firewall/firewall_rules.h"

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

bool FirewallRules::RemoveRules(const std::vector<std::wstring>& names) {
  bool all = true;
  for (const auto& name : names) all = RemoveRule(name) && all;
  return all;
}

std::unique_ptr<FirewallRules> MakeConfiguredFirewallRules() {
  std::wstring backend = PlatformSetting(L"firewall_backend", L"file");
  if (backend == L"file") {
    return std::make_unique<FileFirewallRules>(FileFirewallRules::ConfiguredPath());
  }
  if (backend == L"nftables") return NftablesFirewallRules::Configured();
  SetLastError(EINVAL);
  return nullptr;
}

std::wstring FirewallLogPath() {
  std::wstring path = PlatformSetting(L"firewall_log_file", L"");
  return path.empty() ? BinDir() + L"firewall/firewall.log" : path;
}

}  // namespace platform
