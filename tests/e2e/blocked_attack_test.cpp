// End to end: a password-guessing attack blocked by the real programs. The staged host (with
// the agent and the login-protection module) runs against the reference management server and
// a real redis-server on loopback; failed logons are appended to the file event log and the
// block shows up in the rules file of the file firewall backend and in the server's reports.
// test-labels: integration
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall_file.h"
#include "tests/support/eventlog_file_writer.h"
#include "tests/support/integrity_install.h"
#include "tests/support/program_runner.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/refserver_process.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::EventLogFileWriter;
using testing_support::ProgramRunner;
using testing_support::ReadFileOrEmpty;
using testing_support::RedisServer;
using testing_support::RefServerAgent;
using testing_support::RefServerAnswer;
using testing_support::RefServerOptions;
using testing_support::RefServerProcess;
using testing_support::RefServerWardenReport;
using testing_support::TempInstall;

constexpr int kWaitMs = 30000;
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
    ASSERT_TRUE(redis_.Start()) << redis_.error();
    RefServerOptions options;
    options.redisPort = redis_.port();
    server_ = std::make_unique<RefServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;

    // zelmode 0: every address from this file; policies come from the redis-server.
    install_.WriteFile(
        "config/SystemConfig.ini",
        "[server]\r\nzelmode=0\r\nauthaddr=127.0.0.1\r\nauthport=" +
            std::to_string(server_->authPort()) +
            "\r\ncmdaddr=127.0.0.1\r\ncmdport=" + std::to_string(server_->cmdPort()) +
            "\r\ncommaddr=127.0.0.1\r\ncommport=" + std::to_string(server_->reportPort()) +
            "\r\npolicyaddr=127.0.0.1\r\npolicyport=" + std::to_string(redis_.port()) +
            "\r\npolicypwd=\r\n");
    install_.WriteFile("config/user.ini", "[server]\r\nuserid=" + server_->userId() + "\r\n");
    install_.WriteFile("config/user.key", server_->userKeyPem());
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.WriteFile(
        "config/platform.ini",
        "[platform]\r\nruntime_dir=" + install_.dir() + "run\r\neventlog_file=" + EventLogPath() +
            "\r\nfirewall_rules_file=" + RulesPath() +
            "\r\nfirewall_log_file=" + install_.Path("firewall/firewall.log") + "\r\n");
    std::filesystem::create_directories(install_.Path("eventlog"));
    std::filesystem::create_directories(install_.Path("firewall"));
    eventLog_ = std::make_unique<EventLogFileWriter>(EventLogPath());
    ASSERT_TRUE(testing_support::SealWithTestMakerKey(install_, &error)) << error;
    testing_support::UnprivilegedIds(&runOptions_.uid, &runOptions_.gid);
    testing_support::GiveTreeTo(install_.dir(), runOptions_.uid, runOptions_.gid);
    runOptions_.workingDir = install_.dir();
  }

  void TearDown() override {
    StopHost();
    if (server_) server_->Stop();
    if (HasFailure()) {
      std::cerr << "---- host logs\n"
                << Logs() << "---- refserver\n"
                << (server_ ? server_->Output() : std::string()) << "\n";
    }
  }

  std::string EventLogPath() const { return install_.Path("eventlog/security.log"); }
  std::string RulesPath() const { return install_.Path("firewall/rules.txt"); }

  // Starts the host without a console and waits until its command channel is up.
  void StartHost() {
    host_ = std::make_unique<ProgramRunner>();
    ASSERT_TRUE(
        host_->Start(install_.Path("Corvane"), {"-f"}, runOptions_, install_.Path("out.txt")));
    RefServerAgent agent;
    ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << Logs();
    agentId_ = agent.agentId;
  }
  // SIGTERM, and SIGKILL when the host has not ended in 20 s.
  void StopHost() {
    if (!host_ || host_->pid() <= 0) return;
    host_->Signal(SIGTERM);
    int status = 0;
    if (!host_->Wait(20000, &status)) {
      ADD_FAILURE() << "the host did not end on SIGTERM";
      host_->Signal(SIGKILL);
      host_->Wait(5000, &status);
    }
    host_.reset();
  }

  std::string Logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(install_.Path("log"), ec)) {
      all +=
          "== " + entry.path().filename().string() + "\n" + ReadFileOrEmpty(entry.path().string());
    }
    return all;
  }

  // The first warden report after `since` that matches, waiting up to timeoutMs.
  bool WaitForWardenReport(uint64_t since,
                           const std::function<bool(const RefServerWardenReport&)>& match,
                           RefServerWardenReport* out, int timeoutMs = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint64_t from = since;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      for (const auto& r : server_->WardenReports(from, 0, static_cast<int>(left))) {
        from = std::max(from, r.seq);
        if (match(r)) {
          *out = r;
          return true;
        }
      }
    }
  }
  uint64_t LastWardenSeq() const {
    uint64_t seq = 0;
    for (const auto& r : server_->WardenReports()) seq = std::max(seq, r.seq);
    return seq;
  }
  // Waits for a type-7 list after `since`; *out gets it.
  bool WaitForList(uint64_t since, const std::vector<std::string>& addresses,
                   RefServerWardenReport* out) {
    return WaitForWardenReport(
        since,
        [&](const RefServerWardenReport& r) { return r.type == 7 && r.addresses == addresses; },
        out);
  }
  bool WaitForEvent(uint64_t since, const std::string& event, uint64_t period,
                    RefServerWardenReport* out) {
    return WaitForWardenReport(
        since,
        [&](const RefServerWardenReport& r) {
          return r.type == 4 && r.event == event && r.ip == kAttacker &&
                 (event != "EventBlocked" || r.periodMinutes == period);
        },
        out);
  }

  // Pushes the policy with the cd feature on and a one-second check interval, and waits until
  // the module has started (it sends its list of blocked addresses last).
  void PushPolicy(const std::string& policyId) {
    const uint64_t since = LastWardenSeq();
    RefServerAnswer answer;
    std::string error;
    ASSERT_TRUE(server_->PushWardenPolicy(agentId_, policyId,
                                          "{\"enable_cd\":true,\"check_intervals\":1}", kWaitMs,
                                          &answer, nullptr, &error))
        << error;
    ASSERT_NE(answer.seq, 0u) << Logs();
    RefServerWardenReport list;
    ASSERT_TRUE(WaitForWardenReport(
        since, [](const RefServerWardenReport& r) { return r.type == 7; }, &list))
        << Logs();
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

  RedisServer redis_;
  std::unique_ptr<RefServerProcess> server_;
  TempInstall install_{true};
  std::unique_ptr<EventLogFileWriter> eventLog_;
  ProgramRunner::Options runOptions_;
  std::unique_ptr<ProgramRunner> host_;
  std::string agentId_;
};

TEST_F(BlockedAttackTest, BlocksEscalatesSurvivesRestartAndUnblocks) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(PushPolicy("w1"));

  // Five failures are not yet an attack; the sixth inside the window is.
  uint64_t since = LastWardenSeq();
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
  EXPECT_TRUE(WaitForList(since, {kAttacker}, &list));

  // A failure 5 s or more after the block doubles the block time. The 5 s are counted on the
  // wall clock between event-log passes, so this one wait is real.
  since = LastWardenSeq();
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
  StopHost();
  ExpectRule(doubled.time, 1440);
  since = LastWardenSeq();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  RefServerWardenReport listAfterRestart;
  // The agent starts the module again from the policy it kept.
  ASSERT_TRUE(WaitForList(since, {kAttacker}, &listAfterRestart)) << Logs();
  EXPECT_NE(Logs().find("load existing failedInfo : 203.0.113.7," + std::to_string(doubled.time) +
                        ",1440"),
            std::string::npos)
      << Logs();
  ExpectRule(doubled.time, 1440);

  // The server lifts the block: the rule goes, EventUnblocked and an empty list arrive.
  since = LastWardenSeq();
  RefServerAnswer answer;
  std::string error;
  ASSERT_TRUE(server_->SendWardenFwRule(agentId_, kAttacker, 0, kWaitMs, &answer, &error)) << error;
  RefServerWardenReport unblocked;
  ASSERT_TRUE(WaitForEvent(since, "EventUnblocked", 0, &unblocked)) << Logs();
  EXPECT_EQ(unblocked.repeat, 1u);
  EXPECT_EQ(unblocked.periodMinutes, 0u);
  EXPECT_TRUE(RulesNamed(RulesPath(), kRuleName).empty()) << ReadFileOrEmpty(RulesPath());
  EXPECT_TRUE(WaitForList(since, {}, &list));

  // Its record went with the unblock: counting starts afresh, five failures block nothing.
  // A failure without an address comes last; its report shows the five were read.
  since = LastWardenSeq();
  for (int i = 0; i < 5; ++i) eventLog_->AppendFailedLogon(kAttacker);
  eventLog_->AppendFailedLogon("-");
  RefServerWardenReport noAddress;
  ASSERT_TRUE(WaitForWardenReport(
      since,
      [](const RefServerWardenReport& r) { return r.type == 4 && r.event == "EventNoAddress"; },
      &noAddress))
      << Logs();
  for (const auto& r : server_->WardenReports(since, 4)) {
    EXPECT_NE(r.event, "EventBlocked") << r.ip;
  }
  EXPECT_TRUE(RulesNamed(RulesPath(), kRuleName).empty());
}

}  // namespace
