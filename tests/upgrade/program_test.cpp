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

// Returns the program's exit code, 0 to 255, or a negative value no exit code can have: -1 when it
// did not start, -2 when it had not ended after 60 seconds, -3 when a signal ended it. The output
// is filled in only once the program has ended, so after -1 or -2 it still holds an earlier run's
// text.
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
  // The range spans all of IPv4, so the entry fits whatever address the test machine has.
  env.Serve("/versions.xml",
            "<versions><update version=\"7.0\" action=\"force\" iparea=\"0.0.0.0-255.255.255.255\""
            " url=\"" + env.Url("/list.xml") + "\"/></versions>");
  env.ServeList(env.FileLine("data/x.txt", "x7"));
  std::string output;

  // The mutex lives in the staged installation's runtime folder.
  staged.UseAsBinDir();
  {
    // The name must equal the key in update.xml, or the two would not collide. The block's end
    // lets go of the mutex; otherwise the next run would end with 4 as well.
    platform::NamedMutex held;
    ASSERT_EQ(held.Create(L"Global\\UpgradeProgramTest", 0666),
              platform::NamedMutex::Result::kCreated);
    EXPECT_EQ(RunStaged(staged, {"noui"}, &output), 4);  // another updater holds the lock
    EXPECT_FALSE(staged.Exists("data/x.txt"));
    EXPECT_TRUE(staged.Exists("update"));
  }
  // Blanks and capitals around the mode must not matter.
  const int code = RunStaged(staged, {" NOUI "}, &output);
  const std::string log = staged.ReadFile("log/update.log");
  EXPECT_NE(log.find("******* start to update *******"), std::string::npos) << log;
  // Without a usable address no entry applies and the run ends with nothing to do, so this comes
  // before the checks of the result.
  if (log.find("do not need to update") != std::string::npos) {
    GTEST_SKIP() << "this machine has no address besides loopback and link-local ones";
  }
  EXPECT_EQ(code, 0) << log;
  EXPECT_EQ(staged.ReadFile("data/x.txt"), "x7");
  EXPECT_NE(staged.ReadFile("version.ini").find("version=7.0"), std::string::npos);
  // Nothing left to do is no failure either.
  EXPECT_EQ(RunStaged(staged, {"noui"}, &output), 0);
  // The first run's log did not have this text, or the test would have been skipped above, so it
  // comes from the second run.
  EXPECT_NE(staged.ReadFile("log/update.log").find("do not need to update"), std::string::npos);
  // Nor is a manifest that cannot be had: that fails.
  env.server().Route("/versions.xml", {});
  EXPECT_EQ(RunStaged(staged, {"noui"}, &output), 1);
  env.install().UseAsBinDir();
}

TEST(UpgradeProgram, UnknownModePrintsTheUsageOnStandardError) {
  testing_support::TempInstall staged(true);
  testing_support::ProgramRunner runner;
  const std::string err = staged.Path("err.txt");
  // The shell sends standard error to a file of its own, apart from out.txt, and passes on the
  // exit code of its last command, here the program's 2.
  ASSERT_TRUE(runner.Start("/bin/sh", {"-c", staged.Path("upgrade") + " please 2>" + err}, {},
                           staged.Path("out.txt")));
  runner.CloseStdin();
  int status = 0;
  ASSERT_TRUE(runner.Wait(60000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_EQ(staged.ReadFile("out.txt"), "");
  const std::string usage = staged.ReadFile("err.txt");
  EXPECT_EQ(usage.rfind("upgrade: unknown mode\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("noui - 没有UI\n"), std::string::npos) << usage;
}

}  // namespace
