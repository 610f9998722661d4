// test-labels: unit threads
// MySocket against real peers on 127.0.0.1 (ports picked by the kernel). Host names go
// through a fake resolver, so no test ever asks a name server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/error.h"
#include "base/include/socket/mysocket.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/module_log_install.h"
#include "tests/support/temp_install.h"

namespace {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
class Listener {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname then reads the
  // choice back, so it has to follow bind. ADD_FAILURE marks the test as failed but does not leave
  // the constructor, so a failed bind leaves port_ at 0.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The next connection (blocking).
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Maps names to addresses from a table and counts the look-ups.
class FakeResolver final : public platform::Ipv4Resolver {
 public:
  // Counts the call before looking at the name, so failed look-ups count too. The address is
  // handed out in network byte order. A failure leaves it untouched and sets -2, the number the
  // tests later find in the log as "WE-2".
  bool Resolve(const std::string& name, uint32_t* address, int* error) override {
    ++calls;
    if (name == "peer.test") {
      *address = htonl(INADDR_LOOPBACK);
      return true;
    }
    *error = -2;
    return false;
  }
  int calls = 0;
};

// GoogleTest builds a new fixture for each test, so the listener's port and the resolver's count
// are never shared between tests.
class MySocketTest : public testing_support::ModuleLogTest {
 protected:
  MySocketTest() : ModuleLogTest("socket") {}

  // A socket connected to listener_, and the peer's end.
  void ConnectPair(MySocket* s, int* peer) {
    // The ASSERT macros return only from this helper, which is why it is void. The calling test
    // goes on after a failure here, with the peer possibly still -1.
    ASSERT_TRUE(s->Create());
    // One thread can connect first and accept afterwards because the kernel completes the
    // handshake into the listen queue without waiting for Accept.
    ASSERT_EQ(1, s->Connect(L"127.0.0.1", listener_.port()));
    *peer = listener_.Accept();
    ASSERT_GE(*peer, 0);
  }

  Listener listener_;
  FakeResolver resolver_;
};

TEST_F(MySocketTest, ConnectsToDottedAddressWithoutResolverAndStoresPeer) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  EXPECT_EQ(0, resolver_.calls);
  // Address and port are both kept in network byte order. On a little-endian machine port 8080
  // (0x1F90) is therefore stored as 0x901F, and comparing it with the plain port number would
  // fail.
  EXPECT_EQ(htonl(INADDR_LOOPBACK), s.peer_address());
  EXPECT_EQ(htons(listener_.port()), s.peer_port());
  EXPECT_TRUE(platform::TcpIsBlocking(s.handle()));
  ::close(peer);
}

// Nobody accepts this connection; it succeeds because it only has to reach the listen queue. The
// count is checked before ResolveHost, which may use the resolver as well, so the one look-up
// belongs to Connect.
TEST_F(MySocketTest, ConnectResolvesNames) {
  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  EXPECT_EQ(1, s.Connect(L"peer.test", listener_.port()));
  EXPECT_EQ(1, resolver_.calls);
  std::wstring dotted;
  EXPECT_TRUE(s.ResolveHost(L"peer.test", &dotted));
  EXPECT_EQ(L"127.0.0.1", dotted);
}

// A host that cannot be resolved has its own result, apart from the 0 of a failed connect and the
// 1 of success. The socket stays open, so the owner still has to close it or may try another host.
TEST_F(MySocketTest, UnresolvableHostGivesMinusTwoAndItsLines) {
  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  EXPECT_EQ(kConnectBadHost, s.Connect(L"nohost.test", listener_.port()));
  EXPECT_TRUE(Logged("get ip for[nohost.test] failed. WE-2")) << Log();
  EXPECT_TRUE(Logged("invalid host [nohost.test]")) << Log();
  EXPECT_TRUE(s.IsOpen());
}

TEST_F(MySocketTest, RefusedConnectFailsAndLeavesSocketOpenAndBlocking) {
  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  // Nothing listens on this port, so the kernel refuses at once. The result is 0 and not
  // kConnectBadHost, because the address itself was fine.
  EXPECT_EQ(0, s.Connect(L"127.0.0.1", testing_support::UnusedLoopbackPort()));
  // Either line is accepted, so the test does not fix which step of the connect has to notice the
  // refusal.
  EXPECT_TRUE(Logged("connect failed.") || Logged("connect last error")) << Log();
  ASSERT_TRUE(s.IsOpen());
  EXPECT_TRUE(platform::TcpIsBlocking(s.handle()));
  // The peer address is stored only for a connection that succeeded; after a failure it still
  // reads 0.
  EXPECT_EQ(0u, s.peer_address());
}

// A listener on 127.0.0.1:port, made when the test wants it; counts what it accepts.
class PortListener {
 public:
  // Takes the port in host byte order. SO_REUSEADDR has an effect on the bind only when it is set
  // before it, so the order of these calls matters.
  explicit PortListener(uint16_t port) {
    // The non-blocking mode is what lets AcceptAll end: with an empty queue accept4 returns -1 at
    // once instead of waiting for another connection.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on port " << port << ": " << std::strerror(errno);
    }
  }
  ~PortListener() { ::close(fd_); }
  // Connections waiting to be accepted (a connect that succeeded has put its own there),
  // accepted and closed.
  int AcceptAll() {
    int n = 0;
    // Stops at the first negative result, so an accept error looks the same as an empty queue and
    // only lowers the count.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) {
      ::close(c);
    }
    return n;
  }

 private:
  int fd_ = -1;
};

// Every attempt on a kept socket is a real one: refused ones are refused by the peer (not
// "aborted" without sending anything, as a reused Linux socket would be), and once a server
// listens the next attempt reaches it.
TEST_F(MySocketTest, EveryConnectOnAKeptSocketReachesThePeer) {
  const uint16_t port = testing_support::UnusedLoopbackPort();
  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  // The first refusal uses a fresh socket; the second and third show that an earlier failure does
  // not change how the kept one behaves. LastError is read straight after Connect, before another
  // call can replace it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(0, s.Connect(L"127.0.0.1", port)) << attempt;
    EXPECT_EQ(static_cast<uint32_t>(ECONNREFUSED), platform::LastError()) << attempt;
    ASSERT_TRUE(s.IsOpen());
    EXPECT_TRUE(platform::TcpIsBlocking(s.handle()));
  }
  // Created only now, on the port that has just refused three times, so nothing but the server's
  // presence changes between the attempts.
  PortListener server(port);
  const int handle = s.handle();
  ASSERT_EQ(1, s.Connect(L"127.0.0.1", port));
  EXPECT_EQ(handle, s.handle()) << "the same descriptor, so a Shutdown finds it";
  // Exactly one connection: the refused attempts left nothing in the queue, and the successful one
  // is not made twice.
  EXPECT_EQ(1, server.AcceptAll());
}

TEST_F(MySocketTest, UnansweredConnectGivesUpAndLeavesSocketBlocking) {
  // A listener whose accept queue is full drops further connection requests unanswered, so
  // the connect stays in progress until the limit ends it.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, ::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // On Linux a backlog of 0 still leaves room for one waiting connection, so the four fillers
  // below are more than enough to fill the queue.
  ASSERT_EQ(0, ::listen(full, 0));
  ASSERT_EQ(0, ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len));
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // The fillers are non-blocking because those beyond the queue never finish connecting and
    // would otherwise hang the test. Their connect results are ignored for the same reason: "in
    // progress" is expected.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the queue fill

  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  // ConnectAddress wants the address in network byte order but the port in host byte order, hence
  // ntohs on the port alone.
  const bool connected = s.ConnectAddress(addr.sin_addr.s_addr, ntohs(addr.sin_port));
  EXPECT_FALSE(connected);
  // A select result of 0 means that the time ran out with no answer. That sets no error by itself,
  // yet callers must find ETIMEDOUT in LastError.
  EXPECT_EQ(static_cast<uint32_t>(ETIMEDOUT), platform::LastError());
  EXPECT_TRUE(Logged("connect failed. select ret 0")) << Log();
  EXPECT_TRUE(s.IsOpen());
  EXPECT_TRUE(platform::TcpIsBlocking(s.handle()));
  for (int c : fillers) ::close(c);
  ::close(full);
}

// With a listener on port 40000 the argument is 105536, whose low sixteen bits are 40000 again.
// The range has to be checked before the value is narrowed; otherwise the connect would succeed on
// the wrong port and give 1.
TEST_F(MySocketTest, PortBeyondSixteenBitsIsRefusedNotTruncated) {
  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  // 65536 + port would reach the listener after truncation.
  EXPECT_EQ(0, s.Connect(L"127.0.0.1", 65536u + listener_.port()));
  EXPECT_TRUE(Logged("invalid port")) << Log();
}

TEST_F(MySocketTest, ReceiveSomeTimesOutOnSilentPeer) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  char buf[4];
  uint32_t error = 0;
  // A timeout gives a negative result and an error code, which keeps it apart from the 0 of a
  // closed peer. Callers must not treat the two alike.
  EXPECT_LT(s.ReceiveSome(1, buf, &error), 0);
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  ::close(peer);
}

TEST_F(MySocketTest, ClosedPeerGivesZeroFalseAndNotQuiet) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  ::close(peer);
  char buf[8];
  // Starts at 99 so that the check below proves ReceiveSome writes 0 on an orderly close and does
  // not merely leave the variable alone.
  uint32_t error = 99;
  EXPECT_EQ(0, s.ReceiveSome(5, buf, &error));
  EXPECT_EQ(0u, error);
  EXPECT_FALSE(s.ReceiveAll(buf, sizeof(buf)));
  // End of stream counts as readable for select, so WaitReadable is true although no byte will
  // come. IsQuiet relies on the same signal: the select result of 1 makes it false.
  EXPECT_TRUE(s.WaitReadable());
  EXPECT_FALSE(s.IsQuiet());
  EXPECT_TRUE(Logged("check sending socket alive ret 1")) << Log();
}

TEST_F(MySocketTest, ReceiveSomeReadsAtMostFourBytes) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  ASSERT_EQ(8, ::send(peer, "abcdefgh", 8, 0));
  char buf[8] = {};
  // Takes 4 bytes although 8 are waiting and the buffer has room for 8, so a caller's buffer must
  // hold at least 4. The rest stays queued, and ReceiveOnce then returns those 4 without waiting
  // to fill the 8 it was offered.
  EXPECT_EQ(4, s.ReceiveSome(5, buf));
  EXPECT_EQ(0, std::memcmp(buf, "abcd", 4));
  EXPECT_EQ(4, s.ReceiveOnce(buf, sizeof(buf)));
  EXPECT_EQ(0, std::memcmp(buf, "efgh", 4));
  ::close(peer);
}

TEST_F(MySocketTest, ReceiveAllGathersSeveralSegments) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  int one = 1;
  ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // TCP_NODELAY and the pauses make the pieces of 2, 1, 4 and 3 bytes tend to arrive separately.
  // ReceiveAll has to keep reading until all 10 are there, whatever the split.
  std::thread sender([peer] {
    for (const char* piece : {"ab", "c", "defg", "hij"}) {
      ::send(peer, piece, std::strlen(piece), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  char buf[10] = {};
  EXPECT_TRUE(s.ReceiveAll(buf, sizeof(buf)));
  sender.join();
  EXPECT_EQ(std::string("abcdefghij"), std::string(buf, sizeof(buf)));
  ::close(peer);
}

// A length of 0 reports false even on a healthy connection, so callers have to skip empty
// transfers themselves or they will take them for a broken socket.
TEST_F(MySocketTest, ZeroLengthTransfersReportFalse) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  char buf[1];
  EXPECT_FALSE(s.ReceiveAll(buf, 0));
  EXPECT_FALSE(s.SendAll(buf, 0));
  ::close(peer);
}

TEST_F(MySocketTest, SendAllDeliversLargeBufferInOrder) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  // Far more than the socket buffers hold, so several partial sends are needed.
  std::vector<unsigned char> data(8 * 1024 * 1024);
  // The factor 7 alone would repeat every 256 bytes and hide a lost or swapped block. The i / 251
  // term shifts the pattern: index 0 gives 0, while index 256 gives 1792 + 1, which is 1 as a
  // byte.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::vector<unsigned char> got;
  // Reading needs its own thread: once the socket buffers are full SendAll waits for the peer to
  // drain them, and a single thread would wait forever. The vector is examined only after join, so
  // it needs no lock.
  std::thread reader([peer, &got, &data] {
    got.reserve(data.size());
    unsigned char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_TRUE(s.SendAll(data.data(), static_cast<uint32_t>(data.size())));
  // Without this the reader's recv would never return 0 and the join below would hang.
  s.Close();  // half-closes: the reader sees the end
  reader.join();
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
  ::close(peer);
}

TEST_F(MySocketTest, SendToResetPeerFailsWithoutKillingTheProcess) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  // A reset instead of an orderly close.
  linger hard{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(peer);
  std::vector<char> data(1 << 20, 'x');
  bool ok = true;
  // Stops at the first failure, with at most four sends of 1048576 bytes. By default a send on a
  // broken connection raises SIGPIPE, which ends the process, so reaching the check below is
  // itself part of the test.
  for (int i = 0; i < 4 && ok; ++i) ok = s.SendAll(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_FALSE(ok);
}

TEST_F(MySocketTest, ShutdownFromAnotherThreadEndsBlockedReceiveAndWait) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  // Atomic because both threads use it while running. The plain bools are read only after join,
  // and they start as the opposite of what is expected, so an assignment that never happens shows
  // up.
  std::atomic<int> stage{0};
  bool received = true;
  bool readable = false;
  std::thread owner([&] {
    stage = 1;
    char buf[4];
    received = s.ReceiveAll(buf, sizeof(buf));  // the peer never sends
    stage = 2;
  });
  while (stage.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block (not required)
  s.Shutdown();
  owner.join();
  EXPECT_FALSE(received);
  // Shutdown ends the traffic but keeps the descriptor. Closing it from another thread could let
  // the kernel reuse its number while the owner is still inside a call.
  EXPECT_TRUE(s.IsOpen());  // the owner closes it

  // A wait blocked on a shut-down socket returns at once too.
  std::thread waiter([&] { readable = s.WaitReadable(); });
  waiter.join();
  EXPECT_TRUE(readable);
  char buf[4];
  EXPECT_EQ(0, s.ReceiveSome(5, buf));
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  s.Shutdown();  // closed: nothing happens
  ::close(peer);
}

TEST_F(MySocketTest, IsQuietUntilPeerSends) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  EXPECT_TRUE(s.IsQuiet());
  ASSERT_EQ(1, ::send(peer, "x", 1, 0));
  // Waits until the byte has arrived; without it IsQuiet could run too early and still be true.
  EXPECT_TRUE(s.WaitReadable());
  EXPECT_FALSE(s.IsQuiet());
  ::close(peer);
}

TEST_F(MySocketTest, KeepAliveUsesFiveSecondIdleAndIntervalAndLimitsUnackedData) {
  MySocket s(&resolver_);
  int peer = -1;
  ConnectPair(&s, &peer);
  ASSERT_TRUE(s.SetKeepAlive());
  // The idle time and interval are in seconds, TCP_USER_TIMEOUT in milliseconds, so 30000 is 30
  // seconds. Keep-alive probes cover an idle connection; the last option covers data that was sent
  // but never acknowledged.
  int on = 0, idle = 0, interval = 0, unackedLimit = 0;
  socklen_t len = sizeof(int);
  ::getsockopt(s.handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(s.handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(s.handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  ::getsockopt(s.handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unackedLimit, &len);
  EXPECT_EQ(1, on);
  EXPECT_EQ(5, idle);
  EXPECT_EQ(5, interval);
  EXPECT_EQ(30000, unackedLimit);
  ::close(peer);
}

TEST_F(MySocketTest, CreateTwiceIsRefused) {
  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  // A second Create fails instead of replacing the open descriptor, which would otherwise leak.
  EXPECT_FALSE(s.Create());
  EXPECT_TRUE(Logged("socket is open. please close it first.")) << Log();
}

TEST_F(MySocketTest, OperationsOnClosedSocketFailWithTheirLines) {
  MySocket s(&resolver_);
  char buf[4];
  // The lambdas capture nothing, so they convert to plain function pointers. Each one reduces its
  // result to a bool where false means failure; ReceiveSome needs the >= 0 because its failure is
  // a negative number, which would convert to true.
  struct Case {
    const char* line;
    bool (*op)(MySocket&, char*);
  } cases[] = {
      {"socket is invalid. send failed", [](MySocket& m, char* b) { return m.SendAll(b, 4); }},
      {"socket is invalid. recv failed", [](MySocket& m, char* b) { return m.ReceiveAll(b, 4); }},
      {"socket is invalid. receive failed",
       [](MySocket& m, char* b) { return m.ReceiveSome(1, b) >= 0; }},
      {"socket is invalid. connect failed",
       [](MySocket& m, char*) { return m.ConnectAddress(htonl(INADDR_LOOPBACK), 1); }},
      {"select < 1. WE", [](MySocket& m, char*) { return m.WaitReadable(); }},
      {"check sending socket alive ret -1", [](MySocket& m, char*) { return m.IsQuiet(); }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.op(s, buf)) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line << "\n" << Log();
  }
  EXPECT_FALSE(s.SetKeepAlive());
  s.Close();  // nothing to close: no line
  EXPECT_FALSE(Logged("closesocket failed"));
}

TEST_F(MySocketTest, CloseWithoutOwnershipLeavesHandleOpen) {
  MySocket s(&resolver_);
  ASSERT_TRUE(s.Create());
  const int handle = s.handle();
  // Without ownership Close does nothing, and the object keeps the handle. F_GETFD serves as a
  // probe here: it changes nothing and fails with EBADF once the descriptor is closed.
  s.set_owns(false);
  s.Close();
  EXPECT_TRUE(s.IsOpen());
  EXPECT_NE(-1, ::fcntl(handle, F_GETFD));
  s.set_owns(true);
  s.Close();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(-1, ::fcntl(handle, F_GETFD));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(MySocketTest, MoveTakesTheHandle) {
  MySocket a(&resolver_);
  ASSERT_TRUE(a.Create());
  const int handle = a.handle();
  MySocket b(std::move(a));
  // The source has to give up its handle, or both destructors would close the same number.
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(handle, b.handle());
  MySocket c(&resolver_);
  ASSERT_TRUE(c.Create());
  const int replaced = c.handle();
  c = std::move(b);
  EXPECT_EQ(handle, c.handle());
  EXPECT_EQ(-1, ::fcntl(replaced, F_GETFD));  // the old one was closed
}

TEST(SystemResolverTest, NumericNamesNeedNoNameServer) {
  uint32_t address = 0;
  int error = 0;
  ASSERT_TRUE(platform::SystemResolver().Resolve("127.0.0.1", &address, &error));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
  EXPECT_FALSE(platform::SystemResolver().Resolve("", &address, &error));
  EXPECT_FALSE(
      platform::SystemResolver().Resolve(std::string("127.0.0.1\0x", 11), &address, &error));
}

TEST(DottedIpv4Test, ParsesOnlyStrictDottedQuads) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},   {"10.0.0.255", true},
      {"256.0.0.1", false},  {"127.1", false},
      {"localhost", false},  {"", false},
      {" 127.0.0.1", false}, {std::string("1.2.3.4\0", 8), false},
  };
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(c.ok, platform::ParseDottedIpv4(c.text, &address)) << "[" << c.text << "]";
  }
  uint32_t address = 0;
  ASSERT_TRUE(platform::ParseDottedIpv4("10.1.2.3", &address));
  EXPECT_EQ("10.1.2.3", platform::FormatDottedIpv4(address));
}

}  // namespace
