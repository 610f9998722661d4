// The service helpers on a fake systemctl that records its calls and answers unit states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/service_manager.h"
#include "common/common/base/base.h"
#include "common/common/base/service_control.h"
#include "common/common/logger/logger_state.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_systemctl.h"
#include "tests/support/temp_install.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::FakeClock;
using testing_support::FakeSystemctl;
using testing_support::LogMessages;
using testing_support::TempInstall;

// Drives the service query, start-type and launch helpers against a fake systemctl and checks four
// things: return values, the unit states left behind, the recorded command lines and the log
// lines. The free functions and the directly built ServiceControl end at the same fake, so a unit
// set through it decides what a helper sees. The launch timeout test also passes in its own clock
// and sleep function, which lets simulated seconds go by without waiting. Log state is reset
// around each fixture test, and the plain tests cover parsing, name checks and state mapping
// without a fake.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Errors and Infos read the log under this install, so the bin directory has to point here
    // before a helper logs anything.
    install_.UseAsBinDir();
    logger::ResetForTesting();
  }
  void TearDown() override { logger::ResetForTesting(); }
  std::vector<std::string> Errors() const { return LogMessages(install_.dir(), "ERROR"); }
  std::vector<std::string> Infos() const { return LogMessages(install_.dir(), "INFO"); }

  TempInstall install_;
  // Built from install_, so it must stay declared after it; members are constructed in declaration
  // order and destroyed in reverse.
  FakeSystemctl systemctl_{install_};
};

TEST(UnitState, ParsesShowOutput) {
  // The input mixes a CRLF line end, a line without an equals sign, an empty value, an unasked key
  // and a last line with no newline.
  const platform::UnitState s = platform::ParseUnitState(
      "LoadState=loaded\r\nActiveState=active\nnonsense\nSubState=running\nUnitFileState=\n"
      "Other=x");
  // The carriage return must be stripped, or the value would compare as "loaded" plus one more
  // character.
  EXPECT_EQ(s.loadState, L"loaded");
  EXPECT_EQ(s.activeState, L"active");
  EXPECT_EQ(s.subState, L"running");
  EXPECT_EQ(s.unitFileState, L"");
}

TEST(UnitState, NamesThatCouldBeOptionsOrPathsAreRefused) {
  EXPECT_TRUE(platform::IsValidUnitName(L"Corvane"));
  EXPECT_TRUE(platform::IsValidUnitName(L"getty@tty1.service"));
  // Covers the empty name, leading dashes, a space, a slash, a semicolon and a trailing newline.
  for (const wchar_t* bad : {L"", L"-H", L"--root=/tmp", L"a b", L"../x", L"a;b", L"x\n"}) {
    EXPECT_FALSE(platform::IsValidUnitName(bad)) << platform::WideToUtf8(bad);
  }
}

TEST(StartType, UnitFileStatesMapToStartTypes) {
  struct Case {
    const wchar_t* state;
    bool known;
    uint32_t type;
  } cases[] = {
      {L"enabled", true, 2},        {L"enabled-runtime", true, 2},
      {L"disabled", true, 3},       {L"static", true, 3},
      {L"indirect", true, 3},       {L"masked", true, 4},
      {L"masked-runtime", true, 4}, {L"", false, 0},
      {L"bad", false, 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a number left by the previous state cannot satisfy the check.
    uint32_t type = 0;
    EXPECT_EQ(base_service::StartTypeOfUnitFileState(c.state, &type), c.known)
        << platform::WideToUtf8(c.state);
    // For an unknown state only the return value is checked; what the output then holds is left
    // open.
    if (c.known) {
      EXPECT_EQ(type, c.type) << platform::WideToUtf8(c.state);
    }
  }
}

TEST_F(ServiceTest, RunningMeansActiveOrStarting) {
  struct Case {
    const char* active;
    int running;
  } cases[] = {{"active", 1},   {"reloading", 1}, {"activating", 1},
               {"inactive", 0}, {"failed", 0},    {"deactivating", 0}};
  for (const auto& c : cases) {
    // Each round overwrites the same unit, so only the active state differs between the queries.
    systemctl_.SetUnit("svc", c.active, "enabled");
    EXPECT_EQ(IsServiceRunning(L"svc"), c.running) << c.active;
  }
  // The whole command line is pinned, including the "--" that keeps a unit name from being read as
  // an option.
  EXPECT_THAT(
      systemctl_.Calls().front(),
      "show --property=LoadState,ActiveState,SubState,UnitFileState,FragmentPath,DropInPaths -- "
      "svc");
  // A stopped or failed unit is an ordinary answer and must not be logged as an error.
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ServiceTest, MissingServiceOrManagerFailsWithItsLine) {
  EXPECT_EQ(IsServiceRunning(L"nosuch"), 0);
  uint32_t type = 0;
  EXPECT_EQ(QueryServiceStartType(L"nosuch", &type), 0);
  EXPECT_EQ(IsServiceRunning(L"--root=/"), 0);  // never handed to the tool
  // From here the tool itself fails, which must be logged with the scmanager texts and not as a
  // missing service.
  systemctl_.SetFailing(true);
  EXPECT_EQ(IsServiceRunning(L"svc"), 0);
  EXPECT_EQ(QueryServiceStartType(L"svc", &type), 0);
  EXPECT_EQ(IsServiceRunning(nullptr), 0);
  const auto errors = Errors();
  EXPECT_THAT(errors, Contains(HasSubstr("OpenService nosuch Failure.")));
  EXPECT_THAT(errors, Contains(HasSubstr("OpenService --root=/ Failure.")));
  // This text and the next differ only in where the dot stands, and neither contains the other, so
  // both lines must have been logged.
  EXPECT_THAT(errors, Contains(HasSubstr("open scmanager failed for(svc).")));
  EXPECT_THAT(errors, Contains(HasSubstr("open scmanager failed. for(svc)")));
  // Looks through the recorded calls to show that the bad name was refused before a command was
  // built.
  for (const auto& call : systemctl_.Calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("root")));
}

TEST_F(ServiceTest, SetStartTypeChangesOnlyWhatDiffers) {
  systemctl_.SetUnit("svc", "inactive", "enabled");
  // Already automatic: nothing is changed.
  EXPECT_EQ(SetServiceStartType(L"svc", kServiceAutoStart), 1);
  EXPECT_EQ(systemctl_.Calls().size(), 1u);  // only the query
  // ElementsAre allows no second info line, so a logged change would fail here.
  EXPECT_THAT(Infos(), ElementsAre("service:svc startType:2 request:2"));

  EXPECT_EQ(SetServiceStartType(L"svc", kServiceDisabled), 1);
  // Disabled is expressed by masking the unit; its active state is untouched.
  EXPECT_EQ(systemctl_.States("svc"), "inactive/masked");
  // From disabled (masked) to automatic: unmask first, then enable.
  EXPECT_EQ(SetServiceStartType(L"svc", kServiceAutoStart), 1);
  EXPECT_EQ(systemctl_.States("svc"), "inactive/enabled");
  EXPECT_EQ(SetServiceStartType(L"svc", kServiceDemandStart), 1);
  // Demand start is a unit that is disabled but not masked, which reads back as 3 below.
  EXPECT_EQ(systemctl_.States("svc"), "inactive/disabled");
  uint32_t type = 0;
  ASSERT_EQ(QueryServiceStartType(L"svc", &type), 1);
  EXPECT_EQ(type, 3u);

  const auto calls = systemctl_.Calls();
  std::vector<std::string> changes;
  for (const auto& c : calls) {
    // rfind with position 0 can only match at the start, so this drops the queries and keeps the
    // commands that change something.
    if (c.rfind("show", 0) != 0) changes.push_back(c);
  }
  // Three requests give four commands, because leaving the masked state takes an unmask before the
  // enable.
  EXPECT_THAT(changes,
              ElementsAre("mask -- svc", "unmask -- svc", "enable -- svc", "disable -- svc"));
  EXPECT_THAT(Infos(), Contains("service:svc change startType to:4"));

  // Boot and system start are not for services.
  EXPECT_EQ(SetServiceStartType(L"svc", 0), 0);
  EXPECT_THAT(Errors(), Contains("ChangeServiceConfig svc failed. E22"));
}

TEST_F(ServiceTest, LaunchStartsAStoppedServiceOrTakesARunningOne) {
  systemctl_.SetUnit("up", "active", "enabled");
  EXPECT_EQ(LaunchService(L"up"), 1);
  systemctl_.SetUnit("down", "inactive", "disabled");
  EXPECT_EQ(LaunchService(L"down"), 1);
  // Launching changes only the active half; the unit stays disabled.
  EXPECT_EQ(systemctl_.States("down"), "active/disabled");
  EXPECT_THAT(systemctl_.Calls(), Contains("start -- down"));
  EXPECT_THAT(systemctl_.Calls(), ::testing::Not(Contains("start -- up")));

  systemctl_.SetUnit("broken", "inactive", "enabled");
  // The start command is accepted but the unit ends up failed, so success has to be judged by the
  // state afterwards.
  systemctl_.SetStateAfterStart("broken", "failed");
  EXPECT_EQ(LaunchService(L"broken"), 0);
  EXPECT_THAT(Errors(), Contains(HasSubstr("StartService() broken failed.")));
  EXPECT_EQ(LaunchService(L"nosuch"), 0);
  EXPECT_THAT(Errors(), Contains(HasSubstr("OpenService() nosuch failed.")));
}

TEST_F(ServiceTest, LaunchGivesUpOnAServiceThatStaysStarting) {
  systemctl_.SetUnit("slow", "inactive", "enabled");
  systemctl_.SetStateAfterStart("slow", "activating");
  FakeClock clock;
  const int64_t begin = clock.MonotonicMs();
  std::vector<int64_t> sleeps;
  base_service::ServiceControl control(platform::ServiceManager::Configured(), clock,
                                       [&](int64_t ms) {
                                         sleeps.push_back(ms);
                                         // The wait is measured on this clock, so without the
                                         // advance the limit would never be reached.
                                         clock.Advance(ms);
                                       });
  EXPECT_FALSE(control.LaunchService(L"slow"));
  EXPECT_THAT(Errors(), Contains("Service start timed out: slow"));
  // Polled once a second until just over 30 s had passed.
  const int64_t waited = clock.MonotonicMs() - begin;
  // With steps of 1000 ms the first total above 30000 is 31000, so this range allows exactly that.
  EXPECT_GT(waited, 30000);
  EXPECT_LE(waited, 31000);
  for (int64_t ms : sleeps) EXPECT_EQ(ms, 1000);

  // A service that comes up while polled is taken.
  systemctl_.SetUnit("later", "activating", "enabled");
  int polls = 0;
  base_service::ServiceControl control2(platform::ServiceManager::Configured(), clock,
                                        [&](int64_t ms) {
                                          // The unit turns active during the third sleep, so the
                                          // next query ends the loop and polls stays at 3.
                                          if (++polls == 3)
                                            systemctl_.SetUnit("later", "active", "enabled");
                                          clock.Advance(ms);
                                        });
  EXPECT_TRUE(control2.LaunchService(L"later"));
  EXPECT_EQ(polls, 3);
}

}  // namespace
