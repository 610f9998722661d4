// The text of the firewall log of dropped packets: its header lines and one data line per
// dropped IPv4 packet, with the fields in the order the firewall log reader expects
// ("date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn tcpack
// tcpwin icmptype icmpcode info path"). Pure functions over bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/include/platform/clock.h"

namespace platform {

// The header lines a fresh log starts with, each ending in '\n'.
std::string FwLogHeader();

// One "DROP ... RECEIVE" line (ending in '\n') for the IPv4 or IPv6 packet that starts at the
// first byte of packet (its IP header; the packet may be cut after the transport header),
// dropped at local time when. IPv6 addresses are written in RFC 5952 text; the IPv6 extension
// headers before the transport header are passed over. Fields that do not apply or that the bytes do not hold are "-": ports of a
// non-first fragment or of a cut transport header, the TCP fields of other protocols, the ICMP
// fields of non-ICMP packets. size is the packet's total length from its IP header. False (and
// line untouched) when the bytes are no IP header.
bool FormatFwLogLine(const LocalTime& when, std::string_view packet, std::string* line);

}  // namespace platform
