// The module's reader of the security log.
#include "warden/warden/eventlogreader.h"

#include <system_error>
#include <vector>

#include "base/include/platform/thread_name.h"
#include "common/common/base/base.h"
#include "common/common/logger/logger.h"

namespace warden {

EventLogReader::EventLogReader(platform::EventLog* backend, LogFormater* formatter,
                               const platform::Clock& clock)
    : clock_(clock), log_(backend, formatter) {}

EventLogReader::~EventLogReader() {
  std::lock_guard<std::mutex> lock(taskMu_);
  // The waking thread goes first: it holds a copy of the checkTask_ pointer and could still pass
  // it to ExecRepeatTaskImmediately after the task was removed.
  StopWaking();
  if (checkTask_ != nullptr) RemoveRepeatTask(checkTask_);
  checkTask_ = nullptr;
}

bool EventLogReader::OpenAtEnd() {
  // Claims the flag in one step, so of two callers just one opens the log; the other returns true
  // at once. A failed open gives the flag back for the next try.
  if (started_.exchange(1) != 0) return true;
  std::lock_guard<std::mutex> lock(logMu_);
  if (!log_.Open(kLogName)) {
    LOG_ERROR(L"open eventlog failed.");
    started_.exchange(0);
    return false;
  }
  log_.MoveToEnd();
  return true;
}

bool EventLogReader::Start(uint32_t checkIntervalSeconds) {
  if (started()) return true;
  if (!OpenAtEnd()) return false;
  std::lock_guard<std::mutex> lock(taskMu_);
  // Stop leaves the task in place, so one from an earlier run is removed before its pointer is
  // overwritten.
  if (checkTask_ != nullptr) RemoveRepeatTask(checkTask_);
  checkTask_ = InitRepeatTask(&EventLogReader::CheckTaskRoutine, this, L"check eventlog task",
                              kFirstCheckSeconds, static_cast<int32_t>(checkIntervalSeconds),
                              nullptr, nullptr);
  if (checkTask_ == nullptr) {
    LOG_ERROR(L"init check eventlog task failed.");
    started_.exchange(0);
    return false;
  }
  if (StartRepeatTask(checkTask_) == 0) {
    LOG_ERROR(L"start check eventlog task failed.");
    started_.exchange(0);
    return false;
  }
  platform::Waitable* signal = nullptr;
  {
    std::lock_guard<std::mutex> logLock(logMu_);
    signal = log_.NewRecordsSignal();
  }
  if (signal != nullptr) {
    // Assigning to a std::thread that is still joinable ends the process, so the old one is joined
    // first. The event is reset only then: the old thread needs it set to leave, and the new one
    // would end at once on it.
    StopWaking();
    wakeStop_.Reset();
    try {
      waker_ = std::thread(&EventLogReader::WakeOnNewRecords, this, signal, checkTask_);
    } catch (const std::system_error&) {
      LOG_ERROR(L"cannot start the thread that wakes the check on new records. checking every "
                L"%u s",
                checkIntervalSeconds);
    }
  }
  return true;
}

void EventLogReader::WakeOnNewRecords(platform::Waitable* signal, void* task) {
  platform::SetCurrentThreadName("eventlogwake");
  // The position decides: 0 is the request to stop, 1 the signal. Every outcome but a signaled 1,
  // a failed wait included, ends the thread.
  const std::vector<platform::Waitable*> wakers{&wakeStop_, signal};
  size_t index = 0;
  // A burst of notices while a pass runs makes one more pass: the task's event is set once.
  while (platform::WaitAny(wakers, platform::kInfinite, &index) ==
             platform::WaitResult::kSignaled &&
         index == 1) {
    ExecRepeatTaskImmediately(task);
  }
}

// Callers hold taskMu_ while join waits, so WakeOnNewRecords must not take that lock. A thread
// never started or already joined is not joinable, and the call does nothing.
void EventLogReader::StopWaking() {
  if (!waker_.joinable()) return;
  wakeStop_.Set();
  waker_.join();
}

void EventLogReader::Stop() {
  // Cleared before the locks are taken: a running pass checks the flag before each record, so it
  // lets go of logMu_ without reading its backlog to the end.
  started_.exchange(0);
  {
    std::lock_guard<std::mutex> lock(taskMu_);
    StopWaking();
    if (checkTask_ != nullptr) StopRepeatTask(checkTask_);
  }
  {
    std::lock_guard<std::mutex> lock(logMu_);
    log_.Close();
  }
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.clear();
  successListeners_.clear();
  passEndListeners_.clear();
}

void EventLogReader::SetBacklogWindow(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(logMu_);
  log_.SetBacklogWindow(seconds);
}

void EventLogReader::AddListener(LogonListener routine, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_[routine] = context;
}

void EventLogReader::RemoveListener(LogonListener routine) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.erase(routine);
}

void EventLogReader::AddSuccessListener(SuccessfulLogonListener listener, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  successListeners_[listener] = context;
}

void EventLogReader::RemoveSuccessListener(SuccessfulLogonListener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  successListeners_.erase(listener);
}

bool EventLogReader::AddPassEndListener(PassEndListener listener, void* context) {
  std::lock_guard<std::mutex> lock(mu_);
  passEndListeners_[listener] = context;
  return true;
}

void EventLogReader::RemovePassEndListener(PassEndListener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  passEndListeners_.erase(listener);
}

size_t EventLogReader::CheckPass() {
  const uint64_t now = static_cast<uint64_t>(clock_.WallSeconds());
  size_t count = 0;
  // Held for the whole pass, since record_ and event_ are reused. mu_ is taken inside it for one
  // event at a time, so listeners can change between two events.
  std::lock_guard<std::mutex> logLock(logMu_);
  // Only the strings the parser reads are converted.
  while (started() && log_.ReadNext(&record_, false, true, &LogonStringsOf)) {
    // Counts records, not logon events: of 5 records with 2 logons the listeners hear of 2 and the
    // pass returns 5.
    ++count;
    if (!ParseLogonEvent(record_, &event_)) continue;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& listener : listeners_) listener.first(record_, event_, now, listener.second);
    if (event_.success) {
      for (const auto& listener : successListeners_) {
        listener.first(event_.clientAddress, event_.user, event_.workstation, listener.second);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Reached also when nothing was read, so a pass without records is reported too.
  for (const auto& listener : passEndListeners_) listener.first(now, listener.second);
  return count;
}

uint32_t EventLogReader::CheckTaskRoutine(void* self) {
  static_cast<EventLogReader*>(self)->CheckPass();
  return 0;
}

}  // namespace warden
