// End to end on a real host's parts: a password-guessing attack on a real SSH daemon, blocked
// through nftables. Namespace "a" holds the daemon (its own configuration, logging with -E to a
// file), redis-server, the reference management server and the host with the "sshd" event
// log and "nftables" firewall backends; namespace "b" is the attacker, using sshpass and ssh.
// test-labels: root
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/firewall/firewall_nftables.h"
#include "tests/support/netns_pair.h"
#include "tests/support/program_runner.h"
#include "tests/support/warden_site.h"

namespace {

using testing_support::CommandOutput;
using testing_support::NetnsPair;
using testing_support::ProgramRunner;
using testing_support::ReadFileOrEmpty;
using testing_support::RefServerAnswer;
using testing_support::RefServerWardenReport;
using testing_support::WardenSite;

constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr int kSshPort = 22;         // protected
constexpr int kSpareSshPort = 2222;  // not protected: the attacker can still reach the daemon
constexpr int kNflogGroup = 7;
// The IPv6 addresses of the two namespaces.
constexpr char kAddress6A[] = "fd00:213:7::1";
constexpr char kAddress6B[] = "fd00:213:7::2";

// A dotted address as a regular expression that matches only it.
std::string Literal(const std::string& address) {
  return std::regex_replace(address, std::regex("\\."), "\\.");
}

std::string Missing() {
  for (const char* tool : {"sshpass", "ssh", "ssh-keygen", "nft", "timeout", "bash"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) {
      return tool;
    }
  }
  return ::access(kSshd, X_OK) == 0 ? "" : kSshd;
}

class SshdAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, nftables, sshd)";
    const std::string missing = Missing();
    if (!missing.empty()) {
      GTEST_SKIP() << missing << " is not installed (scripts/setup.sh installs openssh-server, "
                   << "openssh-client, sshpass, nftables)";
    }
    std::string why;
    if (!net_.Create(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(net_.AddAddressA(std::string(kAddress6A) + "/64"));
    ASSERT_TRUE(net_.AddAddressB(std::string(kAddress6B) + "/64"));
    ASSERT_TRUE(net_.Enter());
    attacker_ = net_.addressB();

    ASSERT_NO_FATAL_FAILURE(StartSshd());
    ASSERT_NO_FATAL_FAILURE(site_.Prepare(
        "eventlog_backend=sshd\r\nsshd_log_file=" + SshdLog() +
            "\r\nfirewall_backend=nftables\r\nprotected_ports=22,3389,135,445\r\nnflog_group=" +
            std::to_string(kNflogGroup) + "\r\nfirewall_log_file=" + FirewallLog() + "\r\n",
        /*asRoot=*/true));
    std::filesystem::create_directories(site_.install().Path("firewall"));
  }

  void TearDown() override {
    site_.StopHost();
    if (sshd_) {
      sshd_->Signal(SIGTERM);
      int status = 0;
      if (!sshd_->Wait(5000, &status)) sshd_->Signal(SIGKILL);
    }
    if (HasFailure()) {
      std::cerr << "---- logs\n"
                << site_.Logs() << "---- sshd\n"
                << ReadFileOrEmpty(SshdLog()) << "---- nft\n"
                << CommandOutput("nft list table inet corvane 2>&1 | head -n 40");
    }
  }

  std::string SshdDir() const { return site_.install().Path("sshd/"); }
  std::string SshdLog() const { return SshdDir() + "sshd.log"; }
  std::string FirewallLog() const { return site_.install().Path("firewall/firewall.log"); }

  // The daemon on both ports of a, with a host key of its own; it needs the privilege
  // separation folder that its package normally makes at boot.
  void StartSshd() {
    std::filesystem::create_directories(SshdDir());
    std::filesystem::create_directories("/run/sshd");
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + SshdDir() + "hostkey'").c_str()),
              0);
    site_.install().WriteFile(
        "sshd/sshd_config",
        "ListenAddress " + net_.addressA() + ":" + std::to_string(kSshPort) + "\nListenAddress " +
            net_.addressA() + ":" + std::to_string(kSpareSshPort) + "\nListenAddress [" +
            std::string(kAddress6A) + "]:" + std::to_string(kSshPort) + "\nHostKey " + SshdDir() +
            "hostkey\nPidFile " + SshdDir() + "sshd.pid\nUsePAM no\nPasswordAuthentication yes\n"
            "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nMaxStartups 100\n"
            "LogLevel INFO\n");
    sshd_ = std::make_unique<ProgramRunner>();
    ASSERT_TRUE(sshd_->Start(kSshd, {"-D", "-f", SshdDir() + "sshd_config", "-E", SshdLog()},
                             ProgramRunner::Options(), SshdDir() + "sshd.out"));
    ASSERT_TRUE(testing_support::WaitForFileContains(
        SshdLog(), "Server listening on " + net_.addressA() + " port 22", 10000))
        << ReadFileOrEmpty(SshdLog()) << ReadFileOrEmpty(SshdDir() + "sshd.out");
  }

  // One connection from b that tries one wrong password. The block can land while the
  // connection is open (the daemon's "Invalid user" line of the sixth counts already): the
  // client gives up then instead of waiting for the dropped packets for ever.
  void WrongPassword(int port, bool ipv6 = false) {
    const int status = net_.RunInB(
        "timeout 20 sshpass -p wrong-password ssh -F /dev/null -p " + std::to_string(port) +
        " -o ServerAliveInterval=1 -o ServerAliveCountMax=3 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
        "GlobalKnownHostsFile=/dev/null -o NumberOfPasswordPrompts=1 -o "
        "PreferredAuthentications=password -o PubkeyAuthentication=no -o ConnectTimeout=10 "
        "attacker@" + (ipv6 ? std::string(kAddress6A) : net_.addressA()) + " true >/dev/null 2>&1");
    EXPECT_NE(status, 0) << "a wrong password was accepted";
  }

  // Waits until sshd has logged `count` failed passwords from b in all.
  bool WaitForFailures(size_t count) {
    const std::string line = "Failed password for invalid user attacker from " + attacker_;
    for (int i = 0; i < 100; ++i) {
      if (testing_support::CountOccurrences(ReadFileOrEmpty(SshdLog()), line) >= count) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The comment of b's element in our set, or "" when b is not in it.
  std::string SetComment() const {
    const std::string listed = CommandOutput("nft list set inet corvane blocked 2>/dev/null");
    const std::regex element(Literal(attacker_) +
                             " comment \"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(listed, m, element) ? m[1].str() : "";
  }

  NetnsPair net_{"10.213.7"};
  WardenSite site_;
  std::unique_ptr<ProgramRunner> sshd_;
  std::string attacker_;
};

TEST_F(SshdAttackTest, SixWrongPasswordsBlockTheClientUntilTheServerLiftsIt) {
  ASSERT_NO_FATAL_FAILURE(site_.StartHost());
  ASSERT_NO_FATAL_FAILURE(site_.PushPolicy("w1"));
  EXPECT_EQ(net_.ConnectFromB(kSshPort, 5), NetnsPair::Connect::kConnected);

  // Six wrong passwords, one per connection.
  uint64_t since = site_.LastWardenSeq();
  for (int i = 0; i < 6; ++i) WrongPassword(kSshPort);
  ASSERT_TRUE(WaitForFailures(5)) << ReadFileOrEmpty(SshdLog());
  RefServerWardenReport blocked;
  ASSERT_TRUE(site_.WaitForEvent(since, "EventBlocked", attacker_, 720, &blocked));
  EXPECT_EQ(blocked.count, 6u);
  EXPECT_EQ(blocked.user, "attacker");
  EXPECT_EQ(SetComment(), "__corvane_" + attacker_ + " " + std::to_string(blocked.time) + ",720");
  RefServerWardenReport list;
  EXPECT_TRUE(site_.WaitForList(since, {attacker_}, &list));
  // The protected port drops b; the daemon's other port is still open to it.
  EXPECT_EQ(net_.ConnectFromB(kSshPort, 3), NetnsPair::Connect::kTimedOut);
  EXPECT_EQ(net_.ConnectFromB(kSpareSshPort, 5), NetnsPair::Connect::kConnected);

  // A restart with 10,000 blocked addresses: all come back from the journal, b's with its
  // times.
  site_.StopHost();
  {
    std::vector<platform::FwRule> others;
    for (int i = 1; i < 10000; ++i) {
      platform::FwRule rule;
      const std::wstring address = L"10.214." + std::to_wstring(i / 256) + L"." +
                                   std::to_wstring(i % 256);
      rule.name = L"__corvane_" + address;
      rule.description = std::to_wstring(blocked.time) + L",720";
      rule.localPorts = L"3389,135,445";
      rule.remoteAddresses = address;
      others.push_back(rule);
    }
    platform::NftablesFirewallRules rules(
        "22,3389,135,445", kNflogGroup,
        platform::Utf8ToWide(site_.install().Path("firewall/nftables.txt")));
    ASSERT_TRUE(rules.AddRules(others)) << rules.LastNftError();
  }
  // The kernel's table goes while the host is stopped (a reboot): the journal brings it back.
  ASSERT_EQ(std::system("nft delete table inet corvane"), 0);
  since = site_.LastWardenSeq();
  const auto restart = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(site_.StartHost());
  ASSERT_TRUE(site_.WaitForWardenReport(
      since, [](const RefServerWardenReport& r) { return r.type == 7 && r.addresses.size() == 10000; },
      &list))
     ;
  std::cout << "host start to the list of 10,000 restored blocks: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - restart)
                   .count()
            << " ms\n";
  EXPECT_NE(site_.Logs().find("load existing failedInfo : " + attacker_ + "," +
                              std::to_string(blocked.time) + ",720"),
            std::string::npos);

  // b knocks on the remote-desktop port, which the rule protects as well: dropped, logged and
  // counted (the module counts knocks on the protected ports), once the module follows the
  // firewall log again (it starts at the end of the log).
  ASSERT_TRUE(site_.WaitForLogText("firewall.log] readpos to [", 2));
  EXPECT_EQ(net_.ConnectFromB(3389, 2), NetnsPair::Connect::kTimedOut);

  // Escalation goes on from the restored times: a wrong password 5 s or more after the block
  // (through the port that is still open) doubles it.
  since = site_.LastWardenSeq();
  while (static_cast<uint64_t>(std::time(nullptr)) < blocked.time + 6) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  WrongPassword(kSpareSshPort);
  RefServerWardenReport doubled;
  ASSERT_TRUE(site_.WaitForEvent(since, "EventBlocked", attacker_, 1440, &doubled));
  EXPECT_EQ(SetComment(), "__corvane_" + attacker_ + " " + std::to_string(doubled.time) + ",1440");

  // The dropped packets were written to the firewall log and come back as a refused count
  // (sent once a minute).
  const std::regex dropLine("DROP TCP " + Literal(attacker_) +
                            " " + Literal(net_.addressA()) +
                            " [0-9]+ 3389 .* RECEIVE");
  EXPECT_TRUE(std::regex_search(ReadFileOrEmpty(FirewallLog()), dropLine))
      << ReadFileOrEmpty(FirewallLog());
  RefServerWardenReport refused;
  ASSERT_TRUE(site_.WaitForEvent(0, "EventRefused", attacker_, 0, &refused, 90000));
  EXPECT_GE(refused.repeat, 1u);

  // The server lifts the block: b's element goes and b connects again.
  since = site_.LastWardenSeq();
  RefServerAnswer answer;
  std::string error;
  ASSERT_TRUE(site_.server().SendWardenFwRule(site_.agentId(), attacker_, 0, WardenSite::kWaitMs,
                                              &answer, &error))
      << error;
  RefServerWardenReport unblocked;
  ASSERT_TRUE(site_.WaitForEvent(since, "EventUnblocked", attacker_, 0, &unblocked));
  EXPECT_EQ(SetComment(), "");
  EXPECT_EQ(net_.ConnectFromB(kSshPort, 5), NetnsPair::Connect::kConnected);

  const std::string v6 = kAddress6B;
  // An IPv6 client blocked by the server (command 5004): its element lands in blocked6 and its
  // connections to the protected port time out until the server lifts the block.
  EXPECT_EQ(net_.ConnectFromB(kSshPort, 5, kAddress6A), NetnsPair::Connect::kConnected);
  since = site_.LastWardenSeq();
  ASSERT_TRUE(site_.server().SendWardenFwRule(site_.agentId(), v6, 30,
                                              WardenSite::kWaitMs, &answer, &error))
      << error;
  ASSERT_TRUE(site_.WaitForWardenReport(
      since,
      [&](const RefServerWardenReport& r) {
        return r.type == 7 && std::find(r.addresses.begin(), r.addresses.end(), v6) !=
                                  r.addresses.end();
      },
      &list));
  EXPECT_NE(CommandOutput("nft list set inet corvane blocked6").find(v6 +
                                                                   " comment \"__corvane_"),
            std::string::npos);
  EXPECT_EQ(net_.ConnectFromB(kSshPort, 3, kAddress6A), NetnsPair::Connect::kTimedOut);
  ASSERT_TRUE(site_.server().SendWardenFwRule(site_.agentId(), v6, 0,
                                              WardenSite::kWaitMs, &answer, &error))
      << error;
  ASSERT_TRUE(site_.WaitForEvent(since, "EventUnblocked", v6, 0, &unblocked));
  EXPECT_EQ(net_.ConnectFromB(kSshPort, 5, kAddress6A), NetnsPair::Connect::kConnected);

  // The same client guessing passwords over IPv6 is blocked by the module itself.
  since = site_.LastWardenSeq();
  for (int i = 0; i < 6; ++i) WrongPassword(kSshPort, /*ipv6=*/true);
  RefServerWardenReport blocked6;
  ASSERT_TRUE(site_.WaitForEvent(since, "EventBlocked", v6, 720, &blocked6));
  EXPECT_EQ(net_.ConnectFromB(kSshPort, 3, kAddress6A), NetnsPair::Connect::kTimedOut);
  ASSERT_TRUE(site_.server().SendWardenFwRule(site_.agentId(), v6, 0, WardenSite::kWaitMs,
                                              &answer, &error))
      << error;

  // The whole ruleset flushed by hand (what restarting Debian's nftables service does): the
  // module's next pass puts its table back with every block it holds.
  ASSERT_EQ(std::system("nft flush ruleset"), 0);
  ASSERT_TRUE(site_.WaitForLogText("firewall rules were lost. restored", 1));
  const std::string restored = CommandOutput("nft list set inet corvane blocked 2>&1");
  EXPECT_EQ(testing_support::CountOccurrences(restored, " comment \"__corvane_10.214."), 9999u);
}

}  // namespace
