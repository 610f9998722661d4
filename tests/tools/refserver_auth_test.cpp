// The authentication server in-process, driven by the test agent over loopback: the four
// request variants, refusals, the planned reply forms and broken requests.
// test-labels: integration threads

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/refserver_inprocess.h"
#include "tests/support/refserver_test_agent.h"
#include "tools/refserver/rsa_key.h"

namespace {

using testing_support::InProcessRefServer;
using testing_support::Le32;
using testing_support::RefTestAgent;
using testing_support::RefTestConn;
using Reply = RefTestAgent::AuthReply;

// Each test gets a fresh server and one agent, so registry and log start empty and counts can be
// checked exactly. A test sets the agent's fields, calls Auth() to send a request built from them,
// and Accept() takes the identifier and key out of the reply. Later requests depend on that step,
// because a stored identifier changes the request variant. The server's side is then read back
// from its registry and journal.
class RefServerAuthTest : public ::testing::Test {
 protected:
  // The server accepts user id 1000; WrongUserIdIsRefusedWithoutAReply shows what another value
  // gets.
  RefServerAuthTest() : agent_(server_.userKeyPem()) { agent_.userId = 1000; }

  Reply Auth() { return agent_.Authenticate(server_.port("auth")); }

  // A missing agent is a non-fatal failure here, because a function that returns a value cannot
  // use ASSERT. The test then goes on with a default view, so further failures may follow from the
  // first.
  refserver::AgentView Agent(const std::string& id) {
    refserver::AgentView view;
    EXPECT_TRUE(server_.server().registry().Get(id, &view)) << id;
    return view;
  }

  // Starting from 0 returns the whole log, since record numbers begin at 1.
  std::vector<refserver::AuthRecord> AuthLog() {
    return server_.server().journal().auths.Since(0, nullptr);
  }

  // The server must be declared before the agent: members are built in this order, and the agent's
  // constructor needs the server's public key.
  InProcessRefServer server_;
  RefTestAgent agent_;
};

// With no stored identifier the agent sends variant 0; once Accept() has stored one, the same call
// sends variant 1.
TEST_F(RefServerAuthTest, FirstRequestEnrolsAndALaterOneConfirms) {
  agent_.computerName = "WEB01";
  agent_.addresses = {"192.168.7.10", "10.1.2.3"};
  Reply first = Auth();
  ASSERT_EQ(first.kind, Reply::kFields);
  ASSERT_EQ(first.fields.size(), 3u);
  EXPECT_EQ(first.fields[0], "1000");
  EXPECT_EQ(first.fields[1].size(), 16u);
  EXPECT_EQ(first.fields[2].size(), 64u);
  ASSERT_TRUE(agent_.Accept(first));
  refserver::AgentView view = Agent(agent_.agentId);
  EXPECT_EQ(view.facts.variant, '0');
  EXPECT_EQ(view.facts.computerName, "WEB01");
  EXPECT_EQ(view.facts.addresses, agent_.addresses);
  EXPECT_EQ(view.auths, 1u);

  // The stored identifier comes back with variant 1 and gets a new channel key.
  agent_.NewKeyPair();
  // This reply is not accepted, so agent_ keeps the identifier from the first one, and that is
  // what the checks below compare with.
  Reply second = Auth();
  ASSERT_EQ(second.kind, Reply::kFields);
  ASSERT_EQ(second.fields.size(), 3u);
  EXPECT_EQ(second.fields[1], agent_.agentId);
  EXPECT_NE(second.fields[2], first.fields[2]) << "every authentication gets a fresh key";
  EXPECT_EQ(Agent(agent_.agentId).facts.variant, '1');
  EXPECT_EQ(Agent(agent_.agentId).auths, 2u);
  // Authenticating again updates the existing entry and its counter instead of adding a second
  // agent.
  EXPECT_EQ(server_.server().registry().List().size(), 1u);
}

// The zel flag moves the request from variants 0 and 1 to 2 and 3. As before, the lower number
// enrols and the higher one confirms a stored identifier.
TEST_F(RefServerAuthTest, CloudVariantsCarryTenantInstanceAndStartTime) {
  agent_.zel = true;
  agent_.tenantId = "tenant-7";
  agent_.instanceId = "vm-42";
  agent_.startTime = 1700000123;
  Reply first = Auth();
  ASSERT_TRUE(agent_.Accept(first));
  refserver::AgentView view = Agent(agent_.agentId);
  EXPECT_EQ(view.facts.variant, '2');
  EXPECT_EQ(view.facts.tenantId, "tenant-7");
  EXPECT_EQ(view.facts.instanceId, "vm-42");
  EXPECT_EQ(view.facts.startTime, 1700000123u);

  agent_.NewKeyPair();
  Reply second = Auth();
  ASSERT_EQ(second.kind, Reply::kFields);
  EXPECT_EQ(second.fields[1], agent_.agentId);
  EXPECT_EQ(Agent(agent_.agentId).facts.variant, '3');
}

// The empty field must still parse, and must give an empty list rather than a list holding one
// empty address.
TEST_F(RefServerAuthTest, HostWithoutAddressesSendsAnEmptyField) {
  agent_.addresses.clear();
  ASSERT_TRUE(agent_.Accept(Auth()));
  EXPECT_TRUE(Agent(agent_.agentId).facts.addresses.empty());
}

TEST_F(RefServerAuthTest, UnknownStoredIdGetsTheInvalidIdReply) {
  agent_.agentId = "feedfeedfeedfeed";
  Reply reply = Auth();
  EXPECT_EQ(reply.kind, Reply::kInvalidId);
  EXPECT_EQ(reply.length, 4u);
  // The refused identifier must leave no entry behind; otherwise the next request with it would
  // count as known.
  EXPECT_TRUE(server_.server().registry().List().empty());
  // The agent then drops its identifier and asks for a new one.
  agent_.agentId.clear();
  agent_.NewKeyPair();
  EXPECT_TRUE(agent_.Accept(Auth()));
  EXPECT_NE(agent_.agentId, "feedfeedfeedfeed");
}

// This test builds its own server because adoption is chosen in the constructor, and the fixture's
// server uses the default. The 28-character identifier is longer than the 16 characters the server
// hands out, so the test also shows that it comes back uncut.
TEST(RefServerAuthAdopt, UnknownStoredIdIsAdoptedWhenAsked) {
  InProcessRefServer server(/*adoptUnknown=*/true);
  RefTestAgent agent(server.userKeyPem());
  agent.userId = 1000;
  agent.agentId = "a-very-long-agent-identifier";
  Reply reply = agent.Authenticate(server.port("auth"));
  ASSERT_EQ(reply.kind, Reply::kFields);
  EXPECT_EQ(reply.fields[1], "a-very-long-agent-identifier");
  refserver::AgentView view;
  EXPECT_TRUE(server.server().registry().Get("a-very-long-agent-identifier", &view));
}

TEST_F(RefServerAuthTest, WrongUserIdIsRefusedWithoutAReply) {
  agent_.userId = 999;
  Reply reply = Auth();
  EXPECT_EQ(reply.kind, Reply::kNoReply);
  EXPECT_TRUE(server_.server().registry().List().empty());
  // The log is read without waiting, so the record has to be written by the time the agent sees
  // its connection end.
  auto log = AuthLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, "refused");
  EXPECT_EQ(log[0].userId, 999u);
}

// The two hosts follow the usual three fields, so identifier and key keep their positions and
// Accept() works unchanged. The plan sets no count and serves a single reply.
TEST_F(RefServerAuthTest, FiveFieldReplyNamesTheChannelHostsOnce) {
  refserver::AuthReplyPlan plan;
  plan.mode = refserver::AuthReplyPlan::Mode::kFiveField;
  plan.cmdHost = "127.0.0.2";
  plan.reportHost = "127.0.0.3";
  server_.server().auth().SetNextReply(plan);
  Reply five = Auth();
  ASSERT_EQ(five.kind, Reply::kFields);
  ASSERT_EQ(five.fields.size(), 5u);
  EXPECT_EQ(five.fields[3], "127.0.0.2");
  EXPECT_EQ(five.fields[4], "127.0.0.3");
  ASSERT_TRUE(agent_.Accept(five));
  agent_.NewKeyPair();
  EXPECT_EQ(Auth().fields.size(), 3u) << "the plan was for one reply";
}

TEST_F(RefServerAuthTest, InvalidIdPlanCountsDown) {
  // Enrolling first gives the agent a known identifier, which the last reply must return. Without
  // it the third request would simply enrol a new agent.
  ASSERT_TRUE(agent_.Accept(Auth()));
  refserver::AuthReplyPlan plan;
  plan.mode = refserver::AuthReplyPlan::Mode::kInvalidId;
  plan.count = 2;
  server_.server().auth().SetNextReply(plan);
  EXPECT_EQ(Auth().kind, Reply::kInvalidId);
  EXPECT_EQ(Auth().kind, Reply::kInvalidId);
  // The count goes from 2 to 1 to 0 over the two planned replies. They leave the registry entry
  // alone, so the third request is answered normally.
  Reply third = Auth();
  ASSERT_EQ(third.kind, Reply::kFields);
  EXPECT_EQ(third.fields[1], agent_.agentId) << "a known agent is still known";
  EXPECT_EQ(server_.server().auth().PendingReply().count, 0u);
}

TEST_F(RefServerAuthTest, CustomReplyTextIsSealedAsGiven) {
  refserver::AuthReplyPlan plan;
  plan.mode = refserver::AuthReplyPlan::Mode::kCustom;
  // The three placeholders are filled in and the rest is sent literally, so splitting at the
  // commas gives four fields.
  plan.text = "${userid},${agentid},${key},extra";
  server_.server().auth().SetNextReply(plan);
  Reply reply = Auth();
  ASSERT_EQ(reply.kind, Reply::kFields);
  ASSERT_EQ(reply.fields.size(), 4u);
  EXPECT_EQ(reply.fields[0], "1000");
  EXPECT_EQ(reply.fields[2].size(), 64u);
  EXPECT_EQ(reply.fields[3], "extra");
}

// Every broken request closes its connection without a reply; the server keeps serving.
TEST_F(RefServerAuthTest, BrokenRequestsAreClosedWithoutAReply) {
  RefTestAgent stranger(testing_support::SharedRefTenantKeys().publicPem);
  refserver::PKey otherKey;
  std::string otherPem, error;
  ASSERT_TRUE(refserver::GenerateRsaKey(2048, &otherKey, &error));
  ASSERT_TRUE(refserver::WritePublicKeyPem(otherKey.get(), &otherPem, &error));
  RefTestAgent wrongTenant(otherPem);  // seals for a key the server does not hold
  wrongTenant.userId = 1000;

  std::string good = agent_.AuthRequestFrame();
  // The cases fail at successive stages: length word, outer encoding, unsealing, field count,
  // public key. In the second one the server must close on the length word alone, because 69,900
  // of the 70,000 announced bytes never arrive. The garbage fails the same way, as its first four
  // bytes read as the length 0xeeeeeeee.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length 0", Le32(0)},
      {"length beyond the bound", Le32(70000) + std::string(100, 'x')},
      {"length all ones", Le32(0xffffffffu)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"garbage", std::string(64, '\xee')},
      {"sealed text not base64", agent_.AuthFrameAround("@@@@")},
      {"sealed for another tenant", wrongTenant.AuthRequestFrame()},
      {"request text of too few fields", agent_.AuthFrameAround(agent_.SealForServer("HOST"))},
      {"public key not pem",
       agent_.AuthFrameAround(agent_.SealForServer("HOST,10.0.0.1,bm90IGEga2V5"))},
  };
  for (const Case& c : cases) {
    RefTestConn conn;
    ASSERT_TRUE(conn.Connect(server_.port("auth"))) << c.name;
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    // Half a frame has a valid length, so the server would go on waiting for the rest. The client
    // has to close, and the log line checked after the loop shows that the server noticed.
    if (std::string(c.name) == "truncated") {
      conn.Close();  // the peer gives up half-way
      continue;
    }
    EXPECT_TRUE(conn.WaitClosed(5000)) << c.name << ": the server closes";
  }
  EXPECT_TRUE(server_.server().registry().List().empty());
  EXPECT_TRUE(server_.WaitForLine("request cut short", 5000));
  // Still serving.
  agent_.NewKeyPair();
  EXPECT_TRUE(agent_.Accept(Auth()));
}

}  // namespace
