// Command dispatch: handlers registered per message id by the agent and the modules, and the
// JSON answer built from what they return.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/common/comm/comm.h"

namespace comm {

// What the command channel needs of the dispatcher.
class IMsgHandler {
 public:
  virtual ~IMsgHandler() = default;
  // Turns one command text (text[0, length), length counting the text's terminating zero) into
  // its message id and answer text. False (logged) when the text has no usable first line; the
  // caller then closes the connection.
  virtual bool HandleMsg(const char* text, uint32_t length, uint32_t* msgId,
                         std::string* answer) = 0;
};

class MsgHandlerManager final : public IMsgHandler {
 public:
  MsgHandlerManager() = default;
  MsgHandlerManager(const MsgHandlerManager&) = delete;
  MsgHandlerManager& operator=(const MsgHandlerManager&) = delete;

  // The instance behind the exports; never destroyed.
  static MsgHandlerManager& Instance();

  // Adds routine for msgId, or replaces its context. Any thread, also from inside a handler.
  void RegisterHandler(uint32_t msgId, CmdMsgHandler routine, void* context);
  // Removes routine from msgId's set when both exist; an emptied set stays.
  void UnregisterHandler(uint32_t msgId, CmdMsgHandler routine);

  // Calls every routine registered for the id, in routine order, on a copy of the set taken
  // under the lock, so handlers run without it. A routine that returns 0, or throws (logged,
  // its result dropped), ends the calls. No exception leaves this call.
  // The answer: {"error":0|1,"msgid":N[,"result":[...]|null]} and a line feed.
  bool HandleMsg(const char* text, uint32_t length, uint32_t* msgId, std::string* answer) override;

 private:
  bool Dispatch(const char* text, uint32_t length, uint32_t* msgId, std::string* answer);

  using HandlerSet = std::map<CmdMsgHandler, void*>;

  std::mutex mu_;
  std::map<uint32_t, HandlerSet> table_;  // GUARDED_BY(mu_)
};

}  // namespace comm
