// The host's start-up sequence against recording steps: order, arguments and failure lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/include/platform/service_notify.h"
#include "common/common/logger/logger_state.h"
#include "corvane/corvane/corvane.h"
#include "corvane/corvane/server_address.h"
#include "tests/support/temp_install.h"

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    install_.WriteFile("config/user.ini", "[server]\r\nuserid=1001\r\n");
  }

  // Every step records its name; `failing` names the one that fails.
  host::StartupSteps Recording(const std::string& failing = "") {
    host::StartupSteps s;
    auto step = [this, failing](const std::string& name) {
      calls_.push_back(name);
      if (afterStep_) afterStep_(name);
      return name != failing;
    };
    s.getServerAddrFromMeta = [this, step](std::wstring* address) {
      if (metaFailures_ > 0) {
        --metaFailures_;
        calls_.push_back("meta-fail");
        return false;
      }
      *address = L"127.0.0.9";
      return step("meta");
    };
    s.setZelMode = [step] { step("zel"); };
    s.initComm = [this, step](const host::CommSettings& c) {
      settings_ = c;
      return step("initComm");
    };
    s.initAgent = [step] { return step("initAgent"); };
    s.checkIntegrity = [step] {
      bool ok = step("integrity");
      return host::IntegrityResult{true, ok};
    };
    s.commStartWorking = [step] { return step("commStart"); };
    s.startAgent = [step] { return step("startAgent"); };
    s.startUpdater = [step] { step("updater"); };
    return s;
  }

  std::string Log() { return install_.ReadFile("log/mylog.log"); }

  testing_support::TempInstall install_;
  std::vector<std::string> calls_;
  host::CommSettings settings_;
  int metaFailures_ = 0;
  // Called as each step returns.
  std::function<void(const std::string&)> afterStep_;
};

TEST_F(StartupTest, ZelModeZeroTakesEverythingFromTheFile) {
  install_.WriteFile("config/SystemConfig.ini",
                     "[server]\r\nzelmode=0\r\nauthaddr=10.1.1.1\r\nauthport=1888\r\ncmdaddr=c\r\n"
                     "commaddr=r\r\npolicyaddr=p\r\npolicypwd=pw\r\n");
  SystemConfig config(install_.wdir());
  host::Corvane corvane(Recording(), &config);
  corvane.set_running(true);
  EXPECT_TRUE(corvane.MainThreadWork());
  EXPECT_EQ(calls_, (std::vector<std::string>{"initComm", "initAgent", "integrity", "commStart",
                                               "startAgent"}));
  EXPECT_EQ(corvane.exitStatus(), host::kExitStopped);
  EXPECT_EQ(settings_.userid, L"1001");
  EXPECT_EQ(settings_.authaddr, L"10.1.1.1");
  EXPECT_EQ(settings_.authport, 1888u);
  EXPECT_EQ(settings_.cmdaddr, L"c");
  EXPECT_EQ(settings_.cmdport, 889u);
  EXPECT_EQ(settings_.commaddr, L"r");
  EXPECT_EQ(settings_.commport, 887u);
  EXPECT_EQ(settings_.policyaddr, L"p");
  EXPECT_EQ(settings_.policyport, 887u);
  EXPECT_EQ(settings_.policypwd, L"pw");
  EXPECT_NE(Log().find("main thread work ret true"), std::string::npos);
}

TEST_F(StartupTest, ZelModeDiscoversTheServerAndRetries) {
  install_.WriteFile("config/SystemConfig.ini",
                     "[server]\r\nauthaddr=ignored\r\ncmdaddr=ignored\r\npolicyaddr=kept\r\n");
  install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
  logger::ResetForTesting();
  SystemConfig config(install_.wdir());
  metaFailures_ = 1;
  host::Corvane corvane(Recording(), &config);
  // MainThreadWork only retries while the host runs; OnStart is what sets running, so the
  // retry is observed through a started host in the console test. Here one failure ends it.
  EXPECT_FALSE(corvane.MainThreadWork());
  EXPECT_EQ(calls_, (std::vector<std::string>{"meta-fail"}));
  calls_.clear();
  corvane.set_running(true);
  EXPECT_TRUE(corvane.MainThreadWork());
  EXPECT_EQ(calls_.front(), "meta");
  EXPECT_EQ(calls_[1], "zel");
  EXPECT_EQ(settings_.authaddr, L"127.0.0.9");
  EXPECT_EQ(settings_.cmdaddr, L"127.0.0.9");
  EXPECT_EQ(settings_.commaddr, L"127.0.0.9");
  EXPECT_EQ(settings_.policyaddr, L"kept");
}

// Each failure has its line and the exit status systemd decides on: a failed integrity check
// (the updater repairs the installation) is not worth a restart, any other failure is.
TEST_F(StartupTest, EachFailingStepStopsTheSequenceWithItsLine) {
  struct Case {
    const char* step;
    const char* line;
    size_t calls;
    int exitStatus;
  } cases[] = {
      {"initComm", "init comm failed.", 1, host::kExitStartFailed},
      {"initAgent", "init agent failed.", 2, host::kExitStartFailed},
      {"integrity", "check integrity failed. success:true ok:false", 4,  // + updater
       host::kExitIntegrityFailed},
      {"commStart", "start comm failed.", 4, host::kExitStartFailed},
      {"startAgent", "start agent failed.", 5, host::kExitStartFailed},
  };
  install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=0\r\n");
  for (const auto& c : cases) {
    calls_.clear();
    SystemConfig config(install_.wdir());
    host::Corvane corvane(Recording(c.step), &config);
    corvane.set_running(true);
    EXPECT_FALSE(corvane.MainThreadWork()) << c.step;
    EXPECT_EQ(calls_.size(), c.calls) << c.step;
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.step;
    EXPECT_EQ(corvane.exitStatus(), c.exitStatus) << c.step;
    EXPECT_EQ(corvane.state(), host::kStopPending) << c.step << ": the host stops itself";
  }
  EXPECT_NE(Log().find("main thread work ret false"), std::string::npos);
}

// A stop asked for while a step runs (here: a slow metadata answer, then each later step) ends
// the start-up before the next step, with no failure status and no second stop.
TEST_F(StartupTest, StopDuringAStepEndsTheStartupBeforeTheNext) {
  struct Case {
    const char* step;
    std::vector<std::string> calls;
  } cases[] = {
      {"meta", {"meta"}},
      {"initComm", {"meta", "zel", "initComm"}},
      {"initAgent", {"meta", "zel", "initComm", "initAgent"}},
      {"integrity", {"meta", "zel", "initComm", "initAgent", "integrity"}},
      {"commStart", {"meta", "zel", "initComm", "initAgent", "integrity", "commStart"}},
  };
  for (const auto& c : cases) {
    calls_.clear();
    SystemConfig config(install_.wdir());
    host::Corvane corvane(Recording(), &config);
    // The named step returns only after the host has been told to stop.
    afterStep_ = [&corvane, &c](const std::string& name) {
      if (name == c.step) corvane.set_running(false);
    };
    corvane.set_running(true);
    EXPECT_FALSE(corvane.MainThreadWork()) << c.step;
    EXPECT_EQ(calls_, c.calls) << c.step;
    EXPECT_EQ(corvane.exitStatus(), host::kExitStopped) << c.step;
    EXPECT_NE(corvane.state(), host::kStopPending) << c.step << ": no second stop";
  }
}

// Under systemd the host says it is ready once the agent has started (and the socket it says
// it on is not handed to the programs it starts).
TEST_F(StartupTest, TellsTheServiceManagerWhenTheAgentHasStarted) {
  const std::string path = install_.Path("notify.sock");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  platform::TakeServiceNotifySocket();
  EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr);

  install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=0\r\n");
  SystemConfig config(install_.wdir());
  host::Corvane corvane(Recording(), &config);
  corvane.set_running(true);
  ASSERT_TRUE(corvane.MainThreadWork());
  char buf[512] = {};
  const ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "READY=1\nSTATUS=connecting to the management server");
  corvane.Stop();
  const ssize_t m = ::recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, m > 0 ? static_cast<size_t>(m) : 0), "STOPPING=1");
  ::close(fd);
}

TEST_F(StartupTest, StepMissingFromTheBuildIsReportedNotSkipped) {
  install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=0\r\n");
  SystemConfig config(install_.wdir());
  host::StartupSteps steps = Recording();
  steps.initAgent = nullptr;
  host::Corvane corvane(steps, &config);
  corvane.set_running(true);
  EXPECT_FALSE(corvane.MainThreadWork());
  EXPECT_EQ(calls_, (std::vector<std::string>{"initComm"}));
  EXPECT_NE(Log().find("InitAgent is not available in this build."), std::string::npos);
}

TEST(ServerAddress, MetadataAnswers) {
  struct Case {
    const wchar_t* text;
    bool ok;
    const wchar_t* address;
  } cases[] = {
      {L"10.0.0.5:8080", true, L"10.0.0.5"},  // port cut off
      {L":10.0.0.5", true, L":10.0.0.5"},     // a colon at position 0 does not cut
      {L"10.0.0.5 ", false, L""},             // trailing space
      {L"localhost", false, L""},             // no dot
      {L"", false, L""},
      {L"mgmt.example.test", true, L"mgmt.example.test"},
  };
  for (const auto& c : cases) {
    std::wstring address;
    EXPECT_EQ(host::ParseServerAddress(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

}  // namespace
