// The firewall controller over the file backend: block rules, expiry, restarts and the rules
// it refuses to understand.
#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <tuple>
#include <vector>

#include "base/include/platform/firewall/firewall_file.h"
#include "base/include/platform/error.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_install.h"
#include "tests/support/warden_fw_fixture.h"
#include "warden/warden/firewallcontroller.h"
#include "warden/warden/warden_event.h"

namespace {

using platform::FileFirewallRules;
using platform::FwRule;
using warden::FirewallController;

// In seconds, as the controller takes its times; the fake clock below is set in milliseconds,
// hence the factor of 1000 there.
constexpr uint64_t kBegin = 1700000000;

// One call of the listener. In these tests flag is 1 for a block and 0 for a block that ended,
// whether by timeout, unblock or loss.
struct Notification {
  int flag;
  std::wstring address;
  uint64_t begin;
  uint64_t minutes;
};

// The context must be the vector handed to Start as &notes_. Entries are appended in call order,
// which the tests rely on when they check who was notified first.
void Record(int flag, const std::wstring& address, uint64_t begin, uint64_t minutes,
            void* context) {
  static_cast<std::vector<Notification>*>(context)->push_back({flag, address, begin, minutes});
}

class FirewallControllerTest : public ::testing::Test {
 protected:
  // Reads the store directly and not through the controller, so a test can compare what is written
  // with what the controller remembers. The empty prefix also returns rules that are not the
  // controller's own.
  std::vector<FwRule> Rules() {
    std::vector<FwRule> found;
    EXPECT_TRUE(rules_.EnumRules(L"", &found));
    return found;
  }

  // Must stay declared before rules_, whose initializer asks it for a path: members are built in
  // the order of their declaration.
  testing_support::WardenFwInstall install_;
  testing_support::FakeClock clock_{static_cast<int64_t>(kBegin) * 1000};
  FileFirewallRules rules_{install_.Path("firewall/rules.txt")};
  std::vector<Notification> notes_;
};

TEST_F(FirewallControllerTest, BlockWritesTheNamedRuleWithBeginAndMinutes) {
  FirewallController controller(&rules_, clock_);
  ASSERT_TRUE(controller.Start(&Record, &notes_));
  controller.Block(L"203.0.113.7", kBegin, 720);

  // The description holds "begin,minutes" and the name holds the key. Together they are all that a
  // later start needs to rebuild the block.
  std::vector<FwRule> found = Rules();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, L"__corvane_203.0.113.7");
  EXPECT_EQ(found[0].description, L"1700000000,720");
  EXPECT_EQ(found[0].remoteAddresses, L"203.0.113.7");
  EXPECT_EQ(found[0].localPorts, L"3389,135,445");
  EXPECT_EQ(found[0].protocol, 6);
  EXPECT_TRUE(found[0].inbound);
  EXPECT_FALSE(found[0].allow);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].flag, 1);
  EXPECT_EQ(notes_[0].minutes, 720u);
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"203.0.113.7"});

  // The same block again changes nothing but still notifies; a longer one updates in place.
  controller.Block(L"203.0.113.7", kBegin, 720);
  EXPECT_EQ(Rules().size(), 1u);
  EXPECT_EQ(notes_.size(), 2u);
  // The begin time moves by 10 seconds and the length doubles, so the one rule must now read
  // 1700000010,1440 instead of gaining a second rule beside it.
  controller.Block(L"203.0.113.7", kBegin + 10, 1440);
  found = Rules();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].description, L"1700000010,1440");
  EXPECT_EQ(controller.CopyRules().at(L"203.0.113.7").blockMinutes, 1440u);
}

TEST_F(FirewallControllerTest, ExpiredBlocksAreRemovedPermanentOnesStay) {
  FirewallController controller(&rules_, clock_);
  ASSERT_TRUE(controller.Start(&Record, &notes_));
  controller.Block(L"203.0.113.7", kBegin, 720);
  controller.Block(L"198.51.100.1", kBegin, warden::kPermanentBlock);
  // Begins 100000 seconds after the time of the first check below. That distance exceeds its one
  // minute of blocking, so it is dropped even though its begin has not come yet.
  controller.Block(L"198.51.100.2", kBegin + 720 * 60 + 100000, 1);  // far in the future
  notes_.clear();

  controller.CheckTimeouts(kBegin + 720 * 60);  // exactly the block time: not yet over
  EXPECT_EQ(Rules().size(), 3u - 1u);           // only the future one is gone (|diff| counts)
  // 720 minutes are 43200 seconds. At 43200 the block still holds, at 43201 it is over: the
  // comparison is strictly greater.
  controller.CheckTimeouts(kBegin + 720 * 60 + 1);
  std::vector<FwRule> found = Rules();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, L"__corvane_198.51.100.1");
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0].flag, 0);
  EXPECT_EQ(notes_[0].address, L"198.51.100.2");
  EXPECT_EQ(notes_[1].address, L"203.0.113.7");
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"198.51.100.1"});
  EXPECT_NE(install_.Log().find("remove rule for [203.0.113.7]. block timeout. ret true"),
            std::string::npos);
}

TEST_F(FirewallControllerTest, BlocksSurviveARestart) {
  {
    // The inner scope destroys this controller, and its map with it, before the second one starts.
    // Only the rules in the store carry over.
    FirewallController first(&rules_, clock_);
    ASSERT_TRUE(first.Start(&Record, &notes_));
    first.Block(L"203.0.113.7", kBegin, 720);
  }
  FirewallController second(&rules_, clock_);
  ASSERT_TRUE(second.Start(&Record, &notes_));
  auto copy = second.CopyRules();
  ASSERT_EQ(copy.size(), 1u);
  // The begin time is the stored one and not the moment of the restart, so a restart does not
  // lengthen a block.
  EXPECT_EQ(copy.at(L"203.0.113.7").beginTime, kBegin);
  EXPECT_EQ(copy.at(L"203.0.113.7").blockMinutes, 720u);
  second.Unblock(L"203.0.113.7");
  EXPECT_TRUE(Rules().empty());
  EXPECT_EQ(notes_.back().flag, 0);
}

TEST_F(FirewallControllerTest, BrokenPrefixedRulesAreRemovedAtStartOthersKept) {
  struct Case {
    std::wstring name, description;
    const char* logLine;  // empty: a good rule
  } cases[] = {
      {L"__corvane_not-an-ip", L"1,2", "invalid fw rule name : [__corvane_not-an-ip]"},
      {L"__corvane_255.255.255.255", L"1,2", "invalid fw rule name : [__corvane_255.255.255.255]"},
      {L"__corvane_10.0.0.1", L"no comma", "invalid fw rule desc : [no comma]"},
      {L"__corvane_10.0.0.2", L"1,2,3", "invalid fw rule desc : [1,2,3]"},
      {L"__corvane_10.0.0.3", L"x,2", "parse begintime failed for fw rule desc : [x,2]"},
      {L"__corvane_10.0.0.4", L"1,", "parse blocktime failed for fw rule desc : [1,]"},
      // What the firewall holds is outside text: it cannot start log lines of its own.
      {L"__corvane_10.0.0.6", L"1\r\n0101 000000 forged",
       "invalid fw rule desc : [1\\r\\n0101 000000 forged]"},
      {L"__corvane_10.0.0.5", L"1700000000,720", ""},
      // A broken duplicate of a good rule: the good block must survive its removal.
      {L"__corvane_10.0.0.5", L"garbage", "invalid fw rule desc : [garbage]"},
      {L"someone_else", L"anything", ""},
  };
  // The rules go into the store before a controller exists, so Start finds them as leftovers.
  // BuildRule only supplies the remaining fields here; its name and description are replaced,
  // which is why "x" will do as an address.
  for (const auto& c : cases) {
    FwRule rule = FirewallController::BuildRule(L"x", 0, 0);
    rule.name = c.name;
    rule.description = c.description;
    ASSERT_TRUE(rules_.AddRule(rule));
  }
  FirewallController controller(&rules_, clock_);
  ASSERT_TRUE(controller.Start(&Record, &notes_));

  std::string log = install_.Log();
  for (const auto& c : cases) {
    if (*c.logLine != '\0') {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
    }
  }
  std::vector<std::tuple<std::wstring, std::wstring>> left;
  for (const auto& rule : Rules()) left.emplace_back(rule.name, rule.description);
  // Compared in order. The good rule was added before someone_else but is expected after it:
  // removal goes by name and takes the duplicate and the good rule together, and the good one is
  // then written again at the end.
  std::vector<std::tuple<std::wstring, std::wstring>> expected = {
      {L"someone_else", L"anything"}, {L"__corvane_10.0.0.5", L"1700000000,720"}};
  EXPECT_EQ(left, expected);
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"10.0.0.5"});
}

TEST_F(FirewallControllerTest, AFailingFirewallLeavesTheMapUnchanged) {
  // The rules file's path is a folder: every change fails.
  install_.install().WriteFile("firewall/rules.txt/x", "");
  FirewallController controller(&rules_, clock_);
  // Start reports the failure, yet the controller still accepts the calls below.
  EXPECT_FALSE(controller.Start(&Record, &notes_));
  EXPECT_NE(install_.Log().find("load fw rule failed."), std::string::npos);
  controller.Block(L"203.0.113.7", kBegin, 720);
  // An address enters the map only once the firewall has taken its rule. Otherwise the controller
  // would list a block that is not in force.
  EXPECT_TRUE(controller.ListAddresses().empty());
  ASSERT_EQ(notes_.size(), 1u);  // the attempt is still notified
  EXPECT_FALSE(controller.IsFirewallEnabled());
  EXPECT_NE(install_.Log().find("get firewall status failed."), std::string::npos);
}

// The file backend behind a firewall that can lose its rules (as an "nft flush ruleset" does)
// and cannot always put them back.
class LosingFirewall final : public platform::FirewallRules {
 public:
  // The store is borrowed and must outlive this object. Tests also change it directly, which to
  // the controller looks like rules vanishing behind its back.
  explicit LosingFirewall(FileFirewallRules* store) : store_(store) {}
  bool EnumRules(std::wstring_view prefix, std::vector<FwRule>* rules) override {
    return store_->EnumRules(prefix, rules);
  }
  bool AddRule(const FwRule& rule) override {
    if (refuseAdds) {
      errno = EIO;
      return false;
    }
    return store_->AddRule(rule);
  }
  void AddRuleBatch(const std::vector<FwRule>& rules, std::vector<uint32_t>* errors) override {
    // Recorded before the refusal is looked at, so refused batches count too. Single adds through
    // AddRule leave no entry.
    batchSizes.push_back(rules.size());
    if (!refuseAdds) return store_->AddRuleBatch(rules, errors);
    // The errors list gets one entry for each rule, in place of a single result for the whole
    // batch.
    errors->assign(rules.size(), EIO);
  }
  bool UpdateRule(const FwRule& rule) override { return store_->UpdateRule(rule); }
  bool RemoveRule(std::wstring_view name) override { return store_->RemoveRule(name); }
  bool RemoveRules(const std::vector<std::wstring>& names) override {
    // Counts calls and not names, so a test can tell one change for many blocks from one change
    // for each. RemoveRule is not counted.
    ++removeCalls;
    return store_->RemoveRules(names);
  }
  bool IsFirewallEnabled(bool* enabled) override {
    *enabled = !lost;
    // True means that the question could be answered; the answer itself is in *enabled.
    return true;
  }
  bool Repair() override {
    if (!repairable) {
      platform::SetLastError(EIO);
      return false;
    }
    // Only the flag is cleared. Rules that a test took out of the store stay missing until the
    // controller adds them again.
    lost = false;
    return true;
  }
  bool EnableDroppedLogging() override { return true; }

  bool lost = false;
  bool repairable = true;
  bool refuseAdds = false;
  int removeCalls = 0;
  std::vector<size_t> batchSizes;

 private:
  FileFirewallRules* const store_;
};

TEST_F(FirewallControllerTest, ALostFirewallIsReportedDownUntilAPassRepairsIt) {
  LosingFirewall firewall(&rules_);
  FirewallController controller(&firewall, clock_);
  ASSERT_TRUE(controller.Start(&Record, &notes_, 2));
  controller.Block(L"203.0.113.7", kBegin, 720);
  controller.Block(L"2001:db8::7", kBegin, 720);

  firewall.lost = true;
  firewall.repairable = false;
  EXPECT_TRUE(controller.IsFirewallEnabled());  // kept from the last look until the next pass
  // Two passes within the same outage, so that the single "firewall is down." line checked below
  // proves it is not repeated at each pass.
  controller.RunPass(kBegin + 2);
  controller.RunPass(kBegin + 4);
  EXPECT_FALSE(controller.IsFirewallEnabled());
  std::string log = install_.Log();
  EXPECT_NE(log.find("restore firewall rules failed."), std::string::npos);
  EXPECT_EQ(testing_support::CountOccurrences(log, "firewall is down."), 1u);  // once per outage

  // Repaired at the next pass. The blocks the firewall kept stay; one it lost is written again,
  // and one that cannot be written again is not kept.
  firewall.repairable = true;
  // Taken out of the store only; the controller's map still holds the block, and the next pass
  // writes the rule again from there.
  ASSERT_TRUE(rules_.RemoveRule(L"__corvane_2001:db8::7"));
  controller.RunPass(kBegin + 6);
  EXPECT_TRUE(controller.IsFirewallEnabled());
  log = install_.Log();
  EXPECT_NE(log.find("firewall rules were lost. restored"), std::string::npos);
  EXPECT_NE(log.find("firewall is up again"), std::string::npos);
  EXPECT_EQ(Rules().size(), 2u);

  // This time Repair succeeds but the missing rule cannot be added, so the pass has to give that
  // block up.
  firewall.lost = true;
  firewall.refuseAdds = true;
  ASSERT_TRUE(rules_.RemoveRule(L"__corvane_2001:db8::7"));
  notes_.clear();
  controller.RunPass(kBegin + 8);
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"203.0.113.7"});
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].flag, 0);
  EXPECT_EQ(notes_[0].address, L"2001:db8::7");
}

// Blocks queued by one pass reach the firewall together when it ends: the new ones in one
// change, each logged and notified in its order; any other change applies the queue first.
TEST_F(FirewallControllerTest, QueuedBlocksGoTogetherAndKeepTheirOrder) {
  // Stands in front of the store here for its batchSizes, which show how the queue was split into
  // changes.
  LosingFirewall firewall(&rules_);
  FirewallController controller(&firewall, clock_);
  ASSERT_TRUE(controller.Start(&Record, &notes_));
  controller.Block(L"10.0.0.1", kBegin, 720);
  notes_.clear();
  controller.QueueBlock(L"10.0.0.2", kBegin, 720);
  controller.QueueBlock(L"10.0.0.1", kBegin + 9, 1440);  // blocked already: a new time
  controller.QueueBlock(L"2001:db8::3", kBegin, 720);
  controller.QueueBlock(L"10.0.0.2", kBegin + 9, 1440);  // queued twice
  EXPECT_EQ(Rules().size(), 1u) << "nothing before the end of the pass";
  EXPECT_TRUE(notes_.empty());
  controller.ApplyQueuedBlocks();
  EXPECT_EQ(firewall.batchSizes, std::vector<size_t>{2});
  const auto entries = controller.CopyRules();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at(L"10.0.0.1").blockMinutes, 1440u);
  EXPECT_EQ(entries.at(L"10.0.0.2").blockMinutes, 1440u);
  EXPECT_EQ(Rules().size(), 3u);
  std::vector<std::wstring> notified;
  for (const auto& n : notes_) notified.push_back(n.address);
  EXPECT_EQ(notified,
            (std::vector<std::wstring>{L"10.0.0.2", L"10.0.0.1", L"2001:db8::3", L"10.0.0.2"}));
  const std::string log = install_.Log();
  EXPECT_NE(log.find("add rule to block 2001:db8::3 ret true"), std::string::npos);
  EXPECT_NE(log.find("set rule [10.0.0.1] ret true."), std::string::npos);

  // An unblock of a queued block comes after it.
  notes_.clear();
  controller.QueueBlock(L"10.0.0.4", kBegin, 720);
  // Unblock applies the queue before it removes the rule. If the entry stayed queued, a later
  // apply would bring back the block just lifted.
  controller.Unblock(L"10.0.0.4");
  EXPECT_EQ(controller.CopyRules().count(L"10.0.0.4"), 0u);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0].flag, 1);
  EXPECT_EQ(notes_[1].flag, 0);

  // A full queue goes at once; refused rules are logged and notified as Block does.
  firewall.refuseAdds = true;
  notes_.clear();
  // No ApplyQueuedBlocks follows: the call that brings the queue to kMaxQueuedBlocks sends it by
  // itself.
  for (size_t i = 0; i < FirewallController::kMaxQueuedBlocks; ++i) {
    controller.QueueBlock(L"10.9.0." + std::to_wstring(i), kBegin, 720);
  }
  EXPECT_EQ(notes_.size(), FirewallController::kMaxQueuedBlocks);
  // Still the three blocks from the first part; none of the refused ones entered the map, although
  // each was notified.
  EXPECT_EQ(controller.CopyRules().size(), 3u);
  EXPECT_NE(install_.Log().find("add rule to block 10.9.0.0 ret false"), std::string::npos);
}

TEST_F(FirewallControllerTest, BlocksEndingTogetherGoInOneChangeAndIpv6KeysAreKept) {
  LosingFirewall firewall(&rules_);
  FirewallController controller(&firewall, clock_);
  ASSERT_TRUE(controller.Start(&Record, &notes_));
  for (int i = 0; i < 2000; ++i) {
    controller.Block(L"10.1." + std::to_wstring(i / 256) + L"." + std::to_wstring(i % 256),
                     kBegin, 1);
  }
  controller.Block(L"2001:db8:1:2::/64", kBegin, 720);
  notes_.clear();
  // One second past the one-minute blocks, so all 2000 are due in the same pass while the /64
  // block has hours left.
  controller.RunPass(kBegin + 61);
  EXPECT_EQ(firewall.removeCalls, 1);
  EXPECT_EQ(notes_.size(), 2000u);
  EXPECT_EQ(controller.ListAddresses(), std::vector<std::wstring>{L"2001:db8:1:2::/64"});
  ASSERT_EQ(Rules().size(), 1u);

  // Read back at a restart under the same key.
  FirewallController again(&rules_, clock_);
  // Reads the rule from the plain store. The key in its name contains "::" and "/64" and must come
  // back unchanged, or the block could not be found under it.
  ASSERT_TRUE(again.Start(&Record, &notes_));
  EXPECT_EQ(again.CopyRules().at(L"2001:db8:1:2::/64").blockMinutes, 720u);
}

}  // namespace
