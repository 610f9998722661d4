// Addresses and prefixes from outside text: what is accepted, the canonical text, and the
// block tests the allowlist and the prefix keys rely on.
#include "base/include/platform/net_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::AddressFamily;
using platform::NetAddress;
using platform::NetPrefix;

TEST(NetAddressTest, ParsesAndWritesTheCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.001.002.003", nullptr},  // leading zeros: octal elsewhere, refused here
      {"1.2.3.04", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4.", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"1..2.3", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"", nullptr},
      // IPv6, RFC 5952 output
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},       // the longer run wins
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1:2", "fe80::1:2"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {"1:::2", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"12345::1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"::ffff:1.2.3.04", nullptr},
      {"1.2.3.4::", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},  // nine groups' worth
      {"g::1", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<NetAddress> a = NetAddress::Parse(std::string_view(c.text));
    // A refused text has nothing to write back, so the loop goes on before the optional is
    // dereferenced.
    if (c.canonical == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->ToString(), c.canonical) << c.text;
    // The canonical text reads back as the same address.
    EXPECT_EQ(NetAddress::Parse(std::string_view(a->ToString())), a) << c.text;
  }
}

// Wide input must not be folded into ASCII: U+0664 is a decimal digit in Unicode, yet it does not
// count as a 4 here.
TEST(NetAddressTest, WideTextOutsideAsciiIsRefused) {
  EXPECT_TRUE(NetAddress::Parse(std::wstring_view(L"2001:db8::7")).has_value());
  EXPECT_FALSE(NetAddress::Parse(std::wstring_view(L"1.2.3.\u0664")).has_value());
  // The explicit length 8 keeps the final NUL as part of the string, after the seven visible
  // characters. Without it the constructor would stop at the NUL and leave the valid text 1.2.3.4.
  EXPECT_FALSE(NetAddress::Parse(std::wstring(L"1.2.3.4\0", 8)).has_value());
}

TEST(NetAddressTest, ClassesAndConversions) {
  // The helper dereferences the optional unchecked, so it may only be given text that Parse
  // accepts.
  auto a = [](const char* t) { return *NetAddress::Parse(std::string_view(t)); };
  // The number has the first octet in its highest byte: 203 is CB, 0 is 00, 113 is 71 and 7 is 07.
  EXPECT_EQ(a("203.0.113.7").ipv4(), 0xCB007107u);
  EXPECT_EQ(NetAddress::Ipv4(0xCB007107u), a("203.0.113.7"));
  EXPECT_EQ(a("2001:db8::1").family(), AddressFamily::kIpv6);
  EXPECT_TRUE(a("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(a("::").IsUnspecified());
  EXPECT_TRUE(a("255.255.255.255").IsAllOnes());
  EXPECT_TRUE(a("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").IsAllOnes());
  EXPECT_TRUE(a("127.9.9.9").IsLoopback());
  EXPECT_TRUE(a("::1").IsLoopback());
  EXPECT_FALSE(a("::2").IsLoopback());
  // Unmapped turns an IPv4-mapped IPv6 address into the plain IPv4 one, and hands any other
  // address back unchanged, as the next check shows.
  EXPECT_EQ(a("::ffff:203.0.113.7").Unmapped(), a("203.0.113.7"));
  EXPECT_EQ(a("2001:db8::1").Unmapped(), a("2001:db8::1"));
  // The families never compare equal, even with the same leading bytes.
  EXPECT_NE(a("0.0.0.0"), a("::"));
  // Family decides the order before the bytes do: the highest IPv4 address still sorts below the
  // lowest IPv6 one.
  EXPECT_TRUE(a("255.255.255.255") < a("::"));
}

TEST(NetPrefixTest, ParsesBlocksAndTestsMembership) {
  struct Case {
    const char* prefix;
    const char* member;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // other family
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.7/32", "203.0.113.8", false},
      {"2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::/64", "2001:db8:1:3::", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::/0", "::1", true},
      {"::/0", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    std::optional<NetPrefix> p = NetPrefix::Parse(std::string_view(c.prefix));
    ASSERT_TRUE(p.has_value()) << c.prefix;
    // The member is dereferenced without a check, so a new row needs a member text that parses.
    EXPECT_EQ(p->Contains(*NetAddress::Parse(std::string_view(c.member))), c.contains)
        << c.prefix << " " << c.member;
  }
  for (const char* bad : {"10.0.0.1/8", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/-1",
                          "2001:db8::/129", "2001:db8::1/64", "/8", "10.0.0.0/8/8", "10.0.0.0 /8"}) {
    EXPECT_FALSE(NetPrefix::Parse(std::string_view(bad)).has_value()) << bad;
  }
}

TEST(NetPrefixTest, CanonicalTextAndBlockOfAnAddress) {
  EXPECT_EQ(NetPrefix::Parse(std::string_view("2001:DB8:1:2:0:0:0:0/64"))->ToString(),
            "2001:db8:1:2::/64");
  // A full-length prefix is written as a bare address, without /32 or /128.
  EXPECT_EQ(NetPrefix::Parse(std::string_view("203.0.113.7/32"))->ToString(), "203.0.113.7");
  const NetAddress member = *NetAddress::Parse(std::string_view("2001:db8:1:2:aa:bb:cc:dd"));
  EXPECT_EQ(NetPrefix::Of(member, 64).ToString(), "2001:db8:1:2::/64");
  EXPECT_EQ(NetPrefix::Of(member, 128).ToString(), "2001:db8:1:2:aa:bb:cc:dd");
  // Of clears the bits past the length, where Parse would refuse them. 60 bits are three whole
  // groups and the top 12 bits of the fourth; the 2 in that group lies in its low four bits, so it
  // becomes 0 and joins the zero run.
  EXPECT_EQ(NetPrefix::Of(member, 60).ToString(), "2001:db8:1::/60");
  EXPECT_EQ(NetPrefix::Of(*NetAddress::Parse(std::string_view("192.0.2.77")), 24).ToString(),
            "192.0.2.0/24");
}

}  // namespace
