// End to end: an allowlisted attacker is never blocked. Debian's SSH daemon runs in namespace
// "a" (logging through syslog to the auth.log the host follows), with the host, redis-server and
// the reference server; from namespace "b" two clients guess passwords at once: one from an
// address of the platform.ini allowlist, one from another address. The other one is blocked
// through nftables; the allowed one is logged once, never counted, never blocked (not even when
// the server asks for it with command 5004), and can still connect.
// test-labels: root
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/netns_pair.h"
#include "tests/support/real_sshd.h"
#include "tests/support/warden_site.h"

namespace {

using testing_support::CommandOutput;
using testing_support::NetnsPair;
using testing_support::ReadFileOrEmpty;
using testing_support::RealSshd;
using testing_support::RefServerAnswer;
using testing_support::RefServerWardenReport;
using testing_support::WardenSite;

constexpr char kAllowed[] = "10.213.11.2";
constexpr char kAttacker[] = "10.213.11.3";

TEST(SshdAllowlistTest, AnAllowlistedAttackerIsNeverBlocked) {
  std::string missing = RealSshd::Missing();
  for (const char* tool : {"sshpass", "ssh", "nft", "timeout", "bash"}) {
    if (missing.empty() &&
        std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) {
      missing = tool;
    }
  }
  if (!missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/setup.sh installs it)";
  NetnsPair net("10.213.11");
  std::string why;
  if (!net.Create(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(net.Enter());
  ASSERT_TRUE(net.AddAddressB(std::string(kAttacker) + "/24"));

  WardenSite site;
  RealSshd sshd(site.install().Path("sshd/"));
  ASSERT_TRUE(sshd.Start({net.addressA() + ":22"}, "", &why)) << why;
  ASSERT_NO_FATAL_FAILURE(site.Prepare(
      "eventlog_backend=sshd\r\nsshd_log_file=" + sshd.LogPath() +
          "\r\nfirewall_backend=nftables\r\nprotected_ports=22\r\nnflog_group=9\r\n"
          "firewall_log_file=" + site.install().Path("firewall/firewall.log") +
          "\r\nallowlist=" + kAllowed + "\r\n",
      /*asRoot=*/true));
  std::filesystem::create_directories(site.install().Path("firewall"));
  ASSERT_NO_FATAL_FAILURE(site.StartHost());
  ASSERT_NO_FATAL_FAILURE(site.PushPolicy("allow1"));

  // Six wrong passwords from each (enough to block), one connection each, both at once.
  const uint64_t since = site.LastWardenSeq();
  auto guess = [&net](const std::string& from) {
    net.RunInB("for i in 1 2 3 4 5 6; do sshpass -p wrong-password ssh -F /dev/null "
               "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
               "-o ConnectTimeout=3 -o PreferredAuthentications=password "
               "-o NumberOfPasswordPrompts=1 -b " + from + " root@" + net.addressA() +
               " true; done >/dev/null 2>&1");
  };
  std::thread allowed(guess, kAllowed);
  std::thread attacker(guess, kAttacker);
  allowed.join();
  attacker.join();

  RefServerWardenReport blocked;
  ASSERT_TRUE(site.WaitForEvent(since, "EventBlocked", kAttacker, 720, &blocked))
      << site.Logs() << ReadFileOrEmpty(sshd.LogPath());
  EXPECT_GE(testing_support::CountOccurrences(ReadFileOrEmpty(sshd.LogPath()),
                                              std::string("Failed password for root from ") +
                                                  kAllowed),
            6u)
      << "the allowed client failed often enough to be blocked";
  ASSERT_TRUE(site.WaitForLogText(
      std::string("allowed address [") + kAllowed + "] failed to log on. not counted", 1));

  // The server asks for a block of the allowed address: refused, and said why.
  RefServerAnswer answer;
  ASSERT_TRUE(site.server().SendWardenFwRule(site.agentId(), kAllowed, 60, WardenSite::kWaitMs,
                                             &answer, &why))
      << why;
  ASSERT_TRUE(site.WaitForLogText(std::string("refuse to block [") + kAllowed + "]", 1));

  const std::string set = CommandOutput("nft list set inet corvane blocked 2>/dev/null");
  EXPECT_NE(set.find(kAttacker), std::string::npos) << set;
  EXPECT_EQ(set.find(std::string(kAllowed) + " "), std::string::npos) << set;
  for (const auto& report : site.server().WardenReports(since)) {
    EXPECT_FALSE(report.type == 4 && report.ip == kAllowed) << "a report of the allowed address";
  }
  // The allowed client (b's own address) still gets through to the protected port; the
  // attacker's connect times out.
  EXPECT_EQ(net.ConnectFromB(22, 5), NetnsPair::Connect::kConnected);
  const std::string connectFromAttacker =
      std::string("timeout 5 /usr/bin/python3 -c \"import socket; s = socket.socket(); "
                  "s.settimeout(3); s.bind(('") +
      kAttacker + "', 0)); s.connect(('" + net.addressA() + "', 22))\" 2>/dev/null";
  EXPECT_NE(net.RunInB(connectFromAttacker), 0);
}

}  // namespace
