// The update actions and the trigger/action rules, with real processes and named events.
// test-labels: integration
#include "upgrade/upgrade/actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "base/include/platform/login_sessions.h"
#include "base/include/platform/named_objects.h"
#include "base/include/platform/process.h"
#include "base/include/platform/self.h"
#include "tests/support/program_runner.h"
#include "tests/upgrade/updater_test_env.h"
#include "upgrade/upgrade/ctamanager.h"

namespace upgrade {
namespace {

using upgrade_test::UpdaterTestEnv;

// Every read of the monotonic time moves it on by 250 ms, so a one-second sleep through this
// clock takes a few reads and no real time.
class SteppingClock final : public platform::Clock {
 public:
  int64_t WallMs() const override { return 1700000000000LL + mono_.load(); }
  int64_t MonotonicMs() const override { return mono_ += 250; }
  int64_t WaitSliceMs(int64_t) const override { return 0; }

 private:
  mutable std::atomic<int64_t> mono_{0};
};

// Parses <list>...</list> the way update.xml's lists are parsed.
class ParsedList {
 public:
  explicit ParsedList(const std::string& actions) {
    EXPECT_TRUE(LoadXmlString(&doc_, platform::Utf8ToWide("<update><list>" + actions +
                                                          "</list></update>")));
    EXPECT_TRUE(ParseActionList(doc_.child("update"), L"list/action", &list_));
  }
  ActionList& list() { return list_; }

 private:
  XmlDocument doc_;
  ActionList list_;
};

TEST(HiddenExecute, WaitedExitCodeOneFailsTheListAndStopsIt) {
  UpdaterTestEnv env;
  ParsedList p(
      "<action name='hiddenexecute' cmdline='/bin/sh -c \"exit 1\"' waitfor='true'/>"
      "<action name='hiddenexecute' cmdline='/bin/touch $exepath/later.ran' waitfor='true'/>");
  ASSERT_EQ(p.list().size(), 2u);
  EXPECT_FALSE(RunActionList(p.list(), L"preaction", nullptr));
  EXPECT_FALSE(env.install().Exists("later.ran"));
  EXPECT_TRUE(env.LogHas("preaction [hiddenexecuteaction] failed"));

  // Without the wait the start alone counts.
  ParsedList noWait("<action name='hiddenexecute' cmdline='/bin/sh -c \"exit 1\"'/>");
  EXPECT_TRUE(RunActionList(noWait.list(), L"preaction", nullptr));
}

TEST(CreateUserProcess, RunsTheCommandLineWithExePath) {
  UpdaterTestEnv env;
  // The program runs as the user of the active session: this test's own account here.
  platform::SetActiveSessionUserForTesting(::geteuid());
  ParsedList p(
      "<action name='createuserprocess' cmdline='/bin/touch $exepath/user.ran' "
      "waitfor='true'/>");
  ASSERT_EQ(p.list().size(), 1u);
  EXPECT_TRUE(RunActionList(p.list(), L"postaction", nullptr));
  platform::ResetActiveSessionUserForTesting();
  EXPECT_TRUE(env.install().Exists("user.ran"));
}

TEST(KillProcess, PollsThenEndsTheProcessButNeverItself) {
  UpdaterTestEnv env;
  SteppingClock clock;
  Context().clock = &clock;
  // A program with a name of its own, so only it matches.
  const std::string victim = env.install().Path("victim-prog");
  std::filesystem::copy_file("/bin/sleep", victim);
  ::chmod(victim.c_str(), 0755);
  platform::SpawnOptions options;
  options.searchPath = false;
  platform::ChildProcess child;
  ASSERT_TRUE(platform::SpawnProcess(platform::Utf8ToWide(victim), {L"victim-prog", L"60"},
                                     options, &child));

  ParsedList zero("<action name='killprocess' waittime='0' processname='VICTIM-PROG'/>");
  ASSERT_EQ(zero.list().size(), 1u);
  EXPECT_TRUE(zero.list()[0]->Execute(nullptr));
  uint32_t code = 0;
  EXPECT_EQ(child.Wait(0, &code), platform::WaitResult::kTimeout) << "waittime 0 does nothing";

  ParsedList kill("<action name='killprocess' waittime='3' processname='VICTIM-PROG'/>");
  EXPECT_TRUE(kill.list()[0]->Execute(nullptr));
  ASSERT_EQ(child.Wait(10000, &code), platform::WaitResult::kSignaled);
  EXPECT_EQ(code, 128u + 9u);

  // That the action never ends its own process is not tried here by naming this program:
  // the other tests of this program run in parallel under the same name and would be ended.
  // The lookup it relies on never returns the caller (tests/base/process_test.cpp).

  ParsedList noWait("<action name='killprocess' processname='x'/>");
  EXPECT_TRUE(noWait.list().empty());
}

TEST(SetEvent, SignalsAnEventAndContinuesWhenItIsMissing) {
  UpdaterTestEnv env;
  platform::NamedEvent event;
  ASSERT_TRUE(event.Create(L"Global\\UpgradeTestEvent", 0600));
  ParsedList p(
      "<action name='setevent' eventname='Global\\UpgradeNoSuchEvent'/>"
      "<action name='setevent' eventname='Global\\UpgradeTestEvent'/>");
  ASSERT_EQ(p.list().size(), 2u);
  EXPECT_TRUE(RunActionList(p.list(), L"postaction", nullptr));
  EXPECT_EQ(event.Wait(5000), platform::WaitResult::kSignaled);
}

// The registration program of the tests: appends its arguments to reg.log.
void InstallRegisterScript(UpdaterTestEnv& env) {
  const std::string script = env.install().Path("register.sh");
  env.install().WriteFile("register.sh",
                          "#!/bin/sh\necho \"$@\" >> " + env.install().Path("reg.log") + "\n");
  ::chmod(script.c_str(), 0755);
  Context().registerCommand = platform::Utf8ToWide(script);
}

size_t RegLines(UpdaterTestEnv& env) {
  const std::string log = testing_support::ReadFileOrEmpty(env.install().Path("reg.log"));
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

TEST(TAAction, ComUpdateRegistersOnlyWhenTheLibraryWasReplaced) {
  // A Windows-style separator names the same library.
  for (const std::string dll : {"$exepath/x.dll", "$exepath\\x.dll"}) {
    UpdaterTestEnv env;
    InstallRegisterScript(env);
    ParsedList p("<action name='taaction'><ta><trigger name='comupdate' dll='" + dll +
                 "'/><action name='regsvr32' dll='$exepath/x.dll'/></ta></action>");
    ASSERT_EQ(p.list().size(), 1u) << dll;
    const std::wstring dir = env.install().wdir();

    EXPECT_TRUE(RunActionList(p.list(), L"preaction", nullptr));  // no set: never fires
    ReplacedFiles other = {dir + L"y.dll"};
    EXPECT_TRUE(RunActionList(p.list(), L"postaction", &other));
    ReplacedFiles replaced = {dir + L"X.DLL"};  // compared without regard to case
    EXPECT_TRUE(RunActionList(p.list(), L"postaction", &replaced));
    ASSERT_TRUE(testing_support::WaitForFileContains(env.install().Path("reg.log"),
                                                     "/s " + env.install().Path("x.dll"), 10000))
        << dll;
    EXPECT_EQ(RegLines(env), 1u) << dll;
  }
}

TEST(TAAction, RulesGroupsPlatformAndMessageBoxes) {
  UpdaterTestEnv env;
  InstallRegisterScript(env);
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  const bool x64 = std::strcmp(u.machine, "x86_64") == 0;
  int asked = 0;
  Context().messageBox = [&asked](const std::wstring&, const std::wstring&, unsigned flags) {
    ++asked;
    EXPECT_EQ(flags, 48u | 4u);
    return false;  // the user answers No
  };
  CTAManager manager;
  XmlDocument doc;
  ASSERT_TRUE(LoadXmlString(&doc, platform::Utf8ToWide(
      "<taaction>"
      // 1: answered No: its registration does not run.
      "<ta><trigger name='comupdate' dll='$exepath/a.dll'/>"
      "<action name='messageboxaction' message='m' title='t' icon=' Warning' button='YESNO'/>"
      "<action name='regsvr32' dll='$exepath/one.dll'/></ta>"
      // 2: x64 and replaced.
      "<ta><trigger name='grouptrigger' condition='AND'>"
      "<trigger name='platformtrigger' triggerplatform='x64'/>"
      "<trigger name='comupdate' dll='$exepath/a.dll'/></trigger>"
      "<action name='regsvr32' dll='$exepath/two.dll'/></ta>"
      // 3: dropped: unregistered action type.
      "<ta><trigger name='comupdate' dll='$exepath/a.dll'/>"
      "<action name='regsvr32' dll='x'/><action name='reboot'/></ta>"
      // 4: dropped: no such platform.
      "<ta><trigger name='platformtrigger' triggerplatform='arm'/>"
      "<action name='regsvr32' dll='x'/></ta>"
      // 5: an empty or-group never fires.
      "<ta><trigger name='grouptrigger' condition='or'/>"
      "<action name='regsvr32' dll='$exepath/five.dll'/></ta>"
      "</taaction>")));
  ASSERT_TRUE(manager.ParseRules(doc.child("taaction")));
  EXPECT_EQ(manager.rule_count(), 3u);
  EXPECT_TRUE(env.LogHas("can not handle action type [reboot]"));
  EXPECT_TRUE(env.LogHas("parse trigger failed.["));

  ReplacedFiles replaced = {env.install().wdir() + L"a.dll"};
  manager.RunRules(&replaced);
  EXPECT_EQ(asked, 1);
  if (x64) {
    ASSERT_TRUE(testing_support::WaitForFileContains(env.install().Path("reg.log"),
                                                     "two.dll", 10000));
    EXPECT_EQ(RegLines(env), 1u);
  }
  EXPECT_EQ(testing_support::ReadFileOrEmpty(env.install().Path("reg.log")).find("one.dll"),
            std::string::npos);
}

}  // namespace
}  // namespace upgrade
