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

#include "base/include/platform/codec.h"
#include "tests/support/netns_pair.h"
#include "tests/support/temp_install.h"

namespace {

using platform::FwRule;
using platform::NftablesFirewallRules;
using testing_support::CommandOutput;

// Builds the name from the address, which is how the tests later update or remove the same block.
// Direction, action and protocol stay at FwRule's defaults, which the round-trip test expects to
// be inbound, not allowed and 6.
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
  // A skip or a failed assertion can end this method at several points, and TearDown still runs.
  // Each flag is therefore set right after its step has succeeded, so that only what was done gets
  // undone.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, nftables)";
    // The process id keeps test processes running side by side from using the same namespace name.
    name_ = "cvnft" + std::to_string(getpid());
    if (std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "ip netns add failed: network namespaces unavailable";
    }
    created_ = true;
    // Opened before the switch, because this handle is the way back to the original namespace.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_GE(ns, 0);
    // Moves only the calling thread, but commands started from it inherit the namespace. The nft
    // calls in the tests therefore act on the same ruleset as the backend and leave the machine's
    // own alone.
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    entered_ = true;
    // Created after the switch so that it works in the new namespace. The check that follows
    // doubles as a probe: if it fails, the test is skipped.
    fw_ = Backend();
    bool enabled = false;
    if (!fw_->IsFirewallEnabled(&enabled)) {
      GTEST_SKIP() << "nftables unavailable here: " << fw_->LastNftError();
    }
  }
  // The order matters: the backend goes first while its namespace is still current, then the
  // thread returns home, and only then is the namespace deleted.
  void TearDown() override {
    fw_.reset();
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
    if (created_) std::system(("ip netns del " + name_).c_str());
  }
  // Each instance uses the same journal file, so dropping one and making another acts as a restart
  // with the stored rules.
  std::unique_ptr<NftablesFirewallRules> Backend(const std::string& ports = "22,3389,135,445") {
    return std::make_unique<NftablesFirewallRules>(ports, 7, install_.wdir() + L"nftables.txt");
  }
  // Asks the nft tool instead of the backend, so it shows what the kernel really holds. Error
  // output is merged in and appears in the message of a failed check.
  std::string Set(const char* name) const {
    return CommandOutput(std::string("nft list set inet corvane ") + name + " 2>&1");
  }
  std::vector<FwRule> All() {
    std::vector<FwRule> rules;
    EXPECT_TRUE(fw_->EnumRules(L"__corvane_", &rules)) << fw_->LastNftError();
    return rules;
  }

  testing_support::TempInstall install_;
  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  // Stays -1 until the handle is open, which TearDown checks before closing it.
  int home_ = -1;
  std::unique_ptr<NftablesFirewallRules> fw_;
};

TEST_F(NftablesTest, AddEnumUpdateRemoveRoundTrip) {
  bool enabled = false;
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(All().empty());

  ASSERT_TRUE(fw_->AddRule(Block(L"203.0.113.7", L"1700000000,720"))) << fw_->LastNftError();
  // The second number is the largest 64-bit value. It must come back digit for digit, as part of
  // the description.
  ASSERT_TRUE(fw_->AddRule(Block(L"198.51.100.2", L"1700000001,18446744073709551615")));
  auto rules = All();
  ASSERT_EQ(rules.size(), 2u);
  // The loop picks its expectations by address, so it does not depend on the order in which the
  // rules are listed.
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
  // Emptied first, so the count of one holds whether EnumRules appends or replaces.
  some.clear();
  ASSERT_TRUE(fw_->EnumRules(L"__corvane_203", &some));
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].description, L"1700000100,1440");
  // Updating an address that is not listed fails. AddRule is looser: it adds a new address and
  // replaces a listed one.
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

// Three sets share the work: IPv4 addresses go to blocked, single IPv6 addresses to blocked6 and
// IPv6 networks to blocked6net. Enumeration joins them into one list.
TEST_F(NftablesTest, BothFamiliesAndIpv6BlocksGoToTheirSets) {
  ASSERT_TRUE(fw_->AddRule(Block(L"2001:db8::7", L"1,720"))) << fw_->LastNftError();
  ASSERT_TRUE(fw_->AddRule(Block(L"2001:db8:1:2::/64", L"1,720"))) << fw_->LastNftError();
  ASSERT_TRUE(fw_->AddRule(Block(L"192.0.2.1", L"1,720")));
  // An element's comment holds the rule's name, a space and the description. That is how both can
  // be read back from the kernel.
  EXPECT_NE(Set("blocked6").find("2001:db8::7 comment \"__corvane_2001:db8::7 1,720\""),
            std::string::npos)
      << Set("blocked6");
  EXPECT_NE(Set("blocked6net").find("2001:db8:1:2::/64 comment"), std::string::npos)
      << Set("blocked6net");
  EXPECT_NE(Set("blocked").find("192.0.2.1 comment"), std::string::npos);
  EXPECT_EQ(All().size(), 3u);
  // One call removes names that live in two different sets, and the IPv4 block has to stay.
  ASSERT_TRUE(fw_->RemoveRules({L"__corvane_2001:db8::7", L"__corvane_2001:db8:1:2::/64"}));
  EXPECT_EQ(Set("blocked6").find("2001:db8::7"), std::string::npos);
  EXPECT_EQ(Set("blocked6net").find("2001:db8:1:2::"), std::string::npos);
  EXPECT_EQ(All().size(), 1u);
}

TEST_F(NftablesTest, RefusesRulesItCannotStore) {
  // An IPv4 network is refused, although an IPv6 /64 is accepted.
  FwRule ipv4Block = Block(L"10.0.0.0/8", L"1,1");
  FwRule notAnAddress = Block(L"host.example", L"1,1");
  FwRule allow = Block(L"192.0.2.1", L"1,1");
  allow.allow = true;
  // Name and description share one element comment, and 200 digits are more than nftables lets a
  // comment hold.
  FwRule longComment = Block(L"192.0.2.1", std::wstring(200, L'9'));
  // The comment is written between double quotes, so a quote inside the description would end it
  // early.
  FwRule quote = Block(L"192.0.2.1", L"1\",1");
  for (const FwRule& r : {ipv4Block, notAnAddress, allow, longComment, quote}) {
    EXPECT_FALSE(fw_->AddRule(r)) << platform::WideToUtf8(r.remoteAddresses);
  }
  EXPECT_TRUE(All().empty());
  // A port list that does not parse protects nothing rather than something else.
  auto bad = Backend("22, ");
  // The call itself has to fail here. That differs from a call that succeeds and reports a
  // disabled firewall.
  bool enabled = true;
  EXPECT_FALSE(bad->IsFirewallEnabled(&enabled));
}

TEST_F(NftablesTest, TheJournalIsTheStoreAndTheKernelItsImage) {
  ASSERT_TRUE(fw_->AddRule(Block(L"203.0.113.7", L"1,720")));
  ASSERT_TRUE(fw_->AddRule(Block(L"2001:db8::7", L"2,720")));
  // Deleted by hand: the check says so without touching anything; Repair puts it all back.
  ASSERT_EQ(std::system("nft delete table inet corvane"), 0);
  bool enabled = true;
  // The call succeeds and reports false: a missing table is a state of the firewall, not an error
  // of the check.
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  EXPECT_FALSE(enabled);
  ASSERT_TRUE(fw_->Repair()) << fw_->LastNftError();
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_NE(Set("blocked").find("203.0.113.7 comment"), std::string::npos) << Set("blocked");
  EXPECT_NE(Set("blocked6").find("2001:db8::7 comment"), std::string::npos);

  // A change that finds the ruleset flushed rebuilds it first.
  ASSERT_EQ(std::system("nft flush ruleset"), 0);
  ASSERT_TRUE(fw_->AddRule(Block(L"198.51.100.9", L"3,720"))) << fw_->LastNftError();
  EXPECT_NE(Set("blocked").find("203.0.113.7 comment"), std::string::npos) << Set("blocked");
  EXPECT_NE(Set("blocked").find("198.51.100.9 comment"), std::string::npos);

  // A new instance (a restart) makes the kernel the journal's image: an element added by hand
  // goes, a table deleted while no instance ran comes back.
  fw_.reset();
  // Added while no instance is alive. The journal knows nothing of this address, so the next
  // instance must remove it.
  ASSERT_EQ(std::system("nft add element inet corvane blocked '{ 192.0.2.55 }'"), 0);
  fw_ = Backend();
  // The three rules come from the journal: two from the start of the test and the one added after
  // the flush.
  ASSERT_EQ(All().size(), 3u);
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  EXPECT_EQ(Set("blocked").find("192.0.2.55"), std::string::npos) << Set("blocked");
  fw_.reset();
  ASSERT_EQ(std::system("nft delete table inet corvane"), 0);
  fw_ = Backend();
  // No Repair is called here. A running instance only reports a missing table, but a new one
  // rebuilds it from the journal.
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  EXPECT_TRUE(enabled);
  EXPECT_NE(Set("blocked").find("198.51.100.9 comment \"__corvane_198.51.100.9 3,720\""),
            std::string::npos)
      << Set("blocked");
}

TEST_F(NftablesTest, AnOlderInstallationsSetIsTakenOverWhenThereIsNoJournal) {
  fw_.reset();
  // Builds by hand a table with only the IPv4 set, one element with a comment and one without. No
  // rule has been stored through the backend before this.
  ASSERT_EQ(std::system("nft flush ruleset && nft add table inet corvane && nft add set inet "
                        "corvane blocked '{ type ipv4_addr; }' && nft add element inet corvane "
                        "blocked '{ 10.0.0.5 comment \"__corvane_10.0.0.5 1700000000,720\", "
                        "10.0.0.8 }'"),
            0);
  fw_ = Backend();
  auto rules = All();
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& r : rules) {
    if (r.remoteAddresses == L"10.0.0.5") {
      EXPECT_EQ(r.description, L"1700000000,720");
    } else {
      EXPECT_EQ(r.name, L"__corvane_10.0.0.8");  // no comment: the default name, no description
      EXPECT_EQ(r.description, L"");
    }
  }
  // Taking the set over also writes the journal, so the next start finds the rules there.
  EXPECT_TRUE(install_.Exists("nftables.txt"));
}

TEST_F(NftablesTest, TenThousandAddressesInOneBatchAndThenOneTransactionPerChange) {
  std::vector<FwRule> rules;
  for (int i = 0; i < 10000; ++i) {
    // Spreads i over the last three octets so that no address repeats: 4660 gives 0, 18 and 52,
    // which is 10.0.18.52.
    std::wstring address = L"10." + std::to_wstring(i / 65536 % 256) + L"." +
                           std::to_wstring(i / 256 % 256) + L"." + std::to_wstring(i % 256);
    rules.push_back(Block(address, L"1700000000," + std::to_wstring(i)));
  }
  ASSERT_TRUE(fw_->AddRules(rules)) << fw_->LastNftError();
  auto listed = All();
  ASSERT_EQ(listed.size(), 10000u);
  size_t matched = 0;
  // Adds 1 for each rule whose name fits its address, so names swapped within the large batch
  // would lower the total.
  for (const auto& r : listed) matched += r.name == L"__corvane_" + r.remoteAddresses;
  EXPECT_EQ(matched, 10000u);
  // One bad rule refuses the whole batch.
  std::vector<FwRule> more = {Block(L"192.0.2.1", L"1,1"), Block(L"bad", L"1,1")};
  // The first rule alone would be accepted. The count after it shows that it was not kept either.
  EXPECT_FALSE(fw_->AddRules(more));
  EXPECT_EQ(All().size(), 10000u);

  // A block, a re-block, an unblock and the firewall check each send one transaction.
  const uint64_t before = fw_->transactions();
  ASSERT_TRUE(fw_->AddRule(Block(L"192.0.2.1", L"1,720")));
  ASSERT_TRUE(fw_->UpdateRule(Block(L"192.0.2.1", L"2,1440")));
  ASSERT_TRUE(fw_->RemoveRule(L"__corvane_192.0.2.1"));
  bool enabled = false;
  ASSERT_TRUE(fw_->IsFirewallEnabled(&enabled));
  // Four calls, four transactions. Extra queries or a resend of the 10000 listed addresses in
  // separate transactions would raise the difference.
  EXPECT_EQ(fw_->transactions() - before, 4u);
}

}  // namespace
