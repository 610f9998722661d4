// The text of the firewall log of dropped packets (see fwlog_line.h).
#include "base/include/platform/firewall/fwlog_line.h"

#include "base/include/platform/net_address.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>

namespace platform {
namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmpv6 = 58;
// IPv6 extension headers a packet may carry before its transport header.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kDestinationOptions = 60;

// The cast to an unsigned byte keeps a value such as 0xC0 from turning negative where char is
// signed, which would spoil the shifts and the printed numbers. No length is checked here: callers
// compare sizes first.
uint8_t Byte(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint16_t Be16(std::string_view b, size_t i) {
  return static_cast<uint16_t>(Byte(b, i) << 8 | Byte(b, i + 1));
}
// The high half is widened before the shift, since a 16-bit value promotes to int and 0x8000 << 16
// does not fit in one.
uint32_t Be32(std::string_view b, size_t i) {
  return static_cast<uint32_t>(Be16(b, i)) << 16 | Be16(b, i + 2);
}

std::string Address(std::string_view b, size_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", Byte(b, i), Byte(b, i + 1), Byte(b, i + 2),
                Byte(b, i + 3));
  return text;
}

std::string Address6(std::string_view b, size_t i) {
  std::array<uint8_t, 16> bytes;
  for (size_t k = 0; k < 16; ++k) bytes[k] = Byte(b, i + k);
  return NetAddress::Ipv6(bytes).ToString();
}

std::string ProtocolName(uint8_t protocol) {
  switch (protocol) {
    case kTcp:
      return "TCP";
    case kUdp:
      return "UDP";
    case kIcmp:
      return "ICMP";
    case kIcmpv6:
      return "ICMPv6";
    default:
      // Any other protocol is written as its decimal number, so 47 gives "47".
      return std::to_string(protocol);
  }
}

// Flag letters of a TCP header's flags byte, "-" when none is set.
std::string TcpFlags(uint8_t flags) {
  // The table's order fixes the order of the letters: 0x12 (SYN and ACK) gives "SA".
  static constexpr struct {
    uint8_t bit;
    char letter;
  } kFlags[] = {{0x01, 'F'}, {0x02, 'S'}, {0x04, 'R'}, {0x08, 'P'}, {0x10, 'A'}, {0x20, 'U'}};
  std::string out;
  for (const auto& f : kFlags) {
    if (flags & f.bit) out += f.letter;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

std::string FwLogHeader() {
  return "#Version: 1.5\n"
         "#Software: Corvane nftables drop log\n"
         "#Time Format: Local\n"
         "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags "
         "tcpsyn tcpack tcpwin icmptype icmpcode info path\n";
}

// Parses into locals and assigns *line only at the end, so every early return leaves it untouched.
bool FormatFwLogLine(const LocalTime& when, std::string_view packet, std::string* line) {
  if (packet.empty()) return false;
  const int version = Byte(packet, 0) >> 4;
  std::string source, destination;
  uint8_t protocol = 0;
  uint32_t totalLength = 0;
  // Cleared when the transport bytes cannot be read as a header, either in a later fragment or
  // past the end of the copy; the port, TCP and ICMP fields then stay "-".
  bool firstFragment = true;
  std::string_view transport;
  if (version == 4) {
    if (packet.size() < 20) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 means version 4 and 5 * 4 = 20
    // header bytes. Options make it longer, so the transport header starts there and not at a
    // fixed 20.
    size_t headerBytes = static_cast<size_t>(Byte(packet, 0) & 0x0F) * 4;
    if (headerBytes < 20 || headerBytes > packet.size()) return false;
    totalLength = Be16(packet, 2);
    // The mask keeps the 13 offset bits and drops the flags: 0x4000 (don't fragment) and 0x2000
    // (more fragments, offset 0) both count as a first fragment.
    firstFragment = (Be16(packet, 6) & 0x1FFF) == 0;
    protocol = Byte(packet, 9);
    source = Address(packet, 12);
    destination = Address(packet, 16);
    transport = packet.substr(headerBytes);
  } else if (version == 6) {
    if (packet.size() < 40) return false;
    // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 one includes its
    // header; adding 40 gives size the same meaning for both.
    totalLength = 40u + Be16(packet, 4);
    protocol = Byte(packet, 6);
    source = Address6(packet, 8);
    destination = Address6(packet, 24);
    size_t at = 40;
    // Past the extension headers to the transport header, as far as the copied bytes go.
    while (protocol == kHopByHop || protocol == kRouting || protocol == kDestinationOptions ||
           protocol == kFragment) {
      if (at + 8 > packet.size()) {
        firstFragment = false;  // the transport header is not in the copy: no ports
        break;
      }
      const uint8_t next = Byte(packet, at);
      // The length byte counts 8-byte units after the first, so 1 means 16 bytes. A fragment
      // header has no such byte and is always 8. Each pass therefore moves at least 8 bytes on,
      // which ends the loop.
      size_t length = protocol == kFragment ? 8 : (static_cast<size_t>(Byte(packet, at + 1)) + 1) * 8;
      // Here the offset is in the upper 13 bits: 0x0001 (offset 0, more to come) is still a first
      // fragment, 0x0008 is not.
      if (protocol == kFragment && (Be16(packet, at + 2) & 0xFFF8) != 0) firstFragment = false;
      protocol = next;
      at += length;
    }
    // A length taken from the packet can carry at past the copied bytes, where substr would throw.
    transport = at <= packet.size() ? packet.substr(at) : std::string_view();
  } else {
    return false;
  }

  std::string srcPort = "-", dstPort = "-", flags = "-", seq = "-", ack = "-", win = "-";
  std::string icmpType = "-", icmpCode = "-";
  if (firstFragment) {
    if (protocol == kTcp && transport.size() >= 20) {
      srcPort = std::to_string(Be16(transport, 0));
      dstPort = std::to_string(Be16(transport, 2));
      seq = std::to_string(Be32(transport, 4));
      ack = std::to_string(Be32(transport, 8));
      flags = TcpFlags(Byte(transport, 13));
      win = std::to_string(Be16(transport, 14));
    } else if (protocol == kUdp && transport.size() >= 8) {
      srcPort = std::to_string(Be16(transport, 0));
      dstPort = std::to_string(Be16(transport, 2));
    } else if ((protocol == kIcmp || protocol == kIcmpv6) && transport.size() >= 2) {
      icmpType = std::to_string(Byte(transport, 0));
      icmpCode = std::to_string(Byte(transport, 1));
    }
  }

  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month,
                when.day, when.hour, when.minute, when.second);
  std::string out = stamp;
  // These 15 values follow the date and time of the stamp and must stay in the order of the
  // #Fields line, 17 columns in all. The sequence and acknowledgement numbers fill tcpsyn and
  // tcpack.
  for (const std::string& field :
       {std::string("DROP"), ProtocolName(protocol), source, destination, srcPort, dstPort,
        std::to_string(totalLength), flags, seq, ack, win, icmpType, icmpCode, std::string("-"),
        std::string("RECEIVE")}) {
    out += ' ';
    out += field;
  }
  out += '\n';
  *line = std::move(out);
  return true;
}

}  // namespace platform
