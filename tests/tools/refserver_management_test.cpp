// The policy store (a real redis-server with a password), the HTTP policy server, the command
// shortcuts and the warden views of the refserver program, driven through the test helper
// with the test agent on the wire.
// test-labels: integration

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_fixture.h"
#include "tests/support/refserver_process.h"
#include "tests/support/refserver_test_agent.h"
#include "tools/refserver/http_client.h"

namespace {

using testing_support::RefServerAnswer;
using testing_support::RefServerPolicy;
using testing_support::RefServerProcess;
using testing_support::RefTestAgent;
using testing_support::RefTestConn;

// The ceiling for every wait on a frame, a connection, a report or an HTTP answer in these tests.
// It is a limit and not a pause, so raising it costs nothing while the tests pass.
constexpr int kWaitMs = 10000;
constexpr const char* kRedisPassword = "store-secret-1";

// The result of parse() and its error text are not looked at here, so a malformed body shows up
// only when the caller compares the fields it expected.
Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

// The value of a RESP bulk reply, or "<nil>"/"<error>".
std::string BulkValue(const std::string& reply) {
  // Must come before the general '$' case: the nil reply starts with '$' too, and std::stoul would
  // take "-1" as a huge length and make an absent key look like an empty value.
  if (reply.rfind("$-1", 0) == 0) return "<nil>";
  if (reply.empty() || reply[0] != '$') return "<error>";
  size_t eol = reply.find("\r\n");
  // For "$5\r\nhello\r\n" eol is 2, the digits between '$' and eol give 5, and the value starts at
  // offset 4. Cutting by the announced length keeps a value whole even when it contains line ends
  // itself.
  size_t len = std::stoul(reply.substr(1, eol - 1));
  return reply.substr(eol + 2, len);
}

// Hashes with the system's md5sum, so the expected digest does not come from the code under test.
// The tool prints the digest before the file name, and the first 32 characters are its hex digits.
std::string Md5sumOf(const std::string& bytes) {
  char path[] = "/tmp/refserver-md5-XXXXXX";
  // mkstemp writes the final name into the array, which is why path is not a pointer to a literal.
  // Only the name is needed, so the descriptor is closed and the file is opened again as a stream.
  int fd = mkstemp(path);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes the bytes before
  // md5sum reads the file.
  std::ofstream(path, std::ios::binary) << bytes;
  std::string out, err;
  testing_support::RunAndCapture({"/usr/bin/md5sum", path}, &out, &err);
  std::remove(path);
  return out.substr(0, 32);
}

// One redis-server and one refserver process serve the whole suite, while each test logs in an
// agent of its own with a fresh command connection. Stored policies and received reports therefore
// outlive the test that made them: tests use their own policy ids, and a test that counts reports
// must first note where the list stood.
class RefServerManagementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new testing_support::RedisServer();
    // FAIL() returns from this function, so the refserver is not created when redis does not
    // start. Redis comes first because the server's options need its port.
    if (!redis_->Start(kRedisPassword)) FAIL() << redis_->error();
    testing_support::RefServerOptions options;
    options.redisPort = redis_->port();
    options.redisPassword = kRedisPassword;
    server_ = new RefServerProcess(options);
    std::string error;
    if (!server_->Start(&error)) FAIL() << error;
  }
  static void TearDownTestSuite() {
    // The server goes before the store it uses. Deleting a null pointer is harmless, so this also
    // holds after a setup that stopped early.
    delete server_;
    delete redis_;
    server_ = nullptr;
    redis_ = nullptr;
  }
  void SetUp() override {
    // A suite setup that stopped early leaves server_ null or not running; this check ends the
    // test before the pointer is used below.
    ASSERT_TRUE(server_ != nullptr && server_->running());
    agent_ = std::make_unique<RefTestAgent>(server_->userKeyPem());
    agent_->userId = 1000;
    // The login has to come first: Accept takes over what the server answered, and the hello frame
    // sent below on the command port is built from that agent.
    ASSERT_TRUE(agent_->Accept(agent_->Authenticate(server_->authPort())));
    ASSERT_TRUE(conn_.Connect(server_->cmdPort()));
    ASSERT_TRUE(conn_.Send(agent_->HelloFrame()));
    // Sending the hello does not mean that the server has handled it. Without this wait a test's
    // first command could be given while the agent still counts as not connected.
    ASSERT_TRUE(server_->WaitForCmdConnected(agent_->agentId, kWaitMs));
  }

  // The next command the agent receives: its id and its body as JSON.
  bool NextCommand(uint32_t* msgId, Json::Value* body, std::string* raw = nullptr) {
    // A command frame opens to the decimal message id, a line feed and the JSON body, such as
    // "5006\n{}". False means that no frame came in time or that it could not be opened; the
    // outputs are then left as they were.
    std::string rest, target, text;
    if (!conn_.ReadFrame(kWaitMs, &rest) || !agent_->OpenServerFrame(rest, &target, &text)) {
      return false;
    }
    *msgId = static_cast<uint32_t>(std::stoul(text.substr(0, text.find('\n'))));
    std::string b = text.substr(text.find('\n') + 1);
    // The exact text is kept for callers that compare it byte for byte, since parsing loses member
    // order and spacing.
    if (raw != nullptr) *raw = b;
    *body = ParseJson(b);
    return true;
  }

  // Owned by the suite: created in SetUpTestSuite, deleted and set back to null in
  // TearDownTestSuite.
  static testing_support::RedisServer* redis_;
  static RefServerProcess* server_;
  std::unique_ptr<RefTestAgent> agent_;
  RefTestConn conn_;
};

testing_support::RedisServer* RefServerManagementTest::redis_ = nullptr;
RefServerProcess* RefServerManagementTest::server_ = nullptr;

TEST_F(RefServerManagementTest, StoredPolicyIsTheSameSealedTextInRedisAndOverHttp) {
  const std::string xml =
      "<policygroup><policy modname=\"warden\" enable_cd=\"true\"/></policygroup>";
  RefServerPolicy policy;
  std::string error;
  // The empty fourth argument asks for no particular key, so the server makes one from the id:
  // "p-1" becomes "policy_p-1".
  ASSERT_TRUE(server_->StorePolicy("p-1", xml, &policy, "", &error)) << error;
  EXPECT_EQ(policy.key, "policy_p-1");
  EXPECT_TRUE(policy.inRedis);
  EXPECT_EQ(policy.md5, Md5sumOf(xml)) << "the md5 the agent computes over the plain document";

  // Read from Redis directly and not through the server, so the checks see what an agent would
  // fetch. Two digests are in play: policy.md5 covers the plain document, sealedMd5 the stored
  // text.
  std::string stored = BulkValue(redis_->Command({"GET", policy.key}));
  EXPECT_EQ(Md5sumOf(stored), policy.sealedMd5);
  std::string opened;
  ASSERT_TRUE(agent_->OpenSealedFile(stored, &opened)) << "opens with the tenant's user.key";
  EXPECT_EQ(opened, xml);

  refserver::HttpResponse got;
  ASSERT_TRUE(refserver::HttpExchange(server_->policyPort(), "GET", "/policy/" + policy.key, {}, "",
                                      kWaitMs, &got, &error))
      << error;
  EXPECT_EQ(got.status, 200);
  // Both routes must give the same bytes, because an agent may fetch the policy from either and
  // opens it in the same way.
  EXPECT_EQ(got.body, stored);
  // The agent writes any body as the policy: an unknown key must give an empty one.
  ASSERT_TRUE(refserver::HttpExchange(server_->policyPort(), "GET", "/policy/nosuchkey", {}, "",
                                      kWaitMs, &got, &error));
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "");
}

// Each row breaks one rule for the id, the key or the document. The key is always given
// explicitly, so the test knows where a wrongly accepted policy would have landed.
TEST_F(RefServerManagementTest, BadPoliciesAreRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    std::string id, xml, key;
  };
  const Case cases[] = {
      {"id 0 means no policy", "0", "<policygroup/>", "k0"},
      {"id with a blank", "a b", "<policygroup/>", "kb"},
      {"key with a blank (the agent's inline GET cannot send it)", "ok1", "<policygroup/>", "a b"},
      {"key with a line feed", "ok2", "<policygroup/>", "a\nb"},
      {"empty document", "ok3", "", "k3"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(server_->StorePolicy(c.id, c.xml, nullptr, c.key, &error)) << c.name;
    EXPECT_NE(error.find("error"), std::string::npos) << c.name << ": " << error;
    // BulkValue gives "<error>" for a reply it cannot read, so "<nil>" shows that the key is
    // really absent and not just that the lookup failed.
    EXPECT_EQ(BulkValue(redis_->Command({"GET", c.key})), "<nil>") << c.name;
  }
}

TEST_F(RefServerManagementTest, SyncPolicyCarriesTheStoredKeyAndMd5) {
  RefServerPolicy policy;
  // The key differs from the "policy_sync-7" that the server would make itself, so the command
  // below can only be right if the key comes from the stored entry.
  ASSERT_TRUE(server_->StorePolicy("sync-7", "<policygroup/>", &policy, "custom.key-7"));
  ASSERT_TRUE(server_->SendSyncPolicy(agent_->agentId, "sync-7"));
  uint32_t msgId = 0;
  Json::Value body;
  ASSERT_TRUE(NextCommand(&msgId, &body));
  EXPECT_EQ(msgId, 5000u);
  EXPECT_EQ(body["expected_policyid"].asString(), "sync-7");
  EXPECT_EQ(body["download_key"].asString(), "custom.key-7");
  EXPECT_EQ(body["md5"].asString(), policy.md5);

  // "0" clears the policy: empty key and md5, all values strings.
  ASSERT_TRUE(server_->SendSyncPolicy(agent_->agentId, "0"));
  ASSERT_TRUE(NextCommand(&msgId, &body));
  // Compared as Json::Value and not through asString(), which would turn the number 0 into "0" and
  // null into "" and so hide a value of the wrong type.
  EXPECT_EQ(body["expected_policyid"], Json::Value("0"));
  EXPECT_EQ(body["download_key"], Json::Value(""));
  EXPECT_EQ(body["md5"], Json::Value(""));

  std::string error;
  // An id that the store does not know is refused with the reason, where "0" above needs no stored
  // entry.
  EXPECT_FALSE(server_->SendSyncPolicy(agent_->agentId, "never-stored", 0, nullptr, &error));
  EXPECT_NE(error.find("no stored policy"), std::string::npos) << error;
}

TEST_F(RefServerManagementTest, CommandShortcutsBuildTheBodiesTheAgentReads) {
  struct Case {
    const char* name;
    std::function<bool()> send;
    uint32_t msgId;
    std::string body;
  };
  // The lambdas in the table capture this id by reference, so it must live as long as the table
  // does.
  const std::string id = agent_->agentId;
  // The address the agent is told to upload to: this server's own upload port, with the action as
  // the last path segment.
  const std::string uploadUrl =
      "http://127.0.0.1:" + std::to_string(server_->uploadPort()) + "/upload/diag";
  const Case cases[] = {
      {"uploadlog names this server's receiver", [&] { return server_->SendUploadLog(id, "diag"); },
       5003, "{\"upload_url\":\"" + uploadUrl + "\"}"},
      {"upgrade now", [&] { return server_->SendUpgrade(id); }, 5006, "{}"},
      {"syncfeatures as a decimal string", [&] { return server_->SendSyncFeatures(id, "6"); }, 5008,
       "{\"expected_features\":\"6\"}"},
      {"syncfeatures that is no number goes as it stands",
       [&] { return server_->SendSyncFeatures(id, "x1"); }, 5008, "{\"expected_features\":\"x1\"}"},
      {"warden unblock", [&] { return server_->SendWardenFwRule(id, "203.0.113.7", 0); }, 5004,
       "{\"duration\":0,\"ip\":\"203.0.113.7\"}"},
      {"warden permanent block", [&] { return server_->SendWardenFwRule(id, "198.51.100.2", -1); },
       5004, "{\"duration\":-1,\"ip\":\"198.51.100.2\"}"},
  };
  // Each command is read back before the next one is sent, so a frame can only belong to the row
  // being checked.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.send()) << c.name;
    uint32_t msgId = 0;
    Json::Value body;
    std::string raw;
    ASSERT_TRUE(NextCommand(&msgId, &body, &raw)) << c.name;
    EXPECT_EQ(msgId, c.msgId) << c.name;
    // The text itself is compared, so member order and number formatting count: "duration" comes
    // before "ip", and -1 stays a bare number.
    EXPECT_EQ(raw, c.body) << c.name;
  }
  // A duration that is not a 32-bit integer never reaches the agent.
  auto r = server_->Admin("POST", "/command/warden-fw-rule",
                          "{\"ip\":\"1.2.3.4\",\"duration\":4294967296}");
  // 4294967296 is 2^32, which no 32-bit integer can hold. The refusal shows as exit code 2 of the
  // admin call.
  EXPECT_EQ(r.exitCode, 2) << r.body;
  // The action ends up as a path segment of the upload URL, so one with a slash in it is refused.
  r = server_->Admin("POST", "/command/uploadlog", "{\"action\":\"a/b\"}");
  EXPECT_EQ(r.exitCode, 2) << r.body;
}

TEST_F(RefServerManagementTest, WardenPolicyIsStoredSealedAndAnnounced) {
  RefServerPolicy policy;
  std::string error;
  // The JSON settings become attributes of one XML policy element, which is then sealed, stored
  // and announced. In the note, the C++ and JSON escapes leave the value a<b&"c, which has to
  // appear as a&lt;b&amp;&quot;c in the document.
  ASSERT_TRUE(server_->PushWardenPolicy(
      agent_->agentId, "w-1",
      "{\"enable_cd\":true,\"failed_count\":5,\"check_periods\":30,\"note\":\"a<b&\\\"c\"}", 0,
      nullptr, &policy, &error))
      << error;
  uint32_t msgId = 0;
  Json::Value body;
  ASSERT_TRUE(NextCommand(&msgId, &body));
  // The announcement is the same 5000 command that SendSyncPolicy causes, so the agent needs only
  // the key and the md5 to fetch the policy.
  EXPECT_EQ(msgId, 5000u);
  EXPECT_EQ(body["download_key"].asString(), policy.key);
  EXPECT_EQ(body["md5"].asString(), policy.md5);

  std::string opened;
  ASSERT_TRUE(agent_->OpenSealedFile(BulkValue(redis_->Command({"GET", policy.key})), &opened));
  EXPECT_NE(opened.find("<policygroup"), std::string::npos) << opened;
  EXPECT_NE(opened.find("<policy modname=\"warden\" enable=\"true\""), std::string::npos) << opened;
  EXPECT_NE(opened.find("enable_cd=\"true\""), std::string::npos) << opened;
  EXPECT_NE(opened.find("failed_count=\"5\""), std::string::npos) << opened;
  EXPECT_NE(opened.find("note=\"a&lt;b&amp;&quot;c\""), std::string::npos)
      << "attribute values are escaped: " << opened;
  // The server writes this document itself, so the digest can only be checked against the text
  // once it is opened.
  EXPECT_EQ(policy.md5, Md5sumOf(opened));

  // Settings that would change which module or whether it runs are refused.
  EXPECT_FALSE(server_->PushWardenPolicy(agent_->agentId, "w-2", "{\"modname\":\"other\"}", 0,
                                         nullptr, nullptr, &error));
  // A setting's name becomes an attribute name, and XML allows no blank in one.
  EXPECT_FALSE(server_->PushWardenPolicy(agent_->agentId, "w-3", "{\"bad name\":1}", 0, nullptr,
                                         nullptr, &error));
}

TEST_F(RefServerManagementTest, WardenReportsAreDecoded) {
  // The reports of earlier tests are still in the shared server; everything below looks only at
  // sequence numbers above this one.
  uint64_t since = server_->Reports().empty() ? 0 : server_->Reports().back().seq;
  RefTestConn report;
  ASSERT_TRUE(report.Connect(server_->reportPort()));
  ASSERT_TRUE(report.Send(agent_->AgentFrame(
      4,
      "{\"id\":2,\"int1\":4,\"int2\":1700000000,\"int3\":720,\"int4\":1,\"int5\":6,"
      "\"str1\":\"203.0.113.7\",\"str2\":\"WS\",\"str3\":\"root\",\"str4\":\"\"}")));
  ASSERT_TRUE(
      report.Send(agent_->AgentFrame(7, "{\"iplist\":\"\\\"203.0.113.7\\\",\\\"10.0.0.9\\\"\"}")));
  ASSERT_TRUE(report.Send(agent_->AgentFrame(1, "{\"heartbeat\":1}")));
  ASSERT_TRUE(report.Send(
      agent_->AgentFrame(8, "{\"ip\":\"192.0.2.1\",\"station\":\"PC1\",\"username\":\"bob\"}")));
  ASSERT_TRUE(report.Send(agent_->AgentFrame(4, "{\"id\":3,\"int1\":0,\"int2\":5}")));
  testing_support::RefServerReport last;
  // The five frames get the numbers since+1 to since+5 in the order sent. Two of them are of type
  // 4, and asking for one after since+4 leaves only the last, so the other four have been handled
  // when this returns.
  ASSERT_TRUE(server_->WaitForReport(4, since + 4, kWaitMs, &last));

  auto reports = server_->WardenReports(since);
  ASSERT_EQ(reports.size(), 4u) << "type 1 is not a warden report";
  // For id 2 the generic members get a meaning: int2 is the time, int3 the period in minutes, int5
  // the count, str1 the address and str3 the user.
  EXPECT_EQ(reports[0].type, 4u);
  EXPECT_EQ(reports[0].event, "EventBlocked");
  EXPECT_EQ(reports[0].ip, "203.0.113.7");
  EXPECT_EQ(reports[0].time, 1700000000u);
  EXPECT_EQ(reports[0].periodMinutes, 720u);
  EXPECT_EQ(reports[0].count, 6u);
  EXPECT_EQ(reports[0].user, "root");
  EXPECT_EQ(reports[1].type, 7u);
  // The iplist member is a string that holds quoted addresses joined by commas, so it is taken
  // apart a second time after the JSON is parsed.
  EXPECT_EQ(reports[1].addresses, (std::vector<std::string>{"203.0.113.7", "10.0.0.9"}));
  EXPECT_EQ(reports[2].type, 8u);
  EXPECT_EQ(reports[2].ip, "192.0.2.1");
  EXPECT_EQ(reports[2].user, "bob");
  EXPECT_EQ(reports[2].workstation, "PC1");
  // The agent's own type-4 console report is listed but marked as not decoded.
  EXPECT_EQ(reports[3].type, 4u);
  EXPECT_NE(reports[3].undecodedBody.find("\"id\":3"), std::string::npos);
  EXPECT_EQ(server_->WardenReports(since, 7).size(), 1u);
}

TEST(RefServerPolicyStoreTest, AWrongRedisPasswordIsReportedAndNothingIsKept) {
  testing_support::RedisServer redis;
  ASSERT_TRUE(redis.Start("right-password")) << redis.error();
  testing_support::RefServerOptions options;
  options.redisPort = redis.port();
  options.redisPassword = "wrong-password";
  RefServerProcess server(options);
  std::string error;
  // Starting succeeds even with the wrong password; the refusal comes to light when a policy is
  // stored.
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_FALSE(server.StorePolicy("p1", "<policygroup/>", nullptr, "", &error));
  EXPECT_NE(error.find("AUTH refused"), std::string::npos) << error;
  // A failed write to Redis must not leave the policy in the server's own list either, or it would
  // be offered without being there for the agents.
  EXPECT_EQ(server.Admin("GET", "/policies").body.find("p1"), std::string::npos);
  EXPECT_EQ(server.Output().find("wrong-password"), std::string::npos)
      << "the password is never printed";
}

TEST(RefServerPolicyStoreTest, WithoutRedisPoliciesAreServedOverHttpUnderTheConfiguredUri) {
  testing_support::RefServerOptions options;
  options.policyUri = "/api/policies/";
  RefServerProcess server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RefServerPolicy policy;
  ASSERT_TRUE(server.StorePolicy("h1", "<policygroup/>", &policy, "", &error)) << error;
  // No Redis port is set in the options, so the entry lives in the server alone and HTTP is the
  // way to fetch it.
  EXPECT_FALSE(policy.inRedis);
  refserver::HttpResponse got;
  ASSERT_TRUE(refserver::HttpExchange(server.policyPort(), "GET", "/api/policies/" + policy.key, {},
                                      "", kWaitMs, &got, &error));
  EXPECT_EQ(got.status, 200);
  // The configured prefix replaces the default "/policy/" and is not added to it. The exchange
  // itself has to succeed first; otherwise got would still hold the answer to the request before.
  EXPECT_EQ(refserver::HttpExchange(server.policyPort(), "GET", "/policy/" + policy.key, {}, "",
                                    kWaitMs, &got, &error) &&
                got.status == 404,
            true);
}

}  // namespace
