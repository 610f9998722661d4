// test-labels: root
// The agent as a systemd service, connected to the reference management server: a policy that
// crashes a module is not applied again after systemd's restart, and an update the host starts
// can stop the service and still finish. redis-server and the reference server run in the
// container's own network (its loopback), started from the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/include/platform/codec.h"
#include "base/include/platform/profile.h"
#include "tests/support/agent_config.h"
#include "tests/support/program_runner.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/refserver_process.h"
#include "tests/support/systemd_site.h"

namespace {

using testing_support::ReadFileOrEmpty;
using testing_support::RefServerAgent;
using testing_support::RefServerAnswer;
using testing_support::SystemdSite;

constexpr int kWaitMs = 30000;

std::string PolicyXml(const std::string& attributes) {
  return "<?xml version=\"1.0\"?><policygroup ver=\"1\"><policy modname=\"crashy\" " + attributes +
         "/></policygroup>";
}

class AgentSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(site_.Boot());
    net_ = std::make_unique<testing_support::NspawnContainer::NetworkScope>(site_.box());
    ASSERT_TRUE(net_->entered());
    ASSERT_TRUE(redis_.Start()) << redis_.error();
    testing_support::RefServerOptions options;
    options.redisPort = redis_.port();
    server_ = std::make_unique<testing_support::RefServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    testing_support::WriteAgentServerConfig(site_.install().dir(), *server_, redis_.port());
    ASSERT_NO_FATAL_FAILURE(site_.Seal());
    ASSERT_NO_FATAL_FAILURE(site_.InstallUnit());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << site_.Diagnostics() << "== refserver\n" << server_->Output();
  }

  // Starts the service and waits until the agent's command channel is up at the server.
  std::string StartAndConnect() {
    std::string out;
    EXPECT_EQ(site_.Systemctl("start", &out), 0) << out;
    RefServerAgent agent;
    EXPECT_TRUE(server_->WaitForCmdConnected("", kWaitMs, &agent));
    return agent.agentId;
  }
  std::string Stored(const std::string& key) {
    return platform::WideToUtf8(platform::GetProfileString(
        site_.install().wdir() + L"config/policyid", L"policyid", platform::Utf8ToWide(key), L""));
  }
  std::string LastModuleStart() {
    const std::string calls = site_.install().ReadFile("crashy.calls");
    const size_t at = calls.rfind("StartModule ");
    return at == std::string::npos ? "" : calls.substr(at, calls.find('\n', at) - at);
  }

  SystemdSite site_;
  std::unique_ptr<testing_support::NspawnContainer::NetworkScope> net_;
  testing_support::RedisServer redis_;
  std::unique_ptr<testing_support::RefServerProcess> server_;
};

// A module crashes the host on a new policy. systemd restarts the service once; the restarted
// agent runs the previous policy, tells the server so (heartbeat) and refuses the bad one.
TEST_F(AgentSystemdTest, PolicyThatCrashesAModuleIsNotAppliedAfterTheRestart) {
  const auto& install = site_.install();
  std::filesystem::copy_file(CORVANE_TEST_FIXTURE_DIR "modules/test_module.so",
                             install.Path("crashy.so"));
  install.WriteFile("crashy.crashon", "crash=\"yes\"");
  const std::string agentId = StartAndConnect();
  ASSERT_FALSE(agentId.empty());

  testing_support::RefServerPolicy good, bad;
  std::string error;
  ASSERT_TRUE(server_->StorePolicy("p1", PolicyXml("version=\"1\""), &good, "", &error)) << error;
  ASSERT_TRUE(
      server_->StorePolicy("p2", PolicyXml("version=\"2\" crash=\"yes\""), &bad, "", &error))
      << error;
  RefServerAnswer answer;
  ASSERT_TRUE(server_->SendSyncPolicy(agentId, "p1", kWaitMs, &answer, &error)) << error;
  ASSERT_NE(answer.seq, 0u);
  EXPECT_NE(LastModuleStart().find("version=\"1\""), std::string::npos) << LastModuleStart();

  // The crash: no answer; systemd restarts the service (RestartSec=1).
  const uint64_t reportsBefore = server_->Reports().empty() ? 0 : server_->Reports().back().seq;
  ASSERT_TRUE(server_->SendSyncPolicy(agentId, "p2", 0, nullptr, &error)) << error;
  ASSERT_TRUE(site_.WaitFor("NRestarts", "1", kWaitMs)) << site_.Property("NRestarts");
  ASSERT_TRUE(site_.WaitFor("ActiveState", "active", kWaitMs));
  ASSERT_TRUE(testing_support::WaitForFileContains(
      install.Path("log/Corvane.log"), "parse and apply policy OK. policyid:p1", kWaitMs));
  EXPECT_NE(install.ReadFile("log/Corvane.log")
                .find("policy [p2][" + bad.md5 + "] did not finish applying"),
            std::string::npos);
  EXPECT_NE(LastModuleStart().find("version=\"1\""), std::string::npos) << LastModuleStart();
  EXPECT_EQ(Stored("policyid"), "p1");
  EXPECT_EQ(Stored("failedpolicyid"), "p2");

  // The heartbeat tells the server which policy runs.
  testing_support::RefServerReport heartbeat;
  ASSERT_TRUE(server_->WaitForCmdConnected(agentId, kWaitMs));
  ASSERT_TRUE(server_->WaitForReport(1, reportsBefore, kWaitMs, &heartbeat));
  EXPECT_NE(heartbeat.body.find("\"policyid\":\"p1\""), std::string::npos) << heartbeat.body;
  EXPECT_NE(heartbeat.body.find("\"policymd5\":\"" + good.md5 + "\""), std::string::npos);

  // Asked again, the agent refuses the policy instead of crashing.
  ASSERT_TRUE(server_->SendSyncPolicy(agentId, "p2", kWaitMs, &answer, &error)) << error;
  ASSERT_NE(answer.seq, 0u);
  EXPECT_NE(install.ReadFile("log/Corvane.log")
                .find("policy [p2][" + bad.md5 + "] ended the agent when it was applied."),
            std::string::npos);
  EXPECT_EQ(site_.Property("NRestarts"), "1");
  EXPECT_EQ(site_.Property("ActiveState"), "active");
}

// An update started by the server (5006) stops the service it was started from, replaces what
// it replaces and starts the service again: it is not ended by that stop.
TEST_F(AgentSystemdTest, UpdateThatStopsTheServiceFinishes) {
  const auto& install = site_.install();
  install.WriteFile("upgrade",
                    "#!/bin/sh\n"
                    "systemctl stop Corvane.service\n"
                    "sleep 1\n"
                    "echo \"$@\" > /opt/corvane/update-done\n"
                    "systemctl start Corvane.service\n");
  ASSERT_EQ(::chmod(install.Path("upgrade").c_str(), 0755), 0);
  const std::string agentId = StartAndConnect();
  const std::string firstPid = site_.Property("MainPID");
  RefServerAnswer answer;
  std::string error;
  ASSERT_TRUE(server_->SendUpgrade(agentId, kWaitMs, &answer, &error)) << error;
  EXPECT_TRUE(testing_support::WaitForFileContains(install.Path("update-done"), "noui", kWaitMs))
      << "the update ended with the service";
  ASSERT_TRUE(site_.WaitFor("ActiveState", "active", kWaitMs));
  EXPECT_NE(site_.Property("MainPID"), firstPid) << "the update started the service again";
  EXPECT_EQ(site_.Property("NRestarts"), "0");
}

}  // namespace
