// The firewall controller over the nftables backend, in a network namespace of its own: what
// it makes at start of elements in our set that it did not write.
// test-labels: root
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/include/platform/firewall/firewall_nftables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns_pair.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/firewallcontroller.h"

namespace {

using platform::NftablesFirewallRules;
using testing_support::CommandOutput;
using warden::FirewallController;

void Ignore(int, const std::wstring&, uint64_t, uint64_t, void*) {}

TEST(FirewallControllerNftablesTest, ElementsWhoseCommentDoesNotParseAreRemovedAtStart) {
  testing_support::NetnsPair net("10.213.8");
  std::string why;
  if (!net.Create(&why)) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(net.Enter());
  testing_support::WardenFwInstall install;
  NftablesFirewallRules rules("22,3389,135,445", 7);
  bool enabled = false;
  if (!rules.IsFirewallEnabled(&enabled)) {
    GTEST_SKIP() << "nftables: " << rules.LastNftError();
  }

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
  for (const Case& c : cases) {
    const std::string command =
        std::string("nft add element inet corvane blocked '{ ") + c.element + " }'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  testing_support::FakeClock clock(1700000100LL * 1000);
  FirewallController controller(&rules, clock);
  ASSERT_TRUE(controller.Start(&Ignore, nullptr));
  const std::string log = install.Log();
  for (const Case& c : cases) {
    if (*c.logLine != '\0') {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
    }
  }
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"10.0.0.5"});
  std::vector<platform::FwRule> left;
  ASSERT_TRUE(rules.EnumRules(L"", &left));
  ASSERT_EQ(left.size(), 1u) << CommandOutput("nft list set inet corvane blocked");
  EXPECT_EQ(left[0].remoteAddresses, L"10.0.0.5");
  EXPECT_EQ(left[0].description, L"1700000000,720");
  controller.Stop();
}

}  // namespace
