// The command and reporting servers in-process, driven by an authenticated test agent:
// hello, commands and answers, reports in order, hostile frames, listener restarts.
// test-labels: integration threads

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/refserver_inprocess.h"
#include "tests/support/refserver_test_agent.h"

namespace {

using testing_support::InProcessRefServer;
using testing_support::Le32;
using testing_support::RefTestAgent;
using testing_support::RefTestConn;
using testing_support::RefWaitUntil;

// Upper limit in milliseconds for a wait, not a fixed delay; it has to leave room for slow
// machines.
constexpr int kWaitMs = 5000;

// The fixture enrols one agent before each test, so identifier and channel key are ready and the
// registry holds a single known agent. Tests then open raw connections to the command or report
// port and send frames the agent builds. The server handles these on its own threads, so results
// are polled for in the registry and the journal instead of being read straight after a send.
// Commands go out through commands().Send(), which needs a registered command connection.
class RefServerChannelsTest : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT, so the result is kept in accepted_ for SetUp() to check. A
  // fatal failure there skips the test body.
  RefServerChannelsTest() : agent_(server_.userKeyPem()) {
    agent_.userId = 1000;
    accepted_ = agent_.Accept(agent_.Authenticate(server_.port("auth")));
  }

  void SetUp() override { ASSERT_TRUE(accepted_); }

  // False covers both an unknown agent and a known one without a command connection.
  bool CmdConnected(const std::string& id) {
    refserver::AgentView view;
    return server_.server().registry().Get(id, &view) && view.cmdConnected;
  }

  // A command connection that said hello and is registered.
  void ConnectCommand(RefTestConn* conn) {
    ASSERT_TRUE(conn->Connect(server_.port("cmd")));
    ASSERT_TRUE(conn->Send(agent_.HelloFrame()));
    // The hello gets no reply, so the registry is the sign that it was processed. Without this
    // wait a Send() right afterwards could still return 409. A failed ASSERT here leaves just this
    // helper, and the calling test goes on.
    ASSERT_TRUE(RefWaitUntil([&] { return CmdConnected(agent_.agentId); }, kWaitMs));
  }

  std::vector<refserver::ReportRecord> Reports() {
    return server_.server().journal().reports.Since(0, nullptr);
  }

  // Declared first because the agent needs its key, and destroyed last, after the agent.
  InProcessRefServer server_;
  RefTestAgent agent_;
  bool accepted_ = false;
};

TEST_F(RefServerChannelsTest, CommandAndAnswerRoundTrip) {
  RefTestConn conn;
  ConnectCommand(&conn);
  auto sent = server_.server().commands().Send(agent_.agentId, 5003, "{\"a\":1}");
  ASSERT_EQ(sent.status, 200) << sent.error;

  std::string rest, target, text;
  ASSERT_TRUE(conn.ReadFrame(kWaitMs, &rest));
  ASSERT_TRUE(agent_.OpenServerFrame(rest, &target, &text));
  EXPECT_EQ(target, agent_.agentId);
  // The opened text is the message id in decimal, a line feed, then the body.
  EXPECT_EQ(text, "5003\n{\"a\":1}");

  // The body itself ends in a line feed. It must come back unchanged, so the first line feed alone
  // separates id and body.
  std::string answerBody = "{\"error\":0,\"msgid\":5003,\"result\":[{}]}\n";
  ASSERT_TRUE(conn.Send(agent_.AgentFrame(5003, answerBody)));
  auto& journal = server_.server().journal();
  ASSERT_TRUE(RefWaitUntil([&] { return journal.answers.LastSeq() == 1; }, kWaitMs));
  refserver::AnswerRecord answer;
  ASSERT_TRUE(journal.answers.Find(1, &answer));
  EXPECT_EQ(answer.agentId, agent_.agentId);
  EXPECT_EQ(answer.msgId, 5003u);
  EXPECT_EQ(answer.body, answerBody);
  // The link is kept on both sides: the answer holds the command's number, and the command record
  // holds the answer's.
  EXPECT_EQ(answer.command, sent.command);
  refserver::CommandRecord command;
  ASSERT_TRUE(journal.commands.Find(sent.command, &command));
  EXPECT_EQ(command.answer, answer.seq);
}

TEST_F(RefServerChannelsTest, AnswersAreLinkedToCommandsInOrder) {
  RefTestConn conn;
  ConnectCommand(&conn);
  auto first = server_.server().commands().Send(agent_.agentId, 5000, "{\"n\":1}");
  // An empty agent id selects the connected agent when there is just one; with none connected it
  // gives 409, as SendingNeedsAConnectedKnownAgent shows.
  auto second = server_.server().commands().Send("", 5006, "{\"n\":2}");  // the only agent
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  for (uint32_t id : {5000u, 5006u}) {
    std::string rest, target, text;
    ASSERT_TRUE(conn.ReadFrame(kWaitMs, &rest));
    ASSERT_TRUE(agent_.OpenServerFrame(rest, &target, &text));
    // Four digits and the line feed make the five characters compared, such as "5000\n".
    EXPECT_EQ(text.substr(0, 5), std::to_string(id) + "\n");
    ASSERT_TRUE(conn.Send(agent_.AgentFrame(id, "answer " + std::to_string(id))));
  }
  auto& journal = server_.server().journal();
  ASSERT_TRUE(RefWaitUntil([&] { return journal.answers.LastSeq() == 2; }, kWaitMs));
  auto answers = journal.answers.Since(0, nullptr);
  EXPECT_EQ(answers[0].command, first.command);
  EXPECT_EQ(answers[0].body, "answer 5000");
  EXPECT_EQ(answers[1].command, second.command);
  EXPECT_EQ(answers[1].body, "answer 5006");
}

TEST_F(RefServerChannelsTest, TargetOverrideAddressesAnotherAgent) {
  RefTestConn conn;
  ConnectCommand(&conn);
  // The fourth argument changes just the target named inside the frame. The first still picks the
  // connection, so this agent receives a frame addressed to someone else.
  ASSERT_EQ(server_.server().commands().Send(agent_.agentId, 5003, "{}", "SOMEONEELSE").status,
            200);
  std::string rest, target, text;
  ASSERT_TRUE(conn.ReadFrame(kWaitMs, &rest));
  ASSERT_TRUE(agent_.OpenServerFrame(rest, &target, &text));
  EXPECT_EQ(target, "SOMEONEELSE");
}

// The status tells the cases apart: 404 for an identifier the registry lacks, 409 when there is no
// connection to send on.
TEST_F(RefServerChannelsTest, SendingNeedsAConnectedKnownAgent) {
  auto& commands = server_.server().commands();
  EXPECT_EQ(commands.Send(agent_.agentId, 5003, "{}").status, 409) << "known, not connected";
  EXPECT_EQ(commands.Send("nosuchagent", 5003, "{}").status, 404);
  EXPECT_EQ(commands.Send("", 5003, "{}").status, 409) << "no agent connected at all";
}

TEST_F(RefServerChannelsTest, NewerCommandConnectionReplacesTheOlder) {
  RefTestConn older, newer;
  ConnectCommand(&older);
  // ConnectCommand() would prove nothing here, because the older connection already makes
  // CmdConnected() true. The closing of the older one is the sign that the newer hello was
  // handled.
  ASSERT_TRUE(newer.Connect(server_.port("cmd")));
  ASSERT_TRUE(newer.Send(agent_.HelloFrame()));
  EXPECT_TRUE(older.WaitClosed(kWaitMs));
  // The end of the older connection must not clear the registration that now belongs to the newer
  // one.
  ASSERT_TRUE(RefWaitUntil([&] { return CmdConnected(agent_.agentId); }, kWaitMs));
  ASSERT_EQ(server_.server().commands().Send(agent_.agentId, 5003, "{}").status, 200);
  std::string rest;
  EXPECT_TRUE(newer.ReadFrame(kWaitMs, &rest));
}

TEST_F(RefServerChannelsTest, BadHellosAreClosed) {
  // A hello is 24 bytes: the length word 20, sixteen bytes of identifier and a zero word. This
  // identifier is sixteen '0' characters, unlike the zero bytes of the empty id case below.
  std::string unknown = Le32(20) + std::string("0000000000000000") + Le32(0);
  std::string good = agent_.HelloFrame();
  // Each case breaks one part of that layout. For the last word, the first 20 bytes of a good
  // hello (length and identifier) are kept and 7 replaces the zero.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown agent", unknown},
      {"wrong length word", Le32(21) + good.substr(4)},
      {"last word not zero", good.substr(0, 20) + Le32(7)},
      {"empty id", Le32(20) + std::string(20, '\0')},
  };
  for (const Case& c : cases) {
    RefTestConn conn;
    ASSERT_TRUE(conn.Connect(server_.port("cmd"))) << c.name;
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    EXPECT_TRUE(conn.WaitClosed(kWaitMs)) << c.name;
  }
  EXPECT_FALSE(CmdConnected(agent_.agentId));
}

TEST_F(RefServerChannelsTest, ReportsAreKeptInArrivalOrder) {
  // The explicit length is needed because the text contains a zero byte, where the plain
  // constructor would stop after "a". Ten counts the nine written characters plus the literal's
  // terminating zero.
  std::string binary("a\0b\tc\r\n\\\xff", 10);
  struct Sent {
    uint32_t type;
    std::string body;
  } sent[] = {{1, "{\"hb\":1}"}, {4, "{\"blocked\":[\"1.2.3.4\"]}"}, {7, binary}, {8, ""}};
  {
    RefTestConn conn;
    ASSERT_TRUE(conn.Connect(server_.port("report")));
    // The frames go out back to back with no reply in between, so the server has to split the
    // stream by the length words. The last body is empty, which is still a valid report.
    for (const Sent& s : sent) ASSERT_TRUE(conn.Send(agent_.AgentFrame(s.type, s.body)));
    ASSERT_TRUE(RefWaitUntil([&] { return Reports().size() == 4; }, kWaitMs));
  }
  // A later connection goes on after the earlier reports.
  RefTestConn again;
  ASSERT_TRUE(again.Connect(server_.port("report")));
  ASSERT_TRUE(again.Send(agent_.AgentFrame(1, "{\"hb\":2}")));
  ASSERT_TRUE(RefWaitUntil([&] { return Reports().size() == 5; }, kWaitMs));
  auto reports = Reports();
  for (size_t i = 0; i < 4; ++i) {
    // Numbering starts at 1 and runs on across connections, so index 0 holds number 1.
    EXPECT_EQ(reports[i].seq, i + 1);
    EXPECT_EQ(reports[i].type, sent[i].type) << i;
    EXPECT_EQ(reports[i].body, sent[i].body) << i;
    EXPECT_EQ(reports[i].agentId, agent_.agentId);
  }
  EXPECT_EQ(reports[4].body, "{\"hb\":2}");
  // The server sees the first connection's end on that connection's thread, in its own time.
  refserver::AgentView view;
  EXPECT_TRUE(RefWaitUntil(
      [&] {
        return server_.server().registry().Get(agent_.agentId, &view) &&
               view.reportConnections == 1u;
      },
      kWaitMs))
      << "the first connection ended; connections: " << view.reportConnections;
}

// Hostile or broken frames close that connection, store nothing, and leave the server
// serving others. Each case runs on both channels.
TEST_F(RefServerChannelsTest, HostileFramesCloseTheConnection) {
  // The agent field is exactly 16 bytes wide: longer identifiers are cut and shorter ones padded
  // with zero bytes.
  std::string id16 = agent_.agentId.substr(0, 16);
  id16.resize(16, '\0');
  std::string good = agent_.AgentFrame(1, "x");
  // Skips the length word (4) and the agent field (16), leaving the envelope: its own length word
  // and the encrypted blocks.
  std::string envelope = good.substr(20);
  // Most cases are correct up to one fault, so the intended check is the one that rejects them. A
  // short text fills one 16-byte block, so a good length is 16 + 4 + 16 = 36. With 15 encrypted
  // bytes it is 35, which is no whole block; an inner length of 17 claims more than the 16 bytes
  // that follow. 1048577 is one byte over 1 MiB.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length 19", Le32(19) + std::string(19, 'a')},
      {"length 0", Le32(0)},
      {"length above 1 MiB", Le32(1048577) + std::string(64, 'a')},
      {"length all ones", Le32(0xffffffffu)},
      {"unknown agent", Le32(36) + std::string("ffffffffffffffff") + envelope},
      {"empty agent field", Le32(36) + std::string(16, '\0') + envelope},
      {"envelope not whole blocks", Le32(16 + 4 + 15) + id16 + Le32(5) + std::string(15, 'b')},
      {"envelope length beyond its blocks", Le32(36) + id16 + Le32(17) + envelope.substr(4)},
      {"text without a line feed", Le32(36) + id16 + agent_.AesEnvelope("12345")},
      {"message id 0", Le32(36) + id16 + agent_.AesEnvelope("0\nbody")},
      {"garbage", std::string(200, '\x93')},
  };
  RefTestConn cmd;
  ConnectCommand(&cmd);
  for (const char* channel : {"report", "cmd"}) {
    for (const Case& c : cases) {
      RefTestConn conn;
      ASSERT_TRUE(conn.Connect(server_.port(channel))) << channel << " " << c.name;
      if (std::string(channel) == "cmd") {
        // The hello must come first, or the bad bytes would be judged as a hello. It also makes
        // this the newest command connection, so it closes because of the frame and not because
        // another one replaced it.
        ASSERT_TRUE(conn.Send(agent_.HelloFrame()));
      }
      ASSERT_TRUE(conn.Send(c.bytes)) << channel << " " << c.name;
      EXPECT_TRUE(conn.WaitClosed(kWaitMs)) << channel << " " << c.name;
    }
  }
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(server_.server().journal().answers.LastSeq(), 0u);

  // A frame cut short by a peer that goes away.
  {
    RefTestConn conn;
    ASSERT_TRUE(conn.Connect(server_.port("report")));
    // Three bytes are missing, and conn goes out of scope right after. The server is left waiting
    // for a rest that never comes and has to notice the close.
    ASSERT_TRUE(conn.Send(good.substr(0, good.size() - 3)));
  }
  EXPECT_TRUE(server_.WaitForLine("frame cut short", kWaitMs));

  RefTestConn report;
  ASSERT_TRUE(report.Connect(server_.port("report")));
  // The complete frame from which the cut one was taken is accepted, so the agent's key and
  // registration survived all the cases.
  ASSERT_TRUE(report.Send(good));
  EXPECT_TRUE(RefWaitUntil([&] { return Reports().size() == 1; }, kWaitMs));
}

TEST_F(RefServerChannelsTest, FrameOfAnotherAgentOnTheCommandConnectionCloses) {
  // The second agent is properly enrolled and its frame is valid under its own key. The one thing
  // wrong is that the connection's hello named a different agent.
  RefTestAgent other(server_.userKeyPem());
  other.userId = 1000;
  ASSERT_TRUE(other.Accept(other.Authenticate(server_.port("auth"))));
  RefTestConn conn;
  ConnectCommand(&conn);
  ASSERT_TRUE(conn.Send(other.AgentFrame(5003, "{}")));
  EXPECT_TRUE(conn.WaitClosed(kWaitMs));
  EXPECT_EQ(server_.server().journal().answers.LastSeq(), 0u);
}

TEST_F(RefServerChannelsTest, StoppedListenersCloseConnectionsAndComeBackOnTheSamePort) {
  RefTestConn cmd, report;
  ConnectCommand(&cmd);
  ASSERT_TRUE(report.Connect(server_.port("report")));
  ASSERT_TRUE(report.Send(agent_.AgentFrame(1, "before")));
  ASSERT_TRUE(RefWaitUntil([&] { return Reports().size() == 1; }, kWaitMs));
  // The ports are noted before the stop, to test that nobody listens there meanwhile and that the
  // restart takes the same numbers.
  uint16_t cmdPort = server_.port("cmd");
  uint16_t reportPort = server_.port("report");

  ASSERT_TRUE(server_.server().StopListener("cmd"));
  ASSERT_TRUE(server_.server().StopListener("report"));
  EXPECT_TRUE(cmd.WaitClosed(kWaitMs));
  EXPECT_TRUE(report.WaitClosed(kWaitMs));
  // Checked without polling, so the registration has to be cleared by the time the listener has
  // stopped and the client has seen the close.
  EXPECT_FALSE(CmdConnected(agent_.agentId));
  RefTestConn refused;
  EXPECT_FALSE(refused.Connect(cmdPort));
  EXPECT_FALSE(server_.server().StopListener("admin")) << "the admin listener stays";

  std::string error;
  ASSERT_TRUE(server_.server().StartListener("cmd", &error)) << error;
  ASSERT_TRUE(server_.server().StartListener("report", &error)) << error;
  EXPECT_EQ(server_.port("cmd"), cmdPort);
  EXPECT_EQ(server_.port("report"), reportPort);
  RefTestConn cmd2, report2;
  // The agent connects again without authenticating, so its registry entry and key outlast the
  // listeners. The journal does too: the report count below goes on from 1 to 2.
  ConnectCommand(&cmd2);
  ASSERT_EQ(server_.server().commands().Send(agent_.agentId, 5003, "{}").status, 200);
  std::string rest;
  EXPECT_TRUE(cmd2.ReadFrame(kWaitMs, &rest));
  ASSERT_TRUE(report2.Connect(reportPort));
  ASSERT_TRUE(report2.Send(agent_.AgentFrame(1, "after")));
  ASSERT_TRUE(RefWaitUntil([&] { return Reports().size() == 2; }, kWaitMs));
  EXPECT_EQ(Reports()[1].body, "after");
}

TEST_F(RefServerChannelsTest, ReauthenticationChangesTheKeyChannelsUse) {
  RefTestConn report;
  ASSERT_TRUE(report.Connect(server_.port("report")));
  // A copy of the key, needed further down to build a frame under the old one after the agent has
  // moved on.
  auto oldKey = agent_.channelKey();
  agent_.NewKeyPair();
  ASSERT_TRUE(agent_.Accept(agent_.Authenticate(server_.port("auth"))));
  ASSERT_NE(agent_.channelKey(), oldKey);
  // This connection was opened before the new authentication, yet the new key works on it. The
  // server therefore cannot tie a connection to the key that was valid when it opened.
  ASSERT_TRUE(report.Send(agent_.AgentFrame(1, "new key")));
  ASSERT_TRUE(RefWaitUntil([&] { return Reports().size() == 1; }, kWaitMs));
  EXPECT_EQ(Reports()[0].body, "new key");
  // A frame under the old key no longer opens to a valid message.
  RefTestAgent stale(server_.userKeyPem());
  // The stale agent shares the identifier but never authenticates, so the server's stored key
  // stays the new one and just the encryption of this frame is out of date.
  stale.agentId = agent_.agentId;
  stale.SetChannelKey(oldKey);
  ASSERT_TRUE(report.Send(stale.AgentFrame(1, "old key")));
  EXPECT_TRUE(report.WaitClosed(kWaitMs));
  EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
