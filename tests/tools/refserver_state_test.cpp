// The fleet state in a real redis-server with ACL users: what survives a restart, what two
// server processes on one redis-server share, and what the agents' policy-store password
// cannot read.
// test-labels: integration
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_fixture.h"
#include "tests/support/refserver_inprocess.h"
#include "tests/support/refserver_test_agent.h"

namespace {

using testing_support::InProcessRefServer;
using testing_support::RedisServer;
using testing_support::RefTestAgent;
using testing_support::RefTestConn;
using testing_support::RefWaitUntil;

// The longest that a wait for a frame or a condition may take; the polls end as soon as their
// condition holds.
constexpr int kWaitMs = 5000;
// The first password belongs to the "refserver" user, the second to Redis's default user, the one
// that agents log in as.
const char kStatePassword[] = "state-secret";
const char kAgentPassword[] = "agent-secret";
// Sent both before and after the restart in the first test. The bytes must be the same each time,
// since that test expects the second copy to be recognised as a resend.
const char kBlocked[] =
    R"({"id":2,"int1":4,"int2":1700000000,"int3":720,"int4":1,"int5":6,"str1":"203.0.113.7",)"
    R"("str2":"PC","str3":"admin","str4":"DOM"})";

// hiredis allocates replies itself, so they have to go back through freeReplyObject and not
// through delete.
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
// redisFree also closes the connection, so letting go of the context ends the login with it.
struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// One command on a fresh connection logged in as the user (empty: the default user).
Reply RedisAs(uint16_t port, const std::string& user, const std::string& password,
              const std::vector<std::string>& args) {
  std::unique_ptr<redisContext, ContextDeleter> c(redisConnect("127.0.0.1", port));
  // A null reply stands for no usable connection; a refused login comes back below as the error
  // reply itself, so callers can tell the two apart.
  if (!c || c->err != 0) return nullptr;
  // AUTH with a password alone logs in as the default user; with two arguments the first is the
  // user name.
  Reply auth(static_cast<redisReply*>(
      user.empty() ? redisCommand(c.get(), "AUTH %s", password.c_str())
                   : redisCommand(c.get(), "AUTH %s %s", user.c_str(), password.c_str())));
  if (!auth || auth->type == REDIS_REPLY_ERROR) return auth;
  // Arguments travel as pointers with lengths, so blanks or NUL bytes in them arrive intact. The
  // pointers refer to the strings in args, which outlive the call.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(c.get(), static_cast<int>(args.size()), argv.data(), lens.data())));
}

// Every test gets a redis-server of its own, and the servers made by Server() are locals of the
// test. They are therefore gone before redis_ is destroyed with the fixture.
class RefServerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.Start()) << redis_.error();
    // The server's own user, then the agents' user: the default user, whose password the
    // agents hold, may only read policies.
    ASSERT_NE(redis_
                  .Command({"ACL", "SETUSER", "refserver", "on", std::string(">") + kStatePassword,
                            "~corvane:*", "~policy_*", "&corvane:*", "+@all"})
                  .find("+OK"),
              std::string::npos);
    // This has to be the last ACL command, because it takes the right to run ACL from the default
    // user. "resetkeys" drops the patterns held before, so "~policy_*" is the only one left, and
    // "-@all" leaves just the three commands named after it.
    ASSERT_NE(
        redis_
            .Command({"ACL", "SETUSER", "default", "on", std::string(">") + kAgentPassword,
                      "resetkeys", "~policy_*", "resetchannels", "-@all", "+get", "+auth", "+ping"})
            .find("+OK"),
        std::string::npos);
  }

  // Each call makes a new server on the same Redis, for the fleet state and the policy store
  // alike. Two calls in a row thus give either a restart or two servers side by side, depending on
  // whether the first is still alive.
  std::unique_ptr<InProcessRefServer> Server() {
    return std::make_unique<InProcessRefServer>([this](refserver::RefServerConfig& c) {
      c.stateRedisPort = redis_.port();
      c.stateRedisUser = "refserver";
      c.stateRedisPassword = kStatePassword;
      c.redisPort = redis_.port();
      c.redisUser = "refserver";
      c.redisPassword = kStatePassword;
    });
  }

  RedisServer redis_;
};

TEST_F(RefServerStateTest, ARestartedServerKnowsTheAgentItsReportsAndPolicies) {
  auto first = Server();
  RefTestAgent agent(first->userKeyPem());
  agent.userId = 1000;
  ASSERT_TRUE(agent.Accept(agent.Authenticate(first->port("auth"))));
  const std::string id = agent.agentId;
  {
    RefTestConn report;
    ASSERT_TRUE(report.Connect(first->port("report")));
    ASSERT_TRUE(report.Send(agent.AgentFrame(1, R"({"policyid":"","err":"1"})")));
    ASSERT_TRUE(report.Send(agent.AgentFrame(7, R"({"iplist":"\"203.0.113.7\""})")));
    ASSERT_TRUE(report.Send(agent.AgentFrame(4, kBlocked)));
    // Reports are handled after Send has returned. All three must have been counted before the
    // server is stopped, or the second one might find fewer.
    ASSERT_TRUE(
        RefWaitUntil([&] { return first->server().journal().reports.LastSeq() == 3; }, kWaitMs));
  }
  ASSERT_EQ(first->server().policies().Put("w1", "<policygroup/>", "").status, 200);
  // The first server has to be gone before the second starts; otherwise this would be sharing and
  // not a restart.
  first.reset();

  auto second = Server();
  // Asked before the agent has contacted this server, so the answer can only come from Redis.
  EXPECT_TRUE(second->server().registry().Known(id));
  // The agent comes back with its stored id (variant 1) and is recognised.
  agent.NewKeyPair();
  RefTestAgent::AuthReply reply = agent.Authenticate(second->port("auth"));
  ASSERT_EQ(reply.kind, RefTestAgent::AuthReply::kFields);
  ASSERT_TRUE(agent.Accept(reply));
  EXPECT_EQ(agent.agentId, id);
  // The attempt is journaled once its reply is out.
  ASSERT_TRUE(RefWaitUntil(
      [&] { return second->server().journal().auths.Since(0, nullptr).size() == 1; }, kWaitMs));
  auto auths = second->server().journal().auths.Since(0, nullptr);
  // Variant and outcome together show that the agent came in with its stored id and was accepted,
  // not enrolled as a new one.
  EXPECT_EQ(auths[0].variant, '1');
  EXPECT_EQ(auths[0].outcome, "normal");
  // Reports from before the restart are still listed, and new ones follow them.
  auto reports = second->server().journal().reports.Since(0, nullptr);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].body, R"({"iplist":"\"203.0.113.7\""})");
  refserver::AgentStatus status = second->server().state().Status(id);
  // The list is kept as the text inside the iplist member, with its inner quotes, not as separate
  // addresses.
  EXPECT_EQ(status.blockedList, "\"203.0.113.7\"");
  refserver::PolicyEntry policy;
  EXPECT_TRUE(second->server().policies().FindById("w1", &policy));
  // What the agent sends again after the lost connection is known to the new process too.
  RefTestConn report;
  ASSERT_TRUE(report.Connect(second->port("report")));
  ASSERT_TRUE(report.Send(agent.AgentFrame(4, kBlocked)));
  // A marker behind the repeated report: both use one connection, so once this one is journaled
  // the repeat has been dealt with. A dropped resend takes no number, so the marker gets 4 and not
  // 5.
  ASSERT_TRUE(report.Send(agent.AgentFrame(1, "{}")));
  ASSERT_TRUE(
      RefWaitUntil([&] { return second->server().journal().reports.LastSeq() == 4; }, kWaitMs));
  EXPECT_EQ(second->server().reports().resendsDropped(), 1u);
  // The entry after number 3 is the marker of type 1, which shows that the repeated type-4 report
  // was not listed again.
  EXPECT_EQ(second->server().journal().reports.Since(3, nullptr)[0].type, 1u);
}

TEST_F(RefServerStateTest, TheAgentsPasswordReadsPoliciesButNoChannelKey) {
  auto server = Server();
  RefTestAgent agent(server->userKeyPem());
  agent.userId = 1000;
  ASSERT_TRUE(agent.Accept(agent.Authenticate(server->port("auth"))));
  refserver::PolicyStore::PutResult put =
      server->server().policies().Put("w1", "<policygroup/>", "");
  ASSERT_EQ(put.status, 200) << put.error;

  Reply policy = RedisAs(redis_.port(), "", kAgentPassword, {"GET", "policy_w1"});
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->type, REDIS_REPLY_STRING);
  // The reply is built into a string by its length, and must equal the sealed text that the store
  // returned.
  EXPECT_EQ(std::string(policy->str, policy->len), put.entry.sealed);

  // The commands fail for different reasons: GET is allowed but the key lies outside "policy_*",
  // while HGET, HGETALL, KEYS and XRANGE are not granted at all.
  for (const std::vector<std::string>& read :
       {std::vector<std::string>{"HGET", "corvane:agent:" + agent.agentId, "key"},
        std::vector<std::string>{"HGETALL", "corvane:agent:" + agent.agentId},
        std::vector<std::string>{"GET", "corvane:agent:" + agent.agentId},
        std::vector<std::string>{"KEYS", "*"},
        std::vector<std::string>{"XRANGE", "corvane:reports:4", "-", "+"}}) {
    Reply r = RedisAs(redis_.port(), "", kAgentPassword, read);
    ASSERT_TRUE(r) << read[0];
    EXPECT_EQ(r->type, REDIS_REPLY_ERROR) << read[0] << " " << read[1];
    // A failed login would be an error reply too. NOPERM shows that the login worked and that the
    // read itself was denied.
    EXPECT_NE(std::string(r->str, r->len).find("NOPERM"), std::string::npos) << r->str;
  }
  // The server's own user does read it: the key is there to be kept from the agents.
  Reply own = RedisAs(redis_.port(), "refserver", kStatePassword,
                      {"HGET", "corvane:agent:" + agent.agentId, "key"});
  ASSERT_TRUE(own);
  ASSERT_EQ(own->type, REDIS_REPLY_STRING);
  EXPECT_EQ(own->len, 64u);
}

// The agent talks only to a, and the console requests go only to b, so whatever b knows or does
// about the agent has passed through the shared Redis.
TEST_F(RefServerStateTest, TwoServerProcessesShareOneFleet) {
  auto a = Server();
  auto b = Server();
  RefTestAgent agent(a->userKeyPem());
  agent.userId = 1000;
  ASSERT_TRUE(agent.Accept(agent.Authenticate(a->port("auth"))));
  RefTestConn cmd, report;
  ASSERT_TRUE(cmd.Connect(a->port("cmd")));
  ASSERT_TRUE(cmd.Send(agent.HelloFrame()));
  ASSERT_TRUE(report.Connect(a->port("report")));
  ASSERT_TRUE(report.Send(agent.AgentFrame(4, R"({"id":2,"int1":4,"int2":1700000000,"int3":60,)"
                                              R"("int4":1,"int5":6,"str1":"203.0.113.9",)"
                                              R"("str2":"","str3":"","str4":""})")));
  // b sees the agent connected (to a) and its report.
  httplib::Client http("127.0.0.1", b->port("admin"));
  httplib::Headers bearer = {
      {"Authorization", std::string("Bearer ") + InProcessRefServer::kToken}};
  // Polled because b learns of the connection some time after a has it. The result is tested
  // before its body is read, since a request that got no answer has none.
  ASSERT_TRUE(RefWaitUntil(
      [&] {
        auto r = http.Get("/api/console/agents", bearer);
        return r && r->body.find("\"connected\":true") != std::string::npos;
      },
      kWaitMs));
  ASSERT_TRUE(RefWaitUntil(
      [&] {
        auto r = http.Get("/api/console/attacks", bearer);
        return r && r->body.find("203.0.113.9") != std::string::npos;
      },
      kWaitMs));
  // A command given to b reaches the agent through a, which holds its channel.
  auto sent = http.Post("/api/console/block", bearer,
                        R"({"agentid":")" + agent.agentId + R"(","ip":"198.51.100.4","minutes":5})",
                        "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  std::string rest, target, text;
  ASSERT_TRUE(cmd.ReadFrame(kWaitMs, &rest));
  ASSERT_TRUE(agent.OpenServerFrame(rest, &target, &text));
  // The console's "minutes" arrives as the duration, 5 for 5, in the same 5004 command that a
  // block given directly would send.
  EXPECT_EQ(text, "5004\n{\"duration\":5,\"ip\":\"198.51.100.4\"}");
  // The line in b's log names a's process id, which shows that b passed the command on and did not
  // hold the channel itself.
  EXPECT_TRUE(
      b->WaitForLine("handed to server process " + a->server().state().processId(), kWaitMs));
}

TEST_F(RefServerStateTest, AgentsOfAProcessThatEndedWithoutAGoodbyeAreNotConnected) {
  auto server = Server();
  RefTestAgent agent(server->userKeyPem());
  agent.userId = 1000;
  ASSERT_TRUE(agent.Accept(agent.Authenticate(server->port("auth"))));
  refserver::FleetState& state = server->server().state();
  // What a process killed while holding the agent's channel leaves behind.
  state.SetCmdOwner(agent.agentId, "0123456789abcdef", 1);
  // An owner on record is not enough to count as connected: the process it names must be alive as
  // well.
  EXPECT_FALSE(state.Connected(state.Status(agent.agentId)));
  auto sent = server->server().commands().Send(agent.agentId, 5004, "{}");
  EXPECT_EQ(sent.status, 409) << "not handed to a process that is gone";
  // The same record with the id of this running server counts as connected, so the refusal above
  // came from the owner and not from the missing connection.
  state.SetCmdOwner(agent.agentId, state.processId(), 1);
  EXPECT_TRUE(state.Connected(state.Status(agent.agentId)));
}

}  // namespace
