// The upgrade program itself without a terminal: noui runs the update, a second instance
// quits while the first holds the mutex, an unknown mode prints the usage.
// test-labels: integration
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/include/platform/named_objects.h"
#include "base/include/platform/paths.h"
#include "tests/support/program_runner.h"
#include "tests/upgrade/updater_test_env.h"

namespace {

int RunStaged(const testing_support::TempInstall& staged, const std::vector<std::string>& args,
              std::string* output) {
  testing_support::ProgramRunner runner;
  const std::string out = staged.Path("out.txt");
  if (!runner.Start(staged.Path("upgrade"), args, {}, out)) return -1;
  runner.CloseStdin();
  int status = 0;
  if (!runner.Wait(60000, &status)) return -2;
  *output = testing_support::ReadFileOrEmpty(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(UpgradeProgram, NoUiUpdatesAndASecondInstanceQuits) {
  upgrade_test::UpdaterTestEnv env;
  testing_support::TempInstall staged(true);
  ASSERT_TRUE(staged.Exists("upgrade"));
  staged.WriteFile("config/update.xml",
                   "<update key=\"Global\\UpgradeProgramTest\" productname=\"corvane\">"
                   "<url product_version_url=\"" + env.Url("/versions.xml") + "\"/></update>");
  env.Serve("/versions.xml",
            "<versions><update version=\"7.0\" action=\"force\" iparea=\"0.0.0.0-255.255.255.255\""
            " url=\"" + env.Url("/list.xml") + "\"/></versions>");
  env.ServeList(env.FileLine("data/x.txt", "x7"));
  std::string output;

  // The mutex lives in the staged installation's runtime folder.
  staged.UseAsBinDir();
  {
    platform::NamedMutex held;
    ASSERT_EQ(held.Create(L"Global\\UpgradeProgramTest", 0666),
              platform::NamedMutex::Result::kCreated);
    EXPECT_EQ(RunStaged(staged, {"noui"}, &output), 1);
    EXPECT_FALSE(staged.Exists("data/x.txt"));
    EXPECT_TRUE(staged.Exists("update"));
  }
  const int code = RunStaged(staged, {" NOUI "}, &output);
  const std::string log = staged.ReadFile("log/update.log");
  EXPECT_NE(log.find("******* start to update *******"), std::string::npos) << log;
  if (log.find("do not need to update") != std::string::npos) {
    GTEST_SKIP() << "this machine has no address besides loopback and link-local ones";
  }
  EXPECT_EQ(code, 0) << log;
  EXPECT_EQ(staged.ReadFile("data/x.txt"), "x7");
  EXPECT_NE(staged.ReadFile("version.ini").find("version=7.0"), std::string::npos);
  env.install().UseAsBinDir();
}

TEST(UpgradeProgram, UnknownModePrintsTheUsage) {
  testing_support::TempInstall staged(true);
  std::string output;
  EXPECT_EQ(RunStaged(staged, {"please"}, &output), 1);
  EXPECT_NE(output.find("noui - 没有UI"), std::string::npos) << output;
}

}  // namespace
