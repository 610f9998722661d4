// The comm interface exports on their own: argument checks, InitComm's failures and what it
// stores, and the results the callers rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/msghandlermanager.h"
#include "common/common/comm/redis_settings.h"
#include "common/common/comm/serverconnection.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::LogMessages;
using testing_support::TempInstall;
using testing_support::TestKeyText;

// Calls the comm exports directly, with no server and without starting the channels, and checks
// their return values, the ERROR lines in the log and the state left in the process-wide comm
// objects. Each test runs in its own temporary install, which SetUp makes the program directory
// before it resets the logger, so key, ini and log files belong to that test. The comm state
// outlives a fixture object, so TearDown calls DeinitComm before the next test begins.
class CommExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override {
    DeinitComm();
    logger::ResetForTesting();
  }
  int Init(const wchar_t* policyHost = L"127.0.0.1") {
    // The argument order is user id, authentication host and port, policy host, port and password,
    // command host and port, then report host and port. Only the policy host varies here.
    return InitComm(L"1000", L"127.0.0.1", 1, policyHost, 887, L"secret", L"127.0.0.1", 2,
                    L"127.0.0.1", 3);
  }
  std::vector<std::string> Errors() { return LogMessages(install_.dir(), "ERROR"); }

  TempInstall install_;
};

TEST_F(CommExportsTest, InitCommFailsOnAMissingOrBadKeyAfterStoringThePolicyStore) {
  struct Case {
    const char* name;
    // Other values are read in three ways: "<dir>" makes user.key a folder, a name containing
    // ".pem" is replaced by that test key's text, and the rest, such as "not a key", is written as
    // it stands.
    const char* keyFile;  // null: no file
    const char* line;
  } cases[] = {
      {"missing", nullptr, "open keyfile failed."},
      {"garbage", "not a key", "load user public key failed."},
      {"private key", "test_rsa2048_private.pem", "load user public key failed."},
      {"a folder", "<dir>", "open keyfile failed."},
  };
  for (const auto& c : cases) {
    std::remove(install_.Path("config/user.key").c_str());
    // The old log goes and the logger is reset for each case, so the last error read below cannot
    // come from the case before.
    std::remove(install_.Path("log/mylog.log").c_str());
    logger::ResetForTesting();
    if (c.keyFile != nullptr) {
      const std::string name = c.keyFile;
      if (name == "<dir>") {
        // Writing a file beneath user.key turns user.key itself into a folder.
        install_.WriteFile("config/user.key/x", "");
      } else if (name.find(".pem") != std::string::npos) {
        install_.WriteFile("config/user.key", TestKeyText(name));
      } else {
        install_.WriteFile("config/user.key", name);
      }
    }
    // A host for each case, such as "policy-garbage", shows that this call stored it; a fixed host
    // would also match what an earlier case had left.
    const std::wstring host = platform::Utf8ToWide(std::string("policy-") + c.name);
    EXPECT_EQ(Init(host.c_str()), 0) << c.name;
    const auto errors = Errors();
    ASSERT_FALSE(errors.empty()) << c.name;
    EXPECT_EQ(errors.back(), c.line) << c.name;
    const comm::RedisSettings redis = comm::GetRedisSettings();
    EXPECT_EQ(redis.host, host) << c.name;
    EXPECT_EQ(redis.port, 887u) << c.name;
    EXPECT_EQ(redis.password, L"secret") << c.name;
    // A null keyFile is mapped to "" first because a std::string cannot be built from null. The
    // inner file is removed before the folder, since std::remove deletes only an empty one.
    if (std::string(c.keyFile ? c.keyFile : "") == "<dir>") {
      std::remove(install_.Path("config/user.key/x").c_str());
      std::remove(install_.Path("config/user.key").c_str());
    }
  }
}

TEST_F(CommExportsTest, InitCommWithAGoodKeyReadsTheStoredAgentId) {
  install_.WriteFile("config/user.key", TestKeyText("test_rsa2048_public.pem"));
  // The blanks around the id are part of the test: the id read back is "STORED-7" without them.
  install_.WriteFile("config/comm.ini", "[comm]\r\nagentid=  STORED-7  \r\n");
  EXPECT_EQ(Init(), 1);
  const wchar_t* id = CommGetAgentID();
  EXPECT_EQ(std::wstring(id), L"STORED-7");
  EXPECT_EQ(CommGetAgentID(), id);  // the same text while the id is unchanged
  EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());

  // A user id that is no number is logged; InitComm still succeeds.
  EXPECT_EQ(InitComm(L"x12", L"127.0.0.1", 1, L"", 0, L"", L"", 0, L"", 0), 1);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"user id is invalid : [x12]"}));
  // Null texts read as empty ones.
  EXPECT_EQ(InitComm(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0), 1);
}

TEST_F(CommExportsTest, NullArgumentsAreRefusedOrIgnored) {
  EXPECT_EQ(GetCommErrorStatus(nullptr), nullptr);
  // The nines make the clearing visible. Five values are listed, so if kCommErrorWords grew, the
  // added words would start at zero and need a nine here too.
  uint32_t words[kCommErrorWords] = {9, 9, 9, 9, 9};
  EXPECT_EQ(GetCommErrorStatus(words), words);
  for (uint32_t w : words) EXPECT_EQ(w, 0u);

  ArrayData<uint8_t> out;
  EXPECT_EQ(CommDecryptByUserKey(nullptr, &out), 0);
  EXPECT_EQ(CommDecryptByUserKey(L"/nonexistent", nullptr), 0);

  // These calls have no result to compare; the test only needs them to return with a null name or
  // a null text.
  CommSetStatusMessage(nullptr, 1, "x");
  CommSetStatusMessage(L"heartbeat", 1, nullptr);

  EXPECT_EQ(CommSendMessage(7, nullptr, 5, 0), 1);  // dropped, still 1
  EXPECT_EQ(SetConnectionEventNotify(nullptr, nullptr), nullptr);
}

// Resize comes first because it provides the storage that memcpy fills. The return value 1 becomes
// "error":0 in the answer, and the two bytes become the single element of "result".
uint32_t Handler(uint32_t, const char*, ArrayData<uint8_t>* result, void*) {
  result->Resize(2);
  std::memcpy(result->data, "{}", 2);
  return 1;
}

TEST_F(CommExportsTest, HandlerRegistrationIgnoresZeroIdsAndNullRoutines) {
  RegisterCmdMsgHandler(0, Handler, nullptr);
  RegisterCmdMsgHandler(5001, nullptr, nullptr);
  // Feeds a command straight into the manager, with no connection. The size passed includes the
  // terminating zero, so "5001\n" counts as 6 bytes.
  auto dispatch = [](const std::string& text) {
    uint32_t id = 0;
    std::string answer;
    comm::MsgHandlerManager::Instance().HandleMsg(
        text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer);
    return answer;
  };
  EXPECT_EQ(dispatch("5001\n"), "{\"error\":1,\"msgid\":5001}\n");
  RegisterCmdMsgHandler(5001, Handler, nullptr);
  EXPECT_EQ(dispatch("5001\n"), "{\"error\":0,\"msgid\":5001,\"result\":[{}]}\n");
  // Neither call names both the id and its routine, so the handler must still answer afterwards;
  // only the matching pair below removes it.
  UnregisterCmdMsgHandler(0, Handler);
  UnregisterCmdMsgHandler(5001, nullptr);
  EXPECT_EQ(dispatch("5001\n"), "{\"error\":0,\"msgid\":5001,\"result\":[{}]}\n");
  UnregisterCmdMsgHandler(5001, Handler);
  EXPECT_EQ(dispatch("5001\n"), "{\"error\":1,\"msgid\":5001}\n");
}

TEST_F(CommExportsTest, SendMessageReturnsOneEvenWhenTheQueueIsFull) {
  // The 600 messages alternate the last argument, 300 of each, and 500 remain queued, so the limit
  // covers both kinds together. The 100 beyond it still return 1.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(CommSendMessage(7, "x", 1, i % 2), 1);
  EXPECT_EQ(comm::ServerConnection::Instance().queuedMessages(), 500u);
}

TEST_F(CommExportsTest, DecryptByUserKeyNeedsTheLoadedKey) {
  install_.WriteFile("config/user.key", TestKeyText("test_rsa2048_public.pem"));
  ASSERT_EQ(Init(), 1);
  const std::string envelope = testing_support::OpensslPrivateKeyEnvelope(
      "policy text", testing_support::TestKeyPath("test_rsa2048_private.pem"), install_.dir());
  ASSERT_FALSE(envelope.empty());
  install_.WriteFile("policy.bin", envelope);
  // The export reads base64 text, so the binary envelope is encoded into a second file and that
  // one is passed on.
  ASSERT_EQ(testing_support::RunTool({"base64", install_.Path("policy.bin")}, "",
                                     install_.Path("policy")),
            0);
  ArrayData<uint8_t> out;
  ASSERT_EQ(CommDecryptByUserKey(platform::Utf8ToWide(install_.Path("policy")).c_str(), &out), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.count), "policy text");
}

}  // namespace
