// Exports of the module message bus: argument checks and the conversion to the tracked
// allocator's strings and arrays; the work is done by the store and the registry.
#include <algorithm>
#include <string>
#include <vector>

#include "common/common/comm/comm.h"
#include "common/common/comm/datamanager.h"
#include "common/common/comm/modcommmanager.h"

using comm::DataManager;
using comm::ModCommManager;

// The id belongs to the same process-wide store the bus copies requests from, so it can be passed
// straight to the send functions. No send deletes it: the caller ends each created or copied
// record with DeleteModMsgData.
ModMsgData CreateModMsgData() { return DataManager::Instance().Create(); }

void DeleteModMsgData(ModMsgData id) { DataManager::Instance().Delete(id); }

ModMsgData CopyModMsgData(ModMsgData id) { return DataManager::Instance().Copy(id); }

// Fetches the names into a local vector first, so an id the store rejects leaves *names as it was.
// After that, the list is filled one string at a time.
int GetModMsgDataNames(ModMsgData id, ModMsgNameList* names) {
  if (names == nullptr) return 0;
  std::vector<std::wstring> found;
  if (!DataManager::Instance().Names(id, &found)) return 0;
  if (!names->Resize(static_cast<uint32_t>(found.size()))) return 0;
  for (uint32_t i = 0; i < names->count; ++i) {
    const std::wstring& name = found[i];
    names->data[i].Assign(name.c_str(), static_cast<uint32_t>(name.size()));
    // A string without a block means its allocation failed. The whole list is released, so the
    // caller never gets a partly filled one along with the 0.
    if (names->data[i].data == nullptr) {
      names->Release();
      return 0;
    }
  }
  return 1;
}

// Null text is refused, but an empty string is passed on to the store like any other value.
int SetModMsgStrData(ModMsgData id, const wchar_t* name, const wchar_t* text) {
  if (id == 0 || name == nullptr || text == nullptr) return 0;
  return DataManager::Instance().SetText(id, name, text) ? 1 : 0;
}

int SetModMsgDwordData(ModMsgData id, const wchar_t* name, uint32_t value) {
  if (id == 0 || name == nullptr) return 0;
  return DataManager::Instance().SetDword(id, name, value) ? 1 : 0;
}

int SetModMsgUint64Data(ModMsgData id, const wchar_t* name, uint64_t value) {
  if (id == 0 || name == nullptr) return 0;
  return DataManager::Instance().SetUint64(id, name, value) ? 1 : 0;
}

int SetModMsgByteListData(ModMsgData id, const wchar_t* name, const uint8_t* bytes,
                          uint32_t length) {
  // Null bytes are accepted with a length of 0, which lets a caller set an empty byte list without
  // a buffer.
  if (id == 0 || name == nullptr || (bytes == nullptr && length > 0)) return 0;
  return DataManager::Instance().SetBytes(id, name, bytes, length) ? 1 : 0;
}

int GetModMsgStrData(ModMsgData id, const wchar_t* name, MyStringW* text) {
  if (id == 0 || name == nullptr || text == nullptr) return 0;
  std::wstring value;
  if (!DataManager::Instance().GetText(id, name, &value)) return 0;
  text->Assign(value.c_str(), static_cast<uint32_t>(value.size()));
  // Finding the value is not enough for a 1: the copy into the caller's string must have produced
  // a block too.
  return text->data != nullptr ? 1 : 0;
}

// Reads through the 64-bit getter and keeps the low 32 bits, so a stored 0x100000005 comes back as
// 5 with result 1. The local number keeps *value unchanged when the lookup fails.
int GetModMsgDwordData(ModMsgData id, const wchar_t* name, uint32_t* value) {
  if (id == 0 || name == nullptr || value == nullptr) return 0;
  uint64_t number = 0;
  if (!DataManager::Instance().GetUint64(id, name, &number)) return 0;
  *value = static_cast<uint32_t>(number);
  return 1;
}

int GetModMsgUint64Data(ModMsgData id, const wchar_t* name, uint64_t* value) {
  if (id == 0 || name == nullptr || value == nullptr) return 0;
  return DataManager::Instance().GetUint64(id, name, value) ? 1 : 0;
}

int GetModMsgByteListData(ModMsgData id, const wchar_t* name, ArrayData<uint8_t>* bytes) {
  if (id == 0 || name == nullptr || bytes == nullptr) return 0;
  std::vector<uint8_t> value;
  if (!DataManager::Instance().GetBytes(id, name, &value)) return 0;
  if (!bytes->Resize(static_cast<uint32_t>(value.size()))) return 0;
  // An empty value skips the copy and still returns 1, so callers tell "present but empty" from
  // "not found" by the result, not by the array.
  if (!value.empty()) std::copy(value.begin(), value.end(), bytes->data);
  return 1;
}

int RegisterModMsgHandlerCallback(uint64_t msgId, ModMsgHandlerCallback callback, void* context,
                                  const wchar_t* name, const char* path) {
  return ModCommManager::Instance().Register(msgId, callback, context, name, path) ? 1 : 0;
}

void UnregisterModMsgHandlerCallback(uint64_t msgId, const wchar_t* name, const char* path) {
  ModCommManager::Instance().Unregister(msgId, name, path);
}

// 1 means that a handler was found and has returned; what it made of the message can only be
// learned from the response record.
int SyncSendModMsg(const wchar_t* target, uint64_t msgId, ModMsgData request, ModMsgData response,
                   const wchar_t* sender, const char* path) {
  return ModCommManager::Instance().SyncSend(target, msgId, request, response, sender, path) ? 1
                                                                                             : 0;
}

// Gives no result, so a message that no module handles looks the same to the caller as one that
// was handled.
void SyncSendModMsgToAll(uint64_t msgId, ModMsgData request, ModMsgData response,
                         const wchar_t* sender, const char* path) {
  ModCommManager::Instance().SyncSendToAll(msgId, request, response, sender, path);
}

// 1 means queued, not delivered: the target is looked up later on the worker, so an unknown module
// name still gives 1. There is no response record; a handler sees 0 in its place.
int AsynSendModMsg(const wchar_t* target, uint64_t msgId, ModMsgData request, const wchar_t* sender,
                   const char* path) {
  return ModCommManager::Instance().AsyncSend(target, msgId, request, sender, path) ? 1 : 0;
}

// Handlers are collected when the worker runs, not at this call, so a module registered in between
// also gets the message.
int AsynSendModMsgToAll(uint64_t msgId, ModMsgData request, const wchar_t* sender,
                        const char* path) {
  return ModCommManager::Instance().AsyncSendToAll(msgId, request, sender, path) ? 1 : 0;
}
