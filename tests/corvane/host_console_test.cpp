// test-labels: integration
// The staged host program run by an ordinary user: console mode from start to key press.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "tests/support/program_runner.h"
#include "tests/support/temp_install.h"

namespace {

using testing_support::ProgramRunner;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitForFileContains;

class HostConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=0\r\n");
    testing_support::UnprivilegedIds(&options_.uid, &options_.gid);
    testing_support::GiveTreeTo(install_.dir(), options_.uid, options_.gid);
    options_.workingDir = install_.dir();
  }
  std::string Program() { return install_.Path("Corvane"); }

  testing_support::TempInstall install_{true};
  ProgramRunner::Options options_;
};

TEST_F(HostConsoleTest, RunsUntilAKeyIsPressed) {
  ProgramRunner host;
  ASSERT_TRUE(host.Start(Program(), {}, options_, install_.Path("out.txt")));
  ASSERT_TRUE(WaitForFileContains(install_.Path("log/Corvane.log"), "main thread work ret", 20000))
      << ReadFileOrEmpty(install_.Path("out.txt"));
  host.WriteStdin("\n");
  int status = 0;
  ASSERT_TRUE(host.Wait(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string out = ReadFileOrEmpty(install_.Path("out.txt"));
  EXPECT_EQ(out.rfind("******* Run in console mode. press any key to stop *******\n\n", 0), 0u);
  EXPECT_NE(out.find("CONSOLE_MOD : 4\n"), std::string::npos);
  EXPECT_NE(out.find("CONSOLE_MOD : 1\n"), std::string::npos);
  EXPECT_NE(out.find("\n\n******* The END *******\n\n"), std::string::npos);

  const std::string log = ReadFileOrEmpty(install_.Path("log/Corvane.log"));
  // No management side here: the start-up fails and the host stops itself.
  EXPECT_NE(log.find("main thread work ret false"), std::string::npos);
  // "%02u%02u %02u%02u%02u %s [%s:%s:%d] %d %s" with CR LF
  std::regex line(R"(\d{4} \d{6} INFO  \[corvane:corvane\.cpp:\d+\] \d+ service exit\.\r\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  // Console mode echoes the log lines.
  EXPECT_NE(out.find("service exit.\r\n"), std::string::npos);
  // Everyone may read the log folder, nobody else may write there.
  struct stat st;
  ASSERT_EQ(::stat(install_.Path("log").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IROTH, 0u);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

// End of input counts as the key press, also when it comes before the service body's thread
// has started: the stop is not lost.
TEST_F(HostConsoleTest, EndOfInputAtOnceStopsTheHost) {
  // zelmode 1 with no metadata service: the start-up keeps asking and never stops the host
  // by itself.
  install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=1\r\n");
  for (int round = 0; round < 3; ++round) {
    ProgramRunner host;
    ASSERT_TRUE(host.Start(Program(), {}, options_, install_.Path("out.txt")));
    host.CloseStdin();
    int status = 0;
    ASSERT_TRUE(host.Wait(20000, &status)) << "round " << round << ": the early stop was lost";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(ReadFileOrEmpty(install_.Path("out.txt")).find("The END"), std::string::npos);
  }
}

TEST_F(HostConsoleTest, HelpPrintsTheUsageAndExits) {
  for (const char* option : {"-h", "--help"}) {
    ProgramRunner host;
    ASSERT_TRUE(host.Start(Program(), {option}, options_, install_.Path("out.txt")));
    int status = 0;
    ASSERT_TRUE(host.Wait(20000, &status)) << option;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << option;
    const std::string out = ReadFileOrEmpty(install_.Path("out.txt"));
    EXPECT_EQ(out.rfind("usage: Corvane [switch]\r\n", 0), 0u) << option << ": " << out;
    EXPECT_NE(out.find("--service"), std::string::npos) << option;
    EXPECT_FALSE(install_.Exists("log/Corvane.log")) << option << ": nothing was started";
  }
}

TEST_F(HostConsoleTest, SecondCopyFindsTheFirstRunning) {
  ProgramRunner first, second;
  ASSERT_TRUE(first.Start(Program(), {}, options_, install_.Path("first.txt")));
  ASSERT_TRUE(WaitForFileContains(install_.Path("log/Corvane.log"), "main thread work ret", 20000));
  ASSERT_TRUE(second.Start(Program(), {}, options_, install_.Path("second.txt")));
  ASSERT_TRUE(
      WaitForFileContains(install_.Path("log/mylog.log"), "another Stratoloom is running.", 20000));
  second.WriteStdin("\n");
  first.WriteStdin("\n");
  int status = 0;
  EXPECT_TRUE(second.Wait(20000, &status));
  EXPECT_TRUE(first.Wait(20000, &status));
  EXPECT_NE(ReadFileOrEmpty(install_.Path("second.txt")).find("The END"), std::string::npos);
}

}  // namespace
