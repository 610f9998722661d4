// The service control manager here is systemd, driven through its systemctl tool (never
// through a shell). The tool's path is the platform.ini setting "systemctl"
// (default /bin/systemctl); tests point it at a fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// What systemctl show reports for a unit.
struct UnitState {
  std::wstring loadState;      // "loaded", "not-found", "masked", ...
  std::wstring activeState;    // "active", "activating", "inactive", "failed", ...
  std::wstring subState;       // "running", "start-pre", "dead", ...
  std::wstring unitFileState;  // "enabled", "disabled", "static", "masked", ...
  std::wstring fragmentPath;   // the unit file ("/etc/systemd/system/x.service"), if any
  std::wstring dropInPaths;    // its drop-in files, separated by blanks
};

// Parsing apart from running the tool: the "Key=Value" lines of systemctl show. Unknown keys
// and lines without '=' are ignored; missing keys stay empty.
UnitState ParseUnitState(std::string_view showOutput);

// Unit names are letters, digits and ":_.@\-", at most 255 characters, and never start with
// '-' (so a name can never be read as an option of the tool).
bool IsValidUnitName(std::wstring_view name);

class ServiceManager {
 public:
  explicit ServiceManager(std::wstring systemctlPath) : systemctl_(std::move(systemctlPath)) {}
  // A manager on the configured tool (the setting is read on every call).
  static ServiceManager Configured();

  // False with the last error set when the tool could not be run, did not answer within a
  // minute, or failed (EIO); EINVAL for an invalid unit name.
  bool Show(std::wstring_view unit, UnitState* state) const;
  // Runs "systemctl <verb...> -- <unit>"; true when the tool exited with 0.
  bool Run(const std::vector<std::wstring>& verb, std::wstring_view unit,
           int64_t limitMs = 60000) const;

  // Runs "systemctl <verb...>" for the manager itself (e.g. daemon-reload).
  bool RunManager(const std::vector<std::wstring>& verb, int64_t limitMs = 60000) const;
  // False (ENOENT/EACCES) when the tool is not there to run: no service manager on this host.
  bool Available() const;

  const std::wstring& systemctl() const { return systemctl_; }

 private:
  std::wstring systemctl_;
};

}  // namespace platform
