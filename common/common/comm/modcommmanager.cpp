/*
 * Routes a message to handlers looked up by lower-case module name and message id. A synchronous
 * send copies the matching handlers out under the lock and calls them after releasing it. An
 * asynchronous send copies the request record and the caller's strings into a heap item, queues
 * it, and later runs the same synchronous path on a worker, which then frees both. The handler map
 * is the state shared between threads, and the record store is used outside its lock.
 */
#include "common/common/comm/modcommmanager.h"

#include <utility>
#include <vector>

#include "base/include/platform/codec.h"
#include "base/include/platform/wide_format.h"
#include "common/common/logger/logger.h"

namespace comm {
namespace {

using ull = unsigned long long;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folder name between the last two separators of a source path, or empty.
std::string_view FolderOfSource(std::string_view path) {
  const size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos || last == 0) return {};
  size_t prev = last;
  // The test comes before the decrement, so the unsigned index is never used after wrapping. For
  // "src/net/agent.cpp" last is 7 and prev stops at 3, giving "net"; "net/agent.cpp" has no second
  // separator and gives an empty name.
  while (prev-- > 0) {
    if (IsSeparator(path[prev])) return path.substr(prev + 1, last - prev - 1);
  }
  return {};
}

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// Everything a worker needs after the sender has returned. The strings are owned copies because
// the caller's pointers may be gone by then, and hasPath keeps a null path distinct from an empty
// one.
struct ModCommManager::AsyncItem {
  ModCommManager* bus;
  bool toAll;
  std::wstring target;
  uint64_t msgId;
  ModMsgData request;  // the copy this item owns
  std::wstring sender;
  std::string path;
  bool hasPath;
};

ModCommManager::ModCommManager(DataManager& store, QueueWorkFn queueWork)
    : store_(store), queueWork_(std::move(queueWork)) {}

ModCommManager& ModCommManager::Instance() {
  static ModCommManager* instance = new ModCommManager(DataManager::Instance(), CreateBQueueThread);
  return *instance;
}

std::wstring ModCommManager::ModuleName(const wchar_t* name, const char* path) {
  if (name != nullptr && name[0] != L'\0') return platform::ToLower(name);
  if (path == nullptr) return std::wstring();
  return platform::ToLower(platform::Utf8ToWide(FolderOfSource(path)));
}

bool ModCommManager::Register(uint64_t msgId, ModMsgHandlerCallback callback, void* context,
                              const wchar_t* name, const char* path) {
  const std::wstring module = ModuleName(name, path);
  if (module.empty()) {
    LOG_ERROR(L"can not get modname. register modmsghandler failed. from [%s]", OrEmpty(path));
    return false;
  }
  bool set = false;
  // A null callback changes nothing: a handler set earlier stays in place, and Unregister is the
  // way to remove it.
  if (callback != nullptr) {
    platform::ScopedLock lock(lock_);
    modules_[module][msgId] = Handler{callback, context};
    set = true;
  }
  LOG_DEBUG(L"%ls register handler for %llu. success : %ls", module.c_str(),
            static_cast<ull>(msgId), LOG_BOOL(set));
  return set;
}

void ModCommManager::Unregister(uint64_t msgId, const wchar_t* name, const char* path) {
  const std::wstring module = ModuleName(name, path);
  if (module.empty()) {
    LOG_DEBUG(L"can not get modname. unregister modmsghandler failed. from [%s]", OrEmpty(path));
    return;
  }
  platform::ScopedLock lock(lock_);
  auto it = modules_.find(module);
  // Because the emptied module remains, a later send to it is logged as a missing callback, not as
  // a missing target.
  if (it != modules_.end()) it->second.erase(msgId);
}

bool ModCommManager::SyncSend(const wchar_t* target, uint64_t msgId, ModMsgData request,
                              ModMsgData response, const wchar_t* sender, const char* path) {
  const std::wstring from = ModuleName(sender, path);
  const std::wstring to = platform::ToLower(target != nullptr ? target : L"");
  Handler handler;
  {
    platform::ScopedLock lock(lock_);
    auto module = modules_.find(to);
    if (module == modules_.end()) {
      LOG_DEBUG(L"[%ls] send msg %llu to [%ls] failed. because target not exist", from.c_str(),
                static_cast<ull>(msgId), to.c_str());
      return false;
    }
    auto entry = module->second.find(msgId);
    if (entry == module->second.end()) {
      LOG_DEBUG(L"[%ls] send msg %llu to [%ls] failed. because callback not exist", from.c_str(),
                static_cast<ull>(msgId), to.c_str());
      return false;
    }
    // Copied by value, since the map entry may be replaced or erased once the lock is released. An
    // Unregister on another thread can therefore return before this call runs, so context must
    // stay valid until calls already under way have ended.
    handler = entry->second;
  }
  handler.callback(msgId, handler.context, request, response);
  return true;
}

void ModCommManager::SyncSendToAll(uint64_t msgId, ModMsgData request, ModMsgData response,
                                   const wchar_t* sender, const char* path) {
  const std::wstring from = ModuleName(sender, path);
  LOG_DEBUG(L"mod[%ls] send msg %llu toall", from.c_str(), static_cast<ull>(msgId));
  // A snapshot of the handlers at this moment: one registered by a callback during the loop is not
  // called in this round, and one removed during it still is. All of them get the same request and
  // response ids, one after another.
  std::vector<std::pair<std::wstring, Handler>> handlers;
  {
    platform::ScopedLock lock(lock_);
    for (const auto& module : modules_) {
      auto entry = module.second.find(msgId);
      if (entry != module.second.end()) handlers.emplace_back(module.first, entry->second);
    }
  }
  for (const auto& [module, handler] : handlers) {
    LOG_DEBUG(L"mod[%ls] handle msg %llu", module.c_str(), static_cast<ull>(msgId));
    handler.callback(msgId, handler.context, request, response);
  }
}

bool ModCommManager::AsyncSend(const wchar_t* target, uint64_t msgId, ModMsgData request,
                               const wchar_t* sender, const char* path) {
  return QueueCopy(target, false, msgId, request, sender, path);
}

bool ModCommManager::AsyncSendToAll(uint64_t msgId, ModMsgData request, const wchar_t* sender,
                                    const char* path) {
  return QueueCopy(nullptr, true, msgId, request, sender, path);
}

bool ModCommManager::QueueCopy(const wchar_t* target, bool toAll, uint64_t msgId,
                               ModMsgData request, const wchar_t* sender, const char* path) {
  // 0 when there is nothing to copy: the handlers then get request 0.
  const ModMsgData copy = store_.Copy(request);
  auto* item = new AsyncItem{this,          toAll,          target != nullptr ? target : L"",
                             msgId,         copy,           sender != nullptr ? sender : L"",
                             OrEmpty(path), path != nullptr};
  // Built before queuing because it reads item->target, and the worker may free the item as soon
  // as it is queued.
  const std::wstring label =
      toAll ? platform::FormatWide(L"AsynSendModMsgToAll send msg %llu", static_cast<ull>(msgId))
            : platform::FormatWide(L"AsynSendModMsg %ls send msg %llu", item->target.c_str(),
                                   static_cast<ull>(msgId));
  // Once this call returns non-zero, the item and the copy belong to the worker and must not be
  // touched here. On 0, or with no queue function set, both are still ours to free.
  if (!queueWork_ || queueWork_(&ModCommManager::RunAsyncItem, item, label.c_str()) == 0) {
    store_.Delete(copy);
    delete item;
    return false;
  }
  return true;
}

uint32_t ModCommManager::RunAsyncItem(void* param) {
  auto* item = static_cast<AsyncItem*>(param);
  // Null and empty senders mean the same to ModuleName, so turning an empty one back into null
  // loses nothing.
  const wchar_t* sender = item->sender.empty() ? nullptr : item->sender.c_str();
  const char* path = item->hasPath ? item->path.c_str() : nullptr;
  if (item->toAll) {
    item->bus->SyncSendToAll(item->msgId, item->request, 0, sender, path);
  } else {
    // The result is dropped, so a missing target or handler shows only in the log, long after
    // AsyncSend returned true.
    item->bus->SyncSend(item->target.c_str(), item->msgId, item->request, 0, sender, path);
  }
  // The copy lives only until the handlers return; a handler that needs the data later has to make
  // its own copy. The item goes last because it holds the pointer to the bus.
  item->bus->store_.Delete(item->request);
  delete item;
  return 0;
}

}  // namespace comm
