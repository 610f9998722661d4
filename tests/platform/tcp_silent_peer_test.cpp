// A peer that goes silent while sent data waits for its acknowledgement, in a network
// namespace of the test's own where nft drops everything sent to the peer: keep-alive alone
// does not notice it (the kernel retransmits for many minutes and sends no probe meanwhile);
// the limit on unacknowledged data drops the connection with ETIMEDOUT.
// test-labels: root
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/include/platform/tcp_socket.h"
#include "tests/support/netns_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive as quick as it goes: an idle dead peer would be found after about ten seconds.
constexpr int kIdleSeconds = 1;
constexpr int kIntervalSeconds = 1;
constexpr uint32_t kUnackedLimitMs = 1000;
// Longer than keep-alive would take on an idle connection, so a connection still open by
// then was kept open by its unanswered data.
constexpr auto kKeepAliveAloneWouldHaveEnded = std::chrono::seconds(12);

class TcpSilentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_.Create(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(net_.Enter());
    if (std::system("nft list tables >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft unavailable";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listener_, 4));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length));
    address_ = address;
  }
  void TearDown() override {
    for (int fd : {listener_, limited_, keepAliveOnly_, acceptedA_, acceptedB_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int ConnectAndAccept(int* accepted) {
    const int fd = platform::TcpCreate();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)));
    *accepted = ::accept(listener_, nullptr, nullptr);
    EXPECT_GE(*accepted, 0);
    return fd;
  }

  // Nothing sent to the listener's port arrives from now on.
  void SilenceThePeer() {
    const std::string port = std::to_string(ntohs(address_.sin_port));
    ASSERT_EQ(0, std::system(("nft add table inet silent && nft add chain inet silent out "
                              "'{ type filter hook output priority 0; }' && "
                              "nft add rule inet silent out tcp dport " +
                              port + " drop")
                                 .c_str()));
  }

  static int PendingError(int fd) {
    int error = -1;
    EXPECT_TRUE(platform::TcpPendingError(fd, &error));
    return error;
  }

  testing_support::NetnsPair net_{"10.213.12"};
  sockaddr_in address_{};
  int listener_ = -1;
  int limited_ = -1;
  int keepAliveOnly_ = -1;
  int acceptedA_ = -1;
  int acceptedB_ = -1;
};

TEST_F(TcpSilentPeerTest, UnacknowledgedDataEndsTheConnectionWhereKeepAliveAloneWaits) {
  limited_ = ConnectAndAccept(&acceptedA_);
  keepAliveOnly_ = ConnectAndAccept(&acceptedB_);
  ASSERT_TRUE(platform::TcpSetKeepAlive(limited_, kIdleSeconds, kIntervalSeconds, kUnackedLimitMs));
  ASSERT_TRUE(platform::TcpSetKeepAlive(keepAliveOnly_, kIdleSeconds, kIntervalSeconds, 0));
  SilenceThePeer();
  const auto silenced = Clock::now();
  const char report[] = "a report the peer never acknowledges";
  ASSERT_EQ(static_cast<long>(sizeof(report)), platform::TcpSend(limited_, report, sizeof(report)));
  ASSERT_EQ(static_cast<long>(sizeof(report)),
            platform::TcpSend(keepAliveOnly_, report, sizeof(report)));

  // The limited connection ends: a wait for it wakes, and its error is the time-out.
  ASSERT_GT(platform::TcpWaitReadable(limited_, 30 * 1000 * 1000), 0);
  EXPECT_EQ(ETIMEDOUT, PendingError(limited_));

  std::this_thread::sleep_until(silenced + kKeepAliveAloneWouldHaveEnded);
  EXPECT_EQ(0, platform::TcpWaitReadable(keepAliveOnly_, 0)) << "it should still be waiting";
  EXPECT_EQ(0, PendingError(keepAliveOnly_));
}

}  // namespace
