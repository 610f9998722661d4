#include "base/include/thread/crepeattask.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/include/platform/error.h"
#include "base/include/platform/self.h"
#include "common/common/logger/logger.h"

namespace thread {
namespace {

// Owner only, unless the caller gave attributes for the named event.
constexpr int kDefaultEventMode = 0600;

// The task's auto-reset event: unnamed (eventfd) or named (visible to other processes).
class TaskEvent {
 public:
  // Null with the last error set when the event cannot be created.
  static std::unique_ptr<TaskEvent> Create(const wchar_t* name,
                                           const platform::SecurityAttributes* attributes) {
    auto event = std::unique_ptr<TaskEvent>(new TaskEvent());
    if (name == nullptr) {
      event->unnamed_ = std::make_unique<platform::Event>(false, false);
      if (!event->unnamed_->valid()) return nullptr;
    } else {
      event->named_ = std::make_unique<platform::NamedEvent>();
      if (!event->named_->Create(name, attributes ? attributes->mode : kDefaultEventMode)) {
        return nullptr;
      }
    }
    return event;
  }

  bool Set() { return unnamed_ ? unnamed_->Set() : named_->Set(); }
  bool Reset() { return unnamed_ ? unnamed_->Reset() : named_->Reset(); }
  platform::Waitable* waitable() {
    return unnamed_ ? static_cast<platform::Waitable*>(unnamed_.get()) : named_.get();
  }

 private:
  TaskEvent() = default;
  std::unique_ptr<platform::Event> unnamed_;
  std::unique_ptr<platform::NamedEvent> named_;
};

unsigned long long HandleValue(const void* handle) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

struct RepeatTask {
  // Set by the controlling thread, read by the task's thread.
  std::atomic<int> running{0};
  std::unique_ptr<TaskEvent> event;
  // Of the latest start, GUARDED_BY(registry lock_): its thread's id, the event that tells that
  // thread to leave and the thread manager's event for its end. Each start has its own stop
  // event, so a stop is never lost to the Reset of a start that follows it at once.
  uint32_t threadId = 0;
  std::shared_ptr<platform::Event> stop;
  std::shared_ptr<platform::Event> ended;
  BThreadRoutine routine = nullptr;
  void* param = nullptr;
  std::wstring name;
  uint32_t firstDelaySeconds = 0;
  int64_t intervalMs = 0;  // platform::kInfinite for "only when triggered"
  const platform::Clock* clock = nullptr;
};

namespace {

// What a task's thread gets: its own reference to the task and the stop event of its start.
struct RunTicket {
  std::shared_ptr<RepeatTask> task;
  std::shared_ptr<platform::Event> stop;
};

// Ends the task's current thread: tells it to leave and, unless the caller is that thread,
// waits until it has. REQUIRES: registry lock_ held on entry; it is released before waiting.
// Returns 0, or the wait's failure code.
uint32_t StopThreadAndWait(RepeatTask& task, std::unique_lock<platform::CriticalSection>& lock) {
  const bool ownThread = task.threadId == platform::CurrentThreadId();
  std::shared_ptr<platform::Event> ended = task.ended;
  task.running.store(0);
  if (task.stop) task.stop->Set();
  lock.unlock();                      // the routine in progress may still call into the registry
  if (ownThread || !ended) return 0;  // the caller's own thread leaves once its routine returns
  if (ended->Wait(platform::kInfinite) == platform::WaitResult::kFailed) {
    return platform::LastError();
  }
  return 0;
}

}  // namespace

RepeatTaskRegistry::RepeatTaskRegistry(ThreadManager& threads, const platform::Clock& clock)
    : threads_(threads), clock_(clock) {}

RepeatTaskRegistry::~RepeatTaskRegistry() {
  std::vector<HREPEATTASK> handles;
  {
    platform::ScopedLock lock(lock_);
    for (const auto& entry : tasks_) handles.push_back(entry.first);
  }
  for (HREPEATTASK handle : handles) Remove(handle);
}

RepeatTaskRegistry& RepeatTaskRegistry::Instance() {
  static RepeatTaskRegistry* instance =
      new RepeatTaskRegistry(ThreadManager::Instance(), platform::SystemClock());
  return *instance;
}

std::shared_ptr<RepeatTask> RepeatTaskRegistry::FindLocked(HREPEATTASK handle, bool logUnknown) {
  auto it = tasks_.find(handle);
  if (it != tasks_.end()) return it->second;
  if (logUnknown) LOG_ERROR(L"task [0x%llX] not exist", HandleValue(handle));
  return nullptr;
}

HREPEATTASK RepeatTaskRegistry::Init(BThreadRoutine routine, void* param, const wchar_t* name,
                                     uint32_t firstDelay, int32_t interval,
                                     const wchar_t* eventName,
                                     const platform::SecurityAttributes* eventAttributes) {
  if (routine == nullptr) {
    LOG_ERROR(L"no routine for repeat task [%ls]", name ? name : L"");
    return nullptr;
  }
  auto task = std::make_shared<RepeatTask>();
  task->event = TaskEvent::Create(eventName, eventAttributes);
  if (!task->event) {
    LOG_ERROR_CODE(platform::LastError(), L"create event failed");
    return nullptr;
  }
  task->routine = routine;
  task->param = param;
  task->name = name ? name : L"";
  task->firstDelaySeconds = firstDelay;
  task->intervalMs = interval < 0 ? platform::kInfinite : static_cast<int64_t>(interval) * 1000;
  task->clock = &clock_;

  // Handles are numbers that are never given out twice, not the record's address: the next
  // record may well be allocated where a removed one was, and a stale handle kept by a caller
  // must then still be refused instead of reaching the new task.
  static std::atomic<uintptr_t> lastHandle{0};
  HREPEATTASK handle = reinterpret_cast<HREPEATTASK>(lastHandle.fetch_add(1) + 1);
  platform::ScopedLock lock(lock_);
  if (!tasks_.emplace(handle, std::move(task)).second) {
    LOG_ERROR(L"task 0x%llX addtask failed", HandleValue(handle));
    return nullptr;
  }
  return handle;
}

int RepeatTaskRegistry::Start(HREPEATTASK handle) {
  platform::ScopedLock lock(lock_);
  std::shared_ptr<RepeatTask> task = FindLocked(handle, true);
  if (!task) return 0;
  if (task->running.load()) return 0;
  auto stop = std::make_shared<platform::Event>(true, false);
  if (!stop->valid()) {
    LOG_ERROR_CODE(platform::LastError(), L"create event failed");
    return 0;
  }
  task->event->Reset();
  task->running.store(1);
  auto* ticket = new RunTicket{task, stop};
  uint32_t threadId = 0;
  std::shared_ptr<platform::Event> ended;
  const bool started = threads_.CreateThread(&RepeatTaskRegistry::TaskThread, ticket,
                                             task->name.c_str(), &threadId, &ended);
  if (started) {
    task->threadId = threadId;
    task->stop = std::move(stop);
    task->ended = std::move(ended);
  } else {
    delete ticket;
  }
  task->running.store(started ? 1 : 0);
  return started ? 1 : 0;
}

uint32_t RepeatTaskRegistry::TaskThread(void* param) {
  std::unique_ptr<RunTicket> ticket(static_cast<RunTicket*>(param));
  RepeatTask& task = *ticket->task;
  // The stop event comes first: when both are set, a trigger stays for the next start.
  const std::vector<platform::Waitable*> wakers{ticket->stop.get(), task.event->waitable()};
  auto wait = [&](int64_t ms) {
    size_t index = 0;
    platform::WaitAny(wakers, ms, &index, *task.clock);
  };
  if (task.firstDelaySeconds != 0) wait(static_cast<int64_t>(task.firstDelaySeconds) * 1000);
  while (!ticket->stop->IsSet()) {
    task.routine(task.param);
    wait(task.intervalMs);
  }
  LOG_DEBUG(L"RepeatTask [%ls] stopped", task.name.c_str());
  return 0;
}

uint32_t RepeatTaskRegistry::Stop(HREPEATTASK handle) {
  std::unique_lock<platform::CriticalSection> lock(lock_);
  std::shared_ptr<RepeatTask> task = FindLocked(handle, true);
  if (!task || !task->running.load()) return 0;
  const uint32_t rc = StopThreadAndWait(*task, lock);
  threads_.Purge();
  return rc;
}

void RepeatTaskRegistry::Remove(HREPEATTASK handle) {
  std::unique_lock<platform::CriticalSection> lock(lock_);
  std::shared_ptr<RepeatTask> task = FindLocked(handle, false);
  if (!task) return;
  tasks_.erase(handle);
  // Also when not running: a stop still in progress elsewhere must not leave the routine
  // running after the handle is gone.
  StopThreadAndWait(*task, lock);
  threads_.Purge();
  // The record and its event go with the last reference: here, or when its thread ends.
}

int RepeatTaskRegistry::ExecImmediately(HREPEATTASK handle) {
  platform::ScopedLock lock(lock_);
  std::shared_ptr<RepeatTask> task = FindLocked(handle, true);
  if (!task) return 0;
  return task->event->Set() ? 1 : 0;
}

int RepeatTaskRegistry::IsRunning(HREPEATTASK handle) {
  platform::ScopedLock lock(lock_);
  std::shared_ptr<RepeatTask> task = FindLocked(handle, true);
  if (!task) return 0;
  return task->running.load();
}

}  // namespace thread
