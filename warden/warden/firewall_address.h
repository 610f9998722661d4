// Client addresses as the firewall rules name them: dotted IPv4 text.
#pragma once

#include <cstdint>
#include <string_view>

namespace warden {

// Four decimal parts of one to three digits, each at most 255, separated by dots, nothing
// else. The all-ones address 255.255.255.255 is refused as well (it is no host). On success
// *address (when not null) holds the address in host byte order.
bool ParseDottedIpv4(std::wstring_view text, uint32_t* address);

}  // namespace warden
