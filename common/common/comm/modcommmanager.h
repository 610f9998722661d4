// The registry of module message handlers: per module name and message identifier one
// (callback, context), with synchronous and asynchronous sends to one module or to all.
// The lock guards only the registry's maps; callbacks always run with no bus lock held, so a
// callback may use the record store and register or unregister handlers freely.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/include/platform/sync.h"
#include "common/common/base/base.h"
#include "common/common/comm/comm.h"
#include "common/common/comm/datamanager.h"

namespace comm {

// Hands routine(param) to a worker thread, in the shape of base's CreateBQueueThread: non-zero
// when queued. On 0 the routine never runs and param stays the caller's.
using QueueWorkFn = std::function<int(BThreadRoutine routine, void* param, const wchar_t* label)>;

class ModCommManager {
 public:
  // store holds the request copies of asynchronous sends; queueWork runs them.
  ModCommManager(DataManager& store, QueueWorkFn queueWork);
  ModCommManager(const ModCommManager&) = delete;
  ModCommManager& operator=(const ModCommManager&) = delete;

  // The process-wide registry on the process-wide store and base's worker queue. Never
  // destroyed: work items still queued at exit find it intact.
  static ModCommManager& Instance();

  // The module a call speaks for: the given name when it is not empty, otherwise the folder
  // that holds the caller's source file (the text between the last two '\' or '/' of path);
  // lower case either way. Empty when neither yields a name.
  static std::wstring ModuleName(const wchar_t* name, const char* path);

  // Sets (replacing) the module's handler for msgId. False when no module name can be derived
  // or callback is null.
  bool Register(uint64_t msgId, ModMsgHandlerCallback callback, void* context, const wchar_t* name,
                const char* path);
  // Removes the module's handler for msgId; the module itself stays registered.
  void Unregister(uint64_t msgId, const wchar_t* name, const char* path);

  // Calls the target module's handler on this thread. False when the target or its handler
  // for msgId does not exist. sender/path name the sender in the log only.
  bool SyncSend(const wchar_t* target, uint64_t msgId, ModMsgData request, ModMsgData response,
                const wchar_t* sender, const char* path);
  // Calls every module's handler for msgId, in module-name order, on this thread.
  void SyncSendToAll(uint64_t msgId, ModMsgData request, ModMsgData response, const wchar_t* sender,
                     const char* path);

  // Queue a send of a copy of request (with no response record) to a worker thread, so the
  // sender may delete its own request at once. A request of 0, or one with no record, is sent
  // as 0. False only when the work could not be queued (nothing is left behind then).
  bool AsyncSend(const wchar_t* target, uint64_t msgId, ModMsgData request, const wchar_t* sender,
                 const char* path);
  bool AsyncSendToAll(uint64_t msgId, ModMsgData request, const wchar_t* sender, const char* path);

 private:
  struct Handler {
    ModMsgHandlerCallback callback = nullptr;
    void* context = nullptr;
  };
  struct AsyncItem;

  bool QueueCopy(const wchar_t* target, bool toAll, uint64_t msgId, ModMsgData request,
                 const wchar_t* sender, const char* path);
  static uint32_t RunAsyncItem(void* param);

  DataManager& store_;
  QueueWorkFn queueWork_;
  platform::CriticalSection lock_;
  // module name -> message identifier -> handler
  std::map<std::wstring, std::map<uint64_t, Handler>> modules_;  // GUARDED_BY(lock_)
};

}  // namespace comm
