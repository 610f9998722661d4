// Policy synchronisation against a real redis-server (zelmode 0) and an HTTP policy server on
// loopback (zelmode 1), with policies sealed by the test tenant key and the test module.
// test-labels: integration
#include "corvane/agent/policysync.h"

#include <gtest/gtest.h>

#include "base/include/platform/codec.h"
#include "base/include/platform/profile.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger_state.h"
#include "pub/systemconfig/systemconfig.h"
#include "tests/agent/agent_test_util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/redis_fixture.h"

namespace {

using agent_test::ClearModuleCalls;
using agent_test::Contains;
using agent_test::ModuleCalls;
using agent_test::SealPolicy;
using testing_support::LogMessages;
using testing_support::TempInstall;
using Calls = std::vector<std::string>;

std::string PolicyXml(const std::string& moduleElements) {
  return "<?xml version=\"1.0\"?><policygroup ver=\"1\">" + moduleElements + "</policygroup>";
}

class PolicySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    install_.WriteFile("config/user.key", testing_support::TestKeyText("test_rsa2048_public.pem"));
    agent_test::InstallModule(install_, "testmod");
    ASSERT_TRUE(redis_.Start("policy-pw")) << redis_.error();
    const std::wstring port = std::to_wstring(redis_.port());
    ASSERT_EQ(InitComm(L"1000", L"127.0.0.1", 1, L"127.0.0.1", redis_.port(), L"policy-pw",
                       L"127.0.0.1", 2, L"127.0.0.1", 3),
              1);
    SetZelMode(0);
  }
  void TearDown() override {
    DeinitComm();
    logger::ResetForTesting();
  }

  void SetZelMode(int mode) {
    install_.WriteFile("config/SystemConfig.ini",
                       "[server]\r\nzelmode=" + std::to_string(mode) +
                           "\r\nhttppolicyserver=127.0.0.1\r\nhttppolicyport=" +
                           std::to_string(http_.port()) + "\r\nhttppolicyuri=/policies/\r\n");
  }
  // Stores a sealed policy under key in the policy store; returns the MD5 of its plain text.
  std::string Publish(const std::string& key, const std::string& plain) {
    const std::string sealed = SealPolicy(plain, install_);
    EXPECT_FALSE(sealed.empty());
    EXPECT_TRUE(redis_.Set(key, sealed));
    return agent_test::Md5Of(plain);
  }
  std::string StoredId() {
    return platform::WideToUtf8(
        platform::GetProfileString(sync_.policyIdPath(), L"policyid", L"policyid", L""));
  }
  std::pair<std::string, std::string> Applied() {
    std::wstring id, md5;
    sync_.Snapshot(&id, &md5);
    return {platform::WideToUtf8(id), platform::WideToUtf8(md5)};
  }
  static std::string SyncBody(const std::string& id, const std::string& key,
                              const std::string& md5) {
    return "{\"expected_policyid\":\"" + id + "\",\"download_key\":\"" + key + "\",\"md5\":\"" +
           md5 + "\"}";
  }
  int Sync(const std::string& id, const std::string& key, const std::string& md5) {
    return sync_.OnSyncPolicy(SyncBody(id, key, md5).c_str());
  }
  std::vector<std::string> Errors() { return LogMessages(install_.dir(), "ERROR"); }

  TempInstall install_;
  testing_support::RedisServer redis_;
  testing_support::HttpTestServer http_;
  SystemConfig config_{install_.wdir()};
  agent_test::RecordingComm comm_;
  ModuleManager modules_{install_.wdir()};
  int heartbeats_ = 0;
  PolicySync sync_{&comm_, &config_, &modules_, install_.wdir(), [this] { ++heartbeats_; }};
};

TEST_F(PolicySyncTest, AppliesPoliciesFromThePolicyStoreStepByStep) {
  const std::string v1 = PolicyXml("<policy modname=\"testmod\" level=\"1\"/>");
  const std::string md5v1 = Publish("pol-1", v1);
  ASSERT_EQ(Sync("11", "pol-1", md5v1), 1);
  EXPECT_EQ(ModuleCalls(install_, "testmod"),
            (Calls{"InitModule", "StartModule <policy modname=\"testmod\" level=\"1\"/>"}));
  EXPECT_EQ(Applied(), std::make_pair(std::string("11"), md5v1));
  EXPECT_EQ(StoredId(), "11");
  EXPECT_EQ(install_.ReadFile("config/policy.lastsuccess"), install_.ReadFile("config/policy"));
  EXPECT_EQ(heartbeats_, 1);

  // Same id and MD5 in upper case: nothing is downloaded (the store no longer has the key).
  redis_.Command({"DEL", "pol-1"});
  std::string upper = md5v1;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  ClearModuleCalls(install_, "testmod");
  EXPECT_EQ(Sync("11", "pol-1", upper), 1);
  EXPECT_TRUE(ModuleCalls(install_, "testmod").empty());
  EXPECT_TRUE(Contains(LogMessages(install_.dir(), "INFO"), "is same with local. do not update."));

  // A changed element restarts the module.
  const std::string v2 = PolicyXml("<policy modname=\"testmod\" level=\"2\"/>");
  const std::string md5v2 = Publish("pol-2", v2);
  ASSERT_EQ(Sync("12", "pol-2", md5v2), 1);
  EXPECT_EQ(ModuleCalls(install_, "testmod"),
            (Calls{"StopModule 1", "StartModule <policy modname=\"testmod\" level=\"2\"/>"}));
  EXPECT_EQ(StoredId(), "12");

  // A policy that no longer names it stops it with reason 1.
  ClearModuleCalls(install_, "testmod");
  const std::string md5v3 = Publish("pol-3", PolicyXml("<policy modname=\"other\"/>"));
  ASSERT_EQ(Sync("13", "pol-3", md5v3), 1);
  EXPECT_EQ(ModuleCalls(install_, "testmod"), (Calls{"StopModule 1"}));
  EXPECT_EQ(Applied(), std::make_pair(std::string("13"), md5v3));

  // Expected id "0" clears the policy.
  ASSERT_EQ(Sync("0", "", ""), 1);
  EXPECT_FALSE(install_.Exists("config/policy"));
  EXPECT_EQ(StoredId(), "0");
  EXPECT_EQ(Applied(), std::make_pair(std::string("0"), std::string()));
}

TEST_F(PolicySyncTest, AnUnusablePolicyRestoresTheLastSuccessCopyAndFails) {
  const std::string good = PolicyXml("<policy modname=\"testmod\" level=\"1\"/>");
  const std::string md5 = Publish("good", good);
  ASSERT_EQ(Sync("21", "good", md5), 1);
  const std::string sealedGood = install_.ReadFile("config/policy");

  struct Case {
    const char* name;
    std::string stored;  // what the policy store holds under "bad"
    const char* line;
  } cases[] = {
      {"not decryptable", "bm90IGFuIGVudmVsb3Bl\r\n", "decrypt policy failed."},
      {"not xml", SealPolicy("just { text", install_), "parse policy failed."},
      {"no policygroup", SealPolicy("<root><policy modname=\"testmod\"/></root>", install_),
       "select policygroup failed"},
  };
  for (const Case& c : cases) {
    ClearModuleCalls(install_, "testmod");
    ASSERT_TRUE(redis_.Set("bad", c.stored)) << c.name;
    EXPECT_EQ(Sync("22", "bad", "00"), 0) << c.name;
    EXPECT_TRUE(Contains(Errors(), c.line)) << c.name;
    EXPECT_TRUE(Contains(Errors(), "parse and apply policy [22] failed. try last success"))
        << c.name;
    // The good copy is back under the previous id; the running module was left alone.
    EXPECT_EQ(install_.ReadFile("config/policy"), sealedGood) << c.name;
    EXPECT_EQ(Applied(), std::make_pair(std::string("21"), md5)) << c.name;
    EXPECT_EQ(StoredId(), "21") << c.name;
    EXPECT_TRUE(ModuleCalls(install_, "testmod").empty()) << c.name;
  }
}

// The state a module crash leaves while a downloaded policy starts: the new policy in
// config/policy, the old one in the last-success copy and config/policyid, and the mark. The
// restarted agent goes back to the old policy and refuses the one that crashed.
TEST_F(PolicySyncTest, AfterACrashOnANewPolicyTheLastSuccessRuns) {
  const std::string v1 = PolicyXml("<policy modname=\"testmod\" level=\"1\"/>");
  const std::string md5v1 = Publish("pol-1", v1);
  ASSERT_EQ(Sync("11", "pol-1", md5v1), 1);
  EXPECT_FALSE(install_.Exists("config/policy.applying")) << "the mark goes once applied";
  const std::string v2 = PolicyXml("<policy modname=\"testmod\" level=\"2\"/>");
  const std::string md5v2 = Publish("pol-2", v2);
  install_.WriteFile("config/policy", SealPolicy(v2, install_));
  ASSERT_TRUE(PolicyApplyMarkFile(install_.wdir())
                  .Write({L"12", platform::Utf8ToWide(md5v2), PolicySource::kDownloaded}));

  ClearModuleCalls(install_, "testmod");
  ModuleManager modules(install_.wdir());
  PolicySync restarted(&comm_, &config_, &modules, install_.wdir(), [] {});
  EXPECT_EQ(restarted.ApplyStoredPolicy(L"11"), 1);
  EXPECT_EQ(ModuleCalls(install_, "testmod"),
            (Calls{"InitModule", "StartModule <policy modname=\"testmod\" level=\"1\"/>"}));
  std::wstring id, md5;
  restarted.Snapshot(&id, &md5);
  EXPECT_EQ(platform::WideToUtf8(id), "11");  // what the heartbeat reports
  EXPECT_EQ(platform::WideToUtf8(md5), md5v1);
  EXPECT_EQ(StoredId(), "11");
  EXPECT_FALSE(install_.Exists("config/policy.applying"));
  EXPECT_TRUE(Contains(Errors(), "policy [12][" + md5v2 +
                                     "] did not finish applying: the agent ended while its "
                                     "modules started. it is not applied again."));

  // The server asks for it again: refused, nothing downloaded or started.
  ClearModuleCalls(install_, "testmod");
  EXPECT_EQ(restarted.OnSyncPolicy(SyncBody("12", "pol-2", md5v2).c_str()), 0);
  EXPECT_TRUE(ModuleCalls(install_, "testmod").empty());
  EXPECT_TRUE(Contains(Errors(), "policy [12][" + md5v2 +
                                     "] ended the agent when it was applied. not applied again."));
  // Another policy applies.
  const std::string v3 = PolicyXml("<policy modname=\"testmod\" level=\"3\"/>");
  const std::string md5v3 = Publish("pol-3", v3);
  EXPECT_EQ(restarted.OnSyncPolicy(SyncBody("13", "pol-3", md5v3).c_str()), 1);
  EXPECT_EQ(StoredId(), "13");
}

// A crash while the stored policy itself starts: the next start runs without a policy (and
// says so to the server as policy id "0") instead of crashing again.
TEST_F(PolicySyncTest, AfterACrashOnTheStoredPolicyTheAgentStartsWithoutOne) {
  const std::string v1 = PolicyXml("<policy modname=\"testmod\" level=\"1\"/>");
  const std::string md5v1 = Publish("pol-1", v1);
  ASSERT_EQ(Sync("11", "pol-1", md5v1), 1);
  ASSERT_TRUE(PolicyApplyMarkFile(install_.wdir())
                  .Write({L"11", platform::Utf8ToWide(md5v1), PolicySource::kStored}));

  ClearModuleCalls(install_, "testmod");
  ModuleManager modules(install_.wdir());
  PolicySync restarted(&comm_, &config_, &modules, install_.wdir(), [] {});
  EXPECT_EQ(restarted.ApplyStoredPolicy(L"11"), 0);
  EXPECT_TRUE(ModuleCalls(install_, "testmod").empty());
  std::wstring id, md5;
  restarted.Snapshot(&id, &md5);
  EXPECT_EQ(platform::WideToUtf8(id), "0");
  EXPECT_EQ(StoredId(), "0");
  EXPECT_TRUE(Contains(Errors(), "starting without a policy."));
  EXPECT_EQ(restarted.OnSyncPolicy(SyncBody("11", "pol-1", md5v1).c_str()), 0);
  EXPECT_TRUE(ModuleCalls(install_, "testmod").empty());
}

// An id with control characters would break config/policyid's lines: refused before anything
// is downloaded or written.
TEST_F(PolicySyncTest, PolicyIdWithControlCharactersIsRefused) {
  const std::string md5 = Publish("pol-1", PolicyXml("<policy modname=\"testmod\"/>"));
  for (const char* id : {"7\\r\\npolicyid=8", "7\\n", "a\\tb", "\\u007f"}) {
    EXPECT_EQ(Sync(id, "pol-1", md5), 0) << id;
    EXPECT_FALSE(install_.Exists("config/policyid")) << id;
    EXPECT_FALSE(install_.Exists("config/policy")) << id;
  }
  EXPECT_TRUE(
      Contains(Errors(), "policy id [7\\r\\npolicyid=8] refused: it holds control characters"));
  EXPECT_EQ(sync_.ApplyPolicy(L"9\r\n"), 0);
  EXPECT_FALSE(install_.Exists("config/policyid"));
}

TEST_F(PolicySyncTest, BadBodiesAndDownloadsLeaveTheStateAlone) {
  EXPECT_EQ(sync_.OnSyncPolicy("not json"), 0);
  EXPECT_TRUE(Contains(Errors(), "syncpolicy parse msgcontent failed. [not json]"));
  EXPECT_EQ(sync_.OnSyncPolicy("[1,2]"), 0);
  // Missing keys read as empty: the same as the empty state at the start.
  EXPECT_EQ(sync_.OnSyncPolicy("{}"), 1);
  EXPECT_EQ(Sync("31", "no-such-key", "ab"), 0);
  EXPECT_TRUE(Contains(Errors(), "download policy [no-such-key] failed"));
  EXPECT_EQ(Applied().first, "");
  EXPECT_FALSE(install_.Exists("config/policyid"));
}

TEST_F(PolicySyncTest, DownloadsFromTheHttpPolicyServerInZelMode) {
  SetZelMode(1);
  const std::string plain = PolicyXml("<policy modname=\"testmod\" via=\"http\"/>");
  http_.Route(
      "/policies/key-9",
      {{testing_support::HttpTestServer::Response(200, "OK", SealPolicy(plain, install_), true)}});
  ASSERT_EQ(Sync("41", "key-9", agent_test::Md5Of(plain)), 1);
  EXPECT_EQ(ModuleCalls(install_, "testmod"),
            (Calls{"InitModule", "StartModule <policy modname=\"testmod\" via=\"http\"/>"}));
  const std::vector<std::string> requests = http_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("GET /policies/key-9 "), std::string::npos);
  EXPECT_NE(requests[0].find("User-Agent: CorvaneAgent"), std::string::npos);

  // An unknown path answers 404 "no route": downloaded, not decryptable, previous policy kept.
  const std::string before = install_.ReadFile("config/policy");
  EXPECT_EQ(Sync("42", "missing", ""), 0);
  EXPECT_TRUE(Contains(Errors(), "decrypt policy failed."));
  EXPECT_EQ(install_.ReadFile("config/policy"), before);
  EXPECT_EQ(Applied().first, "41");
}

// A policy over HTTP is held to the policy store's limit (1 MiB of sealed text): a longer body
// is refused while it arrives (one of 300 MB drove the agent to 2 GB) and nothing is written.
TEST_F(PolicySyncTest, AnHttpPolicyBeyondTheLimitIsRefused) {
  SetZelMode(1);
  http_.Route(
      "/policies/huge",
      {{testing_support::HttpTestServer::Response(200, "OK", std::string(1048577, 'A'), true)}});
  EXPECT_EQ(Sync("61", "huge", ""), 0);
  EXPECT_TRUE(Contains(Errors(), "is longer than 1048576 bytes."));
  EXPECT_TRUE(Contains(Errors(), "get policy from server failed."));
  EXPECT_FALSE(install_.Exists("config/policy"));
  EXPECT_EQ(Applied().first, "");
}

TEST_F(PolicySyncTest, AnUnreachablePolicyServerFailsTheCommand) {
  install_.WriteFile("config/SystemConfig.ini",
                     "[server]\r\nzelmode=1\r\nhttppolicyserver=127.0.0.1\r\nhttppolicyport=" +
                         std::to_string(testing_support::FreeLoopbackPort()) +
                         "\r\nhttppolicyuri=/p/\r\n");
  EXPECT_EQ(Sync("51", "k", ""), 0);
  EXPECT_TRUE(Contains(Errors(), "get policy from server failed."));
  EXPECT_TRUE(Contains(Errors(), "download policy from server failed.[k]"));
  EXPECT_FALSE(install_.Exists("config/policy"));
}

}  // namespace
