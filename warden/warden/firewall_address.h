// Client addresses as the firewall rules name them, and the key under which a client is
// counted and blocked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/include/platform/net_address.h"

namespace warden {

// Four decimal parts 0..255 without leading zeros, separated by dots, nothing else
// (platform::NetAddress). The all-ones address 255.255.255.255 is refused as well (it is no
// host). On success *address (when not null) holds the address in host byte order.
bool ParseDottedIpv4(std::wstring_view text, uint32_t* address);

// The text under which a client is counted and blocked (the rule name's address, "str1" of
// the reports, the blocked-address list): IPv4 dotted; IPv6 in RFC 5952 text, or, with
// ipv6PrefixLength below 128, the block "<prefix>/<length>" that holds the address. An
// IPv4-mapped IPv6 address counts as its IPv4 address. Nothing for text that names no single
// host: not an address, the unspecified or the all-ones address of either family.
std::optional<std::wstring> BlockKeyOf(std::wstring_view clientAddress, int ipv6PrefixLength);
// The same for an address already parsed and unmapped that names one host.
std::wstring BlockKeyOf(const platform::NetAddress& host, int ipv6PrefixLength);
// Whether an unmapped address names one host (neither the unspecified nor the all-ones one).
bool NamesOneHost(const platform::NetAddress& address);

// A key as BlockKeyOf writes it, read back (a rule name's address): the block it names.
// Nothing for any other text, also for another spelling of a valid key.
std::optional<platform::NetPrefix> ParseBlockKey(std::wstring_view key);

// platform.ini "ipv6_prefix": how much of an IPv6 address one block takes, 128 (the address)
// by default, 64 to block the /64 an attacker rotates in. A value that is not a decimal number
// in 1..128 is refused with a log line and gives 128.
int Ipv6PrefixSetting();

}  // namespace warden
