// The "nftables" firewall backend, in a network namespace of its own.
// test-labels: root
#include "base/include/platform/firewall/firewall_nftables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using platform::FwRule;
using platform::NftablesFirewallRules;

FwRule Block(const std::wstring& address, const std::wstring& description) {
  FwRule r;
  r.name = L"__corvane_" + address;
  r.description = description;
  r.localPorts = L"3389,135,445";
  r.remotePorts = L"*";
  r.localAddresses = L"*";
  r.remoteAddresses = address;
  return r;
}

// Moves this thread into a fresh network namespace for the test and deletes it afterwards.
class NftablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, nftables)";
    name_ = "cvnft" + std::to_string(getpid());
    if (std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "ip netns add failed: network namespaces unavailable";
    }
    created_ = true;
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    entered_ = true;
    fw_ = std::make_unique<NftablesFirewallRules>("22,3389,135,445", 7);
    bool enabled = false;
    if (!fw_->IsFirewallEnabled(&enabled)) {
      GTEST_SKIP() << "nftables unavailable here: " << fw_->LastNftError();
    }
  }
  void TearDown() override {
    fw_.reset();
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
    if (created_) std::system(("ip netns del " + name_).c_str());
  }
  std::vector<FwRule> All() {
    std::vector<FwRule> rules;
    EXPECT_TRUE(fw_->EnumRules(L"__corvane_", &rules)) << fw_->LastNftError();
    return rules;
  }

  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  int home_ = -1;
  std::unique_ptr<NftablesFirewallRules> fw_;
};

TEST_F(NftablesTest, AddEnumUpdateRemoveRoundTrip) {
  bool enabled = false;
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(All().empty());

  ASSERT_TRUE(fw_->AddRule(Block(L"203.0.113.7", L"1700000000,720"))) << fw_->LastNftError();
  ASSERT_TRUE(fw_->AddRule(Block(L"198.51.100.2", L"1700000001,18446744073709551615")));
  auto rules = All();
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& r : rules) {
    if (r.remoteAddresses == L"203.0.113.7") {
      EXPECT_EQ(r.name, L"__corvane_203.0.113.7");
      EXPECT_EQ(r.description, L"1700000000,720");
    } else {
      EXPECT_EQ(r.name, L"__corvane_198.51.100.2");
      EXPECT_EQ(r.description, L"1700000001,18446744073709551615");
    }
    EXPECT_TRUE(r.inbound);
    EXPECT_FALSE(r.allow);
    EXPECT_EQ(r.protocol, 6);
  }
  // Prefix filter ignores case; other names are not listed.
  std::vector<FwRule> some;
  ASSERT_TRUE(fw_->EnumRules(L"__CORVANE_203", &some));
  EXPECT_EQ(some.size(), 1u);

  ASSERT_TRUE(fw_->UpdateRule(Block(L"203.0.113.7", L"1700000100,1440")));
  some.clear();
  ASSERT_TRUE(fw_->EnumRules(L"__corvane_203", &some));
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].description, L"1700000100,1440");
  EXPECT_FALSE(fw_->UpdateRule(Block(L"192.0.2.99", L"1,1")));

  // Adding a listed address again replaces its description.
  ASSERT_TRUE(fw_->AddRule(Block(L"198.51.100.2", L"5,5")));
  EXPECT_EQ(All().size(), 2u);

  ASSERT_TRUE(fw_->RemoveRule(L"__corvane_203.0.113.7"));
  ASSERT_TRUE(fw_->RemoveRule(L"__corvane_203.0.113.7"));  // gone already: no failure
  rules = All();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].description, L"5,5");
}

TEST_F(NftablesTest, RefusesRulesItCannotStore) {
  FwRule ipv6 = Block(L"2001:db8::1", L"1,1");
  FwRule allow = Block(L"192.0.2.1", L"1,1");
  allow.allow = true;
  FwRule longComment = Block(L"192.0.2.1", std::wstring(200, L'9'));
  FwRule quote = Block(L"192.0.2.1", L"1\",1");
  for (const FwRule& r : {ipv6, allow, longComment, quote}) EXPECT_FALSE(fw_->AddRule(r));
  EXPECT_TRUE(All().empty());
}

TEST_F(NftablesTest, TableDeletedByHandMeansDisabled) {
  ASSERT_TRUE(fw_->AddRule(Block(L"203.0.113.7", L"1,720")));
  ASSERT_EQ(std::system("nft delete table inet corvane"), 0);
  bool enabled = true;
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  EXPECT_FALSE(enabled);
  // A new instance puts protection back.
  NftablesFirewallRules again("22", 7);
  ASSERT_TRUE(again.IsFirewallEnabled(&enabled));
  EXPECT_TRUE(enabled);
}

TEST_F(NftablesTest, TenThousandAddressesInOneBatch) {
  std::vector<FwRule> rules;
  for (int i = 0; i < 10000; ++i) {
    std::wstring address = L"10." + std::to_wstring(i / 65536 % 256) + L"." +
                           std::to_wstring(i / 256 % 256) + L"." + std::to_wstring(i % 256);
    rules.push_back(Block(address, L"1700000000," + std::to_wstring(i)));
  }
  ASSERT_TRUE(fw_->AddRules(rules)) << fw_->LastNftError();
  auto listed = All();
  ASSERT_EQ(listed.size(), 10000u);
  size_t matched = 0;
  for (const auto& r : listed) matched += r.name == L"__corvane_" + r.remoteAddresses;
  EXPECT_EQ(matched, 10000u);
  // One bad rule refuses the whole batch.
  rules[5].remoteAddresses = L"bad";
  EXPECT_FALSE(fw_->AddRules(rules));
}

}  // namespace
