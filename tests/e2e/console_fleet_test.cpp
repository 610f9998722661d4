// The management console end to end, with real hosts running warden on the file backends, a
// real redis-server and the refserver program: a person's walk through the web console in
// Debian's chromium, an attack on one host of a fleet blocked on the other host too (also on a
// host that joins while the block lasts, for the time left), and a
// refserver restarted under a running agent with its state kept in the redis-server.
// test-labels: integration
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall/firewall_file.h"
#include "tests/support/eventlog_file_writer.h"
#include "tests/support/refserver_process.h"
#include "tests/support/temp_install.h"
#include "tests/support/warden_site.h"

namespace {

using testing_support::EventLogFileWriter;
using testing_support::ReadFileOrEmpty;
using testing_support::RefServerAuth;
using testing_support::RefServerWardenReport;
using testing_support::WardenSite;

constexpr int kWaitMs = WardenSite::kWaitMs;
constexpr char kAttacker[] = "203.0.113.7";

std::string Lines(const WardenSite& site) {
  return "eventlog_file=" + site.install().Path("eventlog/security.log") +
         "\r\nfirewall_rules_file=" + site.install().Path("firewall/rules.txt") +
         "\r\nfirewall_log_file=" + site.install().Path("firewall/firewall.log") + "\r\n";
}

void MakeFolders(const WardenSite& site) {
  std::filesystem::create_directories(site.install().Path("eventlog"));
  std::filesystem::create_directories(site.install().Path("firewall"));
}

// The block rule of the address in the site's rules file, if there is one.
bool FindRule(const WardenSite& site, const std::string& address, platform::FwRule* out) {
  const platform::RulesFileContent content =
      platform::ParseRulesFile(ReadFileOrEmpty(site.install().Path("firewall/rules.txt")));
  for (const auto& line : content.lines) {
    if (line.isRule && platform::WideToUtf8(line.rule.name) == "__corvane_" + address) {
      *out = line.rule;
      return true;
    }
  }
  return false;
}

bool WaitForRule(const WardenSite& site, const std::string& address, bool present,
                 platform::FwRule* out) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  platform::FwRule rule;
  while (FindRule(site, address, &rule) != present) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (out != nullptr) *out = rule;
  return true;
}

// Two hosts of one refserver with fleet-wide blocking on; neither host runs yet.
void PrepareFleetOfTwo(WardenSite& first, WardenSite& second) {
  first.serverOptions().extraArgs = {"--fleet-blocking"};
  ASSERT_NO_FATAL_FAILURE(first.Prepare(Lines(first), /*asRoot=*/false));
  ASSERT_NO_FATAL_FAILURE(second.PrepareSharing(first, Lines(second), /*asRoot=*/false));
  MakeFolders(first);
  MakeFolders(second);
}

// Six failed logons of the attacker on the host, until it reported the block (after *since,
// the last report before) and holds the rule.
void AttackUntilBlocked(WardenSite& host, EventLogFileWriter& log, uint64_t* since,
                        platform::FwRule* rule) {
  *since = host.LastWardenSeq();
  for (int i = 0; i < 6; ++i) log.AppendFailedLogon(kAttacker);
  RefServerWardenReport blocked;
  ASSERT_TRUE(host.WaitForEvent(*since, "EventBlocked", kAttacker, 720, &blocked)) << host.Logs();
  EXPECT_EQ(blocked.agentId, host.agentId());
  ASSERT_TRUE(WaitForRule(host, kAttacker, true, rule)) << host.Logs();
}

TEST(ConsoleFleetTest, APersonDrivesTheConsoleInABrowser) {
  const std::string source = CORVANE_SOURCE_DIR;
  const std::string script = source + "tests/browser/console_flow.mjs";
  if (access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "chromium is missing (apt-get install chromium; scripts/setup.sh does)";
  }
  if (!std::filesystem::exists(source + "tests/browser/node_modules/playwright-core")) {
    GTEST_SKIP() << "playwright-core is missing (npm ci in tests/browser; scripts/setup.sh does)";
  }
  std::string out, err;
  if (testing_support::RunAndCapture({"/usr/bin/env", "node", "--version"}, &out, &err) != 0) {
    GTEST_SKIP() << "node is missing";
  }
  WardenSite site;
  ASSERT_NO_FATAL_FAILURE(site.Prepare(Lines(site), /*asRoot=*/false));
  MakeFolders(site);
  EventLogFileWriter log(site.install().Path("eventlog/security.log"));
  ASSERT_NO_FATAL_FAILURE(site.StartHost());

  const std::string shots = std::string(CORVANE_TEST_BUILD_DIR) + "console-screenshots/";
  int rc = testing_support::RunAndCapture(
      {"/usr/bin/env",
       "CONSOLE_URL=http://127.0.0.1:" + std::to_string(site.server().adminPort()) + "/",
       "TOKEN_FILE=" + site.server().tokenFile(), "AGENT_ID=" + site.agentId(),
       std::string("ATTACKER=") + kAttacker, "SCREENSHOT_DIR=" + shots,
       "RULES_FILE=" + site.install().Path("firewall/rules.txt"),
       "EVENTLOG=" + site.install().Path("eventlog/security.log"),
       "APPEND_SCRIPT=" + source + "scripts/eventlog-append.sh", "node", script},
      &out, &err);
  EXPECT_EQ(rc, 0) << out << err << "\n" << site.Logs();
  for (const char* page : {"agents", "policy", "attacks", "blocked"}) {
    EXPECT_TRUE(std::filesystem::exists(shots + page + ".png")) << page;
  }
}

TEST(ConsoleFleetTest, AnAttackOnOneHostIsBlockedOnTheOtherToo) {
  WardenSite first, second;
  ASSERT_NO_FATAL_FAILURE(PrepareFleetOfTwo(first, second));
  EventLogFileWriter log(first.install().Path("eventlog/security.log"));
  ASSERT_NO_FATAL_FAILURE(first.StartHost());
  ASSERT_NO_FATAL_FAILURE(second.StartHost());
  ASSERT_NE(first.agentId(), second.agentId());
  ASSERT_NO_FATAL_FAILURE(first.PushPolicy("fleet1"));
  ASSERT_NO_FATAL_FAILURE(second.PushPolicy("fleet2"));

  uint64_t since = 0;
  platform::FwRule local, fleet;
  ASSERT_NO_FATAL_FAILURE(AttackUntilBlocked(first, log, &since, &local));
  // The second host never saw a failed logon, yet blocks the address for the time left.
  ASSERT_TRUE(WaitForRule(second, kAttacker, true, &fleet)) << second.Logs();
  const std::string description = platform::WideToUtf8(fleet.description);
  const uint64_t minutes = std::stoull(description.substr(description.find(',') + 1));
  EXPECT_GE(minutes, 719u) << description;
  EXPECT_LE(minutes, 720u) << description;
  // The server's output reaches the test through a pipe read by a thread of the test's own,
  // which a loaded machine may run later than the agents apply the rule.
  EXPECT_TRUE(first.server().WaitForOutput("blocking it fleet-wide", 10000))
      << first.server().Output();

  // The Blocked page tells where the address is blocked and why, once both hosts sent their
  // lists (each at the end of its firewall pass).
  RefServerWardenReport list;
  for (const WardenSite* host : {&first, &second}) {
    const std::string agentId = host->agentId();
    ASSERT_TRUE(host->WaitForWardenReport(
        since,
        [&](const RefServerWardenReport& r) {
          return r.type == 7 && r.agentId == agentId && r.addresses.size() == 1 &&
                 r.addresses[0] == kAttacker;
        },
        &list))
        << host->Logs();
  }
  auto page = first.server().Admin("GET", "/api/console/blocked");
  ASSERT_TRUE(page.ok()) << page.body;
  EXPECT_NE(page.body.find("\"agentid\":\"" + first.agentId() + "\",\"computer\""),
            std::string::npos);
  EXPECT_NE(page.body.find("\"origin\":\"local\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("\"origin\":\"fleet\""), std::string::npos) << page.body;
}

TEST(ConsoleFleetTest, AHostConnectingWhileAFleetBlockLastsGetsItForTheTimeLeft) {
  WardenSite first, second;
  ASSERT_NO_FATAL_FAILURE(PrepareFleetOfTwo(first, second));
  EventLogFileWriter log(first.install().Path("eventlog/security.log"));
  ASSERT_NO_FATAL_FAILURE(first.StartHost());
  ASSERT_NO_FATAL_FAILURE(first.PushPolicy("early"));

  uint64_t since = 0;
  platform::FwRule local, fleet;
  ASSERT_NO_FATAL_FAILURE(AttackUntilBlocked(first, log, &since, &local));
  ASSERT_TRUE(first.server().WaitForOutput("blocking it fleet-wide", 10000))
      << first.server().Output();

  // The second host joins the fleet only now, and is sent the block once its module runs
  // with the policy it gets.
  ASSERT_NO_FATAL_FAILURE(second.StartHost());
  ASSERT_NO_FATAL_FAILURE(second.PushPolicy("late"));
  ASSERT_TRUE(WaitForRule(second, kAttacker, true, &fleet)) << second.Logs();
  // Its rule ends when the first host's does (the time left is counted in whole minutes,
  // rounded up), not a full period after it arrived.
  const auto beginAndMinutes = [](const platform::FwRule& rule) {
    const std::string text = platform::WideToUtf8(rule.description);
    const size_t comma = text.find(',');
    return std::make_pair(std::stoull(text.substr(0, comma)), std::stoull(text.substr(comma + 1)));
  };
  const auto [localBegin, localMinutes] = beginAndMinutes(local);
  const auto [fleetBegin, fleetMinutes] = beginAndMinutes(fleet);
  ASSERT_EQ(localMinutes, 720u) << platform::WideToUtf8(local.description);
  EXPECT_GE(fleetBegin, localBegin);
  EXPECT_LE(fleetMinutes, 720u);
  const uint64_t localEnd = localBegin + localMinutes * 60, fleetEnd = fleetBegin + fleetMinutes * 60;
  EXPECT_GE(fleetEnd + 5, localEnd) << platform::WideToUtf8(fleet.description);
  EXPECT_LE(fleetEnd, localEnd + 65) << platform::WideToUtf8(fleet.description);
}

TEST(ConsoleFleetTest, ARestartedServerRecognisesTheRunningAgentAndKeepsItsReports) {
  WardenSite site;
  site.serverOptions().stateInRedis = true;
  ASSERT_NO_FATAL_FAILURE(site.Prepare(Lines(site), /*asRoot=*/false));
  MakeFolders(site);
  ASSERT_NO_FATAL_FAILURE(site.StartHost());
  ASSERT_NO_FATAL_FAILURE(site.PushPolicy("kept"));
  // A block just before the restart: its report is among what the agent sends again.
  EventLogFileWriter log(site.install().Path("eventlog/security.log"));
  const uint64_t since = site.LastWardenSeq();
  for (int i = 0; i < 6; ++i) log.AppendFailedLogon(kAttacker);
  RefServerWardenReport blocked;
  ASSERT_TRUE(site.WaitForEvent(since, "EventBlocked", kAttacker, 720, &blocked)) << site.Logs();
  const auto before = site.server().Reports();
  ASSERT_FALSE(before.empty());

  std::string error;
  ASSERT_TRUE(site.server().Restart(&error)) << error;
  // The agent's channels come back to the new process, which knows its key.
  ASSERT_TRUE(site.server().WaitForCmdConnected(site.agentId(), kWaitMs)) << site.Logs();
  // The agent sends again what it sent on the connection the restart broke; the new process
  // knows those bytes from the state and drops them.
  EXPECT_TRUE(site.server().WaitForOutput(
      "report type 4 dropped: the same bytes came on an earlier connection", kWaitMs))
      << site.server().Output();
  const auto after = site.server().Reports();
  ASSERT_GE(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].seq, before[i].seq);
    EXPECT_EQ(after[i].body, before[i].body);
  }
  for (size_t i = before.size(); i < after.size(); ++i) {
    if (after[i].type != 4) continue;  // heartbeats and lists are state, sent again at will
    for (const auto& old : before) {
      EXPECT_FALSE(old.type == after[i].type && old.body == after[i].body)
          << "report " << after[i].seq << " repeats report " << old.seq;
    }
  }
  // When the agent authenticates again (here: its host restarts), it names its stored id
  // and is recognised instead of enrolled anew.
  site.StopHost();
  ASSERT_NO_FATAL_FAILURE(site.StartHost());
  EXPECT_EQ(site.agentId(), before.front().agentId);
  std::vector<RefServerAuth> auths = site.server().AuthLog(0, kWaitMs);
  ASSERT_FALSE(auths.empty());
  EXPECT_EQ(auths.back().variant, '1');
  EXPECT_EQ(auths.back().agentIdAsked, before.front().agentId);
  EXPECT_EQ(auths.back().agentIdGiven, before.front().agentId);
  EXPECT_EQ(auths.back().outcome, "normal");
  EXPECT_EQ(site.server().Agents().size(), 1u);
}

}  // namespace
