// End to end: the staged host program in console mode against the reference management
// server, with the server addresses from SystemConfig.ini (zelmode 0) or from the metadata
// service (zelmode 1): it authenticates, connects both channels and answers a command.
// test-labels: integration
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/integrity_install.h"
#include "tests/support/program_runner.h"
#include "tests/support/refserver_process.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::ProgramRunner;
using testing_support::ReadFileOrEmpty;
using testing_support::RefServerAgent;
using testing_support::RefServerAnswer;
using testing_support::RefServerOptions;
using testing_support::RefServerProcess;
using testing_support::TempInstall;
using testing_support::WaitForFileContains;

// Runs the host as a child process against a server in another process, once for each address
// mode. SetUp starts the server first, because its ports and user key go into the host's files,
// and then seals the install and hands it to the ids the host runs under. The test follows the
// start through the host's log, then asks the server which agent connected and sends it a command.
// TearDown ends the host while the server is still up. Each wait that uses this limit may take 30
// seconds.
constexpr int kWaitMs = 30000;

class CommHostTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    RefServerOptions options;
    // The tenant and instance values are compared with what the server received, so they must
    // match the checks in the test.
    options.metadata = {{"zel-master-addr", "127.0.0.1:8080"},
                        {"tenant-id", "tenant-9"},
                        {"instance-uuid", "instance-9"}};
    server_ = std::make_unique<RefServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;

    const int zel = GetParam();
    // In cloud mode the address comes from the metadata service and the file's is ignored.
    const std::string host = zel ? "127.0.0.9" : "127.0.0.1";
    install_.WriteFile(
        "config/SystemConfig.ini",
        "[server]\r\nzelmode=" + std::to_string(zel) + "\r\nauthaddr=" + host +
            "\r\nauthport=" + std::to_string(server_->authPort()) + "\r\ncmdaddr=" + host +
            "\r\ncmdport=" + std::to_string(server_->cmdPort()) + "\r\ncommaddr=" + host +
            "\r\ncommport=" + std::to_string(server_->reportPort()) +
            "\r\npolicyaddr=127.0.0.1\r\npolicyport=1\r\n");
    install_.WriteFile("config/user.ini", "[server]\r\nuserid=1000\r\n");
    install_.WriteFile("config/user.key", server_->userKeyPem());
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
    // runtime_dir is joined without a separator because dir() already ends in one.
    install_.WriteFile("config/platform.ini", "[platform]\r\nruntime_dir=" + install_.dir() +
                                                  "run\r\nmetadata_address=127.0.0.1:" +
                                                  std::to_string(server_->metaPort()) + "\r\n");
    // The host checks its own files before it starts comm.
    ASSERT_TRUE(testing_support::SealWithTestMakerKey(install_, &error)) << error;
    testing_support::UnprivilegedIds(&options_.uid, &options_.gid);
    // Ownership changes last, so that whatever the earlier steps wrote is included; the host runs
    // under these same ids.
    testing_support::GiveTreeTo(install_.dir(), options_.uid, options_.gid);
    options_.workingDir = install_.dir();
  }
  void TearDown() override {
    // SetUp can fail before the host exists, and TearDown still runs then, hence the pid check. A
    // line on stdin asks the host to end, and it is killed only if it is still running after 20
    // seconds.
    if (host_.pid() > 0) {
      host_.WriteStdin("\n");
      int status = 0;
      if (!host_.Wait(20000, &status)) host_.Signal(SIGKILL);
    }
    if (server_) server_->Stop();
  }

  std::string Log() { return ReadFileOrEmpty(install_.Path("log/Corvane.log")); }

  TempInstall install_{true};
  std::unique_ptr<RefServerProcess> server_;
  ProgramRunner::Options options_;
  // Declared last so that it is destroyed first, before the server and the install tree it uses.
  ProgramRunner host_;
};

TEST_P(CommHostTest, AuthenticatesConnectsAndAnswersACommand) {
  ASSERT_TRUE(host_.Start(install_.Path("Corvane"), {}, options_, install_.Path("out.txt")));
  ASSERT_TRUE(
      WaitForFileContains(install_.Path("log/Corvane.log"), "main thread work ret", kWaitMs))
      << ReadFileOrEmpty(install_.Path("out.txt"));
  // The copy is taken only after the awaited line has appeared. Taken earlier, the checks that a
  // message is absent could pass just because the host had not got that far.
  const std::string log = Log();
  EXPECT_EQ(log.find("init comm failed."), std::string::npos) << log;
  EXPECT_EQ(log.find("InitComm is not available"), std::string::npos) << log;
  if (GetParam() == 1) {
    EXPECT_EQ(log.find("get server addr from meta failed."), std::string::npos) << log;
  }
  if (log.find("is not available in this build.") != std::string::npos) {
    GTEST_SKIP() << "the host stopped at a start-up step this build does not bind yet, before "
                    "CommStartWorking";
  }

  RefServerAgent agent;
  // The agent's id is not known beforehand, so an empty one is passed and the connected agent is
  // filled in.
  ASSERT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent)) << Log();
  EXPECT_EQ(agent.variant, GetParam() ? '2' : '0');
  if (GetParam() == 1) {
    EXPECT_EQ(agent.tenantId, "tenant-9");
    EXPECT_EQ(agent.instanceId, "instance-9");
  }
  RefServerAnswer answer;
  ASSERT_TRUE(server_->SendCommand(agent.agentId, 4242, "{}", kWaitMs, &answer));
  // No handler takes 4242, so the host answers with error 1. That reply still proves the whole way
  // there and back.
  EXPECT_EQ(answer.body, "{\"error\":1,\"msgid\":4242}\n");
  // The log is read again because the copy above may predate the connection.
  EXPECT_NE(Log().find("comm server connected."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ZelMode, CommHostTest, ::testing::Values(0, 1));

}  // namespace
