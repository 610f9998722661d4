// test-labels: unit threads
// The download against a scripted RESP peer on loopback: replies split, cut, wrong or silent,
// each failure with its line and the destination file untouched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/include/platform/codec.h"
#include "common/common/comm/redis_download.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_install.h"

namespace {

using std::string_literals::operator""s;
using testing_support::FakeClock;
using testing_support::ReadCrlfLines;
using testing_support::TempInstall;

// What the peer does, in order, on the one connection it accepts.
struct Step {
  // Only kSend uses the bytes; the other kinds leave them empty.
  enum Kind { kReadLine, kSend, kPause, kClose } kind;
  std::string bytes;
};
Step ReadLine() { return {Step::kReadLine, ""}; }
Step Send(std::string bytes) { return {Step::kSend, std::move(bytes)}; }
// Lets the client take what was sent before the next send, so the two go as separate segments.
Step Pause() { return {Step::kPause, ""}; }
// Ends the script: the peer plays no step that follows it.
Step Close() { return {Step::kClose, ""}; }

// A one-connection RESP server on 127.0.0.1 that plays a script. Without a Close step it keeps
// the connection open until the client closes it. Records the lines it read.
class ScriptedPeer {
 public:
  // Binds to port 0, so the kernel picks a free port and tests can run side by side. The socket is
  // listening before the constructor returns, so a client may connect at once, even if the thread
  // has not reached accept yet.
  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // getsockname must come after bind, because only then does the address hold the port the
    // kernel chose.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      // No thread exists on this path, which Join() handles through its joinable() check.
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread uses the listener and the members, so it has to end before the socket is closed and
  // the object goes away.
  ~ScriptedPeer() {
    Join();
    ::close(listener_);
  }
  // Returns when the script has ended and, without a Close step, the client has hung up or fallen
  // silent for ten seconds. It may be called repeatedly, and the destructor calls it again.
  // Joining also makes the thread's writes to lines_ visible to the caller without a lock.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // Lines read from the client (with their CR LF). Call after Join().
  const std::vector<std::string>& lines() const { return lines_; }
  bool accepted() const { return accepted_; }

 private:
  void Run() {
    pollfd p{listener_, POLLIN, 0};
    // The bound keeps Join() from hanging in a test whose client never connects.
    if (::poll(&p, 1, 10000) != 1) return;  // the client never came
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    accepted_ = true;
    // Turns off the kernel's merging of small writes, so each Send leaves on its own instead of
    // waiting for an earlier one to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Limits each receive to ten seconds. A silent client then makes recv return -1, which ends
    // both the line loop and the final drain.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool closed = false;
    for (const Step& step : script_) {
      if (step.kind == Step::kReadLine) {
        std::string line;
        char c;
        // Reading single bytes leaves everything after the CR LF in the socket for the next
        // ReadLine step. The loop also stops at 4096 bytes, on a closed connection and on the
        // time-out.
        while (line.size() < 4096 && ::recv(fd, &c, 1, 0) == 1) {
          line += c;
          if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
        }
        // A line is recorded even when it is partial or empty. A client that connects and hangs up
        // without sending therefore shows as one "" entry.
        lines_.push_back(line);
      } else if (step.kind == Step::kSend) {
        ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      } else if (step.kind == Step::kPause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else {
        ::close(fd);
        // Remembers that the descriptor is gone, since its number may be reused and must not be
        // closed twice.
        closed = true;
        break;
      }
    }
    // Keeps the connection open after the last step, so the client sees silence and not an end of
    // stream. The loop ends when the client closes (0) or the time-out strikes (-1).
    if (!closed) {
      char sink[256];
      while (::recv(fd, sink, sizeof(sink), 0) > 0) {
      }
      ::close(fd);
    }
  }

  std::vector<Step> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> lines_;
  bool accepted_ = false;
};

class RedisPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    // Gives the destination a known content, so that a failed download can be shown to have left
    // it alone.
    install_.WriteFile("policy", "previous content");
  }
  void TearDown() override { logger::ResetForTesting(); }

  // Fetches the key policy_7 into the seeded file. An empty password means no AUTH is sent, and a
  // null md5 means the content is not checked.
  bool Download(const ScriptedPeer& peer, const std::string& password = "",
                const wchar_t* md5 = nullptr, uint32_t timeoutMs = 5000) {
    comm::RedisSettings settings{L"127.0.0.1", peer.port(), platform::Utf8ToWide(password)};
    return comm::DownloadFromRedis(settings, L"policy_7", install_.wdir() + L"policy", md5, clock_,
                                   timeoutMs);
  }
  std::string Log() {
    std::string all;
    for (const auto& l : ReadCrlfLines(install_.Path("log/mylog.log"))) all += l + "\n";
    return all;
  }
  // Matches a piece of text anywhere in the log of the running test, so an expected line may be
  // given by its beginning alone.
  void ExpectLogged(const std::string& text) {
    EXPECT_NE(Log().find(text), std::string::npos) << "missing: " << text << "\nlog:\n" << Log();
  }
  void ExpectUntouched() {
    EXPECT_EQ(install_.ReadFile("policy"), "previous content");
    ExpectNoSwapFiles();
  }
  // The swap names carry the seconds of the clock that was also handed to the download. The clock
  // must not be moved between the download and this check, or other names would be looked up.
  void ExpectNoSwapFiles() {
    const std::string t = std::to_string(clock_.WallSeconds());
    EXPECT_FALSE(install_.Exists("policy." + t + ".new"));
    EXPECT_FALSE(install_.Exists("policy." + t + ".old"));
  }

  TempInstall install_;
  FakeClock clock_;
};

// The 17 bytes hold a five-byte header, the ten-byte value and a closing CR LF, which is not
// written to the file.
TEST_F(RedisPeerTest, AValueWithItsHeaderInOneSegmentNeedsNoSecondReceive) {
  // The peer keeps the connection open: a second receive would wait for the time-out and fail.
  ScriptedPeer peer({ReadLine(), Send("$10\r\n0123456789\r\n")});
  ASSERT_TRUE(Download(peer, "", nullptr, 60000));
  peer.Join();
  ASSERT_EQ(peer.lines().size(), 1u);
  EXPECT_EQ(peer.lines()[0], "get policy_7\r\n") << "no AUTH without a password";
  EXPECT_EQ(install_.ReadFile("policy"), "0123456789");
  ExpectNoSwapFiles();
}

// The announced length alone decides where the value ends. In the row with length 4 the value is
// "ab\r\n": its own CR LF belongs to the content, and the one after it ends the reply.
TEST_F(RedisPeerTest, SegmentBoundariesDoNotMatter) {
  struct Case {
    const char* what;
    std::vector<Step> replies;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"header split inside the digits",
       {Send("$1"), Pause(), Send("0\r\n0123456789\r\n")},
       "0123456789"},
      {"header split between CR and LF",
       {Send("$10\r"), Pause(), Send("\n0123456789\r\n")},
       "0123456789"},
      {"value after the header",
       {Send("$4\r\n"), Pause(), Send("ab"), Pause(), Send("\r\n\r\n")},
       "ab\r\n"},
      {"surplus after the reply is dropped", {Send("$3\r\nabc\r\nEXTRA")}, "abc"},
      {"empty value", {Send("$0\r\n\r\n")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer waits for the command before it answers, as a real server would.
    std::vector<Step> script = {ReadLine()};
    script.insert(script.end(), c.replies.begin(), c.replies.end());
    ScriptedPeer peer(script);
    ASSERT_TRUE(Download(peer)) << Log();
    // An empty value is a successful download that leaves an empty file.
    EXPECT_EQ(install_.ReadFile("policy"), c.expected);
  }
}

// Covers both ways a reply can fail: content the header parser refuses, and a connection that ends
// too early. The destination is replaced only after a complete value, so the old content survives
// each case.
TEST_F(RedisPeerTest, BrokenRepliesFailWithTheirLineAndLeaveTheFile) {
  struct Case {
    const char* what;
    std::vector<Step> replies;
    // Text expected within the log. CR and LF appear there as visible escapes, which keeps a
    // server's reply on one log line. In the lines for a closed connection, ret:0 is the end of
    // the stream and len:10 is the announced length, not the five bytes that arrived.
    std::string line;
  };
  const std::vector<Case> cases = {
      {"error reply",
       {Send("-ERR unknown command 'get'\r\n")},
       "invalid header : [-ERR unknown command 'get'\\r\\n]"},
      {"nil reply", {Send("$-1\r\n")}, "invalid datalen or beyond the limit.[-1]"},
      {"beyond the limit", {Send("$1048577\r\n")}, "invalid datalen or beyond the limit.[1048577]"},
      {"no line end within 63 bytes", {Send("$" + std::string(70, '9'))}, "invalid header : [$999"},
      {"closed in the middle of the value",
       {Send("$10\r\n01234"), Pause(), Close()},
       "receive from redis failed. len:10. key:policy_7"},
      {"closed before any reply",
       {Close()},
       "receive header from redis failed. ret:0. key:policy_7"},
      {"closed in the middle of the header",
       {Send("$1"), Pause(), Close()},
       "receive header from redis failed. ret:0. key:policy_7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Step> script = {ReadLine()};
    script.insert(script.end(), c.replies.begin(), c.replies.end());
    ScriptedPeer peer(script);
    EXPECT_FALSE(Download(peer));
    peer.Join();
    ExpectLogged(c.line);
    ExpectLogged("redis get [policy_7] failed.");
    ExpectUntouched();
  }
}

// The peer reads the command and then keeps the connection open, so only the client's 200 ms limit
// can end the wait. The log tells this apart from a closed connection: ret is -1 here and 0 there.
TEST_F(RedisPeerTest, ASilentServerEndsTheDownloadAtTheReceiveLimit) {
  ScriptedPeer peer({ReadLine()});
  EXPECT_FALSE(Download(peer, "", nullptr, 200));
  ExpectLogged("receive header from redis failed. ret:-1. key:policy_7");
  ExpectUntouched();
}

// The client has to wait for the AUTH verdict before it asks for the key, since a refused login
// ends the download.
TEST_F(RedisPeerTest, AuthIsSentFirstAndItsReplyJudged) {
  {
    SCOPED_TRACE("accepted");
    ScriptedPeer peer({ReadLine(), Send("+OK\r\n"), ReadLine(), Send("$2\r\nok\r\n")});
    ASSERT_TRUE(Download(peer, "Pa55-word"));
    peer.Join();
    ASSERT_EQ(peer.lines().size(), 2u);
    EXPECT_EQ(peer.lines()[0], "AUTH Pa55-word\r\n");
    EXPECT_EQ(peer.lines()[1], "get policy_7\r\n");
    EXPECT_EQ(install_.ReadFile("policy"), "ok");
    // The accepted download replaced the file. The old content is put back because the failing
    // cases below compare against it.
    install_.WriteFile("policy", "previous content");
  }
  struct Case {
    const char* what;
    std::vector<Step> replies;
    std::string line;
  };
  // In the split row the first part has no line end, so the client must go on receiving; the
  // logged reply is the two parts joined.
  const std::vector<Case> cases = {
      {"refused",
       {Send("-ERR invalid password\r\n")},
       "auth failed. ret[-ERR invalid password\\r\\n]"},
      {"reply split",
       {Send("-ERR inv"), Pause(), Send("alid\r\n")},
       "auth failed. ret[-ERR invalid\\r\\n]"},
      {"closed without a reply", {Close()}, "recv auth ret failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Step> script = {ReadLine()};
    script.insert(script.end(), c.replies.begin(), c.replies.end());
    ScriptedPeer peer(script);
    EXPECT_FALSE(Download(peer, "Pa55-word"));
    peer.Join();
    ExpectLogged(c.line);
    ExpectLogged("auth redis failed.");
    ExpectUntouched();
    EXPECT_EQ(peer.lines().size(), 1u) << "no GET after a failed AUTH";
  }
  // Searches the log of the whole test, which includes the accepted login as well as the failed
  // ones.
  EXPECT_EQ(Log().find("Pa55-word"), std::string::npos) << "the password is never logged";
}

// The key is checked before connecting and the password only once the connection stands. The first
// half therefore watches for a missing connection, the second for a connection that carried no
// bytes.
TEST_F(RedisPeerTest, ArgumentsThatWouldChangeTheCommandAreNeverSent) {
  const std::wstring dest = install_.wdir() + L"policy";
  {
    // A listener that never accepts: a connect attempt would leave a pending connection.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    comm::RedisSettings settings{L"127.0.0.1", ntohs(addr.sin_port), L""};
    for (const wchar_t* key : {L"two words", L"a\r\nFLUSHALL", L"tab\tkey", L"\"q\"", L""}) {
      EXPECT_FALSE(comm::DownloadFromRedis(settings, key, dest, nullptr, clock_, 1000));
    }
    pollfd p{listener, POLLIN, 0};
    // The kernel completes a connection into the backlog without any accept, and that would make
    // the listener readable. Each download has returned by now, so a zero time-out is enough to
    // see whether one tried.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a refused key never connects";
    ::close(listener);
  }
  ExpectLogged("key [a\\r\\nFLUSHALL] holds a blank, a quote or a control character. not sent.");
  ExpectLogged("redis get [a\\r\\nFLUSHALL] failed.");

  ScriptedPeer peer({ReadLine()});
  comm::RedisSettings settings{L"127.0.0.1", peer.port(), L"pass word"};
  EXPECT_FALSE(comm::DownloadFromRedis(settings, L"policy_7", dest, nullptr, clock_, 1000));
  peer.Join();
  ExpectLogged("redis password holds a blank, a quote or a control character. auth not sent.");
  ExpectLogged("auth redis failed.");
  EXPECT_EQ(Log().find("pass word"), std::string::npos);
  // One recorded line proves that the client did connect; the line is empty because it hung up
  // without sending.
  ASSERT_EQ(peer.lines().size(), 1u);
  EXPECT_EQ(peer.lines()[0], "") << "nothing was sent";
  ExpectUntouched();
}

TEST_F(RedisPeerTest, AnMd5MismatchLeavesTheFile) {
  // MD5 of "0123456789".
  const wchar_t* kRight = L"781E5E245D69B566979B86E28D23F2C7";
  {
    // The scope destroys this peer, and so joins its thread, before the log and the file are
    // examined.
    ScriptedPeer peer({ReadLine(), Send("$10\r\n0123456789\r\n")});
    EXPECT_FALSE(Download(peer, "", L"00000000000000000000000000000000"));
  }
  ExpectLogged(
      "download failed. downloaded md5:781e5e245d69b566979b86e28d23f2c7 "
      "expected:00000000000000000000000000000000");
  ExpectUntouched();
  ScriptedPeer peer({ReadLine(), Send("$10\r\n0123456789\r\n")});
  EXPECT_TRUE(Download(peer, "", kRight));
  EXPECT_EQ(install_.ReadFile("policy"), "0123456789");
}

TEST_F(RedisPeerTest, ATemporaryFileThatCannotBeMadeFailsTheDownload) {
  ScriptedPeer peer({ReadLine(), Send("$3\r\nnew\r\n")});
  // The temporary file is created beside the destination, so a missing folder already stops the
  // download at opening it.
  const std::wstring dest = install_.wdir() + L"missing-folder/policy";
  comm::RedisSettings settings{L"127.0.0.1", peer.port(), L""};
  EXPECT_FALSE(comm::DownloadFromRedis(settings, L"policy_7", dest, nullptr, clock_, 5000));
  const std::string name =
      install_.dir() + "missing-folder/policy." + std::to_string(clock_.WallSeconds()) + ".new";
  ExpectLogged("open temp failed to write failed.[" + name + "] E2");
}

TEST_F(RedisPeerTest, NoListenerFailsToConnect) {
  // Relies on nothing listening on port 1 of the loopback address, so the connection is refused at
  // once.
  comm::RedisSettings settings{L"127.0.0.1", 1, L""};
  EXPECT_FALSE(comm::DownloadFromRedis(settings, L"policy_7", install_.wdir() + L"policy", nullptr,
                                       clock_, 1000));
  ExpectLogged("connect redis server failed.");
  ExpectUntouched();
}

TEST_F(RedisPeerTest, SwapNamesCarryTheSecondsOfTheDownload) {
  // The name is the full destination path, the seconds and the suffix joined by dots. This keeps
  // the swap files in the destination's own folder, where a rename stays within one file system.
  EXPECT_EQ(comm::RedisSwapName(L"/opt/c/config/policy", 1700000000, L"new"),
            L"/opt/c/config/policy.1700000000.new");
  // A stale ".old" of the same second is replaced and then removed; the destination gets the
  // new content.
  const std::string t = std::to_string(clock_.WallSeconds());
  // Built from the fake clock's seconds, so it collides exactly with the name this download will
  // use.
  install_.WriteFile("policy." + t + ".old", "stale");
  ScriptedPeer peer({ReadLine(), Send("$3\r\nnew\r\n")});
  ASSERT_TRUE(Download(peer));
  EXPECT_EQ(install_.ReadFile("policy"), "new");
  ExpectNoSwapFiles();
}

}  // namespace
