/*
 * Runs callbacks on a background thread when named events are signalled. Registration and the
 * thread meet in two maps guarded by lock_, one with the events to wait on and one with the
 * callbacks for each name. Events can be registered before or after Init; a change event wakes the
 * thread to rebuild its list or to stop. Deinit drops the registrations too, so a new run needs
 * them added again.
 */
#include "base/include/eventwaiter/eventwaiter.h"

#include <system_error>
#include <utility>

#include "base/include/platform/error.h"
#include "base/include/platform/thread_name.h"
#include "common/common/logger/logger.h"

namespace eventwaiter {
namespace {

constexpr int kDefaultEventMode = 0600;
constexpr int64_t kStopWaitMs = 3000;
// After a failed wait the handle list is rebuilt; this pause keeps a lasting failure from
// spinning.
constexpr int64_t kRetryPauseMs = 1000;

}  // namespace

EventWaiter::EventWaiter(const platform::SecurityAttributes* sharedAttributes,
                         const platform::Clock& clock)
    : sharedAttributes_(sharedAttributes), clock_(clock) {}

EventWaiter::~EventWaiter() {
  Deinit();
  std::lock_guard<std::mutex> control(controlMu_);
  // Blocks until the callbacks that outlasted a Deinit return, because their threads still use
  // this object.
  for (auto& t : lingering_) t.join();
}

bool EventWaiter::Init() {
  std::lock_guard<std::mutex> control(controlMu_);
  // Each start gets its own Run, so a thread left over from an earlier run keeps seeing its own
  // stop flag and not the new one.
  auto run = std::make_shared<Run>();
  {
    platform::ScopedLock lock(lock_);
    if (run_) return false;
  }
  if (!run->change.valid() || !run->ended.valid()) {
    LOG_ERROR_CODE(platform::LastError(), L"create changeevent failed.");
    return false;
  }
  {
    platform::ScopedLock lock(lock_);
    // Published before the thread starts, so that an AddNotify from now on can signal the change
    // event; it is taken back below if no thread can be created.
    run_ = run;
  }
  try {
    thread_ = std::thread(&EventWaiter::WaitLoop, this, run);
  } catch (const std::system_error&) {
    LOG_ERROR(L"create EventWaiter thread failed.");
    platform::ScopedLock lock(lock_);
    run_.reset();
    return false;
  }
  return true;
}

bool EventWaiter::AddNotify(const wchar_t* eventName, EventNotifyCallback callback,
                            void* userData) {
  if (eventName == nullptr) return false;
  if (callback == nullptr) {
    LOG_ERROR(L"no callback for event [%ls]", eventName);
    return false;
  }
  const std::wstring name = eventName;
  platform::ScopedLock lock(lock_);
  auto known = notifies_.find(name);
  if (known != notifies_.end()) {
    // The thread needs no wake-up here, as it looks the callbacks up by name at every firing.
    known->second.push_back(Notify{callback, userData});
    return true;
  }
  auto event = std::make_shared<platform::NamedEvent>();
  const int mode = sharedAttributes_ ? sharedAttributes_->mode : kDefaultEventMode;
  if (!event->Create(name, mode)) {
    LOG_ERROR_CODE(platform::LastError(), L"create event [%ls] failed.", eventName);
    return false;
  }
  notifies_[name].push_back(Notify{callback, userData});
  events_[event.get()] = Registered{event, name};
  if (run_) run_->change.Set();  // the waiter rebuilds its list with the new event
  return true;
}

void EventWaiter::WaitLoop(std::shared_ptr<Run> run) {
  platform::SetCurrentThreadName("eventwaiter");
  std::vector<Registered> held;  // keeps the events alive while they are waited on
  std::vector<platform::Waitable*> handles;
  while (run->running.load()) {
    if (handles.empty()) {
      platform::ScopedLock lock(lock_);
      held.clear();
      handles.push_back(&run->change);
      for (const auto& entry : events_) {
        // Both lists grow in step behind the change event, so handles[i] belongs to held[i - 1].
        held.push_back(entry.second);
        handles.push_back(entry.second.event.get());
      }
    }
    size_t index = 0;
    const platform::WaitResult result =
        platform::WaitAny(handles, platform::kInfinite, &index, clock_);
    // Checked before the result, because Deinit ends the wait through the same change event that
    // AddNotify uses.
    if (!run->running.load()) break;
    if (result != platform::WaitResult::kSignaled) {
      LOG_ERROR_CODE(platform::LastError(), L"wait for events failed.");
      handles.clear();
      // Waiting on the change event instead of sleeping lets Deinit cut the pause short.
      run->change.Wait(kRetryPauseMs, clock_);
      continue;
    }
    if (index == 0) {
      handles.clear();
      LOG_DEBUG(L"change event is triggered.");
      continue;
    }
    const Registered& fired = held[index - 1];
    // Copied under the lock but called without it, so a callback may itself call AddNotify.
    std::vector<Notify> callbacks;
    {
      platform::ScopedLock lock(lock_);
      if (events_.count(fired.event.get()) == 0) continue;  // removed by a stop meanwhile
      auto it = notifies_.find(fired.name);
      if (it != notifies_.end()) callbacks = it->second;
    }
    LOG_DEBUG(L"event[%ls] is triggered", fired.name.c_str());
    for (const Notify& n : callbacks) {
      // A callback that returns 0 keeps the later ones for this event from running.
      if (n.callback(fired.name.c_str(), n.userData) == 0) break;
    }
  }
  run->ended.Set();
}

void EventWaiter::Deinit() {
  std::lock_guard<std::mutex> control(controlMu_);
  std::shared_ptr<Run> run;
  {
    platform::ScopedLock lock(lock_);
    // Taken out under lock_, which is then released for the wait: the thread may need that lock to
    // reach its end.
    run = std::move(run_);
    run_.reset();
  }
  if (run) {
    run->running.store(false);
    run->change.Set();
    if (run->ended.Wait(kStopWaitMs, clock_) == platform::WaitResult::kSignaled) {
      thread_.join();
    } else {
      lingering_.push_back(std::move(thread_));  // a callback still runs; joined at the end
    }
  }
  platform::ScopedLock lock(lock_);
  events_.clear();
  notifies_.clear();
}

bool EventWaiter::running() {
  platform::ScopedLock lock(lock_);
  return run_ != nullptr;
}

size_t EventWaiter::eventCount() {
  platform::ScopedLock lock(lock_);
  return events_.size();
}

}  // namespace eventwaiter
