// The firewall controller over the nftables backend in a network namespace of its own, its
// passes driven by hand: blocks taken over from an older installation's set, a flushed
// ruleset repaired at the next pass, a table deleted while nothing ran restored at start, and
// ten thousand blocks ending in one pass while a new one is applied.
// test-labels: root threads
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall/firewall_nftables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns_pair.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/warden_event.h"

namespace {

using platform::NftablesFirewallRules;
using testing_support::CommandOutput;
using testing_support::CountOccurrences;
using warden::FirewallController;

constexpr uint64_t kBegin = 1700000000;

void Ignore(int, const std::wstring&, uint64_t, uint64_t, void*) {}

class FirewallControllerNftablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_.Create(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(net_.Enter());
    if (std::system("nft list tables >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft unavailable";
  }
  std::unique_ptr<NftablesFirewallRules> Backend() {
    return std::make_unique<NftablesFirewallRules>("22,3389,135,445", 7,
                                                   install_.Path("firewall/nftables.txt"));
  }
  static std::string Set(const char* name) {
    return CommandOutput(std::string("nft list set inet corvane ") + name + " 2>&1");
  }

  testing_support::NetnsPair net_{"10.213.8"};
  testing_support::WardenFwInstall install_;
  testing_support::FakeClock clock_{static_cast<int64_t>(kBegin + 100) * 1000};
};

TEST_F(FirewallControllerNftablesTest, AnOlderSetIsTakenOverAndWhatDoesNotParseIsRemoved) {
  struct Case {
    const char* element;  // as "nft add element" takes it
    const char* logLine;  // what the controller says of it, or "" for a good one
  };
  const std::vector<Case> cases = {
      {"10.0.0.5 comment \"__corvane_10.0.0.5 1700000000,720\"", ""},
      {"10.0.0.6 comment \"__corvane_10.0.0.6 garbage\"", "invalid fw rule desc : [garbage]"},
      {"10.0.0.7 comment \"__corvane_bogus 1,2\"", "invalid fw rule name : [__corvane_bogus]"},
      {"10.0.0.8", "invalid fw rule desc : []"},  // added by hand, without a comment
      {"10.0.0.9 comment \"__corvane_10.0.0.9\"", "invalid fw rule desc : []"},
  };
  ASSERT_EQ(std::system("nft add table inet corvane && nft add set inet corvane blocked "
                        "'{ type ipv4_addr; }'"),
            0);
  for (const Case& c : cases) {
    const std::string command =
        std::string("nft add element inet corvane blocked '{ ") + c.element + " }'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  auto rules = Backend();
  FirewallController controller(rules.get(), clock_);
  ASSERT_TRUE(controller.Start(&Ignore, nullptr));
  const std::string log = install_.Log();
  for (const Case& c : cases) {
    if (*c.logLine != '\0') {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
    }
  }
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"10.0.0.5"});
  std::vector<platform::FwRule> left;
  ASSERT_TRUE(rules->EnumRules(L"", &left));
  ASSERT_EQ(left.size(), 1u) << Set("blocked");
  EXPECT_EQ(left[0].remoteAddresses, L"10.0.0.5");
  EXPECT_EQ(left[0].description, L"1700000000,720");
  EXPECT_EQ(CountOccurrences(Set("blocked"), "comment"), 1u) << Set("blocked");
  controller.Stop();
}

TEST_F(FirewallControllerNftablesTest, AFlushedRulesetIsRepairedAtTheNextPass) {
  auto rules = Backend();
  FirewallController controller(rules.get(), clock_);
  ASSERT_TRUE(controller.Start(&Ignore, nullptr));
  controller.Block(L"203.0.113.7", kBegin, 720);
  controller.Block(L"2001:db8::7", kBegin, warden::kPermanentBlock);
  controller.Block(L"2001:db8:1:2::/64", kBegin, 720);
  controller.Block(L"198.51.100.1", kBegin, 2);  // ends while the ruleset is gone
  ASSERT_EQ(controller.ListAddresses().size(), 4u);

  ASSERT_EQ(std::system("nft flush ruleset"), 0);
  EXPECT_TRUE(controller.IsFirewallEnabled());  // as the last pass found it
  controller.RunPass(kBegin + 200);

  EXPECT_TRUE(controller.IsFirewallEnabled());
  EXPECT_NE(install_.Log().find("firewall rules were lost. restored"), std::string::npos);
  EXPECT_NE(Set("blocked").find("203.0.113.7 comment \"__corvane_203.0.113.7 1700000000,720\""),
            std::string::npos)
      << Set("blocked");
  EXPECT_NE(Set("blocked6").find("2001:db8::7 comment"), std::string::npos) << Set("blocked6");
  EXPECT_NE(Set("blocked6net").find("2001:db8:1:2::/64 comment"), std::string::npos);
  // The block whose time ran out in the meantime went in the same pass.
  EXPECT_EQ(Set("blocked").find("198.51.100.1"), std::string::npos);
  EXPECT_EQ(controller.ListAddresses().size(), 3u);
  EXPECT_NE(CommandOutput("nft list chain inet corvane input").find("drop"), std::string::npos);
  controller.Stop();
}

TEST_F(FirewallControllerNftablesTest, ATableDeletedWhileStoppedIsBackAtStartWithItsTimes) {
  {
    auto rules = Backend();
    FirewallController controller(rules.get(), clock_);
    ASSERT_TRUE(controller.Start(&Ignore, nullptr));
    controller.Block(L"203.0.113.7", kBegin, 720);
    controller.Block(L"2001:db8::7", kBegin + 5, 1440);
    controller.Block(L"198.51.100.1", kBegin, 1);  // over by the time the host starts again
    controller.Stop();
  }
  ASSERT_EQ(std::system("nft delete table inet corvane"), 0);
  auto rules = Backend();
  FirewallController controller(rules.get(), clock_);
  ASSERT_TRUE(controller.Start(&Ignore, nullptr));
  auto copy = controller.CopyRules();
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.at(L"2001:db8::7").beginTime, kBegin + 5);
  EXPECT_EQ(copy.at(L"2001:db8::7").blockMinutes, 1440u);
  EXPECT_NE(Set("blocked6").find("2001:db8::7 comment \"__corvane_2001:db8::7 1700000005,1440\""),
            std::string::npos)
      << Set("blocked6");
  controller.RunPass(kBegin + 100);
  EXPECT_EQ(controller.CopyRules().count(L"198.51.100.1"), 0u);
  EXPECT_EQ(Set("blocked").find("198.51.100.1"), std::string::npos);
  EXPECT_NE(Set("blocked").find("203.0.113.7"), std::string::npos);
  controller.Stop();
}

// The blocks that one pass of the reader decides go to the kernel in one transaction (one per
// full queue), and into the journal that the next start restores from.
TEST_F(FirewallControllerNftablesTest, TheBlocksOfAPassGoInOneTransactionAndTheJournal) {
  auto rules = Backend();
  auto controller = std::make_unique<FirewallController>(rules.get(), clock_);
  ASSERT_TRUE(controller->Start(&Ignore, nullptr));
  struct Pass {
    size_t v4, v6;
    uint64_t transactions;
  };
  const size_t full = FirewallController::kMaxQueuedBlocks;
  size_t total = 0;
  std::string lastV6;
  for (const Pass& pass : {Pass{full - 41, 40, 1}, Pass{full + 44, 0, 2}}) {
    const uint64_t before = rules->transactions();
    for (size_t i = 0; i < pass.v4; ++i, ++total) {
      controller->QueueBlock(
          L"10.215." + std::to_wstring(total / 256) + L"." + std::to_wstring(total % 256),
          kBegin + 100, 720);
    }
    for (size_t i = 0; i < pass.v6; ++i, ++total) {
      lastV6 = "2001:db8::" + std::to_string(total);
      controller->QueueBlock(platform::Utf8ToWide(lastV6), kBegin + 100, 720);
    }
    controller->ApplyQueuedBlocks();
    EXPECT_EQ(rules->transactions() - before, pass.transactions);
    EXPECT_EQ(controller->ListAddresses().size(), total);
  }
  EXPECT_EQ(CountOccurrences(Set("blocked"), "comment") +
                CountOccurrences(Set("blocked6"), "comment"),
            total);
  controller->Stop();
  controller.reset();
  rules.reset();

  ASSERT_EQ(std::system("nft delete table inet corvane"), 0);
  rules = Backend();
  FirewallController restarted(rules.get(), clock_);
  ASSERT_TRUE(restarted.Start(&Ignore, nullptr));
  EXPECT_EQ(restarted.ListAddresses().size(), total);
  EXPECT_NE(Set("blocked6").find(lastV6 + " comment"), std::string::npos);
  restarted.Stop();
}

TEST_F(FirewallControllerNftablesTest, TenThousandEndInOnePassWhileANewBlockIsApplied) {
  constexpr int kBlocks = 10000;
  auto rules = Backend();
  {
    std::vector<platform::FwRule> many;
    for (int i = 0; i < kBlocks; ++i) {
      const std::wstring address =
          L"10.214." + std::to_wstring(i / 256) + L"." + std::to_wstring(i % 256);
      many.push_back(FirewallController::BuildRule(address, kBegin, 1));
    }
    ASSERT_TRUE(rules->AddRules(many)) << rules->LastNftError();
  }
  FirewallController controller(rules.get(), clock_);
  ASSERT_TRUE(controller.Start(&Ignore, nullptr));
  ASSERT_EQ(controller.ListAddresses().size(), static_cast<size_t>(kBlocks));

  const uint64_t before = rules->transactions();
  std::thread pass([&] { controller.RunPass(kBegin + 61); });
  controller.Block(L"192.0.2.77", kBegin + 61, 720);
  pass.join();

  // After that one pass: the ten thousand are gone, the new block is in, and it all took a
  // few transactions rather than one per block.
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"192.0.2.77"});
  const std::string set = Set("blocked");
  EXPECT_EQ(CountOccurrences(set, "comment"), 1u) << set.substr(0, 2000);
  EXPECT_NE(set.find("192.0.2.77 comment"), std::string::npos);
  EXPECT_LE(rules->transactions() - before, 4u);
  controller.Stop();
}

}  // namespace
