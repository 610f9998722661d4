// test-labels: root
// The host as a systemd service, against a real systemd booted in a container: what its exit
// status tells systemd, the updater outliving the service, a unit for another account, the
// lock no local user can hold, and base's service exports on a unit in /etc/systemd/system.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/systemd_site.h"

namespace {

using testing_support::SystemdSite;

class ServiceSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(site_.Boot()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << site_.Diagnostics();
  }
  SystemdSite site_;
};

TEST_F(ServiceSystemdTest, Smoke) {
  // zelmode 1 with no metadata service: the host waits for the server and is ready meanwhile.
  site_.install().WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=1\r\n");
  ASSERT_NO_FATAL_FAILURE(site_.InstallUnit());
  std::string out;
  ASSERT_EQ(site_.Systemctl("start", &out), 0) << out;
  EXPECT_EQ(site_.Property("ActiveState"), "active");
  EXPECT_EQ(site_.Property("StatusText"),
            "waiting for the management server address from the metadata service");
  ASSERT_EQ(site_.Systemctl("stop", &out), 0) << out;
  EXPECT_EQ(site_.Property("Result"), "success");
  EXPECT_EQ(site_.Property("ExecMainStatus"), "0");
}

// base's start type 4 ("disabled") on a unit whose file is in /etc/systemd/system, where
// systemctl mask refuses: the unit cannot be started any more until another start type is set.
TEST_F(ServiceSystemdTest, StartTypeDisabledHoldsForAUnitInEtc) {
  site_.install().WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=1\r\n");
  ASSERT_NO_FATAL_FAILURE(site_.InstallUnit());
  site_.install().WriteFile("probe/config/platform.ini", "[platform]\r\n");
  auto probe = [this](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CORVANE_SERVICE_PROBE, "/opt/corvane/probe/"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    site_.box().Run(argv, &out);
    return out;
  };
  EXPECT_EQ(probe({"set-start-type", "Corvane", "4"}), "result=1\n")
      << site_.install().ReadFile("probe/log/mylog.log");
  EXPECT_EQ(probe({"query-start-type", "Corvane"}), "result=1 value=4\n");
  EXPECT_NE(site_.Systemctl("start"), 0) << "a disabled service must not start";
  EXPECT_EQ(probe({"launch", "Corvane"}), "result=0\n");
  EXPECT_EQ(site_.Property("ActiveState"), "inactive");
  EXPECT_EQ(site_.Property("UnitFileState"), "disabled");
  // Setting it again changes nothing; another start type lets it start again.
  EXPECT_EQ(probe({"set-start-type", "Corvane", "4"}), "result=1\n");
  EXPECT_EQ(probe({"set-start-type", "Corvane", "2"}), "result=1\n");
  EXPECT_EQ(probe({"query-start-type", "Corvane"}), "result=1 value=2\n");
  EXPECT_EQ(site_.Property("UnitFileState"), "enabled");
  EXPECT_EQ(probe({"launch", "Corvane"}), "result=1\n");
  EXPECT_EQ(probe({"running", "Corvane"}), "result=1\n");
  // A unit elsewhere is still masked the usual way.
  EXPECT_EQ(probe({"set-start-type", "systemd-hostnamed", "4"}), "result=1\n");
  EXPECT_EQ(site_.box().UnitProperty("systemd-hostnamed.service", "UnitFileState"), "masked");
}

}  // namespace
