// The generic service layer: service states, status reports and the service main. On Linux the
// service control manager is systemd: "service mode" runs the body in the foreground and
// SIGTERM is the stop control.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

namespace host {

enum ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// The exit status of a service run: what systemd decides on. A failed start-up is retried
// (Restart=on-failure); the two statuses the unit lists in RestartPreventExitStatus= are not,
// since a restart could not help: the updater is repairing the installation, or another host
// holds the lock.
enum ServiceExitStatus : int {
  kExitStopped = 0,           // stopped on request
  kExitStartFailed = 1,       // start-up failed
  kExitIntegrityFailed = 10,  // the integrity check failed; the updater was started
  kExitAlreadyRunning = 11,   // another host is running
};

class CNTService {
 public:
  explicit CNTService(const std::wstring& serviceName);
  virtual ~CNTService() = default;
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // Runs the service body until it stops. Called by the service main, the console thread or
  // the debug run.
  virtual void Run(int argc, wchar_t** argv) = 0;
  // Asks a running body to stop; any thread.
  virtual void Stop() = 0;

  // Handles the command line; the result is the process's exit code. With no action switch
  // (or "--service") the process acts as the service itself (the dispatcher path).
  virtual int ProcessCommandLine(int argc, wchar_t** argv);
  // Service main: the body in the foreground; SIGTERM, SIGINT (Ctrl+C of a foreground run) or
  // SIGHUP asks it to stop. Returns the run's exit status.
  virtual int StartDispatcher(int argc, wchar_t** argv);
  // "-d": the body in this console; Ctrl+C (SIGINT) or Ctrl+Break (SIGQUIT) prints
  // "Stopping %s." and stops it. Returns the run's exit status.
  virtual int DebugRun(int argc, wchar_t** argv);
  // "-f": the body without a console; SIGTERM or a hang-up of the session stops it. Returns
  // the run's exit status.
  virtual int HiddenRun(int argc, wchar_t** argv);

  // Reports a state. In console mode the state is printed as "CONSOLE_MOD : %u\n" and kept;
  // with the debug flag nothing is reported. Stop pending tells the service manager
  // (STOPPING=1) when one waits for notifications.
  virtual void ReportStatus(ServiceState state);
  // Tells the service manager that the service is up (READY=1) with a status line; later
  // calls only change the status line. Nothing when no manager waits for notifications.
  void ReportReady(const std::wstring& status);
  // The status line the manager shows (systemctl status); sent only when it changed.
  void ReportStatusText(const std::wstring& status);

  // The exit status of the run (ServiceExitStatus); the first failure set stays.
  int exitStatus() const { return exitStatus_.load(); }
  void SetExitStatusOnce(ServiceExitStatus status);

  const std::wstring& serviceName() const { return serviceName_; }
  ServiceState state() const { return state_.load(); }
  void set_debug(bool on) { debug_ = on; }
  bool debug() const { return debug_; }

 protected:
  virtual bool consoleMode() const { return false; }

  // Runs the body with the given signals taken by one thread that calls onSignal.
  template <typename OnSignal>
  void RunWithStopSignals(std::initializer_list<int> signals, int argc, wchar_t** argv,
                          OnSignal onSignal);

  const std::wstring serviceName_;
  std::atomic<ServiceState> state_{kStopped};
  uint32_t checkPoint_ = 0;
  bool debug_ = false;

 private:
  std::atomic<int> exitStatus_{kExitStopped};
  std::mutex statusMu_;
  std::wstring statusText_;  // GUARDED_BY(statusMu_): the last status line sent
};

// The usage text of the command line.
extern const wchar_t kServiceUsage[];

}  // namespace host
