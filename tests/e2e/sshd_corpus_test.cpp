// The attack corpus, live: every scenario of tests/support/sshd_corpus.h played against Debian's
// SSH daemon in a network namespace of the test's own, each from its own address in a second
// namespace, all at once (so their lines interleave as on a real server). The daemon's log
// then goes through the "sshd" backend, the parser and the auditor, and each scenario must be
// counted as the table says, in both modes. The log is left in the build folder as
// sshd_attack_corpus.log: copied to tests/data/ it refreshes the fixture the unit test reads.
// test-labels: root
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns_pair.h"
#include "tests/support/real_sshd.h"
#include "tests/support/sshd_corpus.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::CorpusScenarios;
using testing_support::NetnsPair;
using testing_support::RealSshd;

std::string MissingClient() {
  for (const char* tool : {"sshpass", "ssh"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) {
      return tool;
    }
  }
  if (std::system("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1") != 0) {
    return "python3-paramiko";
  }
  return "";
}

TEST(SshdCorpusTest, EveryScenarioIsCountedAsTheTableSays) {
  std::string missing = RealSshd::Missing();
  if (missing.empty()) missing = MissingClient();
  if (!missing.empty()) {
    GTEST_SKIP() << missing << " is missing (scripts/setup.sh installs openssh-server, "
                 << "openssh-client, sshpass, python3-paramiko)";
  }
  NetnsPair net("10.213.9");
  std::string why;
  if (!net.Create(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(net.Enter());
  ASSERT_TRUE(net.AddAddressA(std::string(testing_support::kCorpusServer6) + "/64"));
  for (const auto& s : CorpusScenarios()) {
    const bool v6 = std::string(s.client).find(':') != std::string::npos;
    ASSERT_TRUE(net.AddAddressB(s.client + std::string(v6 ? "/64" : "/24"))) << s.client;
  }
  testing_support::TempInstall install;
  RealSshd sshd(install.Path("sshd/"));
  const std::string v4 = testing_support::kCorpusServer4;
  const std::string v6 = std::string("[") + testing_support::kCorpusServer6 + "]";
  ASSERT_TRUE(sshd.Start({v4 + ":22", v6 + ":22", v4 + ":2222", v6 + ":2222"},
                         "Match LocalPort 2222\n  KbdInteractiveAuthentication yes\n", &why))
      << why;

  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (const auto& s : CorpusScenarios()) {
    const std::string command = testing_support::CorpusCommand(
        s, CORVANE_SOURCE_DIR, sshd.KeyPath(), RealSshd::kUser, RealSshd::kPassword);
    clients.emplace_back([&net, command] { net.RunInB(command); });
  }
  for (std::thread& t : clients) t.join();
  // The daemon logs the end of a connection after the client has gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sshd.Stop();
  std::cout << "scenarios played in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                begin)
                   .count()
            << " s\n";

  const std::string log = testing_support::ReadFileOrEmpty(sshd.LogPath());
  const std::string kept = std::string(CORVANE_TEST_BUILD_DIR) + "sshd_attack_corpus.log";
  std::filesystem::copy_file(sshd.LogPath(), kept,
                             std::filesystem::copy_options::overwrite_existing);
  std::cout << "the daemon's log: " << kept << "\n";
  std::string table;
  const bool ok = testing_support::CheckCorpus(log, &table);
  std::cout << table;
  EXPECT_TRUE(ok) << log;
}

}  // namespace
