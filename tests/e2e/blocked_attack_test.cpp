// End to end: a password-guessing attack blocked by the real programs. The staged host (with
// the agent and the login-protection module) runs against the reference management server and
// a real redis-server on loopback; failed logons are appended to the file event log and the
// block shows up in the rules file of the file firewall backend and in the server's reports.
// test-labels: integration
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall/firewall_file.h"
#include "tests/support/eventlog_file_writer.h"
#include "tests/support/program_runner.h"
#include "tests/support/thread_names.h"
#include "tests/support/warden_site.h"

namespace {

using testing_support::EventLogFileWriter;
using testing_support::ReadFileOrEmpty;
using testing_support::RefServerAnswer;
using testing_support::RefServerWardenReport;
using testing_support::WardenSite;

constexpr int kWaitMs = WardenSite::kWaitMs;
constexpr char kAttacker[] = "203.0.113.7";
constexpr char kRuleName[] = "__corvane_203.0.113.7";

// The module's rules of the file firewall, by name.
std::vector<platform::FwRule> RulesNamed(const std::string& rulesPath, const std::string& name) {
  std::vector<platform::FwRule> found;
  const platform::RulesFileContent content = platform::ParseRulesFile(ReadFileOrEmpty(rulesPath));
  for (const auto& line : content.lines) {
    if (line.isRule && platform::WideToUtf8(line.rule.name) == name) found.push_back(line.rule);
  }
  return found;
}

class BlockedAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(site_.Prepare("eventlog_file=" + EventLogPath() +
                                              "\r\nfirewall_rules_file=" + RulesPath() +
                                              "\r\nfirewall_log_file=" +
                                              site_.install().Path("firewall/firewall.log") +
                                              "\r\n",
                                          /*asRoot=*/false));
    std::filesystem::create_directories(site_.install().Path("eventlog"));
    std::filesystem::create_directories(site_.install().Path("firewall"));
    eventLog_ = std::make_unique<EventLogFileWriter>(EventLogPath());
  }

  void TearDown() override {
    site_.StopHost();
    if (HasFailure()) std::cerr << "---- logs\n" << site_.Logs();
  }

  std::string EventLogPath() const { return site_.install().Path("eventlog/security.log"); }
  std::string RulesPath() const { return site_.install().Path("firewall/rules.txt"); }
  std::string Logs() const { return site_.Logs(); }

  bool WaitForEvent(uint64_t since, const std::string& event, uint64_t period,
                    RefServerWardenReport* out) {
    return site_.WaitForEvent(since, event, kAttacker, period, out);
  }

  void ExpectRule(uint64_t begin, uint64_t minutes) {
    const std::vector<platform::FwRule> rules = RulesNamed(RulesPath(), kRuleName);
    ASSERT_EQ(rules.size(), 1u) << ReadFileOrEmpty(RulesPath());
    EXPECT_EQ(platform::WideToUtf8(rules[0].description),
              std::to_string(begin) + "," + std::to_string(minutes));
    EXPECT_EQ(platform::WideToUtf8(rules[0].remoteAddresses), kAttacker);
    EXPECT_TRUE(rules[0].inbound);
    EXPECT_FALSE(rules[0].allow);
    EXPECT_TRUE(rules[0].enabled);
  }

  // Every thread the running host started says what it is (top -H, a crash dump): none but
  // the main thread carries the program's name, and the long-lived ones are all there.
  void ExpectNamedThreads() {
    const std::set<std::string> expected = {
        "cmd",     "report",  "conncheck",   "taskmgr", "taskmgr-clean", "taskrun",
        "ticker",  "eventlog", "fwlog",      "timeoutrule", "bcsend",    "restartcomm",
        "taskcleaner", "disposable", "eventwaiter"};
    const std::set<std::string> seen =
        testing_support::WaitForThreadNames(site_.hostPid(), expected);
    for (const auto& name : expected) {
      EXPECT_EQ(seen.count(name), 1u) << "no thread named " << name;
    }
    for (const auto& [tid, name] : testing_support::ThreadNames(site_.hostPid())) {
      if (tid != site_.hostPid()) {
        EXPECT_NE(name, "Corvane") << "thread " << tid << " has no name of its own";
      }
    }
  }

  WardenSite site_;
  std::unique_ptr<EventLogFileWriter> eventLog_;
};

TEST_F(BlockedAttackTest, BlocksEscalatesSurvivesRestartAndUnblocks) {
  ASSERT_NO_FATAL_FAILURE(site_.StartHost());
  ASSERT_NO_FATAL_FAILURE(site_.PushPolicy("w1"));

  // Five failures are not yet an attack; the sixth inside the window is.
  uint64_t since = site_.LastWardenSeq();
  for (int i = 0; i < 6; ++i) eventLog_->AppendFailedLogon(kAttacker);
  RefServerWardenReport blocked;
  ASSERT_TRUE(WaitForEvent(since, "EventBlocked", 720, &blocked)) << Logs();
  EXPECT_EQ(blocked.count, 6u);
  EXPECT_EQ(blocked.repeat, 1u);
  EXPECT_EQ(blocked.user, "admin");
  EXPECT_EQ(blocked.domain, "WORKGROUP");
  EXPECT_EQ(blocked.workstation, "ATTACKER-PC");
  ExpectRule(blocked.time, 720);
  RefServerWardenReport list;
  EXPECT_TRUE(site_.WaitForList(since, {kAttacker}, &list));
  ExpectNamedThreads();

  // A failure 5 s or more after the block doubles the block time. The 5 s are counted on the
  // wall clock between event-log passes, so this one wait is real.
  since = site_.LastWardenSeq();
  while (static_cast<uint64_t>(std::time(nullptr)) < blocked.time + 6) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  eventLog_->AppendFailedLogon(kAttacker);
  RefServerWardenReport doubled;
  ASSERT_TRUE(WaitForEvent(since, "EventBlocked", 1440, &doubled)) << Logs();
  EXPECT_GE(doubled.time, blocked.time + 5);
  ExpectRule(doubled.time, 1440);

  // The block survives a restart: the rule is loaded back, the list names it again and the
  // record goes on escalating from the rule's times.
  site_.StopHost();
  ExpectRule(doubled.time, 1440);
  since = site_.LastWardenSeq();
  ASSERT_NO_FATAL_FAILURE(site_.StartHost());
  RefServerWardenReport listAfterRestart;
  // The agent starts the module again from the policy it kept.
  ASSERT_TRUE(site_.WaitForList(since, {kAttacker}, &listAfterRestart)) << Logs();
  EXPECT_NE(Logs().find("load existing failedInfo : 203.0.113.7," + std::to_string(doubled.time) +
                        ",1440"),
            std::string::npos)
      << Logs();
  ExpectRule(doubled.time, 1440);

  // The server lifts the block: the rule goes, EventUnblocked and an empty list arrive.
  since = site_.LastWardenSeq();
  RefServerAnswer answer;
  std::string error;
  ASSERT_TRUE(site_.server().SendWardenFwRule(site_.agentId(), kAttacker, 0, kWaitMs, &answer, &error)) << error;
  RefServerWardenReport unblocked;
  ASSERT_TRUE(WaitForEvent(since, "EventUnblocked", 0, &unblocked)) << Logs();
  EXPECT_EQ(unblocked.repeat, 1u);
  EXPECT_EQ(unblocked.periodMinutes, 0u);
  EXPECT_TRUE(RulesNamed(RulesPath(), kRuleName).empty()) << ReadFileOrEmpty(RulesPath());
  EXPECT_TRUE(site_.WaitForList(since, {}, &list));

  // Its record went with the unblock: counting starts afresh, five failures block nothing.
  // A failure without an address comes last; its report shows the five were read.
  since = site_.LastWardenSeq();
  for (int i = 0; i < 5; ++i) eventLog_->AppendFailedLogon(kAttacker);
  eventLog_->AppendFailedLogon("-");
  RefServerWardenReport noAddress;
  ASSERT_TRUE(site_.WaitForWardenReport(
      since,
      [](const RefServerWardenReport& r) { return r.type == 4 && r.event == "EventNoAddress"; },
      &noAddress))
      << Logs();
  for (const auto& r : site_.server().WardenReports(since, 4)) {
    EXPECT_NE(r.event, "EventBlocked") << r.ip;
  }
  EXPECT_TRUE(RulesNamed(RulesPath(), kRuleName).empty());
}

}  // namespace
