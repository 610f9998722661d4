// Installing, removing, starting and stopping the host as a systemd service. The unit folder is
// the platform.ini setting "unit_dir" (default /etc/systemd/system), the manager's tool the
// setting "systemctl". Every action prints its progress on the console and returns true on
// success; a failed install leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>

#include "base/include/platform/accounts.h"
#include "base/include/platform/clock.h"
#include "base/include/platform/service_manager.h"

namespace host {

class ServiceControl {
 public:
  ServiceControl(std::wstring serviceName, platform::ServiceManager manager, std::wstring unitDir,
                 const platform::Clock& clock = platform::SystemClock());
  // The configured manager and unit folder.
  static ServiceControl Configured(const std::wstring& serviceName);

  // account: the unit's User= when given. A password has no meaning for a unit: it is
  // mentioned on the console and never stored.
  bool Install(const std::wstring& programPath, const std::wstring& account, bool passwordGiven);
  bool Remove();
  bool Start();
  bool End();

  // The unit's state as service-state numbers (1 stopped, 2 start pending, 3 stop pending,
  // 4 running); 0 when it cannot be read.
  uint32_t QueryState();
  std::wstring unitName() const { return serviceName_ + L".service"; }
  std::wstring unitPath() const { return unitDir_ + unitName(); }

  // The unit file for a program path, run as account (null: root, no User=): service mode
  // selected by "--service", readiness notified, the exit statuses a restart cannot mend
  // listed, and for an account other than root its own runtime folder.
  static std::string UnitFileText(const std::wstring& serviceName, const std::wstring& program,
                                  const platform::Account* account);

 private:
  bool ManagerReachable();
  // systemctl daemon-reload, when a running systemd is there to reload.
  bool ReloadUnits();
  // Sends stop and prints a dot per second while the stop is pending; true when stopped.
  bool StopAndWait();

  const std::wstring serviceName_;
  const platform::ServiceManager manager_;
  const std::wstring unitDir_;
  const platform::Clock& clock_;
};

}  // namespace host
