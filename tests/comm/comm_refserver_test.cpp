// comm through its exports against the reference management server (a separate program
// written from the wire tables): authentication, both channels, commands, reports, status
// messages, listener restarts, stop and start, cloud mode and sealed policy files.
// test-labels: integration
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/profile.h"
#include "common/common/comm/auth.h"
#include "common/common/comm/comm.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/comm_peer.h"
#include "tests/support/module_log_install.h"
#include "tests/support/refserver_process.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::CommWaitUntil;
using testing_support::RefServerAgent;
using testing_support::RefServerAnswer;
using testing_support::RefServerOptions;
using testing_support::RefServerProcess;
using testing_support::RefServerReport;
using testing_support::TempInstall;

// Drives comm inside the test process while the server runs as a separate one. StartServer must
// come before Init, which needs the server's ports and the key file; InitComm then loads the key
// and the addresses, and CommStartWorking begins the handshake and both channels. That work goes
// on in the background, so the tests wait, up to this limit, on the status words or on what the
// server reports having seen. Comm is process-wide, so TearDown stops it and resets the mode
// before the next test.
constexpr int kWaitMs = 20000;

// Wraps the command's body: {"a":1} becomes {"echo":{"a":1}}. The body is read as zero-terminated
// text, while the result carries its length and no terminator.
uint32_t EchoHandler(uint32_t, const char* body, ArrayData<uint8_t>* result, void*) {
  const std::string text = std::string("{\"echo\":") + body + "}";
  result->Resize(static_cast<uint32_t>(text.size()));
  std::memcpy(result->data, text.data(), text.size());
  return 1;
}

// Takes a fresh copy of all the words and returns one, so two calls may see different moments. The
// index must be below kCommErrorWords.
uint32_t Word(int i) {
  uint32_t words[kCommErrorWords];
  GetCommErrorStatus(words);
  return words[i];
}

class CommRefServerTest : public ::testing::Test {
 protected:
  void StartServer(RefServerOptions options = RefServerOptions()) {
    server_ = std::make_unique<RefServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The key comes from the running server and has to be in place before InitComm, which fails
    // without it.
    install_.WriteFile("config/user.key", server_->userKeyPem());
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override {
    DeinitComm();
    // The mode is kept in a shared object, so the cloud test would otherwise carry over into the
    // tests after it.
    comm::Authenticator::Instance().SetZelMode(false);
    if (server_) server_->Stop();
    logger::ResetForTesting();
  }
  int Init(const std::wstring& host = L"127.0.0.1") {
    // One host serves authentication and both channels; the policy address is only a filler in
    // these tests.
    return InitComm(L"1000", host.c_str(), server_->authPort(), L"127.0.0.1", 1, L"", host.c_str(),
                    server_->cmdPort(), host.c_str(), server_->reportPort());
  }
  std::string AgentId() { return platform::WideToUtf8(CommGetAgentID()); }

  TempInstall install_;
  std::unique_ptr<RefServerProcess> server_;
};

TEST_F(CommRefServerTest, AuthenticatesConnectsAnswersAndReports) {
  StartServer();
  ASSERT_EQ(Init(), 1);
  // Registered before the start, so the handler is there whenever the first command arrives.
  RegisterCmdMsgHandler(5003, EchoHandler, nullptr);
  ASSERT_EQ(CommStartWorking(), 1);

  RefServerAgent agent;
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << server_->Output();
  EXPECT_EQ(agent.variant, '0');
  EXPECT_EQ(agent.userId, 1000u);
  EXPECT_EQ(agent.agentId, AgentId());
  // Read from the file rather than through the export, to show that the new id was saved for the
  // next start.
  EXPECT_EQ(
      platform::GetProfileString(install_.wdir() + L"config/comm.ini", L"comm", L"agentid", L""),
      platform::Utf8ToWide(agent.agentId));
  // The reporting channel says nothing until it has something to send.
  ASSERT_TRUE(CommWaitUntil([] { return Word(kCommReportConnected) == 1; }, kWaitMs));

  RefServerAnswer answer;
  ASSERT_TRUE(server_->SendCommand(agent.agentId, 5003, "{\"a\":1}", kWaitMs, &answer));
  EXPECT_EQ(answer.msgId, 5003u);
  // The handler's output appears as the single element of "result", and its return value 1 as
  // "error":0.
  EXPECT_EQ(answer.body, "{\"error\":0,\"msgid\":5003,\"result\":[{\"echo\":{\"a\":1}}]}\n");
  ASSERT_TRUE(server_->SendCommand(agent.agentId, 4242, "{}", kWaitMs, &answer));
  EXPECT_EQ(answer.body, "{\"error\":1,\"msgid\":4242}\n");

  const std::string body = "{\"id\":3,\"int1\":0}";
  EXPECT_EQ(CommSendMessage(4, body.data(), static_cast<uint32_t>(body.size()), 1), 1);
  RefServerReport report;
  ASSERT_TRUE(server_->WaitForReport(4, 0, kWaitMs, &report));
  EXPECT_EQ(report.body, body);
  EXPECT_EQ(report.agentId, agent.agentId);
  EXPECT_TRUE(server_->WaitForReportConnected(agent.agentId, kWaitMs));
  CommSetStatusMessage(L"heartbeat", 1, "{\"hb\":1}");
  // Passing the earlier report's seq accepts only a later one. The number 1 given with the status
  // message comes back as the report's message id.
  ASSERT_TRUE(server_->WaitForReport(1, report.seq, kWaitMs, &report));
  EXPECT_EQ(report.body, "{\"hb\":1}");
  EXPECT_EQ(Word(kCommCommandConnected), 1u);
  EXPECT_EQ(Word(kCommReportConnected), 1u);
  // The handler table is shared by the process, so the test takes out what it put in.
  UnregisterCmdMsgHandler(5003, EchoHandler);
}

TEST_F(CommRefServerTest, ListenersRestartedAndCommRestarted) {
  StartServer();
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(CommStartWorking(), 1);
  RefServerAgent agent;
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << server_->Output();
  // Both channels must be up before the listeners stop, or there would be no connection for them
  // to lose.
  ASSERT_TRUE(CommWaitUntil([] { return Word(kCommReportConnected) == 1; }, kWaitMs));

  ASSERT_TRUE(server_->StopListeners());
  ASSERT_TRUE(CommWaitUntil([] { return Word(kCommCommandLost) >= 1; }, kWaitMs));
  ASSERT_TRUE(server_->StartListeners());
  // The command channel reconnects after its pause, the reporting channel once its next wake
  // finds the connection gone.
  ASSERT_TRUE(CommWaitUntil(
      [] {
        // The report channel notices a loss late, so its connected word may still be 1 from the
        // old connection. Requiring a counted loss as well makes that 1 mean the new connection.
        return Word(kCommCommandConnected) == 1 && Word(kCommReportLost) >= 1 &&
               Word(kCommReportConnected) == 1;
      },
      kWaitMs));
  RefServerAnswer answer;
  ASSERT_TRUE(server_->SendCommand(agent.agentId, 4242, "{}", kWaitMs, &answer));
  EXPECT_EQ(answer.body, "{\"error\":1,\"msgid\":4242}\n");

  // Stop, then start again: the counters are cleared, a new handshake sends the stored id.
  DeinitComm();
  for (int i = 0; i < kCommErrorWords; ++i) EXPECT_EQ(Word(i), 0u) << i;
  const char kept[] = "queued while stopped";
  // Queued while comm is stopped, without the terminating zero; it must survive until the start
  // below and arrive as message 8.
  CommSendMessage(8, kept, sizeof(kept) - 1, 0);
  ASSERT_EQ(CommStartWorking(), 1);
  ASSERT_TRUE(CommWaitUntil(
      [&] {
        auto agents = server_->Agents();
        // Two handshakes are required because the first connection alone could satisfy
        // cmdConnected. The list may be empty, so that is tested before its first entry is used.
        return !agents.empty() && agents[0].auths >= 2 && agents[0].cmdConnected;
      },
      kWaitMs));
  // Variant '1' is the handshake that sends a stored id; the first one, with no id yet, was '0'.
  EXPECT_EQ(server_->Agents()[0].variant, '1');
  RefServerReport report;
  ASSERT_TRUE(server_->WaitForReport(8, 0, kWaitMs, &report));
  EXPECT_EQ(report.body, kept);
}

// The server is stopped right after it received reports and starts again without its state:
// the reports it had are sent again once the agent has authenticated anew (as the agent's
// comm restart does after the channels kept failing), under the new id, byte for byte.
TEST_F(CommRefServerTest, ReportsTheServerLostWithItsStateAreSentAgain) {
  RefServerOptions options;
  // The ports are fixed in advance because InitComm is not called again: the restarted server must
  // listen where the agent already expects it.
  options.authPort = testing_support::UnusedLoopbackPort();
  options.cmdPort = testing_support::UnusedLoopbackPort();
  options.reportPort = testing_support::UnusedLoopbackPort();
  StartServer(options);
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(CommStartWorking(), 1);
  RefServerAgent agent;
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << server_->Output();
  const std::vector<std::string> bodies = {"{\"id\":1,\"str1\":\"203.0.113.7\"}", "{\"id\":2}",
                                           std::string("\x01\x00\xfe", 3)};
  for (const std::string& body : bodies) {
    CommSendMessage(4, body.data(), static_cast<uint32_t>(body.size()), 0);
  }
  // The server must have all three before it stops; otherwise they would simply be unsent messages
  // rather than ones it received and lost.
  ASSERT_TRUE(CommWaitUntil([&] { return server_->Reports(0, 4).size() == 3; }, kWaitMs));

  server_->Stop();
  // The next message wakes the reporting channel, which finds the connection gone.
  const std::string after = "{\"id\":3}";
  CommSendMessage(4, after.data(), static_cast<uint32_t>(after.size()), 0);
  // The loss must be noticed while the server is down, so the restart below begins from a
  // connection known to be gone.
  ASSERT_TRUE(CommWaitUntil([] { return Word(kCommReportLost) >= 1; }, kWaitMs));
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  DeinitComm();
  ASSERT_EQ(CommStartWorking(), 1);
  RefServerAgent again;
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &again)) << server_->Output();
  EXPECT_NE(again.agentId, agent.agentId) << "the new server did not know the old id";
  // The restarted server counts from nothing, so 4 is the three earlier reports sent again plus
  // the one queued while it was down.
  ASSERT_TRUE(CommWaitUntil([&] { return server_->Reports(0, 4).size() == 4; }, kWaitMs))
      << server_->Output();
  const auto reports = server_->Reports(0, 4);
  // Order is kept as well: the repeated reports take places 0 to 2 and the later message comes
  // last.
  EXPECT_EQ(reports[3].body, after);
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(reports[i].body, bodies[i]) << i;
    EXPECT_EQ(reports[i].agentId, again.agentId) << i;
  }
}

TEST_F(CommRefServerTest, UnknownStoredIdIsDroppedAndANewOneObtained) {
  StartServer();
  install_.WriteFile("config/comm.ini", "[comm]\r\nagentid=feedfeedfeedfeed\r\n");
  ASSERT_EQ(Init(), 1);
  // InitComm takes the stored id as it is; only the handshake finds out that the server does not
  // know it.
  ASSERT_EQ(AgentId(), "feedfeedfeedfeed");
  ASSERT_EQ(CommStartWorking(), 1);
  RefServerAgent agent;
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << server_->Output();
  EXPECT_NE(agent.agentId, "feedfeedfeedfeed");
  EXPECT_EQ(agent.variant, '0');
  EXPECT_EQ(AgentId(), agent.agentId);
  auto auths = server_->AuthLog();
  // At least two handshakes are expected, the refused one with the stored id and the one without
  // it that obtained a new id. The check also guards the indexing below.
  ASSERT_GE(auths.size(), 2u);
  EXPECT_EQ(auths[0].outcome, "invalid-id");
  EXPECT_EQ(auths[0].variant, '1');
}

TEST_F(CommRefServerTest, CloudModeSendsTheMetadataIdentifiers) {
  RefServerOptions options;
  options.metadata = {
      {"zel-master-addr", "127.0.0.1"}, {"tenant-id", "tenant-42"}, {"instance-uuid", "5b1c-uuid"}};
  StartServer(options);
  // Written only now because the metadata port is known once the server runs, and before the
  // start, which needs the identifiers.
  install_.WriteFile("config/platform.ini", "[platform]\r\nruntime_dir=" + install_.dir() +
                                                "run\r\nmetadata_address=127.0.0.1:" +
                                                std::to_string(server_->metaPort()) + "\r\n");
  SetZELMode();
  ASSERT_EQ(Init(), 1);
  ASSERT_EQ(CommStartWorking(), 1);
  RefServerAgent agent;
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << server_->Output();
  // Variant '2' is the handshake that carries the tenant and instance ids.
  EXPECT_EQ(agent.variant, '2');
  EXPECT_EQ(agent.tenantId, "tenant-42");
  EXPECT_EQ(agent.instanceId, "5b1c-uuid");
  // The start time differs from run to run, so only a lower bound is checked.
  EXPECT_GT(agent.startTime, 1600000000u);
}

TEST_F(CommRefServerTest, FiveFieldReplyMovesTheChannels) {
  StartServer();
  // The channels are configured on an address nothing listens on; the reply names the real one.
  ASSERT_TRUE(server_->SetNextAuthReplyFiveField("127.0.0.1", "127.0.0.1"));
  ASSERT_EQ(InitComm(L"1000", L"127.0.0.1", server_->authPort(), L"", 0, L"", L"127.0.0.2",
                     server_->cmdPort(), L"127.0.0.2", server_->reportPort()),
            1);
  ASSERT_EQ(CommStartWorking(), 1);
  RefServerAgent agent;
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << server_->Output();
  // The command connection proves only that one channel moved; a report that arrives proves it for
  // the other.
  CommSendMessage(7, "{}", 2, 0);
  RefServerReport report;
  EXPECT_TRUE(server_->WaitForReport(7, 0, kWaitMs, &report));
}

TEST_F(CommRefServerTest, PolicySealedByTheServerOpensWithTheUserKey) {
  StartServer();
  // Comm is not started: InitComm has loaded the key, and opening a sealed file needs no
  // connection.
  ASSERT_EQ(Init(), 1);
  std::string sealed;
  ASSERT_TRUE(server_->Seal("<policy id=\"7\"/>", &sealed));
  // The sealed text is stored exactly as the server returned it, already in the form the export
  // reads.
  install_.WriteFile("config/policy", sealed);
  ArrayData<uint8_t> out;
  ASSERT_EQ(
      CommDecryptByUserKey(platform::Utf8ToWide(install_.Path("config/policy")).c_str(), &out), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.count), "<policy id=\"7\"/>");
}

}  // namespace
