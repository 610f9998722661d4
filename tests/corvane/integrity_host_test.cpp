// test-labels: integration
// The integrity check inside the host's start-up: a failed check starts "upgrade noui" and
// ends the start-up before comm works; a good one lets the start-up go on. First in-process
// with the real check and updater start, then the staged host program built with the test key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/common/logger/logger_state.h"
#include "corvane/corvane/corvane.h"
#include "corvane/corvane/integrity.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/integrity_install.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_install.h"
#include "tools/intdat/intdat_writer.h"

namespace {

using testing_support::ReadFileOrEmpty;
using testing_support::TestKeyText;
using testing_support::WaitForFileContains;

// A stand-in updater that records its arguments, one a line, in upgrade-ran.txt beside it.
constexpr char kUpgradeStandIn[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$@\" > \"$dir/upgrade-ran.tmp\"\n"
    "mv \"$dir/upgrade-ran.tmp\" \"$dir/upgrade-ran.txt\"\n";

void InstallUpgradeStandIn(const testing_support::TempInstall& install) {
  install.WriteFile("upgrade", kUpgradeStandIn);
  ASSERT_EQ(::chmod(install.Path("upgrade").c_str(), 0755), 0);
}

// Lists files of the installation in int.dat, sealed with the named test key.
void SealList(const testing_support::TempInstall& install, const std::vector<std::string>& names,
              const std::string& key = "test_maker_private.pem") {
  std::string list, error;
  ASSERT_TRUE(intdat::BuildList(install.dir(), names, &list, &error)) << error;
  ASSERT_TRUE(intdat::WriteIntDat(install.Path("config/int.dat"), list, TestKeyText(key), &error))
      << error;
}

class IntegrityStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.UseAsBinDir();
    logger::ResetForTesting();
    install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=0\r\n");
    install_.WriteFile("program.bin", "program\n");
    InstallUpgradeStandIn(install_);
  }

  // The real check (test key, this installation) and the real updater start; every other step
  // only records that it ran.
  bool RunStartup() {
    host::StartupSteps steps;
    steps.initComm = [this](const host::CommSettings&) { return Record("initComm"); };
    steps.initAgent = [this] { return Record("initAgent"); };
    steps.checkIntegrity = [this] {
      return host::IntegrityChecker(TestKeyText("test_maker_public.pem"), install_.wdir()).Check();
    };
    steps.commStartWorking = [this] { return Record("commStart"); };
    steps.startAgent = [this] { return Record("startAgent"); };
    steps.startUpdater = host::ProductionSteps().startUpdater;
    SystemConfig config(install_.wdir());
    host::Corvane corvane(std::move(steps), &config);
    corvane.set_running(true);
    return corvane.MainThreadWork();
  }
  bool Record(const std::string& step) {
    calls_.push_back(step);
    return true;
  }
  std::string Log() { return install_.ReadFile("log/mylog.log"); }

  testing_support::TempInstall install_;
  std::vector<std::string> calls_;
};

TEST_F(IntegrityStartupTest, GoodListLetsTheStartupGoOn) {
  SealList(install_, {"program.bin", "upgrade"});
  EXPECT_TRUE(RunStartup());
  EXPECT_EQ(calls_, (std::vector<std::string>{"initComm", "initAgent", "commStart", "startAgent"}));
  EXPECT_EQ(Log().find("check integrity failed"), std::string::npos);
  EXPECT_FALSE(install_.Exists("upgrade-ran.txt"));
}

TEST_F(IntegrityStartupTest, FailedCheckStartsTheUpdaterAndEndsTheStartup) {
  struct Case {
    const char* what;
    const char* key;
    bool changeFile;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"changed listed file", "test_maker_private.pem", true,
       "check integrity failed. success:true ok:false"},
      {"list sealed with another key", "test_other2048_private.pem", false,
       "check integrity failed. success:false ok:true"},
  };
  for (const Case& c : cases) {
    install_.WriteFile("program.bin", "program\n");
    ::unlink(install_.Path("upgrade-ran.txt").c_str());
    calls_.clear();
    SealList(install_, {"program.bin"}, c.key);
    if (c.changeFile) install_.WriteFile("program.bin", "patched\n");

    EXPECT_FALSE(RunStartup()) << c.what;
    EXPECT_EQ(calls_, (std::vector<std::string>{"initComm", "initAgent"}))
        << c.what << ": comm must not start working";
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.what;
    ASSERT_TRUE(WaitForFileContains(install_.Path("upgrade-ran.txt"), "noui", 20000)) << c.what;
    EXPECT_EQ(install_.ReadFile("upgrade-ran.txt"), "noui\n") << c.what;
  }
}

// The helper other host tests use: a staged installation it seals passes the check made with
// the key the test host embeds, and lists the host program and its libraries.
TEST(IntegrityHostProgramTest, SealedStagedInstallationPassesTheCheck) {
  testing_support::TempInstall install(true);
  install.UseAsBinDir();
  logger::ResetForTesting();
  install.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
  logger::ResetForTesting();
  std::string error;
  ASSERT_TRUE(testing_support::SealWithTestMakerKey(install, &error)) << error;
  EXPECT_EQ(install.ReadFile("Corvane"), ReadFileOrEmpty(CORVANE_TESTKEY_HOST));
  const host::IntegrityResult r =
      host::IntegrityChecker(TestKeyText("test_maker_public.pem"), install.wdir()).Check();
  EXPECT_TRUE(r.success && r.ok);
  const std::string log = install.ReadFile("log/mylog.log");
  EXPECT_NE(log.find("check integrity : Corvane OK"), std::string::npos) << log;
  EXPECT_NE(log.find("check integrity : libcomm.so OK"), std::string::npos) << log;
}

// The staged host program with the test key: a changed listed file stops it and starts the
// updater. The host reaches the check only once the agent library is bound into it.
TEST(IntegrityHostProgramTest, ChangedFileStopsTheHostAndStartsTheUpdater) {
  testing_support::TempInstall install(true);
  std::string error;
  ASSERT_TRUE(testing_support::UseTestKeyHost(install, &error)) << error;
  InstallUpgradeStandIn(install);
  install.WriteFile("config/SystemConfig.ini",
                    "[server]\r\nzelmode=0\r\nauthaddr=127.0.0.1\r\ncmdaddr=127.0.0.1\r\n"
                    "commaddr=127.0.0.1\r\n");
  install.WriteFile("config/user.ini", "[server]\r\nuserid=1001\r\n");
  install.WriteFile("config/user.key", TestKeyText("test_rsa2048_public.pem"));
  install.WriteFile("data.bin", "shipped\n");
  SealList(install, {"Corvane", "libcomm.so", "data.bin"});
  install.WriteFile("data.bin", "replaced\n");

  testing_support::ProgramRunner::Options options;
  testing_support::UnprivilegedIds(&options.uid, &options.gid);
  testing_support::GiveTreeTo(install.dir(), options.uid, options.gid);
  options.workingDir = install.dir();
  testing_support::ProgramRunner host;
  ASSERT_TRUE(host.Start(install.Path("Corvane"), {}, options, install.Path("out.txt")));
  const std::string logPath = install.Path("log/Corvane.log");
  ASSERT_TRUE(WaitForFileContains(logPath, "main thread work ret", 20000))
      << ReadFileOrEmpty(install.Path("out.txt"));
  const std::string log = ReadFileOrEmpty(logPath);
  if (log.find("InitAgent is not available in this build.") != std::string::npos) {
    host.WriteStdin("\n");
    int status = 0;
    host.Wait(20000, &status);
    GTEST_SKIP() << "the host is built without the agent; the check is not reached yet";
  }
  EXPECT_NE(log.find("check integrity : data.bin failed. expected:"), std::string::npos) << log;
  EXPECT_NE(log.find("check integrity failed. success:true ok:false"), std::string::npos) << log;
  EXPECT_NE(log.find("main thread work ret false"), std::string::npos);
  EXPECT_TRUE(WaitForFileContains(install.Path("upgrade-ran.txt"), "noui", 20000));
  // The failed start-up stops the host by itself: its service body ends ("service exit.").
  EXPECT_TRUE(WaitForFileContains(logPath, "service exit.", 20000)) << ReadFileOrEmpty(logPath);
  host.WriteStdin("\n");
  int status = 0;
  ASSERT_TRUE(host.Wait(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
