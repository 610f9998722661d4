// test-labels: integration
// The host's service switches against a fake systemd, and a real run in service mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/include/platform/named_objects.h"
#include "base/include/platform/paths.h"
#include "corvane/corvane/service_command_line.h"
#include "tests/support/fake_systemctl.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_install.h"

namespace {

using host::ParseServiceCommandLine;
using host::ServiceAction;
using testing_support::ProgramRunner;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitForFileContains;

// Feeds argument lists straight to the parser, with no process and no unit file, so the rules for
// reading switches are pinned down apart from what the host does with them.
TEST(ServiceCommandLine, Switches) {
  struct Case {
    std::vector<std::wstring> args;
    ServiceAction action;
    const wchar_t* account;
    // Tells a given account from the default empty one. In the row with -f and -lroot it stays
    // false: -f ends the parse at once, so the account switch behind it is not read.
    bool accountGiven;
    // Holds the switch that lacked its value. The action is still kInstall in that row, so a
    // caller has to look at this before acting on the action.
    const wchar_t* missing;
  } cases[] = {
      {{}, ServiceAction::kNone, L"", false, L""},
      {{L"-i"}, ServiceAction::kInstall, L"", false, L""},
      {{L"-install"}, ServiceAction::kInstall, L"", false, L""},        // the first letter counts
      {{L"-I"}, ServiceAction::kInstall, L"", false, L""},              // in lower case
      {{L"-i", L"-u", L"-s"}, ServiceAction::kStart, L"", false, L""},  // last action wins
      {{L"-e", L"-d", L"-i"}, ServiceAction::kDebug, L"", false, L""},  // -d acts at once
      {{L"-f", L"-lroot"}, ServiceAction::kHidden, L"", false, L""},
      {{L"-i", L"-lroot"}, ServiceAction::kInstall, L"root", true, L""},
      {{L"-i", L"-l", L"root"}, ServiceAction::kInstall, L"root", true, L""},
      {{L"-i", L"-l"}, ServiceAction::kInstall, L"", false, L"-l"},       // value missing
      {{L"-x", L"-q"}, ServiceAction::kNone, L"", false, L""},            // unknown letters
      {{L"i", L"u"}, ServiceAction::kNone, L"", false, L""},              // not switches
      {{L"--service"}, ServiceAction::kService, L"", false, L""},         // read whole
      {{L"--service", L"-i"}, ServiceAction::kService, L"", false, L""},  // acts at once
      {{L"--help"}, ServiceAction::kHelp, L"", false, L""},
      {{L"-h", L"-i"}, ServiceAction::kHelp, L"", false, L""},
      {{L"--install"}, ServiceAction::kNone, L"", false, L""},  // other "--" words ignored
  };
  for (const auto& c : cases) {
    // The joined arguments are the failure message, since the rows share the same EXPECT lines and
    // could not be told apart otherwise.
    std::wstring joined;
    for (const auto& a : c.args) joined += a + L" ";
    const auto cl = ParseServiceCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action) << joined;
    EXPECT_EQ(cl.account, c.account) << joined;
    EXPECT_EQ(cl.accountGiven, c.accountGiven) << joined;
    EXPECT_EQ(cl.missingValueFor, c.missing) << joined;
  }
  const auto withPassword = ParseServiceCommandLine({L"-i", L"-psecret"});
  EXPECT_TRUE(withPassword.passwordGiven);
  EXPECT_EQ(withPassword.password, L"secret");
}

// Runs the real host binary against a fake systemctl. Each Host() call is a new process, so what
// one call leaves for the next lies in the staged folder and the fake, not in memory.
class ServiceWrapperTest : public ::testing::Test {
 protected:
  // The fake and platform.ini get the same unit folder. If they differed, the host would write its
  // unit where the fake does not look.
  void SetUp() override {
    fake_.UseUnitDir(install_.Path("units"));
    std::filesystem::create_directories(install_.Path("units"));
    AddPlatformSetting("unit_dir=" + install_.Path("units"));
  }
  // Sets key=value in platform.ini, replacing an earlier value of the key.
  void AddPlatformSetting(const std::string& line) {
    // The line must contain '='. Keeping it in the key stops "systemctl=" from matching a longer
    // key that merely begins with systemctl.
    const std::string key = line.substr(0, line.find('=') + 1);
    std::string ini = install_.ReadFile("config/platform.ini");
    for (size_t at = ini.find(key); at != std::string::npos; at = ini.find(key)) {
      // Erases through the line end. With "unit_dir=/a\r\n" at offset 10, the "\r\n" is found at
      // 21, so 21 + 2 - 10 = 13 characters go, which is the whole line.
      ini.erase(at, ini.find("\r\n", at) + 2 - at);
    }
    install_.WriteFile("config/platform.ini", ini + line + "\r\n");
  }
  // Runs the staged host with switches; returns its exit code and fills *out.
  int Host(const std::vector<std::string>& args, std::string* out) {
    ProgramRunner runner;
    ProgramRunner::Options options;
    options.workingDir = install_.dir();
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(runner.Start(install_.Path("Corvane"), args, options, install_.Path("out.txt")));
    runner.CloseStdin();
    int status = 0;
    EXPECT_TRUE(runner.Wait(60000, &status));
    *out = ReadFileOrEmpty(install_.Path("out.txt"));
    // An exit status is 0 to 255, so -1 marks a host that was ended by a signal and matches
    // neither the 0 nor the 1 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string UnitFile() { return install_.ReadFile("units/Corvane.service"); }

  // Must stay declared before fake_, which is constructed from it; members are built in
  // declaration order and destroyed in reverse.
  testing_support::TempInstall install_{true};
  testing_support::FakeSystemctl fake_{install_};
};

TEST_F(ServiceWrapperTest, InstallStartStopRemove) {
  std::string out;
  ASSERT_EQ(Host({"-i", "-l", "root", "-p", "secret"}, &out), 0) << out;
  EXPECT_NE(out.find("Corvane installed.\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("password"), std::string::npos);  // said on the console...
  EXPECT_EQ(UnitFile().find("secret"), std::string::npos);  // ...and never stored
  // Service mode chosen by the command line, whatever the account.
  EXPECT_NE(UnitFile().find("ExecStart=\"" + install_.Path("Corvane") + "\" --service\n"),
            std::string::npos)
      << UnitFile();
  EXPECT_NE(UnitFile().find("Type=notify\n"), std::string::npos);
  // These two work together: systemd restarts the service after a failure, except when it exits
  // with one of the statuses listed in RestartPreventExitStatus.
  EXPECT_NE(UnitFile().find("Restart=on-failure"), std::string::npos);
  EXPECT_NE(UnitFile().find("RestartPreventExitStatus=10 11\n"), std::string::npos);
  EXPECT_NE(UnitFile().find("User=root"), std::string::npos);
  EXPECT_EQ(UnitFile().find("RuntimeDirectory"), std::string::npos);  // root: /run/corvane
  // Unit names are case-sensitive, so the alias lets the lower-case name reach the enabled unit
  // too.
  EXPECT_NE(UnitFile().find("Alias=corvane.service\n"), std::string::npos);
  // Installing enables the unit but does not start it; that takes the separate -s below.
  EXPECT_EQ(fake_.States("Corvane.service"), "inactive/enabled");

  ASSERT_EQ(Host({"-s"}, &out), 0) << out;
  EXPECT_EQ(out, "Starting up Corvane.\nCorvane started.\r\n");
  EXPECT_EQ(fake_.States("Corvane.service"), "active/enabled");

  ASSERT_EQ(Host({"-e"}, &out), 0) << out;
  EXPECT_EQ(out, "Stopping Corvane.\nCorvane stopped.\r\n");

  ASSERT_EQ(Host({"-u"}, &out), 0) << out;
  EXPECT_EQ(out, "Corvane removed.\r\n");  // stopped already: no "Stopping"
  EXPECT_FALSE(install_.Exists("units/Corvane.service"));
}

// A unit for another account runs the service body as that account, with its lock and exit
// event in a runtime folder of its own.
TEST_F(ServiceWrapperTest, UnitForAnotherAccount) {
  std::string out;
  ASSERT_EQ(Host({"-i", "-lnobody"}, &out), 0) << out;
  // Kept as a copy because the -u further down deletes the file.
  const std::string unit = UnitFile();
  EXPECT_NE(unit.find("ExecStart=\"" + install_.Path("Corvane") + "\" --service\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("User=nobody\n"), std::string::npos) << unit;
  // The folder name carries the account's numeric id, so this expects a system where nobody is
  // 65534. Mode 0700 keeps other ordinary accounts out of it.
  EXPECT_NE(unit.find("RuntimeDirectory=corvane-65534\nRuntimeDirectoryMode=0700\n"),
            std::string::npos)
      << unit;
  // With this mode systemd signals only the main process on a stop and leaves the programs it
  // started running.
  EXPECT_NE(unit.find("KillMode=process\n"), std::string::npos) << unit;
  // Removes the first unit, so that the final Exists check can only be about the failed install.
  ASSERT_EQ(Host({"-u"}, &out), 0) << out;
  EXPECT_EQ(Host({"-i", "-l", "no-such-account-here"}, &out), 1);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(out.rfind("CreateService failed - no account no-such-account-here", 0), 0u) << out;
  EXPECT_FALSE(install_.Exists("units/Corvane.service"));
}

TEST_F(ServiceWrapperTest, RemoveStopsARunningServiceFirst) {
  std::string out;
  ASSERT_EQ(Host({"-i"}, &out), 0) << out;
  ASSERT_EQ(Host({"-s"}, &out), 0) << out;
  ASSERT_EQ(Host({"-u"}, &out), 0) << out;
  // The whole output is compared, so the order counts as well: the stop is reported before the
  // removal.
  EXPECT_EQ(out, "Stopping Corvane.\nCorvane stopped.\r\nCorvane removed.\r\n");
}

TEST_F(ServiceWrapperTest, FailuresSayWhyAndLeaveNothingBehind) {
  std::string out;
  // Not installed yet.
  EXPECT_EQ(Host({"-u"}, &out), 1);
  EXPECT_EQ(out.rfind("OpenService failed - ", 0), 0u) << out;
  EXPECT_EQ(Host({"-s"}, &out), 1);
  EXPECT_EQ(out.rfind("OpenService failed - ", 0), 0u) << out;
  // A switch without its value.
  EXPECT_EQ(Host({"-i", "-l"}, &out), 1);
  // The -i in front was understood, yet the missing value ends the run with an error instead of an
  // install.
  EXPECT_EQ(out, "-l needs a value.\r\n");
  // A manager that fails: the unit file is taken back.
  fake_.SetFailing(true);
  EXPECT_EQ(Host({"-i"}, &out), 1);
  EXPECT_EQ(out.rfind("CreateService failed - ", 0), 0u) << out;
  EXPECT_FALSE(install_.Exists("units/Corvane.service"));
  // Reset so that the next failure can come only from the missing folder.
  fake_.SetFailing(false);
  // A unit folder that cannot be written.
  std::filesystem::remove_all(install_.Path("units"));
  // A removed folder makes the write fail for root as well, whom permission bits would not hold
  // back.
  EXPECT_EQ(Host({"-i"}, &out), 1);
  EXPECT_EQ(out.rfind("CreateService failed - ", 0), 0u) << out;
}

TEST_F(ServiceWrapperTest, NoServiceManagerOnThisHost) {
  // AddPlatformSetting drops any earlier systemctl line, so the host finds only this path, where
  // no program exists.
  AddPlatformSetting("systemctl=" + install_.Path("no-such-systemctl"));
  std::string out;
  EXPECT_EQ(Host({"-i"}, &out), 1);
  EXPECT_EQ(out, "OpenSCManager failed - No such file or directory\r\n");
  // No unit is installed here either, but the error names the manager and not the service: the
  // manager is checked first.
  EXPECT_EQ(Host({"-e"}, &out), 1);
  EXPECT_EQ(out, "OpenSCManager failed - No such file or directory\r\n");
}

// The service body as root, the way systemd runs it: in the foreground until told to stop.
class ServiceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so nothing below is needed for
    // a skipped test.
    if (::geteuid() != 0) GTEST_SKIP() << "service mode needs root (the service account)";
    // zelmode 1 with no metadata service: the start-up keeps asking, so the host stays up.
    install_.WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=1\r\n");
    install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
  }
  // Returns only once the start-up has reached the metadata request. A signal sent right after the
  // launch could arrive before the host handles it and kill it by default action. The empty
  // argument list makes a root run enter the service body without --service.
  bool StartHost(ProgramRunner* host) {
    ProgramRunner::Options options;
    options.workingDir = install_.dir();
    if (!host->Start(install_.Path("Corvane"), {}, options, install_.Path("out.txt"))) return false;
    return WaitForFileContains(install_.Path("log/Corvane.log"), "get server addr from meta",
                               20000);
  }
  testing_support::TempInstall install_{true};
};

TEST_F(ServiceModeTest, SigtermStopsTheService) {
  ProgramRunner host;
  ASSERT_TRUE(StartHost(&host)) << ReadFileOrEmpty(install_.Path("out.txt"));
  host.Signal(SIGTERM);
  int status = 0;
  ASSERT_TRUE(host.Wait(20000, &status));
  // WIFEXITED is false for a process killed by the signal itself, so this proves that the host
  // caught SIGTERM and ended in its own way.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(install_.ReadFile("log/Corvane.log").find("service exit."), std::string::npos);
}

// Ctrl+C of a root foreground run and a hang-up stop the service like SIGTERM (exit 0).
TEST_F(ServiceModeTest, InterruptAndHangUpStopTheService) {
  for (int sig : {SIGINT, SIGHUP}) {
    ProgramRunner host;
    // StartHost waits for a line in the log, which is why each round ends by deleting that file. A
    // leftover log would satisfy the second wait at once, before the new host is up.
    ASSERT_TRUE(StartHost(&host)) << ReadFileOrEmpty(install_.Path("out.txt"));
    host.Signal(sig);
    int status = 0;
    ASSERT_TRUE(host.Wait(20000, &status)) << sig;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << ": " << status;
    const std::string log = install_.ReadFile("log/Corvane.log");
    // The log carries the signal's number, for example "stop requested by signal 2" for SIGINT.
    EXPECT_NE(log.find("stop requested by signal " + std::to_string(sig)), std::string::npos)
        << log;
    if (sig == SIGHUP) {
      EXPECT_NE(
          ReadFileOrEmpty(install_.Path("out.txt")).find("Corvane: SIGHUP stops the service."),
          std::string::npos);
    }
    ::unlink(install_.Path("log/Corvane.log").c_str());
  }
}

TEST_F(ServiceModeTest, ExitEventFromAnotherProcessStopsTheService) {
  ProgramRunner host;
  ASSERT_TRUE(StartHost(&host)) << ReadFileOrEmpty(install_.Path("out.txt"));
  install_.UseAsBinDir();  // the same runtime folder as the host
  // The fork comes after UseAsBinDir so that the child inherits the folder setting and looks for
  // the event where the host keeps it.
  pid_t child = fork();
  if (child == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice. The status carries the result back to the parent.
    _exit(platform::SetNamedEvent(L"Global\\CorvaneExit_{118A17F2-AD77-4C4F-AFB8-7D3C015903BE}")
              ? 0
              : 1);
  }
  int childStatus = 0;
  // Reaps the child and collects its result first, so a failure to set the event shows up apart
  // from a host that does not react to it.
  waitpid(child, &childStatus, 0);
  EXPECT_EQ(WEXITSTATUS(childStatus), 0);
  int status = 0;
  ASSERT_TRUE(host.Wait(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(install_.ReadFile("log/Corvane.log").find("service exit."), std::string::npos);
}

}  // namespace
