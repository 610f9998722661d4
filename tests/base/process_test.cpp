// Running programs (hidden, as the current user), the command-line rules, and finding
// processes by name, path and account.
#include "base/include/platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/include/env/command_line.h"
#include "base/include/env/process_lookup.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/login_sessions.h"
#include "base/include/platform/self.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/logged_install.h"
#include "tests/support/temp_install.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::LogMessages;
using testing_support::TempInstall;

std::wstring W(const std::string& s) { return platform::Utf8ToWide(s); }

class ProcessTest : public testing_support::LoggedInstallTest {
 protected:

};

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> argv;
  } cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"  prog\t a  ", {L"prog", L"a"}},                        // blanks and tabs around
      {L"\"/opt/my app/prog\" x", {L"/opt/my app/prog", L"x"}},  // quoted program with a blank
      {L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},                // no escapes in the program
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},              // 2n+1 backslashes + quote: literal quote
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},          // 2n backslashes + quote: n, quote closes
      {L"p a\\b\\\\c", {L"p", L"a\\b\\\\c"}},            // backslashes without a quote are literal
      {L"p \"\" x", {L"p", L"", L"x"}},                  // an empty quoted argument
      {L"p \"say \"\"hi\"\"\"", {L"p", L"say \"hi\""}},  // "" inside quotes
      {L"p ab\"c d\"e", {L"p", L"abc de"}},              // quotes in the middle of an argument
      {L"p $HOME;ls|wc `x`", {L"p", L"$HOME;ls|wc", L"`x`"}},  // no shell meaning at all
      {L"   ", {}},
      {L"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(env::SplitCommandLine(c.line), ElementsAreArray(c.argv))
        << platform::WideToUtf8(c.line);
  }
}

TEST_F(ProcessTest, TimeLimitKillsTheProcessAndFails) {
  // A minute-long command with a 2 s limit: logged, killed, false.
  EXPECT_EQ(HiddenExecute(nullptr, L"/bin/sleep 60", 1, 2, nullptr), 0);
  const auto errors = Log("ERROR");
  ASSERT_THAT(errors, Contains(HasSubstr("hidden execute timeout (2s). try to kill it(PID:")));
  std::string pidText;
  for (const auto& e : errors) {
    const size_t at = e.find("terminate process (");
    if (at != std::string::npos) {
      EXPECT_THAT(e, HasSubstr(") OK"));
      pidText = e.substr(at + 19, e.find(')', at) - at - 19);
    }
  }
  ASSERT_FALSE(pidText.empty());
  // The process is gone, not merely abandoned (it was reaped, so its id no longer exists).
  EXPECT_NE(::kill(static_cast<pid_t>(std::stoul(pidText)), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, ExitCodeDecidesOrIsHandedOut) {
  // Without an output the code decides: 1 is a failure, 0 a success.
  EXPECT_EQ(HiddenExecute(nullptr, L"/bin/sh -c \"exit 1\"", 1, 0, nullptr), 0);
  EXPECT_EQ(HiddenExecute(nullptr, L"/bin/sh -c \"exit 0\"", 1, 0, nullptr), 1);
  // With one the call succeeds and hands the code out.
  uint32_t code = 77;
  EXPECT_EQ(HiddenExecute(nullptr, L"/bin/sh -c \"exit 1\"", 1, 0, &code), 1);
  EXPECT_EQ(code, 1u);
  // The application name is the program; the command line is its argument vector.
  EXPECT_EQ(HiddenExecute(L"/bin/sh", L"sh -c \"exit 3\"", 1, 5, &code), 1);
  EXPECT_EQ(code, 3u);
  // A program without '/' is looked up in PATH.
  EXPECT_EQ(HiddenExecute(nullptr, L"true", 1, 0, nullptr), 1);
  EXPECT_THAT(Log("ERROR"), ::testing::IsEmpty());
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUninterpreted) {
  const std::string dir = install_.dir();
  const std::wstring cmd = W("/bin/touch \"" + dir + "a b\" " + dir + "semi;colon \"" + dir +
                             "$(x)\" " + dir + "back\\\\slash");
  ASSERT_EQ(HiddenExecute(nullptr, cmd.c_str(), 1, 10, nullptr), 1);
  EXPECT_TRUE(install_.Exists("a b"));
  EXPECT_TRUE(install_.Exists("semi;colon"));
  EXPECT_TRUE(install_.Exists("$(x)"));
  EXPECT_TRUE(install_.Exists("back\\\\slash"));
}

TEST_F(ProcessTest, StandardStreamsAreClosedToTheChild) {
  const std::string out = install_.Path("streams");
  // /dev/null for stdin (reads end at once) and for stdout; no controlling terminal.
  const std::wstring cmd =
      W("/bin/sh -c \"echo $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) > " + out +
        "; cat >> " + out + "; (: < /dev/tty) 2>/dev/null || echo noterminal >> " + out + "\"");
  ASSERT_EQ(HiddenExecute(nullptr, cmd.c_str(), 1, 10, nullptr), 1);
  EXPECT_EQ(install_.ReadFile("streams"), "/dev/null /dev/null\nnoterminal\n");
}

TEST_F(ProcessTest, WithoutWaitItReturnsOnceStarted) {
  ASSERT_EQ(
      HiddenExecute(nullptr, W("/bin/touch " + install_.dir() + "started").c_str(), 0, 0, nullptr),
      1);
  for (int i = 0; i < 500 && !install_.Exists("started"); ++i) ::usleep(10000);
  EXPECT_TRUE(install_.Exists("started"));
}

TEST_F(ProcessTest, BadCommandLinesFailWithTheirLine) {
  EXPECT_EQ(HiddenExecute(nullptr, nullptr, 1, 0, nullptr), 0);  // nothing to run: no line
  EXPECT_THAT(Log("ERROR"), ::testing::IsEmpty());

  EXPECT_EQ(HiddenExecute(nullptr, L"   ", 1, 0, nullptr), 0);
  EXPECT_EQ(HiddenExecute(nullptr, L"/no/such/program --x", 1, 0, nullptr), 0);
  EXPECT_EQ(HiddenExecute(L"/no/such/app", nullptr, 0, 0, nullptr), 0);
  const auto errors = Log("ERROR");
  EXPECT_THAT(errors, Contains(HasSubstr("Create process failed failed. cmd is [   ].")));
  EXPECT_THAT(errors, Contains("Create process failed failed. cmd is [/no/such/program --x]. E" +
                               std::to_string(ENOENT)));
  EXPECT_THAT(errors, Contains(HasSubstr("cmd is [/no/such/app].")));
}

// The user of the active session is this test's own account here (no logind needed).
class SessionUserTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    platform::SetActiveSessionUserForTesting(::geteuid());
  }
  void TearDown() override {
    platform::ResetActiveSessionUserForTesting();
    ProcessTest::TearDown();
  }
};

TEST_F(SessionUserTest, CurrentUserProcessWaitsWithItsOwnLimit) {
  uint32_t code = 0;
  EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, L"  /bin/sh -c \"exit 4\"  ", 1, 1, -1, &code), 1);
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, L"/bin/sh -c \"exit 4\"", 1, 1, -1, nullptr), 0);
  EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, L"/bin/true", 0, 0, -1, nullptr), 1);
  // A limit of 0 ends a process that is still running at once.
  EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, L"/bin/sleep 60", 1, 1, 0, nullptr), 0);
  EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, L"/no/such/program", 1, 1, -1, nullptr), 0);
  const auto errors = Log("ERROR");
  EXPECT_THAT(errors, Contains(HasSubstr("createprocessasuser timeout (0s). try to kill it(PID:")));
  EXPECT_THAT(errors, Contains(HasSubstr(") OK")));
  EXPECT_THAT(errors, Contains(HasSubstr("createprocessasuser failed /no/such/program.")));
}

// With nobody logged on the call fails, also for a root caller, and runs nothing.
TEST_F(SessionUserTest, NobodyLoggedOnRunsNothing) {
  platform::SetActiveSessionUserForTesting(-1);
  const std::string marker = install_.Path("ran");
  EXPECT_EQ(
      CreateProcessAsCurrentUser(nullptr, W("/bin/touch " + marker).c_str(), 1, 1, -1, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_THAT(Log("ERROR"), Contains("gettokenbyname failed E" + std::to_string(ENOENT)));
}

// A root caller starts the program as the session's user, in that user's environment, not as
// root; a caller other than root cannot start it as somebody else.
TEST_F(SessionUserTest, RunsAsTheSessionUserNotAsTheCaller) {
  if (::geteuid() != 0) {
    platform::SetActiveSessionUserForTesting(0);
    EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, L"/bin/true", 1, 1, -1, nullptr), 0);
    GTEST_SKIP() << "starting a program as another user needs root";
  }
  platform::SetActiveSessionUserForTesting(65534);  // nobody
  ::chmod(install_.dir().c_str(), 0777);
  const std::string out = install_.Path("who");
  const std::wstring cmd = W("/bin/sh -c \"id -u > " + out + "; id -G >> " + out +
                             "; echo $HOME $USER $NOTIFY_X >> " + out + "\"");
  ::setenv("NOTIFY_X", "inherited", 1);
  uint32_t code = 1;
  EXPECT_EQ(CreateProcessAsCurrentUser(nullptr, cmd.c_str(), 1, 1, 30, &code), 1);
  ::unsetenv("NOTIFY_X");
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(install_.ReadFile("who"), "65534\n65534\n/nonexistent nobody\n");
}

class RunningCopy {
 public:
  // A copy of /bin/sleep under a name of its own, running for up to a minute.
  explicit RunningCopy(const std::string& path) : path_(path) {
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
    platform::SpawnProcess(W(path), {W(path), L"60"}, platform::SpawnOptions{}, &child_);
  }
  ~RunningCopy() { child_.Kill(); }
  uint32_t pid() const { return child_.pid(); }

 private:
  std::string path_;
  platform::ChildProcess child_;
};

TEST_F(ProcessTest, FindsAProcessByNameOrPathButNeverTheCaller) {
  const std::string name = "corvane-find-" + std::to_string(::getpid());
  RunningCopy copy(install_.Path(name));
  ASSERT_GT(copy.pid(), 0u);
  // The kernel's view of the new image may lag a moment behind the start.
  uint32_t byName = 0;
  for (int i = 0; i < 500 && byName == 0; ++i) {
    byName = FindProcessIDByFilename(W(name).c_str(), 0);
    if (byName == 0) ::usleep(10000);
  }
  EXPECT_EQ(byName, copy.pid());
  // Without regard to case, by name and by full path.
  std::wstring upper = W(name);
  for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
  EXPECT_EQ(FindProcessIDByFilename(upper.c_str(), 0), copy.pid());
  EXPECT_EQ(FindProcessIDByFilename(W(install_.Path(name)).c_str(), 1), copy.pid());
  // A name is not a full path.
  EXPECT_EQ(FindProcessIDByFilename(W(name).c_str(), 1), 0u);

  // Our own image matches our own path, yet we are never the answer.
  MyStringW self;
  ASSERT_EQ(GetProcessFilepath(platform::CurrentProcessId(), &self), 1);
  EXPECT_NE(FindProcessIDByFilename(self.c_str(), 1), platform::CurrentProcessId());
  EXPECT_EQ(FindProcessIDByFilename(nullptr, 0), 0u);
}

TEST_F(ProcessTest, ImagePathAndAccountOfAProcess) {
  MyStringW path;
  ASSERT_EQ(GetProcessFilepath(platform::CurrentProcessId(), &path), 1);
  EXPECT_EQ(std::wstring(path.c_str()), std::filesystem::read_symlink("/proc/self/exe").wstring());

  MyStringW user;
  ASSERT_EQ(GetProcessUsername(platform::CurrentProcessId(), &user), 1);
  std::wstring expected;
  ASSERT_TRUE(platform::CurrentAccountName(&expected));
  EXPECT_EQ(std::wstring(user.c_str()), expected);  // "system" for root

  // No process: false, the record untouched, a debug line for the missing one.
  MyStringW kept(L"kept");
  EXPECT_EQ(GetProcessFilepath(0, &kept), 0);
  EXPECT_EQ(GetProcessFilepath(0x7FFFFFF0u, &kept), 0);
  EXPECT_EQ(GetProcessUsername(0x7FFFFFF0u, &kept), 0);
  EXPECT_EQ(std::wstring(kept.c_str()), L"kept");
  EXPECT_THAT(Log("DEBUG"), Contains(HasSubstr("OpenProcess 2147483632 failed.")));
}

TEST_F(ProcessTest, ReplacedImageIsStillReportedUnderItsPath) {
  const std::string name = "corvane-replaced-" + std::to_string(::getpid());
  RunningCopy copy(install_.Path(name));
  std::filesystem::remove(install_.Path(name));  // as an update replaces a running program
  MyStringW path;
  ASSERT_EQ(GetProcessFilepath(copy.pid(), &path), 1);
  EXPECT_EQ(platform::WideToUtf8(path.c_str()), install_.Path(name));
}

// After an update replaced a running program, the process runs the old file under its backup
// name, then a deleted file: it is still found as the program it is. Both ways of replacing:
// the backup as a second name and the new file renamed over the program (the kernel then
// names the image "<path> (deleted)"), and the program moved to its backup name first (the
// image is then "<path>.<t>.older", later with " (deleted)").
TEST_F(ProcessTest, ProcessWhoseProgramWasReplacedIsStillFound) {
  for (const bool linked : {true, false}) {
    const std::string name = "corvane-updated-" + std::to_string(linked);
    const std::string path = install_.Path(name);
    RunningCopy copy(path);
    ASSERT_GT(copy.pid(), 0u);
    for (int i = 0; i < 500 && FindProcessIDByFilename(W(path).c_str(), 1) == 0; ++i) {
      ::usleep(10000);
    }
    const std::string backup = path + ".1700000000.older";
    ASSERT_EQ(linked ? ::link(path.c_str(), backup.c_str()) : ::rename(path.c_str(), backup.c_str()),
              0);
    install_.WriteFile(name + ".new", "#!/bin/sh\n");
    ASSERT_EQ(::rename(install_.Path(name + ".new").c_str(), path.c_str()), 0);
    for (const bool backupDeleted : {false, true}) {
      if (backupDeleted) {
        ASSERT_EQ(::unlink(backup.c_str()), 0);
      }
      EXPECT_EQ(FindProcessIDByFilename(W(path).c_str(), 1), copy.pid()) << linked << backupDeleted;
      EXPECT_EQ(FindProcessIDByFilename(W(name).c_str(), 0), copy.pid()) << linked << backupDeleted;
    }
  }
}

TEST(ProgramPathOfImage, DropsOnlyTheBackupSuffix) {
  struct Case {
    const wchar_t* image;
    const wchar_t* program;
  } cases[] = {
      {L"/opt/corvane/Corvane.1700000000.older", L"/opt/corvane/Corvane"},
      {L"/opt/corvane/Corvane.1700000000.OLDER", L"/opt/corvane/Corvane"},
      {L"/opt/corvane/Corvane", L"/opt/corvane/Corvane"},
      {L"/opt/corvane/Corvane.older", L"/opt/corvane/Corvane.older"},  // no time stamp
      {L"/opt/corvane/Corvane.x1.older", L"/opt/corvane/Corvane.x1.older"},
      {L"/opt/corvane/.1700000000.older", L"/opt/corvane/.1700000000.older"},  // no name left
      {L"1.older", L"1.older"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env::ProgramPathOfImage(c.image), c.program) << platform::WideToUtf8(c.image);
  }
}

}  // namespace
