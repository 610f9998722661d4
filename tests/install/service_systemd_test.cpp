// test-labels: root
// The host as a systemd service, against a real systemd booted in a container: what its exit
// status tells systemd, the updater outliving the service, a unit for another account, the
// lock no local user can hold, and base's service exports on a unit in /etc/systemd/system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/crypto_test_util.h"
#include "tests/support/program_runner.h"
#include "tests/support/systemd_site.h"

namespace {

using testing_support::SystemdSite;

class ServiceSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(site_.Boot()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << site_.Diagnostics();
  }
  // A sealed installation whose start-up reaches the integrity check and fails it (a listed
  // library changed), with a stand-in updater that finishes two seconds after it started.
  void WriteIntegrityFailure() {
    const auto& install = site_.install();
    ASSERT_NO_FATAL_FAILURE(site_.Seal());
    install.WriteFile("config/SystemConfig.ini",
                      "[server]\r\nzelmode=0\r\nauthaddr=127.0.0.1\r\ncmdaddr=127.0.0.1\r\n"
                      "commaddr=127.0.0.1\r\n");
    install.WriteFile("config/user.ini", "[server]\r\nuserid=1001\r\n");
    install.WriteFile(
        "config/user.key",
        testing_support::ReadFileOrEmpty(testing_support::TestKeyPath("test_rsa2048_public.pem")));
    install.WriteFile("upgrade",
                      "#!/bin/sh\nsleep 2\necho \"$@\" > /opt/corvane/upgrade-finished\n");
    ASSERT_EQ(::chmod(install.Path("upgrade").c_str(), 0755), 0);
    install.WriteFile("warden.so", install.ReadFile("warden.so") + "changed");
  }
  SystemdSite site_;
};

constexpr char kLock[] = "/run/corvane/CorvaneWorking_{118A17F2-AD77-4C4F-AFB8-7D3C015903BE}.lock";
// zelmode 1 with no metadata service: the host keeps waiting for the server, and is ready
// meanwhile.
constexpr char kWaitingConfig[] = "[server]\r\nzelmode=1\r\n";

// What systemd is told by the host's exit status: a requested stop is a success; a failed
// start-up is restarted; a failed integrity check (the updater repairs the installation) and
// another running host are not. The updater the failed check starts outlives the service.
TEST_F(ServiceSystemdTest, ExitStatusTellsSystemdWhetherToRestart) {
  SystemdSite& site = site_;
  ASSERT_NO_FATAL_FAILURE(site.InstallUnit());
  std::string out;

  // A requested stop.
  site.install().WriteFile("config/SystemConfig.ini", kWaitingConfig);
  ASSERT_EQ(site.Systemctl("start", &out), 0) << out;
  EXPECT_EQ(site.Property("ActiveState"), "active");
  EXPECT_EQ(site.Property("StatusText"),
            "waiting for the management server address from the metadata service");
  ASSERT_EQ(site.Systemctl("stop", &out), 0) << out;
  EXPECT_EQ(site.Property("Result"), "success");
  EXPECT_EQ(site.Property("ExecMainStatus"), "0");
  EXPECT_EQ(site.Property("NRestarts"), "0");

  // A start-up that fails (no user id, no tenant key): restarted.
  site.install().WriteFile("config/SystemConfig.ini", "[server]\r\nzelmode=0\r\n");
  EXPECT_NE(site.Systemctl("start", &out), 0) << out;
  EXPECT_EQ(site.Property("ExecMainStatus"), "1");
  EXPECT_TRUE(site.WaitFor("NRestarts", "2", 20000)) << site.Property("NRestarts");
  site.Systemctl("stop");
  site.Systemctl("reset-failed");

  // A changed listed file: the updater is started, the host exits with 10 and stays down.
  // The stand-in updater finishes two seconds later, long after the service has ended.
  const std::string warden = site.install().ReadFile("warden.so");
  ASSERT_NO_FATAL_FAILURE(WriteIntegrityFailure());
  EXPECT_NE(site.Systemctl("start", &out), 0) << out;
  EXPECT_EQ(site.Property("ExecMainStatus"), "10");
  EXPECT_TRUE(
      testing_support::WaitForFileContains(site.install().Path("upgrade-finished"), "noui", 20000))
      << "the updater did not outlive the service";
  EXPECT_EQ(site.Property("ActiveState"), "failed");
  EXPECT_EQ(site.Property("NRestarts"), "0");
  site.install().WriteFile("warden.so", warden);
  site.Systemctl("reset-failed");

  // Another host already running (here a root run in the foreground, as its own unit).
  site.install().WriteFile("config/SystemConfig.ini", kWaitingConfig);
  ASSERT_EQ(
      site.box().Run({"/bin/systemd-run", "--unit=other-host", "--collect", "/opt/corvane/Corvane"},
                     &out),
      0)
      << out;
  ASSERT_TRUE(site.box().WaitForUnitProperty("other-host.service", "ActiveState", "active", 20000));
  ASSERT_TRUE(testing_support::WaitForFileContains(site.install().Path("log/Corvane.log"),
                                                   "get server addr from meta", 20000));
  EXPECT_NE(site.Systemctl("start", &out), 0) << out;
  EXPECT_EQ(site.Property("ExecMainStatus"), "11");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // RestartSec=1, twice over
  EXPECT_EQ(site.Property("NRestarts"), "0");
  EXPECT_EQ(site.Property("ActiveState"), "failed");
}

// A unit installed for another account runs the service body as that account (not console
// mode), with its lock and exit event in the runtime folder systemd made for it.
TEST_F(ServiceSystemdTest, AccountUnitRunsTheServiceAsThatAccount) {
  site_.install().WriteFile("config/SystemConfig.ini", kWaitingConfig);
  int uid = -1, gid = -1;
  testing_support::UnprivilegedIds(&uid, &gid);
  testing_support::GiveTreeTo(site_.install().dir(), uid, gid);
  ASSERT_NO_FATAL_FAILURE(site_.InstallUnit({"-l", "nobody"}));
  std::string out;
  ASSERT_EQ(site_.Systemctl("start", &out), 0) << out;
  EXPECT_EQ(site_.Property("ActiveState"), "active");
  const std::string pid = site_.Property("MainPID");
  site_.box().Run({"/bin/ps", "-o", "user=", "-p", pid}, &out);
  EXPECT_EQ(out, "nobody\n");
  const std::string runtime = "/run/corvane-" + std::to_string(uid) + "/";
  EXPECT_EQ(
      site_.box().Shell("stat -c '%U' " + runtime + " " + runtime +
                            "CorvaneWorking_{118A17F2-AD77-4C4F-AFB8-7D3C015903BE}.lock " +
                            runtime + "CorvaneExit_{118A17F2-AD77-4C4F-AFB8-7D3C015903BE}.event",
                        &out),
      0)
      << out;
  EXPECT_EQ(out, "nobody\nnobody\nnobody\n");
  site_.box().Shell("stat -c '%a' " + runtime, &out);
  EXPECT_EQ(out, "700\n");
  const std::string log = site_.install().ReadFile("log/Corvane.log");
  EXPECT_NE(log.find("get server addr from meta failed."), std::string::npos) << log;
  EXPECT_EQ(site_.install().ReadFile("log/mylog.log").find("CONSOLE_MOD"), std::string::npos);
  ASSERT_EQ(site_.Systemctl("stop", &out), 0) << out;
  EXPECT_EQ(site_.Property("Result"), "success");

  // Such a unit cannot start the updater as a unit of its own: the updater a failed check
  // starts still outlives the service's end.
  ASSERT_NO_FATAL_FAILURE(WriteIntegrityFailure());
  testing_support::GiveTreeTo(site_.install().dir(), uid, gid);
  EXPECT_NE(site_.Systemctl("start", &out), 0) << out;
  EXPECT_EQ(site_.Property("ExecMainStatus"), "10");
  EXPECT_TRUE(
      testing_support::WaitForFileContains(site_.install().Path("upgrade-finished"), "noui", 20000))
      << "the updater did not outlive the service";
}

// The lock of a root host is root's own: a local user who tries to hold it (before the first
// start, or after the service stopped) cannot, and the service starts.
TEST_F(ServiceSystemdTest, NoLocalUserCanHoldTheLock) {
  site_.install().WriteFile("config/SystemConfig.ini", kWaitingConfig);
  ASSERT_NO_FATAL_FAILURE(site_.InstallUnit());
  std::string out;
  for (const char* when : {"before the first start", "after a stop"}) {
    // As nobody, hold the lock file for ten minutes (flock opens it, creating it if needed).
    site_.box().Run({"/bin/systemd-run", "--unit=squatter", "--collect", "--uid=nobody",
                     "/usr/bin/flock", kLock, "/bin/sleep", "600"},
                    &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(site_.box().UnitProperty("squatter.service", "ActiveState"), "active")
        << when << ": nobody holds the lock";
    ASSERT_EQ(site_.Systemctl("start", &out), 0) << when << ": " << out;
    EXPECT_EQ(site_.Property("ActiveState"), "active") << when;
    site_.box().Shell(std::string("stat -c '%U %a' ") + kLock, &out);
    EXPECT_EQ(out, "root 600\n") << when;
    ASSERT_EQ(site_.Systemctl("stop", &out), 0) << out;
    site_.box().Run({"/bin/systemctl", "stop", "squatter.service"});
  }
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

// base's CreateProcessAsCurrentUser asks logind for the user of the active session: with
// nobody logged on it fails (the caller being root is no reason to run the program as root);
// with a console session of nobody's it runs the program as nobody.
TEST_F(ServiceSystemdTest, ProcessOfTheLoggedOnUser) {
  site_.install().WriteFile("probe/config/platform.ini", "[platform]\r\n");
  site_.install().WriteFile("out/.keep", "");
  ASSERT_EQ(::chmod(site_.install().Path("out").c_str(), 0777), 0);
  std::string out;
  ASSERT_EQ(site_.box().Run({"/bin/systemctl", "start", "systemd-logind.service"}, &out), 0) << out;
  const std::vector<std::string> probe = {CORVANE_SERVICE_PROBE, "/opt/corvane/probe/",
                                          "as-session-user",
                                          "/bin/sh -c \"id -un > /opt/corvane/out/who\""};
  site_.box().Run(probe, &out);
  EXPECT_EQ(out, "result=0 value=0\n");
  EXPECT_FALSE(site_.install().Exists("out/who"));
  EXPECT_NE(site_.install().ReadFile("probe/log/mylog.log").find("gettokenbyname failed"),
            std::string::npos);

  // nobody logs on at the console (a session as login(1) would open it).
  ASSERT_EQ(site_.box().Run({"/bin/systemd-run", "--unit=console-login", "-p", "PAMName=login",
                             "-p", "User=nobody", "-E", "XDG_SESSION_TYPE=tty", "-E",
                             "XDG_SESSION_CLASS=user", "/bin/sleep", "600"},
                            &out),
            0)
      << out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (site_.box().Shell("loginctl list-sessions --no-legend | grep -q nobody") != 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  site_.box().Run(probe, &out);
  EXPECT_EQ(out, "result=1 value=0\n") << site_.install().ReadFile("probe/log/mylog.log");
  EXPECT_EQ(site_.install().ReadFile("out/who"), "nobody\n");
}

}  // namespace
