// The drop log of the nftables backend, between two network namespaces joined by a veth pair:
// a blocked peer's connection attempt ends up as a DROP line in the firewall log.
// test-labels: root
#include "base/include/platform/firewall/nflog_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/firewall/firewall_nftables.h"
#include "base/include/platform/firewall/firewall_rules.h"
#include "tests/support/netns_pair.h"
#include "base/include/platform/firewall/fwlog_line.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_install.h"
#include "warden/warden/fwlogreader.h"

namespace {

using platform::FwRule;
using platform::NftablesFirewallRules;

// A is the side with the firewall and B is the peer that gets blocked. DropLinesFromB and the
// rules in the tests repeat these addresses as wide literals, so they have to change together.
constexpr const char* kAddressA = "10.213.7.1";
constexpr const char* kAddressB = "10.213.7.2";
constexpr const char* kAddress6A = "fd00:213:7::1";
constexpr const char* kAddress6B = "fd00:213:7::2";
// The fixture's firewall and the writers made inside the tests use this same group, and only one
// of them can hold it at a time.
constexpr unsigned kGroup = 7;

// The command goes through the shell with its output discarded, and only exit status 0 counts as
// success. Arguments are not quoted, so names passed in must hold no blanks or shell characters.
bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The ip command keeps a named namespace as a file under /run/netns. The caller owns the returned
// descriptor, which is negative on failure.
int OpenNetns(const std::string& name) {
  return ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

// Each test runs with its thread inside namespace A, where SetUp leaves it. ConnectFromB makes the
// traffic from B, and DropLinesFromB reads the result from the log file.
class NflogWriterTest : public ::testing::Test {
 protected:
  // GoogleTest calls TearDown even when SetUp skips or fails part way. Each flag is therefore set
  // right after its step succeeds, so that cleanup removes what was really made.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, nftables, nflog)";
    if (!Shell("command -v ip") || !Shell("command -v nft")) {
      GTEST_SKIP() << "needs the ip and nft commands (iproute2, nftables)";
    }
    // The process id keeps two runs on one machine apart. The prefixes are short because Linux
    // allows at most 15 characters in an interface name: cvla and a seven-digit id make 11.
    const std::string id = std::to_string(getpid());
    nsA_ = "cvnlA" + id;
    nsB_ = "cvnlB" + id;
    vethA_ = "cvla" + id;
    vethB_ = "cvlb" + id;
    if (!Shell("ip netns add " + nsA_))
      GTEST_SKIP() << "ip netns add failed: no network namespaces";
    createdA_ = true;
    ASSERT_TRUE(Shell("ip netns add " + nsB_));
    createdB_ = true;
    if (!Shell("ip link add " + vethA_ + " type veth peer name " + vethB_)) {
      GTEST_SKIP() << "cannot create a veth pair here";
    }
    // Until both ends have moved, deleting the namespaces might not remove the pair, so TearDown
    // has to delete it by name.
    vethInHome_ = true;
    ASSERT_TRUE(Shell("ip link set " + vethA_ + " netns " + nsA_));
    ASSERT_TRUE(Shell("ip link set " + vethB_ + " netns " + nsB_));
    vethInHome_ = false;
    for (const auto& [ns, veth, address] :
         {std::tuple{nsA_, vethA_, kAddressA}, std::tuple{nsB_, vethB_, kAddressB}}) {
      ASSERT_TRUE(Shell("ip -n " + ns + " addr add " + address + "/24 dev " + veth));
      // The std::string makes this a comparison of the text; two const char pointers would compare
      // addresses in memory.
      const char* address6 = address == std::string(kAddressA) ? kAddress6A : kAddress6B;
      // nodad skips duplicate address detection. Without it the address stays tentative for a
      // while and the first IPv6 connection could fail for that reason.
      ASSERT_TRUE(Shell("ip -n " + ns + " addr add " + address6 + "/64 dev " + veth + " nodad"));
      ASSERT_TRUE(Shell("ip -n " + ns + " link set " + veth + " up"));
      ASSERT_TRUE(Shell("ip -n " + ns + " link set lo up"));
    }
    // The handle to the original namespace is taken before entering A, since TearDown needs it to
    // get back.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);

    install_.UseAsBinDir();
    logger::ResetForTesting();
    logPath_ = platform::WideToUtf8(platform::FirewallLogPath());
    // A netlink socket belongs to the namespace in which it is created, and a new thread inherits
    // that of its creator. The firewall object is therefore built after the move, so that rules
    // and log both concern A.
    ASSERT_TRUE(Enter(nsA_));
    fw_ = std::make_unique<NftablesFirewallRules>("22", kGroup, install_.wdir() + L"nftables.txt");
    bool enabled = false;
    if (!fw_->IsFirewallEnabled(&enabled)) {
      GTEST_SKIP() << "nftables unavailable here: " << fw_->LastNftError();
    }
  }

  void TearDown() override {
    // The firewall goes first, while the thread is still in A and the namespace exists. The thread
    // then returns home, because the ip commands below run as children in the caller's namespace.
    fw_.reset();
    if (home_ >= 0) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
      ::close(home_);
    }
    if (vethInHome_) Shell("ip link del " + vethA_);
    // Deleting a namespace deletes its end of the veth pair, and so the pair.
    if (createdA_) Shell("ip netns del " + nsA_);
    if (createdB_) Shell("ip netns del " + nsB_);
  }

  bool Enter(const std::string& ns) {
    int fd = OpenNetns(ns);
    if (fd < 0) return false;
    // setns moves the calling thread only. Being a member keeps the namespace alive, so the
    // descriptor can be closed at once.
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

  // A TCP connection attempt from namespace B to A's port 22 that gives up after timeoutMs.
  // True when it connected.
  bool ConnectFromB(int timeoutMs, bool ipv6 = false) {
    int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(Enter(nsB_));
    // A socket stays in the namespace where it was created, so this one sends from B even after
    // the thread has gone back to A. It is non-blocking so that poll, and not the kernel's long
    // connect timeout, bounds the wait.
    int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::setns(own, CLONE_NEWNET), 0);
    ::close(own);
    EXPECT_GE(s, 0);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (ipv6) {
      auto* to = reinterpret_cast<sockaddr_in6*>(&storage);
      to->sin6_family = AF_INET6;
      to->sin6_port = htons(22);
      inet_pton(AF_INET6, kAddress6A, &to->sin6_addr);
      size = sizeof *to;
    } else {
      auto* to = reinterpret_cast<sockaddr_in*>(&storage);
      to->sin_family = AF_INET;
      to->sin_port = htons(22);
      inet_pton(AF_INET, kAddressA, &to->sin_addr);
      size = sizeof *to;
    }
    bool connected = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&storage), size) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof error;
      // A refused connection also makes the socket writable, with the reason in SO_ERROR, so both
      // a refusal and a silent drop give false. With a timeout of 0 the attempt is started and
      // abandoned at once.
      connected = ::poll(&p, 1, timeoutMs) == 1 &&
                  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(s);
    return connected;
  }

  // Data lines of the log from B, waiting up to a few seconds for the writer's thread.
  int DropLinesFromB(std::string* text, bool ipv6 = false) {
    // 100 rounds of 50 ms make about five seconds. The whole file is read again in each round, and
    // the last text stays in the caller's string for the failure message.
    for (int attempt = 0; attempt < 100; ++attempt) {
      *text = testing_support::ReadFileOrEmpty(logPath_);
      std::istringstream lines(*text);
      int found = 0;
      for (std::string line; std::getline(lines, line);) {
        warden::FwLogLine parsed;
        // The source port is picked by the kernel, so it is only required to be nonzero; the other
        // fields must match exactly.
        if (warden::ParseFwLogLine(line, &parsed) && parsed.action == L"DROP" &&
            parsed.protocol == L"TCP" &&
            parsed.sourceAddress == (ipv6 ? L"fd00:213:7::2" : L"10.213.7.2") &&
            parsed.destinationAddress == (ipv6 ? L"fd00:213:7::1" : L"10.213.7.1") &&
            parsed.destinationPort == 22 &&
            parsed.sourcePort != 0 && parsed.path == L"RECEIVE") {
          ++found;
        }
      }
      // This returns at the first round with a match, so lines still on their way are not counted.
      // A caller that needs the full number has to wait first.
      if (found > 0) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  testing_support::TempInstall install_;
  std::string nsA_, nsB_, vethA_, vethB_, logPath_;
  bool createdA_ = false, createdB_ = false, vethInHome_ = false;
  int home_ = -1;
  std::unique_ptr<NftablesFirewallRules> fw_;
};

TEST_F(NflogWriterTest, BlockedPeerConnectionIsLoggedAsDrop) {
  // Not blocked yet: the attempt reaches A (refused, nothing listens) and nothing is logged.
  ASSERT_TRUE(fw_->EnableDroppedLogging()) << "errno " << platform::LastError();
  ASSERT_TRUE(fw_->EnableDroppedLogging());  // a second call keeps the running writer
  // False alone does not tell a refusal from a drop; the log holding just its header does.
  EXPECT_FALSE(ConnectFromB(2000));
  std::string text = testing_support::ReadFileOrEmpty(logPath_);
  EXPECT_EQ(text, platform::FwLogHeader());

  FwRule block;
  block.name = L"__corvane_10.213.7.2";
  block.description = L"1700000000,720";
  block.remoteAddresses = L"10.213.7.2";
  ASSERT_TRUE(fw_->AddRule(block)) << fw_->LastNftError();
  // Linux resends an unanswered SYN after about a second, so an attempt of 300 ms normally sends
  // one packet.
  EXPECT_FALSE(ConnectFromB(300));
  EXPECT_GE(DropLinesFromB(&text), 1) << text;
  // rfind with position 0 can match only at the start, so this tests that the log begins with the
  // header.
  EXPECT_EQ(text.rfind(platform::FwLogHeader(), 0), 0u) << text;

  // Stopping unbinds the group: another writer can take it, and appends after what is there.
  fw_.reset();
  platform::NflogWriter again(kGroup, platform::FirewallLogPath());
  ASSERT_TRUE(again.Start()) << "errno " << platform::LastError();
  again.Stop();
  // The search starts at 1 to step over the header at 0; a second header would mean the restarted
  // writer did not append properly.
  EXPECT_EQ(testing_support::ReadFileOrEmpty(logPath_).find(platform::FwLogHeader(), 1),
            std::string::npos);
}

TEST_F(NflogWriterTest, RotatedLogIsStartedAfresh) {
  FwRule block;
  block.name = L"__corvane_10.213.7.2";
  block.remoteAddresses = L"10.213.7.2";
  ASSERT_TRUE(fw_->AddRule(block)) << fw_->LastNftError();
  testing_support::FakeClock clock;
  // EnableDroppedLogging is not called in this test, so the group is free for this writer. The
  // fake clock lets the test step over the interval between path checks without sleeping.
  platform::NflogWriter writer(kGroup, platform::FirewallLogPath(), clock);
  ASSERT_TRUE(writer.Start()) << "errno " << platform::LastError();
  EXPECT_FALSE(ConnectFromB(300));
  std::string text;
  ASSERT_GE(DropLinesFromB(&text), 1) << text;

  // A rename does not affect an open descriptor: the writer would go on filling the renamed file
  // until it looks at the path again.
  ASSERT_EQ(std::rename(logPath_.c_str(), (logPath_ + ".1").c_str()), 0);
  clock.Advance(1000);  // the writer looks at the path at most once a second
  EXPECT_FALSE(ConnectFromB(300));
  // Only the original path is read here, so a match proves that a new file was started there.
  ASSERT_GE(DropLinesFromB(&text), 1) << text;
  EXPECT_EQ(text.rfind(platform::FwLogHeader(), 0), 0u) << text;
  writer.Stop();
  EXPECT_GE(writer.linesWritten(), 2u);
}

TEST_F(NflogWriterTest, Ipv6DropsAreLoggedAndAFloodIsLoggedAtTheRuleRateOnly) {
  ASSERT_TRUE(fw_->EnableDroppedLogging()) << "errno " << platform::LastError();
  FwRule block;
  block.name = L"__corvane_fd00:213:7::2";
  block.remoteAddresses = L"fd00:213:7::2";
  ASSERT_TRUE(fw_->AddRule(block)) << fw_->LastNftError();
  EXPECT_FALSE(ConnectFromB(300, true));
  std::string text;
  EXPECT_GE(DropLinesFromB(&text, true), 1) << text;

  // 300 new connections at once from a blocked address: all dropped, a few logged.
  block.name = L"__corvane_10.213.7.2";
  block.remoteAddresses = L"10.213.7.2";
  ASSERT_TRUE(fw_->AddRule(block));
  const auto start = std::chrono::steady_clock::now();
  // A zero timeout keeps the loop short, so that the attempts arrive far faster than the rule may
  // log them.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(ConnectFromB(0));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // DropLinesFromB stops at its first match, so the writer gets time to finish before the count is
  // taken. The 1.5 seconds added to the bound below leave room for this wait: a loop of 0.5 s
  // allows 5 lines plus two seconds' worth of the rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int logged = DropLinesFromB(&text);
  EXPECT_GE(logged, 1);
  // The rule logs at most its rate per second after a burst of 5.
  EXPECT_LE(logged, 5 + static_cast<int>(NftablesFirewallRules::kDefaultLogRate * (seconds + 1.5)))
      << "in " << seconds << " s";
  EXPECT_NE(testing_support::CommandOutput("nft list chain inet corvane input"), "");
}

TEST_F(NflogWriterTest, TheWriterRotatesTheLogAtItsSizeLimit) {
  FwRule block;
  block.name = L"__corvane_10.213.7.2";
  block.remoteAddresses = L"10.213.7.2";
  ASSERT_TRUE(fw_->AddRule(block)) << fw_->LastNftError();
  // Three drops against room for about one line force at least one rotation.
  const uint64_t limit = platform::FwLogHeader().size() + 100;  // the header and about one line
  platform::NflogWriter writer(kGroup, platform::FirewallLogPath(), platform::SystemClock(), limit);
  ASSERT_TRUE(writer.Start()) << "errno " << platform::LastError();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ConnectFromB(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // one line a period
  }
  // Waits at most 2.5 seconds for the third line; a slow writer then shows up in the checks below,
  // not as a hang.
  for (int i = 0; i < 50 && writer.linesWritten() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  writer.Stop();
  const std::string current = testing_support::ReadFileOrEmpty(logPath_);
  const std::string rotated = testing_support::ReadFileOrEmpty(logPath_ + ".1");
  EXPECT_EQ(current.rfind(platform::FwLogHeader(), 0), 0u) << current;
  EXPECT_EQ(rotated.rfind(platform::FwLogHeader(), 0), 0u) << rotated;
  // The limit is not exact to the byte, so the check leaves 200 bytes of slack.
  EXPECT_LE(current.size(), limit + 200);
  EXPECT_NE(rotated.find("DROP TCP 10.213.7.2"), std::string::npos);
}

// The kernel gives an nflog group to one socket at a time, so the second Start must report failure
// and leave that writer not running.
TEST_F(NflogWriterTest, SecondWriterOnABoundGroupFails) {
  platform::NflogWriter first(kGroup, platform::FirewallLogPath());
  ASSERT_TRUE(first.Start()) << "errno " << platform::LastError();
  EXPECT_TRUE(first.running());
  platform::NflogWriter second(kGroup, platform::FirewallLogPath());
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.running());
  first.Stop();
  EXPECT_FALSE(first.running());
}

}  // namespace
