/*
 * Answers Windows-style service requests from the state of systemd units. Each public operation
 * first asks manager_.Show for a UnitState and rejects a unit that is not found. Start types are
 * derived from the unit-file state, with a drop-in able to override the result to disabled.
 * SetServiceStartType lifts a disabled state before applying the new type, and LaunchService
 * starts a unit and polls it until it runs, stops activating or uses up its time. Errors travel
 * through the platform's last-error value, which is read right after a failing step.
 */
#include "common/common/base/service_control.h"

#include <cerrno>

#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/file_replace.h"
#include "common/common/logger/logger.h"

namespace base_service {
namespace {

// Serves twice in LaunchService: as the limit of the start command and as the limit of the whole
// wait, counted from its first query.
constexpr int64_t kStartLimitMs = 30000;
// systemd gives no wait hint: the Windows rule (a tenth of the hint, at least 1 s) is 1 s.
constexpr int64_t kStatusPollMs = 1000;

bool IsRunning(const platform::UnitState& s) {
  return s.activeState == L"active" || s.activeState == L"reloading";
}
bool IsStartPending(const platform::UnitState& s) { return s.activeState == L"activating"; }
bool IsMissing(const platform::UnitState& s) { return s.loadState == L"not-found"; }

// systemctl mask refuses a unit whose file lives in /etc/systemd/system (the mask would take
// the file's place there). Such a unit is disabled by a drop-in beside it instead: no start
// by hand (RefuseManualStart), none through a dependency (a condition that never holds).
constexpr wchar_t kUnitFolderOfAdmin[] = L"/etc/systemd/system/";
// Existing drop-ins are recognised by this name, so changing it would make units disabled earlier
// read as startable on demand.
constexpr wchar_t kDisabledDropIn[] = L"50-corvane-disabled.conf";
constexpr char kDisabledDropInText[] =
    "# Start type \"disabled\", set by Corvane because this unit cannot be masked.\n"
    "[Unit]\n"
    "RefuseManualStart=yes\n"
    "ConditionPathExists=/nonexistent/corvane-start-type-disabled\n";

bool CannotBeMasked(const platform::UnitState& s) {
  return s.fragmentPath.rfind(kUnitFolderOfAdmin, 0) == 0;
}
bool HasDisabledDropIn(const platform::UnitState& s) {
  // The leading slash ties the match to the start of a file name, so a longer name that merely
  // ends the same way is not taken for it.
  return s.dropInPaths.find(std::wstring(L"/") + kDisabledDropIn) != std::wstring::npos;
}
// For /etc/systemd/system/a.service the folder is /etc/systemd/system/a.service.d, where systemd
// looks for that unit's drop-ins.
std::wstring DisabledDropInPath(const platform::UnitState& s) {
  return s.fragmentPath + L".d/" + kDisabledDropIn;
}

}  // namespace

bool StartTypeOfUnitFileState(const std::wstring& state, uint32_t* startType) {
  static const struct {
    const wchar_t* state;
    uint32_t type;
  } kMap[] = {
      {L"enabled", kStartAuto},     {L"enabled-runtime", kStartAuto},
      {L"alias", kStartAuto},       {L"disabled", kStartDemand},
      {L"static", kStartDemand},    {L"indirect", kStartDemand},
      {L"generated", kStartDemand}, {L"transient", kStartDemand},
      {L"linked", kStartDemand},    {L"linked-runtime", kStartDemand},
      {L"masked", kStartDisabled},  {L"masked-runtime", kStartDisabled},
  };
  for (const auto& m : kMap) {
    if (state == m.state) {
      *startType = m.type;
      return true;
    }
  }
  // An unmapped state leaves *startType untouched.
  return false;
}

bool ServiceControl::IsServiceRunning(const std::wstring& name) const {
  platform::UnitState st;
  if (!manager_.Show(name, &st)) {
    const uint32_t err = platform::LastError();
    // EINVAL is reported as a problem with the named service, other errors as a problem reaching
    // the service manager.
    if (err == EINVAL) {
      LOG_ERROR_CODE(err, L"OpenService %ls Failure.", name.c_str());
    } else {
      LOG_ERROR_CODE(err, L"open scmanager failed for(%ls).", name.c_str());
    }
    return false;
  }
  if (IsMissing(st)) {
    LOG_ERROR_CODE(ENOENT, L"OpenService %ls Failure.", name.c_str());
    return false;
  }
  if (st.activeState.empty()) {
    LOG_ERROR_CODE(EIO, L"query service status failed %ls.", name.c_str());
    return false;
  }
  // A service still activating counts as running here, whereas LaunchService goes on waiting for
  // it.
  return IsRunning(st) || IsStartPending(st);
}

bool ServiceControl::QueryServiceStartType(const std::wstring& name, uint32_t* startType) const {
  platform::UnitState st;
  return QueryStartType(name, startType, &st);
}

// Hands the unit state back as well, so SetServiceStartType can pick its steps from the same query
// that gave the current type.
bool ServiceControl::QueryStartType(const std::wstring& name, uint32_t* startType,
                                    platform::UnitState* st) const {
  if (!manager_.Show(name, st)) {
    const uint32_t err = platform::LastError();
    if (err == EINVAL) {
      LOG_ERROR_CODE(err, L"OpenService %ls Failure.", name.c_str());
    } else {
      LOG_ERROR_CODE(err, L"open scmanager failed. for(%ls)", name.c_str());
    }
    return false;
  }
  if (IsMissing(*st)) {
    LOG_ERROR_CODE(ENOENT, L"OpenService %ls Failure.", name.c_str());
    return false;
  }
  if (!StartTypeOfUnitFileState(st->unitFileState, startType)) {
    LOG_ERROR_CODE(EINVAL, L"QueryServiceConfig %ls failed.", name.c_str());
    return false;
  }
  // Has to follow the mapping: a unit disabled by drop-in was also run through disable, so its
  // state "disabled" maps to 3 and only the drop-in raises it to 4.
  if (HasDisabledDropIn(*st)) *startType = kStartDisabled;
  return true;
}

bool ServiceControl::SetServiceStartType(const std::wstring& name, uint32_t startType) const {
  uint32_t current = 0;
  platform::UnitState st;
  if (!QueryStartType(name, &current, &st)) return false;
  LOG_INFO(L"service:%ls startType:%u request:%u", name.c_str(), current, startType);
  if (current == startType) return true;

  // ok chains the steps: once one fails the rest are skipped, so the last error logged at the end
  // belongs to the step that failed.
  bool ok = startType == kStartAuto || startType == kStartDemand || startType == kStartDisabled;
  if (!ok) platform::SetLastError(EINVAL);
  if (ok && current == kStartDisabled) {
    // Without the drop-in, type 4 can only have come from a masked state, so unmask is the way
    // back. Going from 4 to 2 thus runs unmask, then enable.
    ok = HasDisabledDropIn(st) ? RemoveDisabledDropIn(st) : manager_.Run({L"unmask"}, name);
  }
  if (ok && startType == kStartAuto) ok = manager_.Run({L"enable"}, name);
  if (ok && startType == kStartDemand) ok = manager_.Run({L"disable"}, name);
  if (ok && startType == kStartDisabled) {
    ok = CannotBeMasked(st) ? manager_.Run({L"disable"}, name) && AddDisabledDropIn(st)
                            : manager_.Run({L"mask"}, name);
  }
  if (!ok) {
    LOG_ERROR_CODE(platform::LastError(), L"ChangeServiceConfig %ls failed.", name.c_str());
    return false;
  }
  LOG_INFO(L"service:%ls change startType to:%u", name.c_str(), startType);
  return true;
}

// The folder must exist before the file is written, and the reload comes last because systemd uses
// a new drop-in only after re-reading its unit files.
bool ServiceControl::AddDisabledDropIn(const platform::UnitState& st) const {
  const std::wstring path = DisabledDropInPath(st);
  return platform::MakeDirs(path.substr(0, path.rfind(L'/'))) &&
         platform::WriteFileAtomically(path, kDisabledDropInText) &&
         manager_.RunManager({L"daemon-reload"});
}

bool ServiceControl::RemoveDisabledDropIn(const platform::UnitState& st) const {
  if (!platform::RemoveFile(DisabledDropInPath(st))) return false;
  return manager_.RunManager({L"daemon-reload"});
}

bool ServiceControl::LaunchService(const std::wstring& name) const {
  // Taken before the first query, so time spent inside the start command counts towards the limit.
  const int64_t begin = clock_.MonotonicMs();
  platform::UnitState st;
  if (!manager_.Show(name, &st)) {
    const uint32_t err = platform::LastError();
    if (err == EINVAL) {
      LOG_ERROR_CODE(err, L"OpenService() %ls failed.", name.c_str());
    } else {
      LOG_ERROR_CODE(err, L"OpenSCManager() %ls failed.", name.c_str());
    }
    return false;
  }
  if (IsMissing(st)) {
    LOG_ERROR_CODE(ENOENT, L"OpenService() %ls failed.", name.c_str());
    return false;
  }
  if (st.activeState.empty()) {
    LOG_ERROR_CODE(EIO, L"QueryServiceStatusEx() %ls failed.", name.c_str());
    return false;
  }
  if (IsRunning(st)) return true;
  if (!IsStartPending(st)) {
    // The tool returns once the service has started or failed; a start still going on after
    // the whole allowance is left to the wait below, which then gives up.
    if (!manager_.Run({L"start"}, name, kStartLimitMs)) {
      const uint32_t err = platform::LastError();
      if (err != ETIMEDOUT) {
        LOG_ERROR_CODE(err, L"StartService() %ls failed.", name.c_str());
        return false;
      }
      // Set by hand because st still holds the state from before the start; without it the loop
      // below would be skipped.
      st.activeState = L"activating";
    } else {
      if (!manager_.Show(name, &st) || st.activeState.empty()) {
        LOG_ERROR_CODE(platform::LastError(), L"QueryServiceStatusEx() %ls failed.", name.c_str());
        return false;
      }
      if (IsRunning(st)) return true;
      if (!IsStartPending(st)) return false;
    }
  }
  while (IsStartPending(st)) {
    sleep_(kStatusPollMs);
    if (!manager_.Show(name, &st) || st.activeState.empty()) {
      LOG_ERROR_CODE(platform::LastError(), L"QueryServiceStatusEx() %ls failed", name.c_str());
      return false;
    }
    // Tested before the clock, so a service that comes up at the last poll still counts as
    // started.
    if (IsRunning(st)) return true;
    if (clock_.MonotonicMs() - begin > kStartLimitMs) {
      LOG_ERROR(L"Service start timed out: %ls", name.c_str());
      return false;
    }
  }
  // Reached when the unit left "activating" without running, for instance as "failed".
  return false;
}

// ServiceControl keeps the clock by reference, so the clock passed in must outlive the returned
// object.
ServiceControl ConfiguredServiceControl() {
  return ServiceControl(platform::ServiceManager::Configured(), platform::SystemClock(),
                        [](int64_t ms) { platform::SleepMs(ms); });
}

}  // namespace base_service
