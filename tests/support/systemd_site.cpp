// An installation run as a service by a real systemd (see systemd_site.h).
#include "tests/support/systemd_site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/integrity_install.h"

namespace testing_support {

// Sets up an installation folder, binds it into a systemd container and drives the service there.
// Boot comes first, as the other calls that use the container need it running; InstallUnit
// registers the service before Systemctl can act on it. Boot, InstallUnit and Seal report failure
// through gtest's fatal macros, which leave only the method itself, so a caller has to check for a
// failure or skip before it goes on.
SystemdSite::SystemdSite() {
  install_.WriteFile("config/platform.ini", "[platform]\r\n");
  install_.WriteFile("config/log.ini", "[logger]\r\nloglevel=debug\r\n");
  // The container's services run as other accounts too: the folder must be reachable.
  ::chmod(install_.dir().c_str(), 0755);
}

SystemdSite::~SystemdSite() = default;

void SystemdSite::Boot(const std::vector<NspawnContainer::Bind>& extraBinds) {
  std::string why;
  if (!NspawnContainer::Available(&why)) GTEST_SKIP() << why;
  std::vector<NspawnContainer::Bind> binds = {
      {install_.dir(), kInstallDir, false},
      {CORVANE_SOURCE_DIR, "", true},
  };
  // The build folder is usually inside the source folder; bind it when it is not.
  const std::string build = CORVANE_TEST_BUILD_DIR;
  // rfind with position 0 matches only at the start, so this is a prefix test.
  if (build.rfind(CORVANE_SOURCE_DIR, 0) != 0) binds.push_back({build, "", true});
  binds.insert(binds.end(), extraBinds.begin(), extraBinds.end());
  ASSERT_TRUE(box_.Boot(binds, &why)) << why;
}

int SystemdSite::Host(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {std::string(kInstallDir) + "Corvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  return box_.Run(argv, out);
}

void SystemdSite::InstallUnit(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-i"};
  all.insert(all.end(), args.begin(), args.end());
  std::string out;
  ASSERT_EQ(Host(all, &out), 0) << out;
  // The drop-in shortens the wait before systemd restarts the service to one second, which keeps
  // restart tests short. systemd sees it only after daemon-reload.
  ASSERT_EQ(box_.Shell("mkdir -p /etc/systemd/system/Corvane.service.d && "
                       "printf '[Service]\\nRestartSec=1\\n' > "
                       "/etc/systemd/system/Corvane.service.d/test.conf && "
                       "systemctl daemon-reload",
                       &out),
            0)
      << out;
}

int SystemdSite::Systemctl(const std::string& verb, std::string* out) {
  return box_.Run({"/bin/systemctl", verb, kUnit}, out);
}

void SystemdSite::Seal() {
  std::string error;
  ASSERT_TRUE(SealWithTestMakerKey(install_, &error)) << error;
}

std::string SystemdSite::Diagnostics() {
  std::string all;
  std::error_code ec;
  // With the error code passed in, a log folder that does not exist yields no entries instead of
  // an exception, and the journal and console are still collected.
  for (const auto& entry : std::filesystem::directory_iterator(install_.Path("log"), ec)) {
    all += "== " + entry.path().filename().string() + "\n" + ReadFileOrEmpty(entry.path().string());
  }
  all += "== journal\n" + box_.Journal(kUnit);
  all += "== console\n" + box_.Console();
  return all;
}

}  // namespace testing_support
