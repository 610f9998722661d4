// The allowlist: its entries, the edges of its blocks, where it comes from, and what it keeps
// from the auditor and from command 5004.
#include "warden/warden/allowlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/include/platform/firewall/firewall_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/firewall_port.h"
#include "warden/warden/loginauditor.h"
#include "warden/warden/module_entry.h"

namespace {

using platform::NetAddress;
using platform::NetPrefix;
using warden::Allowlist;

// A fixed time in seconds keeps the results independent of the real clock. FakeClock is built from
// milliseconds, hence the factor of 1000 where it is created.
constexpr uint64_t kNow = 1700000000;

TEST(AllowlistTest, BlocksAndTheirEdges) {
  testing_support::WardenFwInstall install;
  Allowlist list;
  EXPECT_EQ(list.AddList(L"192.0.2.0/24, 198.51.100.7;2001:db8:a::/48\t10.1.0.0/16 "
                         L"::ffff:172.16.0.0/108",
                         L"a test"),
            0u);
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"192.0.2.0", true},      {"192.0.2.255", true},      {"192.0.3.0", false},
      {"192.0.1.255", false},   {"198.51.100.7", true},     {"198.51.100.8", false},
      {"2001:db8:a::", true},   {"2001:db8:a:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:b::", false},  {"10.1.255.255", true},     {"10.2.0.0", false},
      {"::ffff:192.0.2.9", true},  // a mapped IPv4 address is the IPv4 address
      {"172.16.15.255", true},     // a block written as mapped IPv6 is the IPv4 block /12
      {"172.32.0.0", false},
      {"127.0.0.1", true},      {"127.255.255.254", true},  {"::1", true},
      {"::2", false},           {"128.0.0.1", false},
  };
  for (const auto& c : cases) {
    // Parse gives an optional that is dereferenced unchecked, so every address in the table must
    // be valid text.
    EXPECT_EQ(list.Allows(*NetAddress::Parse(c.address)), c.allowed) << c.address;
  }
  struct Overlap {
    const char* block;
    bool overlaps;
  } overlaps[] = {
      {"192.0.2.128", true},       {"192.0.0.0/16", true},         {"192.0.3.0/24", false},
      {"2001:db8:a:1::/64", true}, {"2001:db8::/32", true},        {"2001:db8:b::/64", false},
      {"0.0.0.0/0", true},         {"fd00::/8", false},
  };
  for (const auto& o : overlaps) {
    EXPECT_EQ(list.Overlaps(*NetPrefix::Parse(o.block)), o.overlaps) << o.block;
  }
}

TEST(AllowlistTest, ABadEntryIsRefusedWithItsLineAndTheRestKept) {
  testing_support::WardenFwInstall install;
  Allowlist list;
  // Four entries are refused: host bits set below the prefix, a host name, a leading zero, and a
  // prefix longer than 128 bits. The gap between the two commas is no entry and is not counted.
  EXPECT_EQ(list.AddList(L"192.0.2.0/24,,10.0.0.1/8, host.example 010.1.1.1 2001:db8::/129 "
                         L"198.51.100.0/24",
                         L"platform.ini"),
            4u);
  EXPECT_TRUE(list.Allows(*NetAddress::Parse("192.0.2.1")));
  EXPECT_TRUE(list.Allows(*NetAddress::Parse("198.51.100.1")));
  EXPECT_FALSE(list.Allows(*NetAddress::Parse("10.0.0.1")));
  const std::string log = install.Log();
  for (const char* bad : {"10.0.0.1/8", "host.example", "010.1.1.1", "2001:db8::/129"}) {
    // The second argument of AddList is only a label for the origin of the text, and it comes back
    // in the message.
    EXPECT_NE(log.find("invalid allowlist entry [" + std::string(bad) + "] in platform.ini, ignored"),
              std::string::npos)
        << bad;
  }
}

TEST(AllowlistTest, TheHostListNamesServersSettingAndPolicy) {
  testing_support::WardenFwInstall install;
  // Both files have to be in place before BuildHostAllowlist runs, since it reads them during the
  // call.
  install.install().WriteFile("config/SystemConfig.ini",
                              "[server]\r\nauthaddr=203.0.113.10\r\ncmdaddr=203.0.113.11\r\n"
                              "commaddr=2001:db8:ffff::12\r\npolicyaddr=localhost\r\n");
  install.install().WriteFile("config/platform.ini",
                              "[platform]\r\nallowlist=198.51.100.0/24\r\n");
  // The argument plays the part of the policy's own list and is merged with the two files, so an
  // address from any source is enough.
  const Allowlist list = warden::BuildHostAllowlist(L"192.0.2.77");
  for (const char* allowed : {"203.0.113.10", "203.0.113.11", "2001:db8:ffff::12",
                              "198.51.100.200", "192.0.2.77", "127.0.0.1"}) {
    EXPECT_TRUE(list.Allows(*NetAddress::Parse(allowed))) << allowed;
  }
  // The neighbour of two listed servers stays outside, as a server address stands for itself
  // alone.
  EXPECT_FALSE(list.Allows(*NetAddress::Parse("203.0.113.12")));
}

// An allowed address that fails is counted nowhere, never blocked, and logged once a window.
class AllowedAuditorTest : public ::testing::Test {
 protected:
  // Findings reach the test through a plain callback and a context pointer, so the lambda captures
  // nothing and finds the fixture through self.
  AllowedAuditorTest() {
    auditor_.SetSink(
        [](const std::wstring& address, const warden::LoginEvent& event, void* self) {
          static_cast<AllowedAuditorTest*>(self)->findings_.push_back(address);
        },
        this);
    // A block lasts 720 minutes, the counting window is 30 seconds, and more than 5 failures in it
    // trigger a block.
    auditor_.Configure(720, 30, 5);
    auto list = std::make_shared<Allowlist>();
    list->AddList(L"192.0.2.0/24 2001:db8:1:2::7", L"a test");
    auditor_.SetAllowlist(list);
  }
  // The success flag is left at its default, which the auditor takes as a failed logon.
  void Fail(const std::wstring& address, uint64_t now, int times) {
    warden::LogonEvent e;
    e.clientAddress = address;
    for (int i = 0; i < times; ++i) auditor_.OnLogon(e, now);
  }

  class NoFirewall final : public warden::FirewallPort {
   public:
    bool EnableDroppedLogging() override { return true; }
  };
  testing_support::WardenFwInstall install_;
  testing_support::FakeClock clock_{static_cast<int64_t>(kNow) * 1000};
  NoFirewall firewall_;
  // Holds pointers and references to the members above, so it must stay declared after them. There
  // is no reader; the tests feed OnLogon directly.
  warden::LoginAuditor auditor_{nullptr, &firewall_, nullptr, nullptr, clock_};
  std::vector<std::wstring> findings_;
};

TEST_F(AllowedAuditorTest, AllowedFailuresAreLoggedOnceAWindowAndNeverCounted) {
  Fail(L"192.0.2.9", kNow, 50);
  // The mapped form is the same address and still falls inside the 30-second window, so these
  // fifty failures add no second line.
  Fail(L"::ffff:192.0.2.9", kNow + 10, 50);
  EXPECT_TRUE(findings_.empty());
  EXPECT_EQ(auditor_.RecordCount(), 0u);
  const std::string line = "allowed address [192.0.2.9] failed to log on. not counted";
  EXPECT_EQ(testing_support::CountOccurrences(install_.Log(), line), 1u);
  // 31 seconds after the first failure the window of 30 is over, so a single failure is logged
  // again.
  Fail(L"192.0.2.9", kNow + 31, 1);
  EXPECT_EQ(testing_support::CountOccurrences(install_.Log(), line), 2u) << "a new window";
}

// With IPv6 blocks, a block that would also hold an allowed address is not used: its other
// members are counted (and blocked) one by one.
TEST_F(AllowedAuditorTest, AnIpv6BlockHoldingAnAllowedAddressIsNotUsed) {
  auditor_.SetIpv6Prefix(64);
  // The /64 of this address would also hold the allowed ::7, so it is reported alone. The next
  // address has no allowed neighbour in its /64 and is reported as the whole block. Six failures
  // are one more than the limit of 5.
  Fail(L"2001:db8:1:2::8", kNow, 6);
  Fail(L"2001:db8:1:3::8", kNow, 6);
  Fail(L"2001:db8:1:2::7", kNow, 6);
  EXPECT_EQ(findings_, (std::vector<std::wstring>{L"2001:db8:1:2::8", L"2001:db8:1:3::/64"}));
}

// Command 5004 does not block an allowed address (or a block holding one), and says why; it
// still lifts a block.
TEST(AllowlistCommandTest, SetWardenFwRuleRefusesToBlockAnAllowedAddress) {
  testing_support::WardenFwInstall install;
  // The setting must exist before the module starts, because Start puts the allowlist together.
  install.install().WriteFile("config/platform.ini",
                              "[platform]\r\nallowlist=198.51.100.0/24\r\n");
  testing_support::FakeClock clock{static_cast<int64_t>(kNow) * 1000};
  platform::FileFirewallRules rules(install.Path("firewall/rules.txt"));
  warden::FirewallController firewall(&rules, clock);
  warden::WardenModule module(&firewall, nullptr, nullptr, nullptr, clock);
  module.Init();
  // The reader is missing, so Start fails after the allowlist is in place.
  EXPECT_EQ(module.Start(L"<policy allowlist=\"192.0.2.7\"/>"), 0);
  // Result 0 is a refusal and 1 means the command was carried out. The refused addresses come from
  // three sources: the setting, the policy given to Start, and loopback. The row with duration 0
  // succeeds on an address that was refused one row earlier.
  struct Case {
    const char* body;
    uint32_t result;
  } cases[] = {
      {R"({"ip":"198.51.100.20","duration":60})", 0},
      {R"({"ip":"192.0.2.7","duration":-1})", 0},
      {R"({"ip":"127.0.0.5","duration":60})", 0},
      {R"({"ip":"192.0.2.7","duration":0})", 1},
      {R"({"ip":"203.0.113.5","duration":60})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(module.HandleSetWardenFwRule(c.body), c.result) << c.body;
  // One rule in the end proves that the refusals happened before the firewall was touched.
  EXPECT_EQ(firewall.ListAddresses(), (std::vector<std::wstring>{L"203.0.113.5"}));
  EXPECT_NE(install.Log().find("refuse to block [198.51.100.20]"), std::string::npos);
  EXPECT_NE(install.Log().find("refuse to block [127.0.0.5]"), std::string::npos);
}

}  // namespace
