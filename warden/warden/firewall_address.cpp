#include "warden/warden/firewall_address.h"

#include <optional>

#include "base/include/platform/net_address.h"

namespace warden {

bool ParseDottedIpv4(std::wstring_view text, uint32_t* address) {
  std::optional<platform::NetAddress> parsed = platform::NetAddress::Parse(text);
  if (!parsed || !parsed->isIpv4() || parsed->IsAllOnes()) return false;
  if (address != nullptr) *address = parsed->ipv4();
  return true;
}

}  // namespace warden
