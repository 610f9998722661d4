/*
 * Passes each AgentComm call straight to a libcomm export, turning C++ strings and flags into the
 * plain pointers, sizes and integers those exports take.
 */
#include "corvane/agent/agent_comm.h"

void CommLink::GetErrorStatus(uint32_t words[kCommErrorWords]) { GetCommErrorStatus(words); }

void CommLink::SetStatusMessage(const wchar_t* name, uint32_t msgId, const char* text) {
  CommSetStatusMessage(name, msgId, text);
}

void CommLink::SendMessage(uint32_t msgId, const std::string& body, bool urgent) {
  // The size travels as a 32-bit count, so a body has to stay below 4 GiB.
  CommSendMessage(msgId, body.data(), static_cast<uint32_t>(body.size()), urgent ? 1 : 0);
}

int CommLink::StartWorking() { return CommStartWorking(); }

void CommLink::StopWorking() { CommStopWorking(); }

void CommLink::RegisterCommand(uint32_t msgId, CmdMsgHandler handler, void* context) {
  RegisterCmdMsgHandler(msgId, handler, context);
}

int CommLink::DecryptByUserKey(const std::wstring& path, ArrayData<uint8_t>* out) {
  return CommDecryptByUserKey(path.c_str(), out);
}

int CommLink::DownloadFromRedis(const std::wstring& key, const std::wstring& path) {
  return CommDownloadFromRedis(key.c_str(), path.c_str(), nullptr);
}

void CommLink::SendModMsgToAll(uint64_t msgId, ModMsgData request, ModMsgData response) {
  // No sender name: the bus logs this file's folder as the sender.
  SyncSendModMsgToAll(msgId, request, response, nullptr, __FILE__);
}

std::wstring CommLink::AgentId() {
  const wchar_t* id = CommGetAgentID();
  // A std::wstring must not be built from a null pointer, so a null id becomes the empty string.
  return id ? id : L"";
}
