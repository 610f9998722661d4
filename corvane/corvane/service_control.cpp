/*
 * Installs, removes, starts and stops a systemd unit by writing its unit file and running
 * systemctl on it. The file at unitPath() marks the service as installed: Install refuses to write
 * over an existing one, and Remove, Start and End refuse to go on without it. Starting and
 * stopping queue a job, then poll QueryState once a second while the state is pending. Many
 * failure texts come from the platform's last error, which a later call may replace.
 */
#include "corvane/corvane/service_control.h"

#include <unistd.h>

#include <cerrno>

#include "base/include/platform/accounts.h"
#include "base/include/platform/codec.h"
#include "base/include/platform/error.h"
#include "base/include/platform/file_io.h"
#include "base/include/platform/outliving_start.h"
#include "base/include/platform/paths.h"
#include "base/include/platform/system_log.h"
#include "corvane/corvane/console_text.h"
#include "corvane/corvane/ntservice.h"

namespace host {
namespace {

// Polls of a pending state, one a second, before the action is given up.
constexpr int kMaxPendingPolls = 120;

std::wstring LastErrorText() { return platform::ErrorMessage(platform::LastError()); }

// systemd's quoting for ExecStart: double quotes around the path, with \ and " escaped.
std::string QuoteForUnit(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // The extra character goes in ahead of the original, so the path /opt/50%"x comes out as
    // "/opt/50%%\"x" with its outer quotes.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');  // "%%" is a literal percent sign in unit files
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// unitDir_ ends in a slash unless it is empty, because unitPath() simply joins it with the unit
// name: /etc/systemd/system becomes /etc/systemd/system/. The clock is held by reference and must
// outlive this object.
ServiceControl::ServiceControl(std::wstring serviceName, platform::ServiceManager manager,
                               std::wstring unitDir, const platform::Clock& clock)
    : serviceName_(std::move(serviceName)),
      manager_(std::move(manager)),
      unitDir_(unitDir.empty() || unitDir.back() == L'/' ? unitDir : unitDir + L"/"),
      clock_(clock) {}

ServiceControl ServiceControl::Configured(const std::wstring& serviceName) {
  return ServiceControl(serviceName, platform::ServiceManager::Configured(),
                        platform::PlatformSetting(L"unit_dir", L"/etc/systemd/system"));
}

std::string ServiceControl::UnitFileText(const std::wstring& serviceName,
                                         const std::wstring& program,
                                         const platform::Account* account) {
  const std::string name = platform::WideToUtf8(serviceName);
  std::string text = "[Unit]\nDescription=" + name +
                     " host-security agent\nAfter=network-online.target\n"
                     "Wants=network-online.target\n\n"
                     "[Service]\n"
                     // Ready once the agent has started (not when a server answers).
                     "Type=notify\n"
                     "ExecStart=" +
                     QuoteForUnit(platform::WideToUtf8(program)) + " --service\n" +
                     "Restart=on-failure\nRestartSec=5\n"
                     // A restart cannot help these two: the integrity check failed and the
                     // updater repairs the installation, or another host is running.
                     "RestartPreventExitStatus=" +
                     std::to_string(kExitIntegrityFailed) + " " +
                     std::to_string(kExitAlreadyRunning) + "\n";
  // Three cases: no account writes no User= line, an account with uid 0 gets User= alone, and
  // another account also gets its runtime folder and KillMode. With uid 1001 the folder is
  // corvane-1001, so two accounts do not share one.
  if (account != nullptr && account->uid != 0) {
    text += "User=" + platform::WideToUtf8(account->name) + "\n" +
            // The account's lock and exit event: its own folder, kept while an update it
            // started runs on after a stop.
            "RuntimeDirectory=corvane-" + std::to_string(account->uid) +
            "\nRuntimeDirectoryMode=0700\nRuntimeDirectoryPreserve=yes\n"
            // Such an account cannot start the updater as a unit of its own (as a root host
            // does), so the service's stop must not take the updater with it.
            "KillMode=process\n";
  } else if (account != nullptr) {
    text += "User=" + platform::WideToUtf8(account->name) + "\n";
  }
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  // "systemctl status corvane" works as well as the service's own name.
  const std::string lower = platform::WideToUtf8(platform::ToLower(serviceName));
  // A service named Corvane gets Alias=corvane.service; a name already in lower case gets no
  // alias, as it would just repeat the unit's own name. systemctl enable creates the alias link.
  if (lower != name) text += "Alias=" + lower + ".service\n";
  return text;
}

// False only when the reload failed under a booted systemd; SystemdBooted() is asked only after
// the reload command has failed.
bool ServiceControl::ReloadUnits() {
  // Without a running systemd (a package installed into an image) there is nobody to tell:
  // the unit files alone are the configuration.
  return manager_.RunManager({L"daemon-reload"}) || !platform::SystemdBooted();
}

bool ServiceControl::ManagerReachable() {
  if (manager_.Available()) return true;
  ConsolePrint(L"OpenSCManager failed - %ls\r\n", LastErrorText().c_str());
  return false;
}

// 0 means the state could not be read, which is kept apart from kStopped. States not named here,
// such as inactive and failed, count as stopped, so a unit that has failed ends a polling loop.
uint32_t ServiceControl::QueryState() {
  platform::UnitState state;
  if (!manager_.Show(unitName(), &state)) return 0;
  const std::wstring& s = state.activeState;
  if (s == L"active") return kRunning;
  if (s == L"activating" || s == L"reloading") return kStartPending;
  if (s == L"deactivating") return kStopPending;
  return kStopped;
}

bool ServiceControl::Install(const std::wstring& programPath, const std::wstring& account,
                             bool passwordGiven) {
  const wchar_t* name = serviceName_.c_str();
  if (programPath.empty()) {
    ConsolePrint(L"Unable to install %ls - %ls\r\n", name, LastErrorText().c_str());
    return false;
  }
  if (passwordGiven)
    ConsolePrint(L"A password has no meaning for a systemd unit; it is not stored.\r\n");
  if (!ManagerReachable()) return false;
  platform::Account runAs;
  // Checked ahead of the lookup and the write, since UnitFileText puts the account's name into
  // User= without quoting. An empty account skips both checks and later passes null.
  if (!account.empty() && !platform::IsValidUnitName(account)) {
    ConsolePrint(L"CreateService failed - %ls\r\n", L"invalid account name");
    return false;
  }
  if (!account.empty() && !platform::LookUpAccount(account, &runAs)) {
    ConsolePrint(L"CreateService failed - no account %ls: %ls\r\n", account.c_str(),
                 LastErrorText().c_str());
    return false;
  }
  // Refusing an existing unit also limits the rollback below: the file it unlinks is the one this
  // call has written.
  if (platform::PathExists(unitPath())) {
    ConsolePrint(L"CreateService failed - %ls\r\n", platform::ErrorMessage(EEXIST).c_str());
    return false;
  }
  if (!platform::WriteFileAtomically(
          unitPath(),
          UnitFileText(serviceName_, programPath, account.empty() ? nullptr : &runAs))) {
    ConsolePrint(L"CreateService failed - %ls\r\n", LastErrorText().c_str());
    return false;
  }
  if (!ReloadUnits() || !manager_.Run({L"enable"}, unitName())) {
    // The reason is copied first, because the unlink and the second reload may replace the last
    // error.
    const std::wstring why = LastErrorText();
    ::unlink(platform::NativePath(unitPath()).c_str());  // nothing half-installed stays
    ReloadUnits();
    ConsolePrint(L"CreateService failed - %ls\r\n", why.c_str());
    return false;
  }
  ConsolePrint(L"%ls installed.\r\n", name);
  platform::WriteSystemLog(serviceName_, platform::kSystemLogInfo, 0xFFFFFFFFu,
                           L"Service installed");
  return true;
}

bool ServiceControl::StopAndWait() {
  const wchar_t* name = serviceName_.c_str();
  ConsolePrint(L"Stopping %ls.", name);
  // With --no-block the command returns once the stop job is queued, which leaves the waiting and
  // the dots to the loop. If it cannot be queued, state stays 0 and the failure message follows.
  bool sent = manager_.Run({L"stop", L"--no-block"}, unitName());
  uint32_t state = sent ? QueryState() : 0;
  // A stop still pending after 120 polls is reported as failed, though systemd keeps the queued
  // job.
  for (int i = 0; sent && state == kStopPending && i < kMaxPendingPolls; ++i) {
    ConsolePrint(L".");
    platform::SleepMs(1000, clock_);
    state = QueryState();
  }
  if (state == kStopped) {
    ConsolePrint(L"\n%ls stopped.\r\n", name);
    return true;
  }
  ConsolePrint(L"\n%ls failed to stop.\r\n", name);
  return false;
}

bool ServiceControl::Remove() {
  const wchar_t* name = serviceName_.c_str();
  if (!ManagerReachable()) return false;
  if (!platform::PathExists(unitPath())) {
    ConsolePrint(L"OpenService failed - %ls\r\n", platform::ErrorMessage(ENOENT).c_str());
    return false;
  }
  const uint32_t state = QueryState();
  if (state != kStopped && state != 0) StopAndWait();
  manager_.Run({L"disable"}, unitName());
  if (::unlink(platform::NativePath(unitPath()).c_str()) != 0) {
    // unlink reports through errno, so it is saved for LastErrorText() before another call can
    // change it.
    platform::SaveErrno();
    ConsolePrint(L"DeleteService failed - %ls\r\n", LastErrorText().c_str());
    return false;
  }
  ReloadUnits();
  ConsolePrint(L"%ls removed.\r\n", name);
  return true;
}

// The unit file and its enabling are left alone, so an enabled service comes up again at the next
// boot.
bool ServiceControl::End() {
  if (!ManagerReachable()) return false;
  if (!platform::PathExists(unitPath())) {
    ConsolePrint(L"OpenService failed - %ls\r\n", platform::ErrorMessage(ENOENT).c_str());
    return false;
  }
  return StopAndWait();
}

bool ServiceControl::Start() {
  const wchar_t* name = serviceName_.c_str();
  if (!ManagerReachable()) return false;
  if (!platform::PathExists(unitPath())) {
    ConsolePrint(L"OpenService failed - %ls\r\n", platform::ErrorMessage(ENOENT).c_str());
    return false;
  }
  ConsolePrint(L"Starting up %ls.", name);
  if (!manager_.Run({L"start", L"--no-block"}, unitName())) {
    ConsolePrint(L"\n%ls failed to start: %ls\r\n", name, LastErrorText().c_str());
    return false;
  }
  uint32_t state = QueryState();
  // With Type=notify the unit stays activating until the agent reports ready, so this waits for a
  // started agent and not just for a process. The pause before an automatic restart also counts as
  // activating, and the loop polls through it.
  for (int i = 0; state == kStartPending && i < kMaxPendingPolls; ++i) {
    ConsolePrint(L".");
    platform::SleepMs(1000, clock_);
    state = QueryState();
  }
  if (state == kRunning) {
    ConsolePrint(L"\n%ls started.\r\n", name);
    return true;
  }
  ConsolePrint(L"\n%ls failed to start.\r\n", name);
  return false;
}

}  // namespace host
