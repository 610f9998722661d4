// The firewall log's text: header and one line per dropped packet, read back by the warden's
// line parser.
#include "base/include/platform/firewall/fwlog_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "warden/warden/fwlogreader.h"

namespace {

using platform::FormatFwLogLine;
using platform::LocalTime;

// The month, day and time have single digits, so the expected "2024-03-05 07:08:09" also checks
// zero padding. The 123 does not appear in the line.
constexpr LocalTime kWhen{2024, 3, 5, 7, 8, 9, 123, 2};

// Describes an IPv4 packet for Bytes() to build. The parts need not agree, so a test can claim a
// length that the bytes do not have.
struct Packet {
  uint8_t protocol = 6;
  // Written to the header as it stands and expected in the log's size column. The cut TCP case
  // logs 60 although it carries only 30 bytes.
  uint16_t totalLength = 60;
  uint16_t fragment = 0x4000;  // flags and offset field: DF, offset 0
  int optionWords = 0;         // IP options in 32-bit words
  std::vector<uint8_t> transport;
};

// Builds a 20-byte TCP header without options, with numbers in network byte order. The checksum
// stays zero.
std::vector<uint8_t> Tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                         uint16_t window) {
  std::vector<uint8_t> t(20, 0);
  t[0] = sport >> 8, t[1] = sport & 0xFF, t[2] = dport >> 8, t[3] = dport & 0xFF;
  for (int i = 0; i < 4; ++i) {
    // Takes the highest byte first: 0x01020304 is stored as 1, 2, 3, 4 and logged as 16909060.
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  // The upper four bits hold the header length in 32-bit words, and 5 words are 20 bytes.
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = window >> 8, t[15] = window & 0xFF;
  return t;
}

std::string Bytes(const Packet& p) {
  std::vector<uint8_t> b(20 + 4 * p.optionWords, 0);
  // Version 4 in the upper half, header length in words in the lower: 0x45 without options, 0x46
  // with one option word. A reader that ignored the length would look for the ports inside the
  // options.
  b[0] = static_cast<uint8_t>(0x40 | (5 + p.optionWords));
  b[2] = p.totalLength >> 8, b[3] = p.totalLength & 0xFF;
  b[6] = p.fragment >> 8, b[7] = p.fragment & 0xFF;
  b[8] = 64;
  b[9] = p.protocol;
  const uint8_t src[] = {203, 0, 113, 7}, dst[] = {10, 1, 2, 3};
  for (int i = 0; i < 4; ++i) b[12 + i] = src[i], b[16 + i] = dst[i];
  b.insert(b.end(), p.transport.begin(), p.transport.end());
  return std::string(b.begin(), b.end());
}

struct Case {
  const char* what;
  Packet packet;
  const char* line;  // without the leading date and time
};

TEST(FwLogLine, FormatsEachKindOfPacket) {
  // Flag letters follow the bits from the lowest up, so 0x3F gives FSRPAU and 0x12 gives SA. The
  // fragment value 0x00B9 is an offset of 185 units of 8 bytes, or 1480, where no port numbers can
  // be found. The cut TCP header does contain both ports, but they are logged as dashes because
  // the header is not whole.
  const Case cases[] = {
      {"tcp syn",
       {6, 60, 0x4000, 0, Tcp(54321, 22, 0x01020304, 0, 0x02, 64240)},
       "DROP TCP 203.0.113.7 10.1.2.3 54321 22 60 S 16909060 0 64240 - - - RECEIVE"},
      {"tcp flags in log order",
       {6, 52, 0, 0, Tcp(1, 3389, 1, 4294967295u, 0x3F, 0)},
       "DROP TCP 203.0.113.7 10.1.2.3 1 3389 52 FSRPAU 1 4294967295 0 - - - RECEIVE"},
      {"tcp without flags",
       {6, 40, 0, 0, Tcp(65535, 445, 0, 0, 0, 1)},
       "DROP TCP 203.0.113.7 10.1.2.3 65535 445 40 - 0 0 1 - - - RECEIVE"},
      {"ip options shift the tcp header",
       {6, 64, 0, 1, Tcp(40000, 135, 7, 8, 0x12, 512)},
       "DROP TCP 203.0.113.7 10.1.2.3 40000 135 64 SA 7 8 512 - - - RECEIVE"},
      {"udp",
       {17, 28, 0, 0, {0x00, 0x35, 0x30, 0x39, 0, 8, 0, 0}},
       "DROP UDP 203.0.113.7 10.1.2.3 53 12345 28 - - - - - - - RECEIVE"},
      {"icmp echo",
       {1, 84, 0, 0, {8, 0, 0, 0}},
       "DROP ICMP 203.0.113.7 10.1.2.3 - - 84 - - - - 8 0 - RECEIVE"},
      {"other protocol by number",
       {47, 100, 0, 0, {0, 0, 0, 0}},
       "DROP 47 203.0.113.7 10.1.2.3 - - 100 - - - - - - - RECEIVE"},
      {"later fragment has no ports",
       {6, 1500, 0x00B9, 0, Tcp(1, 2, 3, 4, 0x02, 5)},
       "DROP TCP 203.0.113.7 10.1.2.3 - - 1500 - - - - - - - RECEIVE"},
      {"cut tcp header",
       {6, 60, 0, 0, {0xD4, 0x31, 0x00, 0x16, 0, 0, 0, 0, 0, 0}},
       "DROP TCP 203.0.113.7 10.1.2.3 - - 60 - - - - - - - RECEIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line;
    ASSERT_TRUE(FormatFwLogLine(kWhen, Bytes(c.packet), &line));
    // The whole line is compared, including the newline at its end.
    EXPECT_EQ(line, std::string("2024-03-05 07:08:09 ") + c.line + "\n");
  }
}

// An IPv6 packet from 2001:db8::7 to 2001:db8::1 with the given extension headers (each 8
// bytes: next header, length 0, then the fragment field for a fragment header) and transport.
std::string Ipv6Bytes(uint8_t first, const std::vector<std::vector<uint8_t>>& extensions,
                      const std::vector<uint8_t>& transport) {
  std::vector<uint8_t> b(40, 0);
  b[0] = 0x60;
  // The IPv6 length field leaves out the fixed 40 bytes but includes extension headers. With one
  // extension and a TCP header it is 8 + 20 = 28, and the log shows 40 + 28 = 68.
  size_t payload = transport.size();
  for (const auto& e : extensions) payload += e.size();
  b[4] = static_cast<uint8_t>(payload >> 8), b[5] = payload & 0xFF;
  // Names the header that follows the fixed one: 6 for TCP, 0 for hop-by-hop, 44 for a fragment
  // header, 58 for ICMPv6. An extension's own first byte carries the chain on.
  b[6] = first;
  b[7] = 64;
  b[8] = 0x20, b[9] = 0x01, b[10] = 0x0d, b[11] = 0xb8, b[23] = 7;
  b[24] = 0x20, b[25] = 0x01, b[26] = 0x0d, b[27] = 0xb8, b[39] = 1;
  for (const auto& e : extensions) b.insert(b.end(), e.begin(), e.end());
  b.insert(b.end(), transport.begin(), transport.end());
  return std::string(b.begin(), b.end());
}

TEST(FwLogLine, FormatsIpv6Packets) {
  // In the fragment case the field 0x0008 keeps its offset in the upper 13 bits. That makes 1
  // unit, or 8 bytes, so it is not the first fragment.
  const struct {
    const char* what;
    std::string bytes;
    const char* line;  // without the leading date and time
  } cases[] = {
      {"a SYN to ssh", Ipv6Bytes(6, {}, Tcp(51000, 22, 1, 0, 0x02, 64800)),
       "DROP TCP 2001:db8::7 2001:db8::1 51000 22 60 S 1 0 64800 - - - RECEIVE"},
      {"behind a hop-by-hop header",
       Ipv6Bytes(0, {{6, 0, 1, 4, 0, 0, 0, 0}}, Tcp(51000, 3389, 1, 0, 0x02, 100)),
       "DROP TCP 2001:db8::7 2001:db8::1 51000 3389 68 S 1 0 100 - - - RECEIVE"},
      {"a later fragment has no ports",
       Ipv6Bytes(44, {{6, 0, 0x00, 0x08, 0, 0, 0, 1}}, Tcp(51000, 22, 1, 0, 0x02, 100)),
       "DROP TCP 2001:db8::7 2001:db8::1 - - 68 - - - - - - - RECEIVE"},
      {"ICMPv6 echo", Ipv6Bytes(58, {}, {128, 0, 0, 0}),
       "DROP ICMPv6 2001:db8::7 2001:db8::1 - - 44 - - - - 128 0 - RECEIVE"},
  };
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(FormatFwLogLine(kWhen, c.bytes, &line)) << c.what;
    EXPECT_EQ(line, std::string("2024-03-05 07:08:09 ") + c.line + "\n") << c.what;
    warden::FwLogLine parsed;
    if (std::string(c.line).find("::1 - -") != std::string::npos) continue;  // no ports: skipped
    // The line goes in with its newline here, while the last test takes it off first, so the
    // parser has to accept both.
    ASSERT_TRUE(warden::ParseFwLogLine(line, &parsed)) << c.what;
    EXPECT_EQ(parsed.sourceAddress, L"2001:db8::7") << c.what;
  }
}

TEST(FwLogLine, RefusesBytesThatAreNoIpHeader) {
  std::string good = Bytes({6, 60, 0, 0, Tcp(1, 22, 0, 0, 2, 0)});
  std::string ipv5 = good;
  ipv5[0] = 0x50;
  // One byte short of the fixed IPv6 header.
  std::string shortIpv6 = Ipv6Bytes(6, {}, {}).substr(0, 39);
  std::string shortIhl = good;
  // A length of 4 words is 16 bytes, less than the smallest IPv4 header.
  shortIhl[0] = 0x44;
  std::string ihlPastEnd = good.substr(0, 20);
  // Claims 6 words, or 24 bytes, when only 20 are there.
  ihlPastEnd[0] = 0x46;
  for (const std::string& bytes :
       {std::string(), good.substr(0, 19), ipv5, shortIpv6, shortIhl, ihlPastEnd}) {
    // The marker shows that a refusal leaves the caller's string as it was.
    std::string line = "untouched";
    EXPECT_FALSE(FormatFwLogLine(kWhen, bytes, &line));
    EXPECT_EQ(line, "untouched");
  }
}

// What the writer produces is what the reader takes: headers skipped, data lines whole.
TEST(FwLogLine, ReaderParsesHeaderAndLines) {
  std::string header = platform::FwLogHeader();
  size_t start = 0;
  int headerLines = 0;
  // Runs as long as another newline is found. Ending with start at the header's size proves that
  // its last line is also finished by a newline.
  for (size_t end; (end = header.find('\n', start)) != std::string::npos; start = end + 1) {
    warden::FwLogLine parsed;
    EXPECT_FALSE(warden::ParseFwLogLine(header.substr(start, end - start), &parsed));
    ++headerLines;
  }
  EXPECT_EQ(start, header.size());
  EXPECT_EQ(headerLines, 4);
  EXPECT_NE(header.find("#Fields: date time action protocol src-ip dst-ip src-port dst-port "
                        "size tcpflags tcpsyn tcpack tcpwin icmptype icmpcode info path\n"),
            std::string::npos);

  std::string line;
  ASSERT_TRUE(FormatFwLogLine(kWhen, Bytes({6, 60, 0, 0, Tcp(54321, 22, 9, 0, 2, 1)}), &line));
  warden::FwLogLine parsed;
  // Takes off the newline, since this test hands over a bare line as the header loop does.
  ASSERT_TRUE(warden::ParseFwLogLine(line.substr(0, line.size() - 1), &parsed));
  EXPECT_EQ(parsed.date, L"2024-03-05");
  EXPECT_EQ(parsed.time, L"07:08:09");
  EXPECT_EQ(parsed.action, L"DROP");
  EXPECT_EQ(parsed.protocol, L"TCP");
  EXPECT_EQ(parsed.sourceAddress, L"203.0.113.7");
  EXPECT_EQ(parsed.destinationAddress, L"10.1.2.3");
  EXPECT_EQ(parsed.sourcePort, 54321u);
  EXPECT_EQ(parsed.destinationPort, 22u);
  EXPECT_EQ(parsed.path, L"RECEIVE");
}

}  // namespace
