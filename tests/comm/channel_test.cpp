// The command and reporting channels against scripted servers on loopback, on a fake clock:
// hello and command answers, hostile server frames, the send queue and the status messages,
// reconnection with its back-off, and stopping in the middle of it all.
// test-labels: unit threads
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "common/common/comm/frame.h"
#include "common/common/comm/serverconnection.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/comm_peer.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::CommAdvanceUntil;
using testing_support::CommAuthPeer;
using testing_support::CommLe32;
using testing_support::CommListener;
using testing_support::CommPeerConn;
using testing_support::CommWaitUntil;
using testing_support::FakeClock;
using testing_support::FakeHostFacts;
using testing_support::LogMessages;
using testing_support::RegistryRepeatTasks;
using testing_support::TempInstall;
using testing_support::TestKeyText;

constexpr int kWaitMs = 20000;
const char kAgentId[] = "AGENT-0001";

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

uint32_t AnswerOk(uint32_t, const char* body, ArrayData<uint8_t>* result, void*) {
  const std::string text = std::string("{\"ok\":true,\"body\":") + body + "}";
  result->Resize(static_cast<uint32_t>(text.size()));
  std::memcpy(result->data, text.data(), text.size());
  return 1;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    install_.UseAsBinDir();
    logger::ResetForTesting();
    ASSERT_TRUE(userKey_.LoadFromPem(TestKeyText("test_rsa2048_public.pem")));
    facts_.Add("10.0.0.1");
    auth_.InitAuthenticator(L"1000", L"127.0.0.1", peer_.port());
    ASSERT_TRUE(
        connection_.InitServerConnection(L"127.0.0.1", L"127.0.0.1", cmd_.port(), report_.port()));
  }
  void TearDown() override {
    connection_.StopServerConnection();
    logger::ResetForTesting();
  }

  std::vector<std::string> Lines(const char* level = "DEBUG") {
    return LogMessages(install_.dir(), level);
  }
  std::vector<std::string> All() {
    std::vector<std::string> all;
    for (const auto& e : testing_support::ReadLogEntries(install_.dir())) all.push_back(e.message);
    return all;
  }
  size_t CountLines(const std::string& text) { return Count(All(), text); }
  std::string CmdFailure() {
    return "connect cmdserver[127.0.0.1:" + std::to_string(cmd_.port()) + "] failed.";
  }
  std::string ReportFailure() {
    return "connect commserver[127.0.0.1:" + std::to_string(report_.port()) + "] failed.";
  }
  uint32_t Word(int i) {
    uint32_t words[kCommErrorWords];
    connection_.ErrorStatus(words);
    return words[i];
  }

  // Starts, lets the first check authenticate and takes the next connection of listener,
  // advancing the clock while waiting.
  CommPeerConn AcceptAdvancing(CommListener* listener) {
    CommPeerConn conn;
    CommAdvanceUntil(
        &clock_,
        [&] {
          conn = listener->Accept(0);
          return conn.valid();
        },
        250, kWaitMs);
    return conn;
  }
  void Start() {
    ASSERT_TRUE(connection_.StartServerConnection());
    ASSERT_TRUE(CommAdvanceUntil(
        &clock_, [&] { return connection_.authenticated(); }, 1000, kWaitMs))
        << ::testing::PrintToString(All());
  }
  // A command connection that said hello.
  CommPeerConn AcceptCommand() {
    CommPeerConn conn = AcceptAdvancing(&cmd_);
    EXPECT_TRUE(conn.valid());
    std::string hello;
    EXPECT_TRUE(conn.Read(24, kWaitMs, &hello));
    EXPECT_EQ(hello, comm::BuildHelloFrame(kAgentId));
    return conn;
  }
  // The message text of the next agent frame on conn ("<none>" when none came).
  std::string NextText(CommPeerConn* conn, int timeoutMs = kWaitMs) {
    std::string rest, id, text;
    if (!conn->ReadFrame(timeoutMs, &rest)) return "<none>";
    if (!peer_.key().OpenAgentFrame(rest, &id, &text)) return "<unreadable>";
    EXPECT_EQ(id, kAgentId);
    return text;
  }
  std::string Command(CommPeerConn* conn, const std::string& text) {
    EXPECT_TRUE(conn->Send(peer_.key().ServerFrame(kAgentId, text)));
    return NextText(conn);
  }

  TempInstall install_;
  comm::UserKeyStore userKey_;
  FakeHostFacts facts_;
  FakeClock clock_;
  CommAuthPeer peer_{TestKeyText("test_rsa2048_private.pem"), "1000"};
  comm::Authenticator auth_{userKey_, facts_, clock_};
  comm::MsgHandlerManager handlers_;
  RegistryRepeatTasks tasks_{clock_};
  CommListener cmd_;
  CommListener report_;
  comm::ServerConnection connection_{auth_, handlers_, clock_, tasks_};
};

TEST_F(ChannelTest, CommandsAreAnsweredAndHelloComesOnEveryConnection) {
  Start();
  CommPeerConn cmd = AcceptCommand();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  EXPECT_EQ(Command(&cmd, "4242\n{}"), "4242\n{\"error\":1,\"msgid\":4242}\n");
  handlers_.RegisterHandler(5003, AnswerOk, nullptr);
  EXPECT_EQ(Command(&cmd, "5003\n[1,2]"),
            "5003\n{\"error\":0,\"msgid\":5003,\"result\":[{\"body\":[1,2],\"ok\":true}]}\n");
  // The target is compared without regard to case.
  ASSERT_TRUE(cmd.Send(peer_.key().ServerFrame("agent-0001", "5003\n0")));
  EXPECT_EQ(NextText(&cmd),
            "5003\n{\"error\":0,\"msgid\":5003,\"result\":[{\"body\":0,\"ok\":true}]}\n");
  EXPECT_EQ(Word(kCommCommandConnected), 1u);
  EXPECT_EQ(Word(kCommReportConnected), 1u);

  cmd.Close();  // the server goes away: the agent says hello again on its next connection
  CommPeerConn again = AcceptCommand();
  EXPECT_TRUE(again.valid());
  EXPECT_EQ(Word(kCommCommandLost), 1u);
  EXPECT_EQ(Command(&again, "4242\n"), "4242\n{\"error\":1,\"msgid\":4242}\n");
  EXPECT_EQ(Count(Lines("ERROR"), "recv 0. cmd server is closed."), 1u);
  EXPECT_EQ(connection_.commandSocketsCreated(), 2u);
}

TEST_F(ChannelTest, HostileServerFramesCloseTheConnectionAndTheAgentReconnects) {
  const std::string target(kAgentId);
  std::string badSize = peer_.key().ServerFrame(target, "5003\n{}");
  badSize =
      CommLe32(static_cast<uint32_t>(badSize.size() - 5)) + badSize.substr(4, badSize.size() - 5);
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;  // the server hangs up after sending
    std::vector<std::string> lines;
  } cases[] = {
      {"another agent",
       peer_.key().ServerFrame("AGENT-9999", "5003\n{}"),
       false,
       {"it is not the msg for me.target:[AGENT-9999]", "parse msg failed. close it."}},
      {"L = 19",
       CommLe32(19) + std::string(19, 'x'),
       false,
       {"message length is 19. < 20. invalid.", "parse msg failed. close it."}},
      {"L one above 1 MiB",
       CommLe32(1048577),
       false,
       {"cmd length is invalid. msglen:1048577. close it."}},
      {"L = 0", CommLe32(0), false, {"receive all msg for length:0 failed. close it."}},
      {"envelope of a wrong size",
       badSize,
       false,
       {"aes decrypt failed. dwDataLength:" +
            std::to_string(testing_support::CommReadLe32(badSize, 0)),
        "parse msg failed. close it."}},
      {"text without a line feed",
       peer_.key().ServerFrame(target, "5003 {}"),
       false,
       {"parse msgid failed. no nextline", "handle msg failed. close it. msg:[5003 {}]"}},
      {"message id 0",
       peer_.key().ServerFrame(target, "0\n{}"),
       false,
       {"invalid msgid : [0]", "handle msg failed. close it. msg:[0\\n{}]"}},
      // Outside text cannot start log lines of its own.
      {"a target that forges a log line",
       peer_.key().ServerFrame("X\r\n0101 000000 ", "5003\n{}"),
       false,
       {"it is not the msg for me.target:[X\\r\\n0101 000000 ]"}},
      {"a command text that forges a log line",
       peer_.key().ServerFrame(target, "x\r\n0101 000000 ERROR forged"),
       false,
       {"invalid msgid : [x\\r]",
        "handle msg failed. close it. msg:[x\\r\\n0101 000000 ERROR forged]"}},
      {"truncated frame",
       CommLe32(100) + std::string(10, 'x'),
       true,
       {"receive all msg for length:100 failed. close it."}},
      {"half a length field",
       std::string("\x30\x00", 2),
       true,
       {"cmd length is invalid. msglen:0. close it."}},
  };
  Start();
  CommPeerConn cmd = AcceptCommand();
  uint32_t lost = 0;
  for (const auto& c : cases) {
    std::remove(install_.Path("log/mylog.log").c_str());
    logger::ResetForTesting();
    ASSERT_TRUE(cmd.Send(c.bytes)) << c.name;
    if (c.closeAfter) {
      cmd.Close();
    } else {
      EXPECT_TRUE(cmd.WaitClosed(kWaitMs)) << c.name;
    }
    CommPeerConn next = AcceptCommand();
    ASSERT_TRUE(next.valid()) << c.name;
    EXPECT_EQ(Word(kCommCommandLost), ++lost) << c.name;
    const auto errors = Lines("ERROR");
    for (const auto& line : c.lines) {
      EXPECT_EQ(Count(errors, line), 1u) << c.name << ": " << line << "\n"
                                         << ::testing::PrintToString(errors);
    }
    cmd = std::move(next);
  }
  // Still in service.
  EXPECT_EQ(Command(&cmd, "77\n"), "77\n{\"error\":1,\"msgid\":77}\n");
}

TEST_F(ChannelTest, QueuedMessagesArriveInOrderWithUrgentOnesFirst) {
  connection_.QueueMessage(7, "a", 1, false);
  connection_.QueueMessage(7, "b", 1, false);
  connection_.QueueMessage(4, "u1", 2, true);
  connection_.QueueMessage(4, "u2", 2, true);
  connection_.QueueMessage(8, nullptr, 0, false);
  Start();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  for (const char* expected : {"4\nu2", "4\nu1", "7\na", "7\nb", "8\n"}) {
    EXPECT_EQ(NextText(&report), expected);
  }
  // Later messages go out as they are queued.
  connection_.QueueMessage(1, "{\"x\":1}", 7, false);
  EXPECT_EQ(NextText(&report), "1\n{\"x\":1}");
  EXPECT_EQ(connection_.queuedMessages(), 0u);
}

TEST_F(ChannelTest, QueueHoldsFiveHundredAndDropsTheNext) {
  for (uint32_t i = 1; i <= 501; ++i) {
    const std::string body = std::to_string(i);
    connection_.QueueMessage(i, body.data(), static_cast<uint32_t>(body.size()), false);
  }
  EXPECT_EQ(connection_.queuedMessages(), 500u);
  Start();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  for (uint32_t i = 1; i <= 500; ++i) {
    ASSERT_EQ(NextText(&report), std::to_string(i) + "\n" + std::to_string(i));
  }
  connection_.QueueMessage(9999, "end", 3, false);
  EXPECT_EQ(NextText(&report), "9999\nend");  // the 501st never comes
  EXPECT_EQ(Count(Lines("ERROR"), "send queue is full. msg 501 dropped. 1 dropped so far."), 1u);
}

// The reporting server goes away (its process killed) right after reports were sent, and
// comes back having lost the session, so the agent authenticates again. What was sent on the
// lost connection within the resend window comes again on the next one, in order and byte
// for byte; a heartbeat does not, nor does a report sent long before the loss.
TEST_F(ChannelTest, ReportsSentJustBeforeTheServerWentAwayAreSentAgain) {
  Start();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  connection_.QueueMessage(4, "long ago", 8, false);
  EXPECT_EQ(NextText(&report), "4\nlong ago");
  clock_.Advance(61000);

  const std::string binary("\x00\xff\r\n\x01", 5);
  connection_.QueueMessage(1, "{\"hb\":1}", 8, false);
  connection_.QueueMessage(4, "block 203.0.113.7", 17, false);
  connection_.QueueMessage(7, "list", 4, false);
  connection_.QueueMessage(8, binary.data(), static_cast<uint32_t>(binary.size()), false);
  for (const std::string& expected :
       {std::string("1\n{\"hb\":1}"), std::string("4\nblock 203.0.113.7"), std::string("7\nlist"),
        "8\n" + binary}) {
    ASSERT_EQ(NextText(&report), expected);
  }
  // Read by the kernel, never acted on: the server is gone.
  report.Close();
  report_.Stop();
  ASSERT_TRUE(CommAdvanceUntil(
      &clock_, [&] { return Word(kCommReportLost) == 1; }, 250, kWaitMs));
  EXPECT_EQ(connection_.queuedMessages(), 3u);
  EXPECT_EQ(
      Count(Lines("INFO"), "3 reports sent just before the connection was lost are sent again."),
      1u);

  connection_.StopServerConnection();
  connection_.QueueMessage(4, "queued meanwhile", 16, false);
  ASSERT_TRUE(report_.Restart());
  Start();
  EXPECT_EQ(peer_.Requests().size(), 2u);
  CommPeerConn again = AcceptAdvancing(&report_);
  ASSERT_TRUE(again.valid());
  for (const std::string& expected : {std::string("4\nblock 203.0.113.7"), std::string("7\nlist"),
                                      "8\n" + binary, std::string("4\nqueued meanwhile")}) {
    ASSERT_EQ(NextText(&again), expected);
  }
  connection_.QueueMessage(9999, "end", 3, false);
  EXPECT_EQ(NextText(&again), "9999\nend");
}

TEST_F(ChannelTest, StatusMessageSetThreeTimesIsSentOnceWithTheLastText) {
  connection_.SetStatusMessage(L"heartbeat", 1, "one");
  connection_.SetStatusMessage(L"heartbeat", 1, "two");
  connection_.SetStatusMessage(L"heartbeat", 1, "three");
  connection_.SetStatusMessage(L"alpha", 9, "first by name");
  Start();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  // Status messages go out at the channel's next wake (at most 5 s).
  std::string rest;
  ASSERT_TRUE(CommAdvanceUntil(
      &clock_, [&] { return report.Read(4, 0, &rest); }, 500, kWaitMs));
  std::string body;
  ASSERT_TRUE(report.Read(testing_support::CommReadLe32(rest, 0), kWaitMs, &body));
  std::string id, text;
  ASSERT_TRUE(peer_.key().OpenAgentFrame(body, &id, &text));
  EXPECT_EQ(text, "9\nfirst by name");
  EXPECT_EQ(NextText(&report), "1\nthree");
  clock_.Advance(12000);  // further wakes send nothing more
  connection_.QueueMessage(9999, "end", 3, false);
  EXPECT_EQ(NextText(&report), "9999\nend");
}

void CountEvent(uint32_t event, void* context) {
  if (event == 0) static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

TEST_F(ChannelTest, ReportingConnectRaisesTheConnectionEvent) {
  std::atomic<int> events{0};
  EXPECT_EQ(connection_.SetEventNotify(CountEvent, &events), CountEvent);
  Start();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  EXPECT_TRUE(CommWaitUntil([&] { return events.load() == 1; }, kWaitMs));
}

// Both listeners go away and come back: both channels notice, retry every 5 s, re-create their
// socket after 10 failed connects, and reconnect at their first attempt after the servers are
// back; the error words count it all.
TEST_F(ChannelTest, ListenersRestartedBothChannelsReconnect) {
  Start();
  CommPeerConn cmd = AcceptCommand();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  ASSERT_TRUE(CommWaitUntil([&] { return Word(kCommReportConnected) == 1; }, kWaitMs));

  cmd_.Stop();
  report_.Stop();
  cmd.Close();
  report.Close();
  ASSERT_TRUE(CommWaitUntil([&] { return Word(kCommCommandConnected) == 0; }, kWaitMs));

  // Connect failures, with the fake time each was first seen.
  std::vector<int64_t> cmdSeen, reportSeen;
  ASSERT_TRUE(CommAdvanceUntil(
      &clock_,
      [&] {
        const auto all = All();
        // A lost connection closes its socket, so the failures run on the second one. The
        // count is read when the 10th failure is first seen: the 11th attempt cannot start
        // before another retry pause, but later it may create the third socket before it logs.
        if (Count(all, CmdFailure()) > cmdSeen.size()) {
          cmdSeen.push_back(clock_.MonotonicMs());
          if (cmdSeen.size() == 10) {
            EXPECT_EQ(connection_.commandSocketsCreated(), 2u);
          }
        }
        if (Count(all, ReportFailure()) > reportSeen.size()) {
          reportSeen.push_back(clock_.MonotonicMs());
          if (reportSeen.size() == 10) {
            EXPECT_EQ(connection_.reportSocketsCreated(), 2u);
          }
        }
        return cmdSeen.size() >= 11 && reportSeen.size() >= 11;
      },
      250, 60000));
  for (size_t i = 1; i < cmdSeen.size(); ++i) {
    EXPECT_GE(cmdSeen[i] - cmdSeen[i - 1], 4750) << "command retry " << i;
  }
  for (size_t i = 1; i < reportSeen.size(); ++i) {
    EXPECT_GE(reportSeen[i] - reportSeen[i - 1], 4750) << "reporting retry " << i;
  }
  // The 11th attempt ran on a new socket.
  EXPECT_EQ(connection_.commandSocketsCreated(), 3u);
  EXPECT_EQ(connection_.reportSocketsCreated(), 3u);
  EXPECT_EQ(Word(kCommCommandConnected), 0u);
  EXPECT_EQ(Word(kCommReportConnected), 0u);

  ASSERT_TRUE(cmd_.Restart());
  ASSERT_TRUE(report_.Restart());
  // Counted at the servers: the next attempt of each channel reaches its server, so both
  // connections arrive within one retry interval of the restart. (A socket kept after a
  // refused connect would have sent nothing on that attempt: one interval later.)
  const int64_t restarted = clock_.MonotonicMs();
  CommPeerConn cmd2 = AcceptCommand();
  EXPECT_LE(clock_.MonotonicMs() - restarted, 5500);
  CommPeerConn report2 = AcceptAdvancing(&report_);
  ASSERT_TRUE(report2.valid());
  EXPECT_LE(clock_.MonotonicMs() - restarted, 5500);
  ASSERT_TRUE(CommWaitUntil(
      [&] { return Word(kCommCommandConnected) == 1 && Word(kCommReportConnected) == 1; },
      kWaitMs));
  EXPECT_EQ(Word(kCommCommandLost), 1u);
  EXPECT_EQ(Word(kCommReportLost), 1u);
  EXPECT_EQ(Word(kCommAuthFailures), 0u);
  EXPECT_EQ(Command(&cmd2, "1\n"), "1\n{\"error\":1,\"msgid\":1}\n");
  connection_.QueueMessage(3, "back", 4, false);
  EXPECT_EQ(NextText(&report2), "3\nback");
}

TEST_F(ChannelTest, StopDuringTheConnectBackOffReturnsAtOnce) {
  cmd_.Stop();
  report_.Stop();
  Start();
  ASSERT_TRUE(CommWaitUntil(
      [&] { return CountLines(CmdFailure()) == 1 && CountLines(ReportFailure()) == 1; }, kWaitMs));
  // Each line carries the connect's own error.
  const std::string refused = " E" + std::to_string(ECONNREFUSED);
  EXPECT_EQ(CountLines(CmdFailure() + refused), 1u) << ::testing::PrintToString(All());
  EXPECT_EQ(CountLines(ReportFailure() + refused), 1u);
  // Both threads now wait 5 s of a clock that does not move.
  auto stopped = std::async(std::launch::async, [&] { connection_.StopServerConnection(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < kCommErrorWords; ++i) EXPECT_EQ(Word(i), 0u) << i;
  EXPECT_FALSE(connection_.authenticated());
  const auto debug = Lines("DEBUG");
  EXPECT_EQ(Count(debug, "cmd connect thread end."), 1u);
  EXPECT_EQ(Count(debug, "comm connect thread end."), 1u);
  EXPECT_EQ(Count(debug, "server connection stopped."), 1u);
}

TEST_F(ChannelTest, StopDuringAHandshakeReturnsAtOnce) {
  peer_.Script({CommAuthPeer::Reply{CommAuthPeer::Reply::kSilent, nullptr, "", "", ""}});
  ASSERT_TRUE(connection_.StartServerConnection());
  ASSERT_TRUE(CommAdvanceUntil(
      &clock_, [&] { return !peer_.Requests().empty(); }, 1000, kWaitMs));
  auto stopped = std::async(std::launch::async, [&] { connection_.StopServerConnection(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(connection_.authenticated());
  EXPECT_EQ(Word(kCommAuthFailures), 0u);
}

TEST_F(ChannelTest, FailedHandshakesAreCountedAndRetried) {
  peer_.Script({CommAuthPeer::Reply{CommAuthPeer::Reply::kInvalidId, nullptr, "", "", ""},
                CommAuthPeer::Reply{CommAuthPeer::Reply::kInvalidId, nullptr, "", "", ""}});
  ASSERT_TRUE(connection_.StartServerConnection());
  ASSERT_TRUE(CommAdvanceUntil(
      &clock_, [&] { return Word(kCommAuthFailures) == 2; }, 500, kWaitMs));
  EXPECT_EQ(Count(Lines("INFO"), "make auth ret false."), 2u);
  ASSERT_TRUE(CommAdvanceUntil(
      &clock_, [&] { return connection_.authenticated(); }, 500, kWaitMs));
  EXPECT_EQ(Word(kCommAuthFailures), 0u);
  EXPECT_EQ(Count(Lines("INFO"), "make auth ret true."), 1u);
  CommPeerConn cmd = AcceptCommand();
  EXPECT_TRUE(cmd.valid());
}

// Stop then start, as the agent's daily restart does: a new handshake, new connections, and
// the messages queued meanwhile are sent.
TEST_F(ChannelTest, StartAfterStopAuthenticatesAgainAndKeepsTheQueue) {
  Start();
  CommPeerConn cmd = AcceptCommand();
  CommPeerConn report = AcceptAdvancing(&report_);
  ASSERT_TRUE(report.valid());
  connection_.StopServerConnection();
  EXPECT_TRUE(cmd.WaitClosed(kWaitMs));
  EXPECT_TRUE(report.WaitClosed(kWaitMs));
  connection_.QueueMessage(5, "kept", 4, false);

  Start();
  EXPECT_EQ(peer_.Requests().size(), 2u);
  EXPECT_EQ(peer_.Requests().back().variant, '1');
  CommPeerConn cmd2 = AcceptCommand();
  CommPeerConn report2 = AcceptAdvancing(&report_);
  ASSERT_TRUE(report2.valid());
  EXPECT_EQ(NextText(&report2), "5\nkept");
}

TEST_F(ChannelTest, StartBeforeInitFails) {
  comm::ServerConnection fresh(auth_, handlers_, clock_, tasks_);
  EXPECT_FALSE(fresh.StartServerConnection());
  EXPECT_EQ(Count(Lines("ERROR"), "server connection is not initialised."), 1u);
}

}  // namespace
