// A stand-in for systemctl in a test installation: a shell script that records every call and
// answers "show" from unit files the test writes, and changes them for enable, disable, mask,
// unmask and start. The installation's platform.ini is pointed at it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_install.h"

namespace testing_support {

class FakeSystemctl {
 public:
  explicit FakeSystemctl(const TempInstall& install);

  const std::string& path() const { return script_; }
  // A known unit with these states (a unit never set is reported "not-found").
  void SetUnit(const std::string& unit, const std::string& activeState,
               const std::string& unitFileState) const;
  // "daemon-reload" makes the units of dir's *.service files known, and forgets removed ones.
  void UseUnitDir(const std::string& dir) const;
  // The active state a "stop" leaves behind (default "inactive").
  void SetStateAfterStop(const std::string& unit, const std::string& activeState) const;
  // The active state a "start" leaves behind (default "active").
  void SetStateAfterStart(const std::string& unit, const std::string& activeState) const;
  // Every call fails with exit code 1 (a manager that cannot be reached).
  void SetFailing(bool failing) const;
  // The unit's current states, as "ActiveState/UnitFileState".
  std::string States(const std::string& unit) const;
  // Arguments of every call so far, one line per call, joined by blanks.
  std::vector<std::string> Calls() const;

 private:
  std::string state_;
  std::string script_;
};

}  // namespace testing_support
