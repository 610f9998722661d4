// The firewall controller's pass on its own thread while blocks come and go on others and the
// module asks for the state and the list, as the repeat task, the auditor and the command
// handler do at once in the running module.
// test-labels: unit threads
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/firewall/firewall_file.h"
#include "tests/support/fake_clock.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/warden_event.h"

namespace {

using warden::FirewallController;

constexpr uint64_t kBegin = 1700000000;

std::atomic<int> g_passes{0};
void CountPass(void*) { ++g_passes; }
void Ignore(int, const std::wstring&, uint64_t, uint64_t, void*) {}

TEST(FirewallPassThreadsTest, PassesBlocksAndQueriesRunTogether) {
  testing_support::WardenFwInstall install;
  testing_support::FakeClock clock(static_cast<int64_t>(kBegin) * 1000);
  platform::FileFirewallRules rules(install.Path("firewall/rules.txt"));
  FirewallController controller(&rules, clock);
  ASSERT_TRUE(controller.Start(&Ignore, nullptr, 1, &CountPass));

  std::atomic<bool> done{false};
  std::thread pass([&] {
    for (uint64_t now = kBegin; !done.load(); now += 30) controller.RunPass(now);
  });
  std::thread reader([&] {
    while (!done.load()) {
      controller.IsFirewallEnabled();
      controller.ListAddresses();
    }
  });
  // Blocks of one minute: the passes end some of them while others are made.
  for (int i = 0; i < 300; ++i) {
    controller.Block(L"10.9." + std::to_wstring(i / 256) + L"." + std::to_wstring(i % 256),
                     kBegin + static_cast<uint64_t>(i) * 10, 1);
    if (i % 7 == 0) controller.Unblock(L"10.9.0." + std::to_wstring(i % 256));
  }
  controller.Block(L"2001:db8::1", kBegin, warden::kPermanentBlock);
  done = true;
  pass.join();
  reader.join();
  controller.RunPass(kBegin + 100000);

  EXPECT_GT(g_passes.load(), 0);
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"2001:db8::1"});
  std::vector<platform::FwRule> left;
  ASSERT_TRUE(rules.EnumRules(L"", &left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].remoteAddresses, L"2001:db8::1");
  controller.Stop();
}

}  // namespace
