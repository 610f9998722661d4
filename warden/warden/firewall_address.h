// Client addresses as the firewall rules name them: dotted IPv4 text.
#pragma once

#include <cstdint>
#include <string_view>

namespace warden {

// Four decimal parts 0..255 without leading zeros, separated by dots, nothing else
// (platform::NetAddress). The all-ones address 255.255.255.255 is refused as well (it is no host). On success
// *address (when not null) holds the address in host byte order.
bool ParseDottedIpv4(std::wstring_view text, uint32_t* address);

}  // namespace warden
