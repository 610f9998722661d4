// The key a client is counted and blocked under, read back from a rule name, and the
// ipv6_prefix setting that shapes IPv6 keys.
#include "warden/warden/firewall_address.h"

#include <gtest/gtest.h>

#include <string>

#include "base/include/platform/codec.h"
#include "tests/support/logged_install.h"

namespace {

using warden::BlockKeyOf;
using warden::ParseBlockKey;

// Turns a refused address into "(none)", so the table below can hold keys and refusals in one
// column. Returning std::string makes the comparison with the table's const char* go by content.
std::string Key(const wchar_t* address, int prefix) {
  std::optional<std::wstring> key = BlockKeyOf(address, prefix);
  return key ? platform::WideToUtf8(*key) : "(none)";
}

TEST(BlockKeyTest, KeysOfClientAddresses) {
  // Clients that share a key share a block. With 64, 2001:db8:1:2:aa:bb:cc:dd loses its lower half
  // and the length joins the key; with 128 the address stands alone, without a length.
  struct Case {
    const wchar_t* address;
    int prefix;
    const char* key;
  } cases[] = {
      {L"203.0.113.7", 128, "203.0.113.7"},
      {L"203.0.113.7", 64, "203.0.113.7"},  // the prefix is for IPv6 only
      {L"2001:DB8:0:0::7", 128, "2001:db8::7"},
      {L"2001:db8:1:2:aa:bb:cc:dd", 64, "2001:db8:1:2::/64"},
      {L"2001:db8:1:2:aa:bb:cc:dd", 48, "2001:db8:1::/48"},
      {L"::ffff:203.0.113.7", 64, "203.0.113.7"},  // a mapped address is its IPv4 address
      {L"0.0.0.0", 128, "(none)"},
      {L"255.255.255.255", 128, "(none)"},
      {L"::", 128, "(none)"},
      {L"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, "(none)"},
      {L"010.001.002.003", 128, "(none)"},
      {L"-", 128, "(none)"},
      {L"host.example", 128, "(none)"},
      {L"fe80::1%eth0", 128, "(none)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Key(c.address, c.prefix), c.key) << platform::WideToUtf8(c.address) << "/" << c.prefix;
  }
}

TEST(BlockKeyTest, OnlyKeysInTheirOwnSpellingReadBack) {
  for (const wchar_t* key : {L"203.0.113.7", L"2001:db8::7", L"2001:db8:1:2::/64"}) {
    std::optional<platform::NetPrefix> block = ParseBlockKey(key);
    // Must stop here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(block.has_value()) << platform::WideToUtf8(key);
    EXPECT_EQ(block->ToWideString(), key);
  }
  // Among the refused are 2001:db8::1/64, which has a bit set past its first 64, and ::/0, which
  // would cover every IPv6 address.
  for (const wchar_t* text : {L"2001:DB8::7", L"203.0.113.0/24", L"::/0", L"0.0.0.0",
                              L"255.255.255.255", L"2001:db8::1/64", L"", L"x"}) {
    EXPECT_FALSE(ParseBlockKey(text).has_value()) << platform::WideToUtf8(text);
  }
  EXPECT_TRUE(ParseBlockKey(L"2001:db8:1:2::/64")->Contains(
      *platform::NetAddress::Parse(std::string_view("2001:db8:1:2::99"))));
}

class Ipv6PrefixSettingTest : public testing_support::LoggedInstallTest {};

TEST_F(Ipv6PrefixSettingTest, ReadsTheSettingAndRefusesBadValues) {
  struct Case {
    // The accepted range is tried at both ends, 1 and 128, and just outside it, 0 and 129. 064 is
    // refused for its leading zero, though 64 is in range. A refused value falls back to 128.
    const char* line;  // nullptr: no key
    int prefix;
    bool refused;
  } cases[] = {
      {nullptr, 128, false}, {"ipv6_prefix=64", 64, false}, {"ipv6_prefix=128", 128, false},
      {"ipv6_prefix=1", 1, false}, {"ipv6_prefix=0", 128, true}, {"ipv6_prefix=129", 128, true},
      {"ipv6_prefix=064", 128, true}, {"ipv6_prefix=/64", 128, true}, {"ipv6_prefix=x", 128, true},
  };
  for (const Case& c : cases) {
    install_.WriteFile("config/platform.ini",
                       std::string("[platform]\r\n") + (c.line ? c.line : "") + "\r\n");
    // The log keeps the lines of earlier cases, so only its growth during this call shows a
    // refusal.
    const size_t before = Log("ERROR").size();
    EXPECT_EQ(warden::Ipv6PrefixSetting(), c.prefix) << (c.line ? c.line : "(none)");
    EXPECT_EQ(Log("ERROR").size() > before, c.refused) << (c.line ? c.line : "(none)");
  }
}

}  // namespace
