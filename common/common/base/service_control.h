// Querying, configuring and starting services on the platform's service manager.
//
// Start types keep their Windows numbers; systemd unit-file states map to them as follows:
//   2 automatic  <-> "enabled", "enabled-runtime", "alias"      (set with enable, unmasking first)
//   3 on demand  <-> "disabled", "static", "indirect", "generated", "transient", "linked",
//                    "linked-runtime"                          (set with disable, unmasking first)
//   4 disabled   <-> "masked", "masked-runtime"                 (set with mask)
//                    or the drop-in 50-corvane-disabled.conf     (set with disable and that
//                    drop-in for a unit whose file is in /etc/systemd/system, which mask
//                    refuses; the drop-in refuses every start)
// Boot (0) and system (1) start are for drivers and are refused as invalid for a service.
// Running means the unit is "active" or "reloading"; start-pending means "activating".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/include/platform/clock.h"
#include "base/include/platform/service_manager.h"

namespace base_service {

constexpr uint32_t kStartAuto = 2;
constexpr uint32_t kStartDemand = 3;
constexpr uint32_t kStartDisabled = 4;

// Maps a unit-file state to a start type; false for a state without a mapping (empty too).
bool StartTypeOfUnitFileState(const std::wstring& state, uint32_t* startType);

class ServiceControl {
 public:
  using SleepFn = std::function<void(int64_t ms)>;
  // sleep waits between the status queries of LaunchService (tests advance their clock).
  ServiceControl(platform::ServiceManager manager, const platform::Clock& clock, SleepFn sleep)
      : manager_(std::move(manager)), clock_(clock), sleep_(std::move(sleep)) {}

  // All of these block the calling thread while the tool runs and log their failures once.
  bool IsServiceRunning(const std::wstring& name) const;
  bool QueryServiceStartType(const std::wstring& name, uint32_t* startType) const;
  bool SetServiceStartType(const std::wstring& name, uint32_t startType) const;
  // True when the service runs, already or within 30 s of starting it.
  bool LaunchService(const std::wstring& name) const;

 private:
  bool QueryStartType(const std::wstring& name, uint32_t* startType,
                      platform::UnitState* state) const;
  bool AddDisabledDropIn(const platform::UnitState& state) const;
  bool RemoveDisabledDropIn(const platform::UnitState& state) const;

  platform::ServiceManager manager_;
  const platform::Clock& clock_;
  SleepFn sleep_;
};

// The control the exports use: the configured tool (read again on every call), the system
// clock and real sleeps.
ServiceControl ConfiguredServiceControl();

}  // namespace base_service
