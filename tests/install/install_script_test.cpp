// test-labels: root
// The ways a person installs Corvane, each in a fresh container with a real systemd: the
// README's "Run it as a service" with scripts/install.sh (install, configure, start, status,
// a blocked attack, stop, remove), and the Debian package from scripts/package.sh (dpkg -i,
// dpkg -r, dpkg -P). Both use the staged build with the host built with the test maker key,
// so they install what the build made instead of building again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "tests/support/agent_config.h"
#include "tests/support/crypto_test_util.h"
#include "tests/support/nspawn_container.h"
#include "tests/support/program_runner.h"
#include "tests/support/redis_fixture.h"
#include "tests/support/refserver_process.h"
#include "tests/support/temp_install.h"

namespace {

namespace fs = std::filesystem;
using testing_support::NspawnContainer;
using testing_support::ReadFileOrEmpty;

constexpr int kWaitMs = 30000;
constexpr char kAttacker[] = "203.0.113.7";

// A folder of the test's own, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-inst-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl + "/";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& relative) const { return dir_ + relative; }

 private:
  std::string dir_;
};

// A build folder as the scripts see one after a build with the test maker key: bin/ is the
// staged installation with the test-key host, and the CPack configuration is the build's.
void MakeTestKeyBuild(const TempDir& build) {
  fs::copy(CORVANE_STAGED_BIN_DIR, build.Path("bin"),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(build.Path("bin/log"));
  fs::remove_all(build.Path("bin/dmp"));
  fs::copy_file(CORVANE_TESTKEY_HOST, build.Path("bin/Corvane"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(std::string(CORVANE_TEST_BUILD_DIR) + "CPackConfig.cmake",
                build.Path("CPackConfig.cmake"));
}

class InstallScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NspawnContainer::Available(&why)) GTEST_SKIP() << why;
    MakeTestKeyBuild(build_);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string journal;
      box_.Run({"/bin/journalctl", "--no-pager", "-u", "Corvane.service"}, &journal);
      std::cerr << "== journal\n" << journal << "== console\n" << box_.Console();
    }
  }
  void Boot(const std::vector<NspawnContainer::Bind>& more) {
    std::vector<NspawnContainer::Bind> binds = {{CORVANE_SOURCE_DIR, "", true},
                                                {build_.dir(), "", false}};
    binds.insert(binds.end(), more.begin(), more.end());
    std::string why;
    ASSERT_TRUE(box_.Boot(binds, &why)) << why;
  }
  std::string Repo(const std::string& relative) const {
    return std::string(CORVANE_SOURCE_DIR) + relative;
  }
  std::string TestKey() const { return testing_support::TestKeyPath("test_maker_private.pem"); }

  TempDir build_;
  NspawnContainer box_;
};

// The README's section, step by step.
TEST_F(InstallScriptTest, RunItAsAServiceAsTheReadmeSays) {
  TempDir prefix;
  ASSERT_NO_FATAL_FAILURE(Boot({{prefix.dir(), "/opt/corvane", false}}));
  std::string out;
  // Install (the build is there already).
  ASSERT_EQ(box_.Run({Repo("scripts/install.sh"), "--no-build", "--build-dir", build_.dir(),
                      "--maker-key", TestKey()},
                     &out),
            0)
      << out;
  EXPECT_NE(out.find("install: /opt/corvane installed and sealed"), std::string::npos) << out;
  EXPECT_NE(out.find("Corvane installed."), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(prefix.Path("refserver"))) << "the maker's tools stay out";
  EXPECT_EQ(box_.UnitProperty("corvane.service", "UnitFileState"), "enabled");

  // Configure: the management side runs in the container's own network.
  NspawnContainer::NetworkScope net(box_);
  ASSERT_TRUE(net.entered());
  testing_support::RedisServer redis;
  ASSERT_TRUE(redis.Start()) << redis.error();
  testing_support::RefServerOptions options;
  options.redisPort = redis.port();
  testing_support::RefServerProcess server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  testing_support::WriteAgentServerConfig(prefix.dir(), server, redis.port());
  ASSERT_EQ(box_.Run({Repo("scripts/eventlog-append.sh"), "-f",
                      "/opt/corvane/eventlog/security.log", "clear"},
                     &out),
            0)
      << out;

  // Start, status.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(box_.Run({"/bin/systemctl", "start", "corvane"}, &out), 0) << out;
  testing_support::RefServerAgent agent;
  ASSERT_TRUE(server.WaitForCmdConnected("", kWaitMs, &agent)) << server.Output();
  const auto connected = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  std::cout << "systemctl start to agent connected: " << connected << " ms" << std::endl;
  RecordProperty("start_to_connected_ms", static_cast<int>(connected));
  EXPECT_TRUE(box_.WaitForUnitProperty("corvane.service", "StatusText",
                                       "connected to the management server", kWaitMs));
  EXPECT_EQ(box_.Run({"/bin/systemctl", "status", "--no-pager", "corvane"}, &out), 0) << out;
  EXPECT_NE(out.find("Active: active (running)"), std::string::npos) << out;
  EXPECT_NE(out.find("Status: \"connected to the management server\""), std::string::npos) << out;

  // An attack from the file event log gets blocked.
  testing_support::RefServerAnswer answer;
  ASSERT_TRUE(server.PushWardenPolicy(agent.agentId, "readme-1",
                                      "{\"enable_cd\":true,\"check_intervals\":1}", kWaitMs,
                                      &answer, nullptr, &error))
      << error;
  ASSERT_TRUE(testing_support::WaitForFileContains(prefix.Path("log/Corvane.log"),
                                                   "start module [warden.so] success", kWaitMs));
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(box_.Run({Repo("scripts/eventlog-append.sh"), "-f",
                        "/opt/corvane/eventlog/security.log", "failed", kAttacker},
                       &out),
              0)
        << out;
  }
  EXPECT_TRUE(testing_support::WaitForFileContains(prefix.Path("firewall/rules.txt"),
                                                   std::string("__corvane_") + kAttacker, kWaitMs))
      << ReadFileOrEmpty(prefix.Path("log/Corvane.log"));

  // The journal, stop, remove.
  box_.Run({"/bin/journalctl", "--no-pager", "-u", "Corvane"}, &out);
  EXPECT_NE(out.find("Started Corvane.service"), std::string::npos) << out;
  ASSERT_EQ(box_.Run({"/bin/systemctl", "stop", "corvane"}, &out), 0) << out;
  EXPECT_EQ(box_.UnitProperty("Corvane.service", "Result"), "success");
  ASSERT_EQ(box_.Run({Repo("scripts/install.sh"), "--remove"}, &out), 0) << out;
  EXPECT_EQ(box_.UnitProperty("Corvane.service", "LoadState"), "not-found");
  EXPECT_TRUE(fs::is_empty(prefix.dir())) << "the installation folder is left";
}

// The Debian package: installed and enabled by dpkg; "dpkg -r" removes the service and every
// file of the installation, also what an update added, but the settings and logs; "dpkg -P"
// the rest.
TEST_F(InstallScriptTest, DebianPackageInstallsAndRemovesTheWholeInstallation) {
  TempDir debs;
  std::string out;
  ASSERT_EQ(
      testing_support::RunAndCapture({Repo("scripts/package.sh"), "--no-build", "--build-dir",
                                      build_.dir(), "--maker-key", TestKey(), "--out", debs.dir()},
                                     &out, &out),
      0)
      << out;
  const std::string deb = debs.Path("corvane_1.0.0.1_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << out;
  ASSERT_NO_FATAL_FAILURE(Boot({{debs.dir(), "", true}}));

  ASSERT_EQ(box_.Run({"/usr/bin/dpkg", "-i", deb}, &out), 0) << out;
  EXPECT_EQ(box_.UnitProperty("Corvane.service", "UnitFileState"), "enabled");
  // Configured with a user id and a tenant key, the installed host passes its own integrity
  // check and starts (no server is needed for that).
  const std::string key = ReadFileOrEmpty(testing_support::TestKeyPath("test_rsa2048_public.pem"));
  ASSERT_EQ(box_.Shell("printf '[server]\\nuserid=1001\\n' > /opt/corvane/config/user.ini && "
                       "cat > /opt/corvane/config/user.key <<'KEY'\n" +
                           key + "KEY\n",
                       &out),
            0)
      << out;
  ASSERT_EQ(box_.Run({"/bin/systemctl", "start", "corvane"}, &out), 0) << out;
  EXPECT_EQ(box_.UnitProperty("Corvane.service", "ActiveState"), "active");
  box_.Shell("cat /opt/corvane/log/Corvane.log", &out);
  EXPECT_EQ(out.find("check integrity failed"), std::string::npos) << out;
  EXPECT_NE(out.find("main thread work ret true"), std::string::npos) << out;

  // Files of a later update that dpkg does not know.
  ASSERT_EQ(box_.Shell("touch /opt/corvane/libextra.so /opt/corvane/Corvane.older", &out), 0);
  ASSERT_EQ(box_.Run({"/usr/bin/dpkg", "-r", "corvane"}, &out), 0) << out;
  EXPECT_EQ(box_.UnitProperty("Corvane.service", "LoadState"), "not-found");
  EXPECT_NE(box_.UnitProperty("Corvane.service", "ActiveState"), "active");
  box_.Shell("ls -A /opt/corvane", &out);
  EXPECT_EQ(out, "config\nlog\n");
  box_.Shell("ls /opt/corvane/config", &out);
  EXPECT_EQ(out.find("int.dat"), std::string::npos) << out;
  EXPECT_NE(out.find("SystemConfig.ini"), std::string::npos) << out;
  EXPECT_NE(out.find("user.key"), std::string::npos) << out;

  ASSERT_EQ(box_.Run({"/usr/bin/dpkg", "-P", "corvane"}, &out), 0) << out;
  EXPECT_NE(box_.Shell("test -e /opt/corvane"), 0) << "purge leaves /opt/corvane";
}

}  // namespace
