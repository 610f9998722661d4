// What the agent needs of comm, as one interface: the controller and its helpers call comm
// only through it, so a test can replace single calls (CommLink forwards to the real exports).
#pragma once

#include <cstdint>
#include <string>

#include "common/common/comm/comm.h"

class AgentComm {
 public:
  virtual ~AgentComm() = default;
  // Fills the kCommErrorWords counters.
  virtual void GetErrorStatus(uint32_t words[kCommErrorWords]) = 0;
  virtual void SetStatusMessage(const wchar_t* name, uint32_t msgId, const char* text) = 0;
  virtual void SendMessage(uint32_t msgId, const std::string& body, bool urgent) = 0;
  virtual int StartWorking() = 0;
  virtual void StopWorking() = 0;
  virtual void RegisterCommand(uint32_t msgId, CmdMsgHandler handler, void* context) = 0;
  virtual int DecryptByUserKey(const std::wstring& path, ArrayData<uint8_t>* out) = 0;
  virtual int DownloadFromRedis(const std::wstring& key, const std::wstring& path) = 0;
  virtual void SendModMsgToAll(uint64_t msgId, ModMsgData request, ModMsgData response) = 0;
  virtual std::wstring AgentId() = 0;
};

// Forwards every call to libcomm's exports.
class CommLink : public AgentComm {
 public:
  void GetErrorStatus(uint32_t words[kCommErrorWords]) override;
  void SetStatusMessage(const wchar_t* name, uint32_t msgId, const char* text) override;
  void SendMessage(uint32_t msgId, const std::string& body, bool urgent) override;
  int StartWorking() override;
  void StopWorking() override;
  void RegisterCommand(uint32_t msgId, CmdMsgHandler handler, void* context) override;
  int DecryptByUserKey(const std::wstring& path, ArrayData<uint8_t>* out) override;
  int DownloadFromRedis(const std::wstring& key, const std::wstring& path) override;
  void SendModMsgToAll(uint64_t msgId, ModMsgData request, ModMsgData response) override;
  std::wstring AgentId() override;
};
