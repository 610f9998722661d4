// The module's reader of the security log: from Start on, every few seconds ("check eventlog
// task") it reads the records written since the last pass, hands each to the logon event
// parser and passes every logon event to the registered listeners (the login auditor, and
// the successful-logon listener of feature "it"). A backend that can tell when new records
// were written (a followed log file) also runs the task at once then, from a thread of its
// own ("eventlogwake"), so an attack is read within moments, not at the next period.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/include/platform/clock.h"
#include "base/include/platform/eventlog/eventlog.h"
#include "base/include/platform/sync.h"
#include "warden/warden/eventlog.h"
#include "warden/warden/logformater.h"
#include "warden/warden/logonparser.h"
#include "warden/warden/module_ports.h"

namespace warden {

// Called for every logon event of a pass with the pass's time (seconds since 1970-01-01 UTC,
// the same for every event of one pass), with the reader's lock held: a listener must not add
// or remove listeners.
typedef void (*LogonListener)(const EventRecord& record, const LogonEvent& event, uint64_t time,
                              void* context);

class EventLogReader final : public LogonSourcePort {
 public:
  static constexpr const wchar_t* kLogName = L"security";
  static constexpr uint32_t kFirstCheckSeconds = 3;

  // backend and formatter are not owned and must outlive the reader.
  EventLogReader(platform::EventLog* backend, LogFormater* formatter, const platform::Clock& clock);
  // Removes "check eventlog task".
  ~EventLogReader() override;
  EventLogReader(const EventLogReader&) = delete;
  EventLogReader& operator=(const EventLogReader&) = delete;

  // Opens the log at its end and starts "check eventlog task" (first after 3 s, then every
  // checkIntervalSeconds). A started reader returns true at once. False (logged) on failure,
  // the reader then stays stopped.
  bool Start(uint32_t checkIntervalSeconds) override;
  // Stops the task, closes the log and drops every listener.
  void Stop() override;
  // How old a backlog the log may hand over at the next Start (the counting window).
  void SetBacklogWindow(uint32_t seconds) override;

  // A routine is held once; adding it again replaces its context.
  void AddListener(LogonListener routine, void* context);
  void RemoveListener(LogonListener routine);
  // The successful-logon listeners of feature "it": called for successful logon events.
  void AddSuccessListener(SuccessfulLogonListener listener, void* context) override;
  void RemoveSuccessListener(SuccessfulLogonListener listener) override;
  // Called after every pass, with the reader's lock held as the other listeners are.
  bool AddPassEndListener(PassEndListener listener, void* context) override;
  void RemovePassEndListener(PassEndListener listener) override;

  // The open-at-end part of Start, without the task (tests drive passes by hand). Sets the
  // started flag; false (logged) when the log cannot be opened.
  bool OpenAtEnd();
  // One pass of "check eventlog task": reads every record written since the last pass.
  // Returns the number of records read.
  size_t CheckPass();

  bool started() const { return started_.load() != 0; }

 private:
  static uint32_t CheckTaskRoutine(void* self);
  // Runs task at once whenever signal tells of new records, until wakeStop_ is set.
  void WakeOnNewRecords(platform::Waitable* signal, void* task);
  void StopWaking();  // REQUIRES: taskMu_ held

  const platform::Clock& clock_;
  std::atomic<int32_t> started_{0};

  std::mutex logMu_;    // held by a pass and by Start/Stop around the log
  EventLog log_;        // GUARDED_BY(logMu_)
  EventRecord record_;  // GUARDED_BY(logMu_): reused for every record of a pass
  LogonEvent event_;    // GUARDED_BY(logMu_)

  std::mutex mu_;
  std::map<LogonListener, void*> listeners_;                   // GUARDED_BY(mu_)
  std::map<SuccessfulLogonListener, void*> successListeners_;  // GUARDED_BY(mu_)
  std::map<PassEndListener, void*> passEndListeners_;          // GUARDED_BY(mu_)

  std::mutex taskMu_;
  void* checkTask_ = nullptr;  // GUARDED_BY(taskMu_): HREPEATTASK
  std::thread waker_;          // GUARDED_BY(taskMu_)
  platform::Event wakeStop_{true, false};
};

}  // namespace warden
