// An installation run as a service by a real systemd: a staged copy of build/bin bound into a
// fresh container (nspawn_container.h) as /opt/corvane, the source and build folders bound
// read-only at their own paths. The installation keeps its named objects in the container's
// /run/corvane (platform.ini without runtime_dir), logs at debug level, and the unit gets a
// drop-in with RestartSec=1 so restarts show within a test's time.
//
// The methods that assert are meant for ASSERT_NO_FATAL_FAILURE(...).
#pragma once

#include <string>
#include <vector>

#include "tests/support/nspawn_container.h"
#include "tests/support/temp_install.h"

namespace testing_support {

class SystemdSite {
 public:
  static constexpr char kInstallDir[] = "/opt/corvane/";
  static constexpr char kUnit[] = "Corvane.service";

  SystemdSite();
  ~SystemdSite();

  // Skips the test when containers cannot be booted here; a failed boot fails it.
  // extraBinds: more folders for the container.
  void Boot(const std::vector<NspawnContainer::Bind>& extraBinds = {});

  const TempInstall& install() const { return install_; }
  NspawnContainer& box() { return box_; }

  // Runs the installed host with args inside the container; its output in *out.
  int Host(const std::vector<std::string>& args, std::string* out = nullptr);
  // "Corvane -i" with args, then the test drop-in; asserts that it worked.
  void InstallUnit(const std::vector<std::string>& args = {});
  // systemctl <verb> Corvane.service; the exit status.
  int Systemctl(const std::string& verb, std::string* out = nullptr);
  std::string Property(const std::string& property) { return box_.UnitProperty(kUnit, property); }
  bool WaitFor(const std::string& property, const std::string& value, int timeoutMs = 30000) {
    return box_.WaitForUnitProperty(kUnit, property, value, timeoutMs);
  }
  // Seals the installation with the test maker key (the host built with it replaces the
  // staged one).
  void Seal();
  // The host's log files, the unit's journal and the container's console, for a failure.
  std::string Diagnostics();

 private:
  TempInstall install_{true};
  NspawnContainer box_;
};

}  // namespace testing_support
