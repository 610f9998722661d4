// The fleet pieces of the reference server without sockets: resends of reports told apart
// from repeats, blocked-address lists assembled from parts, allowlists, remaining block
// times, fleet-wide blocking over the in-memory fleet state and when a connecting agent is
// ready for the fleet's blocks.
// test-labels: unit
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/refserver/blocked_list_parts.h"
#include "tools/refserver/fleet_blocking.h"
#include "tools/refserver/fleet_state.h"
#include "tools/refserver/report_dedup.h"
#include "tools/refserver/report_service.h"

namespace refserver {
namespace {

TEST(ReportDedupTest, DropsOnlyWhatAnEarlierConnectionCarriedWithinTheWindow) {
  MemoryStateBackend state;
  ReportDedup dedup(&state);
  const std::string blocked = R"({"id":2,"int1":4,"str1":"203.0.113.7"})";
  // A user may fail twice in a row: the same bytes on one connection are two reports.
  EXPECT_FALSE(dedup.IsResend("a", "c1", 4, blocked, 1000));
  EXPECT_FALSE(dedup.IsResend("a", "c1", 4, blocked, 2000));
  // After a lost connection the agent sends what it had sent again: dropped.
  EXPECT_TRUE(dedup.IsResend("a", "c2", 4, blocked, 3000));
  // A second loss and resend within the window is caught as well.
  EXPECT_TRUE(dedup.IsResend("a", "c3", 4, blocked, 4000));
  // Another agent, another type or other bytes are other reports.
  EXPECT_FALSE(dedup.IsResend("b", "c2", 4, blocked, 3000));
  EXPECT_FALSE(dedup.IsResend("a", "c2", 8, blocked, 3000));
  EXPECT_FALSE(dedup.IsResend("a", "c2", 4, blocked + " ", 3000));
  // Heartbeats and blocked lists are the agent's state, never a resend: a restarted module
  // sends the same list again on its new connection.
  EXPECT_FALSE(dedup.IsResend("a", "c1", 1, "{\"cmd\":1}", 1000));
  EXPECT_FALSE(dedup.IsResend("a", "c2", 1, "{\"cmd\":1}", 1500));
  EXPECT_FALSE(dedup.IsResend("a", "c1", 7, R"({"iplist":""})", 1000));
  EXPECT_FALSE(dedup.IsResend("a", "c2", 7, R"({"iplist":""})", 1500));
  EXPECT_EQ(dedup.dropped(), 2u);
  // Two minutes after the last sighting the same bytes are news again.
  EXPECT_FALSE(dedup.IsResend("a", "c9", 4, blocked, 4000 + kResendWindowMs + 1));
}

TEST(BlockedListAssemblerTest, PartsMakeOneListAndBrokenSequencesAreDropped) {
  BlockedListAssembler lists;
  std::string list, why;
  using Outcome = BlockedListAssembler::Outcome;
  auto part = [](const std::string& text, int k, int n) {
    return "{\"iplist\":\"" + text + "\",\"part\":" + std::to_string(k) +
           ",\"parts\":" + std::to_string(n) + "}";
  };
  // A message without "part" is the whole list, as it always was.
  EXPECT_EQ(lists.Feed("a", R"({"iplist":"\"1.1.1.1\""})", &list, &why), Outcome::kWhole);
  EXPECT_EQ(list, "\"1.1.1.1\"");

  EXPECT_EQ(lists.Feed("a", part("\\\"1.1.1.1\\\"", 1, 3), &list, &why), Outcome::kPart);
  EXPECT_EQ(lists.Feed("b", part("\\\"9.9.9.9\\\"", 1, 1), &list, &why), Outcome::kComplete)
      << "agents assemble apart";
  EXPECT_EQ(list, "\"9.9.9.9\"");
  EXPECT_EQ(lists.Feed("a", part("\\\"2001:db8::1\\\"", 2, 3), &list, &why), Outcome::kPart);
  EXPECT_EQ(lists.Feed("a", part("\\\"2001:db8:1:2::/64\\\"", 3, 3), &list, &why),
            Outcome::kComplete);
  EXPECT_EQ(list, "\"1.1.1.1\",\"2001:db8::1\",\"2001:db8:1:2::/64\"");
  EXPECT_TRUE(why.empty()) << why;

  struct Case {
    const char* what;
    std::vector<std::string> bodies;  // fed in order; the last one's outcome is checked
    Outcome last;
  };
  const Case cases[] = {
      {"a gap discards the partial list",
       {part("\\\"1.1.1.1\\\"", 1, 3), part("\\\"3.3.3.3\\\"", 3, 3)},
       Outcome::kBroken},
      {"a new part 1 starts afresh",
       {part("\\\"1.1.1.1\\\"", 1, 2), part("\\\"5.5.5.5\\\"", 1, 2),
        part("\\\"6.6.6.6\\\"", 2, 2)},
       Outcome::kComplete},
      {"a changed part count is a broken sequence",
       {part("\\\"1.1.1.1\\\"", 1, 2), part("\\\"2.2.2.2\\\"", 2, 3)},
       Outcome::kBroken},
      {"part beyond parts", {part("\\\"1.1.1.1\\\"", 3, 2)}, Outcome::kBroken},
      {"part 0", {part("\\\"1.1.1.1\\\"", 0, 2)}, Outcome::kBroken},
      {"parts beyond the bound", {part("\\\"1.1.1.1\\\"", 1, 1000000)}, Outcome::kBroken},
      {"no iplist", {R"({"part":1,"parts":1})"}, Outcome::kBroken},
      {"not json", {"iplist"}, Outcome::kBroken},
  };
  for (const Case& c : cases) {
    BlockedListAssembler fresh;
    Outcome got = Outcome::kWhole;
    for (const std::string& body : c.bodies) got = fresh.Feed("a", body, &list, &why);
    EXPECT_EQ(got, c.last) << c.what;
  }
  // After a gap nothing half-made remains: the next part 2 is out of order too.
  BlockedListAssembler gap;
  gap.Feed("a", part("\\\"1.1.1.1\\\"", 1, 3), &list, &why);
  EXPECT_EQ(gap.Feed("a", part("\\\"3.3.3.3\\\"", 3, 3), &list, &why), Outcome::kBroken);
  EXPECT_NE(why.find("discarded"), std::string::npos) << why;
  EXPECT_EQ(gap.Feed("a", part("\\\"2.2.2.2\\\"", 2, 3), &list, &why), Outcome::kBroken);
}

TEST(AllowlistTest, AddressesAndPrefixesOfBothFamilies) {
  struct Case {
    const char* allowlist;
    const char* address;
    bool covered;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.0/24", "203.0.113.200", true},
      {"203.0.113.0/25", "203.0.113.200", false},
      {"10.0.0.0/8; 192.168.0.0/16", "192.168.4.4", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"2001:db8::/32", "2001:db8:1:2::7", true},
      {"2001:db8:1:2::/64", "2001:db8:1:3::7", false},
      {"2001:db8::/32", "203.0.113.7", false},  // families never cover each other
      {"::ffff:0:0/96", "203.0.113.7", false},
      {"203.0.113.7/33, junk, 1.2.3", "203.0.113.7", false},  // entries that do not parse
      {"", "203.0.113.7", false},
      {"203.0.113.0/24", "2001:db8:1:2::/64", false},  // a prefix is not an address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowlistCovers(c.allowlist, c.address), c.covered)
        << c.allowlist << " / " << c.address;
  }
}

TEST(RemainingMinutesTest, RoundsUpAndKeepsPermanent) {
  struct Case {
    uint64_t begin, minutes, now;
    int64_t left;
  };
  const Case cases[] = {
      {1000, 10, 1000, 10},
      {1000, 10, 1001, 10},  // a started minute counts whole
      {1000, 10, 1060, 9},
      {1000, 10, 1600, 0},
      {1000, 10, 9999, 0},
      {1000, kPermanentMinutes, 5000, -1},  // permanent stays permanent
      {1000, 0xFFFFFFFFull, 5000, -1},      // as it travels in 32 bits
      {0, 0xFFFFFFFEull, 0, 2147483647},    // 5004 takes a 32-bit duration
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemainingMinutes(c.begin, c.minutes, c.now), c.left)
        << c.begin << "+" << c.minutes << " at " << c.now;
  }
}

class FleetBlockerTest : public ::testing::Test {
 protected:
  FleetBlockerTest()
      : state_(std::make_unique<MemoryStateBackend>()),
        registry_(&notifier_, &state_),
        blocker_(
            &state_, &registry_,
            [this](const std::string& agent, const std::string& body) {
              sent_.emplace_back(agent, body);
              return 200;
            },
            &console_, [this] { return now_; }) {}

  void AddAgent(const std::string& id, bool connected) {
    registry_.Adopt(id, AgentFacts{}, ChannelKey{});
    if (connected) state_.SetCmdOwner(id, state_.processId(), 0);
  }

  ChangeNotifier notifier_;
  FleetState state_;
  AgentRegistry registry_;
  std::vector<std::pair<std::string, std::string>> sent_;
  uint64_t now_ = 100000;
  Console console_{[](const std::string&) {}};
  FleetBlocker blocker_;
};

TEST_F(FleetBlockerTest, OffByDefault) {
  AddAgent("a", true);
  AddAgent("b", true);
  blocker_.OnLocalBlock("a", "203.0.113.7", now_, 60);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(state_.FleetBlocks().empty());
}

TEST_F(FleetBlockerTest, BlocksOnEveryOtherAgentWithTheTimeLeftButNotWhereAllowed) {
  state_.SetFleetBlocking(true);
  AddAgent("a", true);
  AddAgent("b", true);
  AddAgent("c", true);
  AddAgent("d", false);
  state_.SetPushedPolicy("c", "p1", "203.0.113.0/24");
  // Blocked on a at 100000 - 600 for 60 minutes: 50 minutes are left.
  blocker_.OnLocalBlock("a", "203.0.113.7", now_ - 600, 60);
  ASSERT_EQ(sent_.size(), 1u) << "not to the source, not to c (allowlisted), not to d (away)";
  EXPECT_EQ(sent_[0].first, "b");
  EXPECT_EQ(sent_[0].second, R"({"duration":50,"ip":"203.0.113.7"})");
  std::vector<BlockInfo> onB = state_.Blocks("b");
  ASSERT_EQ(onB.size(), 1u);
  EXPECT_EQ(onB[0].origin, "fleet");

  // d comes back 20 minutes later: it gets the 30 minutes that are left.
  sent_.clear();
  now_ += 1200;
  blocker_.OnConnected("d");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, R"({"duration":30,"ip":"203.0.113.7"})");

  // Once the block is over nothing goes out and the fleet block is forgotten.
  sent_.clear();
  now_ += 3600;
  blocker_.OnConnected("d");
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(state_.FleetBlocks().empty());
}

TEST_F(FleetBlockerTest, PermanentAndIpv6BlocksTravelAsTheyAre) {
  state_.SetFleetBlocking(true);
  AddAgent("a", true);
  AddAgent("b", true);
  blocker_.OnLocalBlock("a", "2001:db8:1:2::/64", now_, kPermanentMinutes);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].second, R"({"duration":-1,"ip":"2001:db8:1:2::/64"})");
}

TEST_F(FleetBlockerTest, AnAgentStillStartingGetsTheBlockOnlyOnceItsBlockingRuns) {
  state_.SetFleetBlocking(true);
  AddAgent("a", true);
  AddAgent("b", true);
  AddAgent("c", true);
  std::set<std::string> starting = {"c"};
  FleetBlocker blocker(
      &state_, &registry_,
      [this](const std::string& agent, const std::string& body) {
        sent_.emplace_back(agent, body);
        return 200;
      },
      &console_, [this] { return now_; },
      [&](const std::string& agent) { return starting.count(agent) != 0; });
  blocker.OnLocalBlock("a", "203.0.113.7", now_, 60);
  ASSERT_EQ(sent_.size(), 1u) << "c would refuse the rule before its policy runs";
  EXPECT_EQ(sent_[0].first, "b");
  EXPECT_TRUE(state_.Blocks("c").empty());

  starting.clear();
  blocker.OnConnected("c");
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].first, "c");
  EXPECT_EQ(sent_[1].second, R"({"duration":60,"ip":"203.0.113.7"})");
}

TEST_F(FleetBlockerTest, AConnectingAgentIsReadyOnceItsHeartbeatShowsTheBlockingOn) {
  Journal journal(&notifier_, &state_);
  ReportService reports(&registry_, &journal, &state_, &console_);
  std::vector<std::string> ready;
  ReportService::Hooks hooks;
  hooks.onFirstHeartbeat = [&](const std::string& agent) { ready.push_back(agent); };
  reports.SetHooks(std::move(hooks));
  AddAgent("b", true);
  const auto heartbeat = [&](const std::string& features) {
    reports.Accept("b", "c1", 1, R"({"cmd":1,"err":"0","features":")" + features + R"("})", "");
  };
  heartbeat("3");
  EXPECT_TRUE(ready.empty()) << "no channel came up";
  reports.ExpectHeartbeat("b");
  heartbeat("1");  // a new agent before its first policy: a rule would be refused
  EXPECT_TRUE(ready.empty());
  heartbeat("3");
  heartbeat("3");
  EXPECT_EQ(ready, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace refserver
