// The controller: heartbeat body and connection-check rule, "syncfeatures", the comm restart
// loop, console events, and InitAgent/StartAgent/StopAgent over a stored policy.
// test-labels: unit threads
#include "corvane/agent/agentcontroller.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/include/platform/json_parse.h"
#include "base/include/platform/profile.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/msghandlermanager.h"
#include "common/common/logger/logger_state.h"
#include "corvane/agent/heartbeat.h"
#include "pub/systemconfig/systemconfig.h"
#include "tests/agent/agent_test_util.h"
#include "tests/support/comm_peer.h"
#include "tests/support/fake_clock.h"

namespace {

using agent_test::Contains;
using agent_test::ModuleCalls;
using testing_support::LogMessages;
using testing_support::TempInstall;
using Calls = std::vector<std::string>;

// The initialisers run in the order policy id, MD5, version, cmd flag, module features, requested
// features, errors. Bit 0 is set on top of the module features: 0 becomes 1, 6 becomes 7, and all
// ones stay as they are. The 64-bit values travel as decimal strings, since many JSON readers lose
// digits of numbers above 2^53.
TEST(HeartbeatBodyTest, ReportsTheFieldsCompactlyInKeyOrder) {
  struct Case {
    const char* name;
    HeartbeatInfo info;
    const char* expected;
  } cases[] = {
      {"no module answered: features 1",
       {L"", L"", L"1.0.0.1", false, 0, 0, 0},
       R"({"cmd":0,"err":"0","features":"1","policyid":"","policymd5":"","req_features":"0","ver":"1.0.0.1"})"},
      {"module features 6 are reported as 7",
       {L"12", L"abc", L"2.0", true, 6, 12, 5},
       R"({"cmd":1,"err":"5","features":"7","policyid":"12","policymd5":"abc","req_features":"12","ver":"2.0"})"},
      {"all 64 bits",
       {L"x", L"", L"", false, ~0ull, ~0ull, ~0ull},
       R"({"cmd":0,"err":"18446744073709551615","features":"18446744073709551615","policyid":"x","policymd5":"","req_features":"18446744073709551615","ver":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildHeartbeatBody(c.info), c.expected) << c.name;
}

// The first two rows each pass one limit alone, so either channel must be enough for a restart.
// The last row is far over both, and a single authentication failure still prevents it.
TEST(CommCheckRuleTest, RestartsOnlyWithoutAuthFailuresAndWithEnoughLosses) {
  struct Case {
    std::vector<uint32_t> words;
    bool restart;
  } cases[] = {
      {{0, 4, 0, 0, 0}, true},     // reporting channel lost more than 3 times
      {{0, 0, 11, 0, 0}, true},    // command channel lost more than 10 times
      {{0, 3, 10, 0, 0}, false},   // exactly at the limits
      {{1, 50, 50, 0, 0}, false},  // authentication still being retried
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsCommRestart(c.words.data()), c.restart)
        << c.words[0] << "," << c.words[1] << "," << c.words[2];
  }
}

// 0x100000005 is 4294967301, or 2^32 + 5; keeping the low 32 bits leaves the 5 expected in int2.
TEST(ConsoleEventBodyTest, CarriesTheEventAndTheLowWordOfTheTime) {
  EXPECT_EQ(BuildConsoleEventBody(1, 0x100000005LL), R"({"id":3,"int1":1,"int2":5})");
}

// A clock whose time moves on by itself at every look, so one-second retry waits pass at once.
class RunningClock final : public platform::Clock {
 public:
  // Both kinds of time advance the same counter, so four looks of either kind make up one second.
  int64_t WallMs() const override { return now_ += 250; }
  int64_t MonotonicMs() const override { return now_ += 250; }
  // A wait sleeps at most one real millisecond per slice, and 0 tells it that no time remains.
  int64_t WaitSliceMs(int64_t remainingMs) const override { return remainingMs < 1 ? 0 : 1; }

 private:
  // Mutable because the overrides are const, and atomic because a restart runs on a second thread.
  mutable std::atomic<int64_t> now_{1700000000000LL};
};

// Module message handlers of a stand-in module on the real bus.
std::atomic<uint64_t> g_lastRequestedFeatures{0};
// One handler serves all three ids. Its fixed answers, features 6 and error 5, are what the
// heartbeat test looks for as "features":"7" and "err":"5". A request without a readable number is
// recorded as 0.
uint32_t FeaturesHandler(uint64_t msgId, void*, ModMsgData request, ModMsgData response) {
  if (msgId == kModMsgGetFeatures) SetModMsgUint64Data(response, L"features", 6);
  if (msgId == kModMsgGetErrors) SetModMsgUint64Data(response, L"error", 5);
  if (msgId == kModMsgSetFeatures) {
    uint64_t v = 0;
    GetModMsgUint64Data(request, L"features", &v);
    g_lastRequestedFeatures = v;
  }
  return 1;
}

// A controller over a staged install, with sends recorded by comm_. The member order matters:
// install_ comes first because config_ and controller_ take its path, and controller_ comes last
// so that it is destroyed before the objects it points to. SystemConfig only builds paths in its
// constructor, so SetUp can still write the files that are read later.
class AgentControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=0\r\n");
    // A blank stands before the id and a tab behind it; the start test expects UserId() to be
    // exactly 1000.
    install_.WriteFile("config/user.ini", "[server]\r\nuserid= 1000\t\r\n");
    install_.WriteFile("version.ini", "[corvane]\r\nversion=1.2.3.4\r\n");
  }
  void TearDown() override {
    // The registrations outlive the fixture unless they are removed here, and a leftover handler
    // would change the heartbeat of a later test that expects no module. Tests that registered
    // nothing pass through this as well.
    for (uint64_t id : {101, 102, 103}) UnregisterModMsgHandlerCallback(id, L"fakemod", nullptr);
    logger::ResetForTesting();
  }
  void RegisterFakeModule() {
    for (uint64_t id : {101, 102, 103}) {
      ASSERT_EQ(RegisterModMsgHandlerCallback(id, FeaturesHandler, nullptr, L"fakemod", nullptr),
                1);
    }
  }
  std::vector<std::string> Errors() { return LogMessages(install_.dir(), "ERROR"); }
  std::vector<std::string> Infos() { return LogMessages(install_.dir(), "INFO"); }

  TempInstall install_;
  SystemConfig config_{install_.wdir()};
  agent_test::RecordingComm comm_;
  testing_support::FakeClock clock_;
  AgentController controller_{&comm_, &config_, &clock_, install_.wdir()};
};

TEST_F(AgentControllerTest, HeartbeatAsksTheModulesAndUsesTheRightChannel) {
  comm_.SetStatus({0, 0, 0, 1, 1});
  // The argument picks the channel: false leaves a status message, true sends an urgent message.
  // With no module registered yet, features is just bit 0 and err is 0.
  controller_.SendHeartbeat(false);
  ASSERT_EQ(comm_.statusMessages().size(), 1u);
  EXPECT_EQ(comm_.statusMessages()[0].msgId, kHeartbeatMsgType);
  EXPECT_EQ(
      comm_.statusMessages()[0].body,
      R"({"cmd":1,"err":"0","features":"1","policyid":"","policymd5":"","req_features":"0","ver":"1.2.3.4"})");

  RegisterFakeModule();
  controller_.SendHeartbeat(true);
  ASSERT_EQ(comm_.sent().size(), 1u);
  EXPECT_TRUE(comm_.sent()[0].urgent);
  EXPECT_NE(comm_.sent()[0].body.find(R"("err":"5","features":"7")"), std::string::npos);
}

TEST_F(AgentControllerTest, SyncFeaturesPersistsSendsAndReports) {
  RegisterFakeModule();
  // One command has four effects, checked in turn: the controller remembers 12, the modules
  // receive it, config/policyid stores it for the next start, and a single message reports it back
  // as req_features.
  EXPECT_EQ(controller_.HandleCommand(kCmdSyncFeatures, R"({"expected_features":"12"})"), 1);
  EXPECT_EQ(controller_.requestedFeatures(), 12u);
  EXPECT_EQ(g_lastRequestedFeatures.load(), 12u);
  EXPECT_EQ(platform::GetProfileString(install_.wdir() + L"config/policyid", L"policyid",
                                       L"reqfeatures", L""),
            L"12");
  ASSERT_EQ(comm_.sent().size(), 1u);
  EXPECT_NE(comm_.sent()[0].body.find(R"("req_features":"12")"), std::string::npos);
  EXPECT_TRUE(Contains(Infos(), "recv feature ctrl : 12"));

  struct Case {
    const char* body;
    int result;
    const char* line;
  } bad[] = {
      {R"({"expected_features":"12x"})", 1, "can not parse expected_features"},
      {R"({"expected_features":"-1"})", 1, "can not parse expected_features"},
      {R"({"expected_features":12})", 1, "can not parse expected_features"},
      {R"({})", 1, "can not parse expected_features"},
      {"no json", 0, "syncfeatures parse msgcontent failed. [no json]"},
  };
  // Readable JSON with an unusable value still returns 1, and only text that is not JSON returns
  // 0. In both cases the 12 accepted above must survive. The number 12 without quotes is refused
  // too, because the value has to be a string.
  for (const Case& c : bad) {
    EXPECT_EQ(controller_.HandleCommand(kCmdSyncFeatures, c.body), c.result) << c.body;
    EXPECT_TRUE(Contains(Errors(), c.line)) << c.body;
    EXPECT_EQ(controller_.requestedFeatures(), 12u) << c.body;
  }
}

TEST_F(AgentControllerTest, CommCheckLogsARestartOnlyWhenTheCountersSaySo) {
  // The case without a restart comes first: log lines accumulate, so a restart line written
  // earlier would break the EXPECT_FALSE.
  comm_.SetStatus({1, 50, 50, 0, 0});
  controller_.CheckComm();
  EXPECT_FALSE(Contains(Infos(), "Restart comm."));
  comm_.SetStatus({0, 4, 0, 0, 0});
  controller_.CheckComm();
  EXPECT_TRUE(Contains(Infos(), "comm error count=4, cmd error count=0. Restart comm."));
}

TEST(AgentRestartCommTest, RetriesUntilCommStartsAndEndsWhenTheAgentStops) {
  TempInstall install;
  install.UseAsBinDir();
  logger::ResetForTesting();
  SystemConfig config(install.wdir());
  agent_test::RecordingComm comm;
  RunningClock clock;
  AgentController controller(&comm, &config, &clock, install.wdir());

  // RecordingComm fails a start until its counter exceeds this number, so starts 1 and 2 fail and
  // the third succeeds. The single stop shows that the retries repeat the start alone.
  comm.FailStarts(2);
  controller.RestartComm();
  EXPECT_EQ(comm.stops(), 1);
  EXPECT_EQ(comm.starts(), 3);
  EXPECT_TRUE(Contains(LogMessages(install.dir(), "INFO"), "=== restart comm task finished ==="));

  // A comm that never starts again: the loop ends once the agent stops.
  comm.FailStarts(1 << 30);
  // The counter stands at 3 here, so reaching 5 shows that the loop has retried twice before
  // Stop() is called. The join returns only if Stop() ends the loop, as no start can succeed any
  // more.
  std::thread restart([&] { controller.RestartComm(); });
  while (comm.starts() < 5) std::this_thread::yield();
  controller.Stop();
  restart.join();
  logger::ResetForTesting();
}

TEST_F(AgentControllerTest, InitRefusesABlankUserId) {
  install_.WriteFile("config/user.ini", "[server]\r\nuserid= \t \r\n");
  // String settings are kept once read, so a new record makes certain that the blank id comes from
  // the rewritten file.
  SystemConfig config(install_.wdir());
  AgentController controller(&comm_, &config, &clock_, install_.wdir());
  EXPECT_EQ(controller.Init(), 0);
  EXPECT_TRUE(Contains(Errors(), "invalid userid. stop working."));
  EXPECT_TRUE(comm_.registered().empty());
}

TEST_F(AgentControllerTest, StartRestoresTheStoredStateAndStopWindsTheModulesDown) {
  // The policy below is sealed with the private key that goes with this public one. InitComm has
  // to run before the controller starts, because opening the stored policy uses the real comm
  // library even though sends go to comm_.
  install_.WriteFile("config/user.key", testing_support::TestKeyText("test_rsa2048_public.pem"));
  ASSERT_EQ(
      InitComm(L"1000", L"127.0.0.1", 1, L"127.0.0.1", 2, L"pw", L"127.0.0.1", 3, L"127.0.0.1", 4),
      1);
  ASSERT_EQ(InitBaseTask(), 1);
  agent_test::InstallModule(install_, "testmod");
  const std::string plain = "<policygroup><policy modname=\"testmod\" s=\"1\"/></policygroup>";
  install_.WriteFile("config/policy", agent_test::SealPolicy(plain, install_));
  install_.WriteFile("config/policyid", "[policyid]\r\npolicyid=77\r\nreqfeatures= 12 \r\n");
  RegisterFakeModule();

  ASSERT_EQ(controller_.Init(), 1);
  EXPECT_EQ(comm_.registered(), (std::vector<uint32_t>{5000, 5003, 5006, 5007, 5008}));
  EXPECT_STREQ(controller_.UserId(), L"1000");
  ASSERT_EQ(controller_.Start(), 1);
  // Start has opened the sealed file, loaded testmod.so from the bin dir and handed the module its
  // own policy element, without the surrounding group.
  EXPECT_EQ(ModuleCalls(install_, "testmod"),
            (Calls{"InitModule", "StartModule <policy modname=\"testmod\" s=\"1\"/>"}));
  EXPECT_EQ(controller_.requestedFeatures(), 12u);
  EXPECT_EQ(g_lastRequestedFeatures.load(), 12u);
  std::wstring id, md5;
  controller_.policy().Snapshot(&id, &md5);
  EXPECT_EQ(id, L"77");
  // The MD5 is taken over the plain policy text, not over the sealed file.
  EXPECT_EQ(platform::WideToUtf8(md5), agent_test::Md5Of(plain));

  // Console control events (SIGINT = 0, SIGQUIT = 1) are reported as type 4 and handled.
  ::raise(SIGINT);
  const auto event = comm_.WaitForSent(kConsoleEventMsgType);
  EXPECT_EQ(event.body, BuildConsoleEventBody(0, clock_.WallSeconds()));
  EXPECT_TRUE(event.urgent);

  controller_.Stop();
  // The call file is not cleared in between, so the list repeats the two start calls. The module
  // must be stopped before it is deinitialised.
  EXPECT_EQ(ModuleCalls(install_, "testmod"),
            (Calls{"InitModule", "StartModule <policy modname=\"testmod\" s=\"1\"/>",
                   "StopModule 2", "DeinitModule"}));
  // Taken down in the reverse order of the set-up, after the controller has stopped using both.
  DeinitBaseTask();
  DeinitComm();
}

TEST_F(AgentControllerTest, CommandsWithoutActionAndUnknownOnes) {
  // A command that does nothing still counts as handled and returns 1, while an unknown id returns
  // 0.
  EXPECT_EQ(controller_.HandleCommand(kCmdNoAction, "{}"), 1);
  EXPECT_EQ(controller_.HandleCommand(4999, "{}"), 0);
  // The updater is started from the bin dir; without one the failure is logged.
  EXPECT_EQ(controller_.HandleCommand(kCmdUpgradeNow, "{}"), 1);
  EXPECT_TRUE(Contains(Infos(), "make UPGRADING by cmd."));
}

uint32_t CountCommand(uint32_t, const char*, ArrayData<uint8_t>*, void* context) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
  return 1;
}

// A policy store that accepts and never answers: "syncpolicy" is answered at once and the
// commands behind it on the channel (an unblock above all) are handled while the download
// waits; the download ends when the store goes away.
TEST_F(AgentControllerTest, AStalledPolicyStoreHoldsNoOtherCommand) {
  testing_support::CommListener store;
  install_.WriteFile("config/user.key", testing_support::TestKeyText("test_rsa2048_public.pem"));
  // The listener's port is passed as the policy port, so the download connects to the test itself.
  ASSERT_EQ(InitComm(L"1000", L"127.0.0.1", 1, L"127.0.0.1", store.port(), L"", L"127.0.0.1", 2,
                     L"127.0.0.1", 3),
            1);
  comm::MsgHandlerManager dispatcher;
  dispatcher.RegisterHandler(kCmdSyncPolicy, &AgentController::OnCommand, &controller_);
  std::atomic<int> unblocks{0};
  dispatcher.RegisterHandler(5004, CountCommand, &unblocks);
  const auto dispatch = [&dispatcher](const std::string& text) {
    uint32_t id = 0;
    std::string answer;
    dispatcher.HandleMsg(text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer);
    return answer;
  };

  // Dispatched on another thread so that the test can play the store meanwhile, and so that a
  // handler that blocks shows up in the wait_for below.
  auto sync =
      std::async(std::launch::async, dispatch,
                 "5000\n{\"expected_policyid\":\"7\",\"download_key\":\"k\",\"md5\":\"x\"}");
  testing_support::CommPeerConn held = store.Accept(20000);
  ASSERT_TRUE(held.valid());
  std::string get;
  // Seven bytes are exactly "get k" with its CR and LF, where k is the download_key of the
  // command.
  ASSERT_TRUE(held.Read(7, 20000, &get));
  EXPECT_EQ(get, "get k\r\n");
  // The store holds the download from here on.
  ASSERT_EQ(sync.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "syncpolicy waited for the policy store";
  EXPECT_EQ(sync.get(), "{\"error\":0,\"msgid\":5000,\"result\":null}\n");
  EXPECT_EQ(dispatch("5004\n{\"ip\":\"203.0.113.7\",\"duration\":0}"),
            "{\"error\":0,\"msgid\":5004,\"result\":null}\n");
  EXPECT_EQ(unblocks.load(), 1);

  // Closing the connection makes the pending download fail. The worker logs that on its own
  // thread, so the test waits until it is idle before reading the log and before DeinitComm.
  held.Close();
  ASSERT_TRUE(controller_.policyWorker().WaitIdle(20000));
  EXPECT_TRUE(Contains(Errors(), "download policy [k] failed"));
  DeinitComm();
}

// Bodies nested a thousand levels and more used to end the host inside the JSON reader; a body
// past the size limit is refused as well, well-formed or not. Through comm's real dispatcher
// each command is answered, its failure logged on one line, and nothing of the agent's state
// changes.
TEST_F(AgentControllerTest, HostileBodiesAreRefusedAndAnswered) {
  comm::MsgHandlerManager dispatcher;
  for (uint32_t id : {kCmdSyncPolicy, kCmdUploadLog, kCmdSyncFeatures}) {
    dispatcher.RegisterHandler(id, &AgentController::OnCommand, &controller_);
  }
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    uint32_t id;
    const char* line;
  } cases[] = {
      {kCmdSyncPolicy, "syncpolicy parse msgcontent failed. ["},
      {kCmdUploadLog, "uploadlog parse msgcontent failed. ["},
      {kCmdSyncFeatures, "syncfeatures parse msgcontent failed. ["},
  };
  for (const Case& c : cases) {
    // Well-formed, but the padding alone is as long as the limit, so the whole body exceeds it. It
    // carries a valid expected_features of 1, so accepting it would show up as a 1 in the final
    // check for 0.
    const std::string large = "{\"expected_features\":\"1\",\"pad\":\"" +
                              std::string(platform::kJsonMaxBytes, ' ') + "\"}";
    for (const std::string& body :
         {nested(1001), nested(30000), "{\"expected_features\":" + nested(1001) + "}", large}) {
      const std::string text = std::to_string(c.id) + "\n" + body;
      uint32_t id = 0;
      std::string answer;
      ASSERT_TRUE(
          dispatcher.HandleMsg(text.c_str(), static_cast<uint32_t>(text.size() + 1), &id, &answer));
      // The answer reports error 0 although the body was refused; the refusal is visible in the
      // log alone.
      EXPECT_EQ(answer, "{\"error\":0,\"msgid\":" + std::to_string(c.id) + ",\"result\":null}\n");
    }
    size_t lines = 0;
    // rfind with position 0 tests whether the line starts with the text. Each command gets four
    // bodies and must log four such lines, and the differing prefixes keep the three commands
    // apart in the shared log.
    for (const auto& line : Errors()) lines += line.rfind(c.line, 0) == 0 ? 1 : 0;
    EXPECT_EQ(lines, 4u) << c.line;
  }
  EXPECT_EQ(controller_.requestedFeatures(), 0u);
  EXPECT_TRUE(comm_.sent().empty());
}

}  // namespace
